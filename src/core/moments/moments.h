// Correctly rounded moments: quotients, variances, covariances, standard
// deviations, correlations and 64-bit means of exact sums.
//
// Every accumulator argument holds a finite value: the caller resolves NA,
// NaN and infinities first and never passes a record whose `nan` or `inf` is
// set (only the chunks are read; pending carries are fine). No argument is
// modified. Each function returns the exact result rounded once to the
// nearest double, ties to even, subnormal results included, and +-Inf when
// the exact result is beyond the largest double; NaN means the quiet NaN
// 0x7FF8000000000000. The finish is integer arithmetic on fixed-size big
// integers: no heap, no static state (thread-safe), no dependence on the
// floating-point modes, at most about 18 KB of stack (the correlation).
//
// Sums of squares and products come as sacc_product_sum: the exact sum of
// exact products in three bands (product_bands.h), so they are exact for
// every pair of finite doubles. The functions on one accumulator of them
// take it as the middle band alone.
#ifndef MORVANE_CORE_MOMENTS_H
#define MORVANE_CORE_MOMENTS_H

#include <stdint.h>

#include "core/accumulator/sacc.h"

#ifdef __cplusplus
extern "C" {
#endif

// The bands of an exact sum of products are scaled by 2^-SACC_BAND_SHIFT
// (low), 1 (middle) and 2^SACC_BAND_SHIFT (high).
enum { SACC_BAND_SHIFT = 1240 };

// An exact sum of exact products: low 2^-1240 + middle + high 2^1240. A
// null band holds zero; the middle one is never null.
typedef struct sacc_product_sum {
  const sacc_small_accumulator *low;
  const sacc_small_accumulator *middle;
  const sacc_small_accumulator *high;
} sacc_product_sum;

// The moments below on banded sums of squares and products, by the same
// rules as their one-accumulator forms.
double sacc_product_quotient(const sacc_product_sum *numerator,
                             const sacc_small_accumulator *denominator);
double sacc_product_variance(const sacc_small_accumulator *sum, const sacc_product_sum *squares,
                             uint64_t n);
double sacc_product_sd(const sacc_small_accumulator *sum, const sacc_product_sum *squares,
                       uint64_t n);
double sacc_product_covariance(const sacc_small_accumulator *sum_x,
                               const sacc_small_accumulator *sum_y,
                               const sacc_product_sum *sum_xy, uint64_t n);
double sacc_product_correlation(const sacc_small_accumulator *sum_x,
                                const sacc_small_accumulator *sum_y,
                                const sacc_product_sum *sum_xx, const sacc_product_sum *sum_yy,
                                const sacc_product_sum *sum_xy, uint64_t n);

// The sign (-1, 0 or 1) of the variance numerator n * squares - sum^2,
// which exact sums of exact squares keep nonnegative: a record reader's
// check.
int sacc_variance_numerator_sign(const sacc_small_accumulator *sum,
                                 const sacc_product_sum *squares, uint64_t n);

// numerator / denominator. A zero denominator gives NaN for a zero numerator,
// else the infinity of the numerator's sign (as x / 0 in R). A zero numerator
// over a nonzero denominator gives a zero of the quotient's sign (-0 for a
// negative denominator), as IEEE division does.
double sacc_quotient(const sacc_small_accumulator *numerator,
                     const sacc_small_accumulator *denominator);

// (n * sum_squares - sum^2) / (n (n - 1)); NaN when n < 2. NaN too when the
// exact numerator is negative, which exact sums of exact squares cannot give
// but a caller could pass.
double sacc_variance(const sacc_small_accumulator *sum,
                     const sacc_small_accumulator *sum_squares, uint64_t n);

// (n * sum_xy - sum_x * sum_y) / (n (n - 1)); NaN when n < 2. An exact zero
// gives +0; a negative result too small for a subnormal gives -0.
double sacc_covariance(const sacc_small_accumulator *sum_x,
                       const sacc_small_accumulator *sum_y,
                       const sacc_small_accumulator *sum_xy, uint64_t n);

// The square root of the exact variance, rounded once; NaN when n < 2 or the
// exact variance numerator is negative.
double sacc_sd(const sacc_small_accumulator *sum,
               const sacc_small_accumulator *sum_squares, uint64_t n);

// (n sum_xy - sum_x sum_y) / sqrt((n sum_xx - sum_x^2) (n sum_yy - sum_y^2)),
// rounded once; NaN when n < 2, when either variance numerator is zero or
// negative. The exact value lies in [-1, 1] for exact sums of exact products;
// inconsistent sums may give any value.
double sacc_correlation(const sacc_small_accumulator *sum_x,
                        const sacc_small_accumulator *sum_y,
                        const sacc_small_accumulator *sum_xx,
                        const sacc_small_accumulator *sum_yy,
                        const sacc_small_accumulator *sum_xy, uint64_t n);

// sum / n for any 64-bit n >= 1 (sacc_small_div_unsigned takes only 32-bit
// divisors). n = 0 gives what a zero denominator gives above.
double sacc_mean_u64(const sacc_small_accumulator *sum, uint64_t n);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // MORVANE_CORE_MOMENTS_H
