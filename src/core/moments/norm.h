// The Frobenius and Euclidean norms: the square root of the exact sum of
// the exact squares, rounded once (to nearest, ties to even), for every
// finite input. Squares of |x| in [2^-485, 2^511) are summed as p + e
// (two_product.h); the others go through square_into() (window_moments.h),
// scaled by 2^-+600 into sums of their own, and the three sums are combined
// exactly at the finish.
#ifndef MORVANE_CORE_NORM_H
#define MORVANE_CORE_NORM_H

#include <cstdint>

#include "core/accumulator/acc_slot.h"
#include "core/accumulator/sacc.h"

namespace mrv {

struct square_sums {
  acc_slot squares;                                 // the squares in range
  sacc_small_accumulator squares_high, squares_low;  // the scaled ones
  int64_t scaled;                                   // values squared scaled
  uint8_t flags;                                    // NF_* of the values met
};

// Sets the sums up; `large` (or null) takes the squares in range.
void squares_start(square_sums *s, sacc_large_accumulator *large);
// Adds the squares of x[0, n); NAs, NaNs and infinities only raise flags.
void squares_add(square_sums *s, const double *x, int64_t n);
// The root of the exact sum, rounded once: NA for an NA met, NaN for a NaN,
// Inf for an infinity.
double squares_root(square_sums *s);

}  // namespace mrv

#endif  // MORVANE_CORE_NORM_H
