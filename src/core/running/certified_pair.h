// The arithmetic shared by the certified running and rolling sums: a
// double-double (high, low) whose distance to the exact sum is at most a
// tracked spread, and the test that proves r = RN(high + low) the correctly
// rounded exact sum (the proof is in certified_running.cpp).
#ifndef MORVANE_CORE_CERTIFIED_PAIR_H
#define MORVANE_CORE_CERTIFIED_PAIR_H

#include <cfloat>
#include <cmath>
#include <cstdint>

#include "core/accumulator/sacc.h"
#include "core/base/bits.h"
#include "core/exact_product/two_product.h"

namespace mrv::certified {

constexpr double kBoundScale = 0x1p-52;
constexpr double kLeastSubnormal = 0x1p-1074;
// Biased exponents of r that can be certified, as exponent fields.
constexpr uint64_t kLowestCertified = uint64_t{55} << kFractionBits;
constexpr uint64_t kCertifiedSpan = (kMaxFiniteExponent << kFractionBits) - kLowestCertified;
constexpr uint64_t kHalfUlpBelow = uint64_t{53} << kFractionBits;  // h = 2^(E - 53)
constexpr uint64_t kOneBinade = uint64_t{1} << kFractionBits;

// The error of s = RN(a + b): a + b - s exactly, for any order of a and b
// (rounding to nearest, which the caller has set).
inline double sum_error(double a, double b, double s) {
  double bv = s - a;
  return (a - (s - bv)) + (b - bv);
}

// Whether r = RN(s + low) is proven the correctly rounded exact sum, when
// s + low is within `bound` of it: |s + low - r| + bound stays below half
// an ulp of r (a quarter at a power of two), with r in the range where
// that half ulp is a normal double.
inline bool proven(double s, double low, double r, double bound) {
  if (bound == 0.0) return true;
  double margin = std::fabs(sum_error(s, low, r)) + bound;
  uint64_t bits = bits_of(r);
  uint64_t field = bits & kExponentMask;
  uint64_t half = field - kHalfUlpBelow - ((bits & kFractionMask) == 0 ? kOneBinade : 0);
  return field - kLowestCertified <= kCertifiedSpan && margin < double_of(half);
}

// The spread of a pair (high, low) set from an exact sum, `rest` holding
// that sum less high: 0 when low is the rest exactly, else at least u |low|
// (the product is exact from 2^-1022 on; below, the sum with 2^-1074 is
// exact and covers the product's rounding). Leaves rest less low.
inline double pair_spread(sacc_small_accumulator *rest, double low) {
  sacc_small_add1(rest, -low);
  bool residual_exact = sacc_small_round(rest) == 0.0;
  return residual_exact ? 0.0 : rounded(std::fabs(low) * kBoundScale) + kLeastSubnormal;
}

// The mean of a pair: (s + low + r) / m, |r| <= bound, m a whole number
// below 2^26 (kLongestPairedMean); the rolling means (rolling.cpp) and the
// grouped means (grouped/rowmean.h) certify their quotients so.
constexpr double kMarginWiden = 1 + 0x1p-49;
constexpr double kLeastNormal = 0x1p-1022;
constexpr double kSmallStep = 0x1p-40;
constexpr int64_t kLongestPairedMean = int64_t{1} << 26;

// Whether the mean RN(S / m) is proven, when S is within `bound` of s +
// low and r = RN(s + low); the mean into *q, and inv = RN(1 / m). Steps (u =
// 2^-53): q1 = RN(r inv), near r / m; q1 m = p + e exactly (m < 2^26:
// q1 is cut into two parts whose products with m are exact; q1 >= 2^-968
// and m a whole number, so neither underflows); d = RN(s - p) and its error d' exactly (TwoSum); c1 = RN(d
// + low), c2 = RN(c1 + d'), c = RN(c2 - e): S - q1 m = d + low + d' - e +
// (S - s - low), summed so that the terms that cancel (d and low, when s
// is not the whole sum) meet first. r / m may lie nearer another double
// than q1, so q = RN(q1 + RN(c inv)), a step that must be below 2^-40
// |q1|: then q - q1 is exact (Sterbenz) and a small
// multiple of q1's ulp, and (q - q1) m is exact too (m < 2^31). With c' =
// RN(c - (q - q1) m), S - q m lies within T = |c'| + u (|c'| + |c| + |c1| +
// |c2|) + bound of 0, and T <= (1 + u) Y for Y = |c'| + 2u (|c| + |c1| +
// |c2|) + bound. The bound computed from Y (sums, the scaling by 2^-52,
// the widening by 1 + 2^-49 and the 2^-1022 added) is at least (1 + u) Y:
// six roundings each lose at most a factor 1 - u, the 2^-1022 covers what
// the scalings lose below 2^-1022 (where sums are exact), and a fused
// multiply-add rounds once, which only helps. If it is below m h, h the
// distance from q to the midpoint towards its nearer neighbour (half an
// ulp, a quarter at a power of two), then |S / m - q| < h and RN(S / m) =
// q; m h is exact (h a normal power of two). q must have its biased
// exponent in [55, 2046]. An infinity or a NaN anywhere (an overflow of p,
// say) fails a comparison.
// An exact pair (S = s + low) whose mean S / m may lie at a midpoint: when
// each step of proven_mean's residual was exact (every TwoSum error 0),
// c3 = S - q m exactly, and S / m - q = c3 / m is compared with the half
// gaps around q exactly (m h is exact). At a midpoint the tie goes to the
// even neighbour; nearer to q it is q; anything else certifies nothing.
[[gnu::noinline]] inline bool settle_mean_tie(double low, double e, double d, double d_error,
                                       double c1, double c2, double c, double q1, double q2,
                                       double m, double *q) {
  double moved = rounded((q2 - q1) * m);
  double c3 = c - moved;
  if (sum_error(d, low, c1) != 0 || sum_error(c1, d_error, c2) != 0 ||
      sum_error(c2, -e, c) != 0 || sum_error(c, -moved, c3) != 0)
    return false;
  uint64_t bits = bits_of(q2);
  uint64_t magnitude = bits & ~kSignMask;
  uint64_t field = magnitude & kExponentMask;
  double half_away = double_of(field - kHalfUlpBelow);  // towards a larger magnitude
  double half_in = (magnitude & kFractionMask) == 0 ? half_away / 2 : half_away;
  // The deviation from q2 measured away from zero.
  double away = std::signbit(q2) ? -c3 : c3;
  bool even = (bits & 1) == 0;
  if (away > 0) {
    if (away < m * half_away) return *q = q2, true;
    if (away == m * half_away) return *q = even ? q2 : double_of(bits + 1), true;
    return false;
  }
  if (-away < m * half_in) return *q = q2, true;
  if (-away == m * half_in) return *q = even ? q2 : double_of(bits - 1), true;
  return false;
}

// The low k bits of a significand, m < 2^k: proven_mean's cut (m < 2^26).
inline uint64_t mean_split_mask(int64_t m) {
  int k = 0;
  while ((int64_t{1} << k) <= m) ++k;
  return (uint64_t{1} << k) - 1;
}

inline bool proven_mean(double s, double low, double r, double bound, double m, double inv,
                        uint64_t split_mask, double *q) {
  double q1 = r * inv;
  // m < 2^k, k <= 26, and q1 cut into a high part of 53 - k bits and a low
  // part of k: both products with m are exact.
  double q_high = double_of(bits_of(q1) & ~split_mask);
  double p = rounded(q_high * m);
  double e = rounded((q1 - q_high) * m);
  double d = s - p;
  double d_error = sum_error(s, -p, d);
  double c1 = d + low;
  double c2 = c1 + d_error;
  double c = c2 - e;
  double step = rounded(c * inv);
  double q2 = q1 + step;
  *q = q2;
  double c3 = c - rounded((q2 - q1) * m);
  double lost = ((std::fabs(c) + std::fabs(c1)) + std::fabs(c2)) * kBoundScale;
  double size = ((lost + std::fabs(c3)) + bound) * kMarginWiden + kLeastNormal;
  uint64_t bits = bits_of(q2) & ~kSignMask;
  uint64_t field = bits & kExponentMask;
  uint64_t half = field - kHalfUlpBelow - ((bits & kFractionMask) == 0 ? kOneBinade : 0);
  if (field - kLowestCertified > kCertifiedSpan || !(std::fabs(step) <= std::fabs(q1) * kSmallStep))
    return false;
  double mh = m * double_of(half);
  if (size < mh) return true;
  // Only an exact pair can hold an exact tie.
  return bound == 0 && settle_mean_tie(low, e, d, d_error, c1, c2, c, q1, q2, m, q);
}

}  // namespace mrv::certified

#endif  // MORVANE_CORE_CERTIFIED_PAIR_H
