// The small accumulator's representation invariants (sacc.h), as a record
// reader checks them before it trusts a stored accumulator: the carry
// counter within its schedule, every chunk within the bound the counter
// allows, and chunk 0 even. The records name a fault by these kinds.
#ifndef MORVANE_CORE_ACCUMULATOR_INVARIANT_H
#define MORVANE_CORE_ACCUMULATOR_INVARIANT_H

#include <cstdint>

#include "core/accumulator/sacc.h"

namespace mrv {

enum class small_fault { none, carry_counter, chunk_range, chunk_parity };

// The first invariant `acc` breaks, in the order above.
inline small_fault small_invariant_fault(const sacc_small_accumulator *acc) {
  uint32_t counter = static_cast<uint32_t>(acc->carry_counter);
  if (counter > static_cast<uint32_t>(SMALL_CARRY_TERMS)) return small_fault::carry_counter;
  int64_t bound = small_chunk_bound(counter);
  for (int k = 0; k < SMALL_CHUNKS; ++k)
    if (acc->chunk[k] < -bound || acc->chunk[k] > bound) return small_fault::chunk_range;
  // Every contribution to chunk 0 is even; rounding relies on it.
  if (acc->chunk[0] & 1) return small_fault::chunk_parity;
  return small_fault::none;
}

// Whether every chunk is zero (the Inf and NaN fields aside).
inline bool small_chunks_are_zero(const sacc_small_accumulator *acc) {
  for (int k = 0; k < SMALL_CHUNKS; ++k)
    if (acc->chunk[k] != 0) return false;
  return true;
}

}  // namespace mrv

#endif  // MORVANE_CORE_ACCUMULATOR_INVARIANT_H
