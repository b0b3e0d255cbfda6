// The Frobenius and Euclidean norms: the square root of the exact sum of
// the exact squares, rounded once (to nearest, ties to even), for every
// finite input. The squares go through the moments' one kernel of exact
// products (product_bands.h), whose bands hold any magnitude.
#ifndef MORVANE_CORE_NORM_H
#define MORVANE_CORE_NORM_H

#include <cstdint>

#include "core/accumulator/sacc.h"
#include "core/moments/product_bands.h"

namespace mrv {

struct square_sums {
  product_bands squares;
  uint8_t flags;  // NF_* of the values met
};

// Sets the sums up; `large` (or null) takes the middle band.
void squares_start(square_sums *s, sacc_large_accumulator *large);
// Adds the squares of x[0, n); NAs, NaNs and infinities only raise flags.
void squares_add(square_sums *s, const double *x, int64_t n);
// The root of the exact sum, rounded once: NA for an NA met, NaN for a NaN,
// Inf for an infinity.
double squares_root(square_sums *s);

}  // namespace mrv

#endif  // MORVANE_CORE_NORM_H
