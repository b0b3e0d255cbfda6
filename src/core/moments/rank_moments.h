// Moments that the plain sums cannot give: the spread about a center the
// caller knows (matrixStats' `center`), and Kendall's tau from exact counts
// of concordant and discordant pairs. Each result is rounded once.
#ifndef MORVANE_CORE_RANK_MOMENTS_H
#define MORVANE_CORE_RANK_MOMENTS_H

#include <cstdint>

namespace mrv {

// 128-bit counts: n (n - 1) / 2 pairs, and their products, for n < 2^32.
__extension__ typedef __int128 i128;
__extension__ typedef unsigned __int128 u128;

// sum((x - center)^2) / (n - 1) over x[0], x[stride], ..., n values, or its
// square root, rounded once. Each x - center is split exactly into s + e
// (two-sum), and (s + e)^2 = s^2 + 2 s e + e^2 enters as three exact
// products, so the sum of squares is exact (down to the products' bound of
// moments.h). With drop_nan the NaNs (R's NA among them) are left out; a
// NaN kept or a NaN center gives R's NA, and so do fewer than two values;
// an infinite value or center, or a square beyond the double range, gives
// NaN.
double centered_spread(const double *x, int64_t n, int64_t stride, double center, bool drop_nan,
                       bool root);

// The counts under Kendall's tau_b of n pairs (x[i], y[i]), none a NaN:
// with n0 = n (n - 1) / 2, n1 and n2 the pairs tied in x and in y,
// score = concordant - discordant, x_pairs = n0 - n1, y_pairs = n0 - n2.
struct kendall_counts {
  i128 score;
  u128 x_pairs, y_pairs;
};

struct kendall_pair {
  double x, y;
};

// `pairs` holds n pairs, `ys` and `spare` n doubles each, all the caller's
// memory (n < 2^32) and overwritten. O(n log n): the pairs sorted by x then
// y, the discordant pairs counted as the inversions of y by a merge sort.
kendall_counts kendall_count(const double *x, const double *y, int64_t n, kendall_pair *pairs,
                             double *ys, double *spare);

// score / sqrt(x_pairs y_pairs) rounded once: the root of the exact
// quotient score^2 / (x_pairs y_pairs), with the sign of score. NaN when
// either count of pairs is zero (a constant stream); +0 for a zero score.
double kendall_tau(const kendall_counts &counts);

}  // namespace mrv

#endif  // MORVANE_CORE_RANK_MOMENTS_H
