// Exact division of a small accumulator by a 32-bit count through a
// reciprocal, for means needed once per row: the core's division costs one
// 64-bit hardware division per chunk, down to the lowest; this one forms
// the quotient from the top only as far as a correctly rounded double
// needs, by multiplying with the reciprocal, and hands it to the rounding.
// It gives the bits of sacc_small_div_unsigned.
#ifndef MORVANE_CORE_RECIPROCAL_H
#define MORVANE_CORE_RECIPROCAL_H

#include <cstdint>

#include "core/accumulator/sacc.h"

namespace mrv {

// floor(x / d) for x < 2^64 and 1 <= d < 2^32: the high half of x * m, with
// m = floor((2^64 - 1) / d), is floor(x / d) or one less.
struct reciprocal {
  uint64_t d;  // 0 for one not made yet
  uint64_t m;
};

inline reciprocal make_reciprocal(uint32_t d) { return {d, ~uint64_t{0} / d}; }

// floor(x / by.d), and the remainder in *rest.
inline uint64_t divide_step(uint64_t x, const reciprocal &by, uint64_t *rest) {
  uint64_t q = static_cast<uint64_t>((static_cast<unsigned __int128>(x) * by.m) >> 64);
  uint64_t r = x - q * by.d;
  if (r >= by.d) {
    q += 1;
    r -= by.d;
  }
  *rest = r;
  return q;
}

// The exact quotient of the accumulator's value by by.d (at least 1),
// rounded once, as sacc_small_div_unsigned gives it, the recorded NaN or
// infinity included. Leaves acc holding something else.
double small_div_reciprocal(sacc_small_accumulator *acc, const reciprocal &by);

}  // namespace mrv

#endif  // MORVANE_CORE_RECIPROCAL_H
