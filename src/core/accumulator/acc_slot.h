// One accumulator of either kind behind one set of operations: the small
// one held inline for short reductions, the large one in memory the caller
// provides (R's transient memory in the package, the heap in the tests).
#ifndef MORVANE_CORE_ACC_SLOT_H
#define MORVANE_CORE_ACC_SLOT_H

#include "core/accumulator/sacc.h"

// From this many terms a reduction uses a large accumulator.
constexpr int64_t kLargeThreshold = 128;

struct acc_slot {
  int32_t use_large;
  sacc_small_accumulator small;
  sacc_large_accumulator *large;  // the caller's memory, or null
};

// Sets the slot up on `large` (set up here too), or on its small
// accumulator when `large` is null.
inline void acc_slot_start(acc_slot *slot, sacc_large_accumulator *large) {
  slot->use_large = large != nullptr ? 1 : 0;
  slot->large = large;
  if (large != nullptr) sacc_large_init(large);
  sacc_small_init(&slot->small);
}

inline void acc_slot_addv(acc_slot *slot, const double *p, int64_t k) {
  if (slot->use_large)
    sacc_large_addv(slot->large, p, k);
  else
    sacc_small_addv(&slot->small, p, k);
}

inline void acc_slot_add1(acc_slot *slot, double v) {
  if (slot->use_large)
    sacc_large_add1(slot->large, v);
  else
    sacc_small_add1(&slot->small, v);
}

// The rounded value, the recorded NaN (an overflow included), then the
// recorded infinity taking precedence.
inline double acc_slot_value(acc_slot *slot) {
  return slot->use_large ? sacc_large_round(slot->large) : sacc_small_round(&slot->small);
}

// The exact quotient by d rounded once, or the recorded NaN or infinity.
inline double acc_slot_div(acc_slot *slot, uint32_t d) {
  return slot->use_large ? sacc_large_div_unsigned(slot->large, d)
                         : sacc_small_div_unsigned(&slot->small, d);
}

// Whether an infinity or a NaN reached the slot: only then can the flags of
// its input differ from none.
inline bool acc_slot_met_nonfinite(const acc_slot *slot) {
  const sacc_small_accumulator *small = slot->use_large ? &slot->large->small : &slot->small;
  return small->inf != 0 || small->nan != 0;
}

#endif  // MORVANE_CORE_ACC_SLOT_H
