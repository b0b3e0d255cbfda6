// Exact sums by splitting, for sums of few values (a row, a grouped cell),
// where an accumulator's set-up and rounding would cost more than the adds.
//
// With sigma a power of two and |x| <= sigma / (2 n), hi = (sigma + x) -
// sigma and lo = x - hi are exact, hi is a multiple of g = sigma * 2^-53 and
// |lo| <= g; n such hi parts add up exactly in any order and grouping, their
// partial sums being multiples of g below sigma. The lo parts are split again
// against sigma2 = 2^c g >= 2 n g. n values are thus exactly t1 + t2 + r,
// where r is the sum of the second level's remainders, |r| <= n * sigma2 *
// 2^-53. With no remainder the sum is t1 + t2 rounded once, which is what
// one double addition gives; otherwise an answer is taken only where the
// bounds prove it, and everything else goes to an accumulator. A NaN or an
// infinity always leaves a remainder or a largest value out of range, so
// only finite values are ever settled here.
//
// Exactness needs every operation rounded on its own, to double: no
// reassociation, no extended precision. The only products (sigma * lift,
// scalings by powers of two) are exact, so contracting them into fused
// operations changes nothing.
#ifndef MORVANE_CORE_SPLIT_SUM_H
#define MORVANE_CORE_SPLIT_SUM_H

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/base/build.h"
#include "core/exact_product/two_product.h"
#include "core/base/values.h"

#ifdef MRV_SPLIT_SUMS

namespace mrv {

// The largest magnitude must leave room for sigma and keep every part of
// both levels a normal number.
constexpr double kSplitLowest = 0x1p-800;
constexpr double kSplitHighest = 0x1p800;
// Sums of more values split into parts too small to be worth it.
constexpr int64_t kSplitMaxTerms = int64_t{1} << 20;

inline lanes2 lane_magnitude(lanes2 x) {
  return (lanes2)((lane_bits2)x & static_cast<int64_t>(~kSignMask));
}

struct split_scale {
  double twice_n;  // 2 n, exactly
  double lift;     // 2^(c - 53), with 2^c >= 2 n: sigma2 = sigma * lift
};

// n from 1 to 2^20.
inline split_scale make_split_scale(int64_t n) {
  int c = 64 - std::countl_zero(static_cast<uint64_t>(2 * n - 1));
  return {2.0 * static_cast<double>(n),
          double_of(static_cast<uint64_t>(kExponentBias + c - 53) << kFractionBits)};
}

// The power of two above 2 n max|x|: the exponent field of that product,
// plus one. Meaningless for a largest value out of range, which is then
// not used.
inline lanes2 split_sigma(lanes2 largest, double twice_n) {
  return (lanes2)((((lane_ubits2)(largest * twice_n)) & kExponentMask) + kImplicitBit);
}

inline bool in_split_range(double v) {
  double m = std::fabs(v);
  return m >= kSplitLowest && m <= kSplitHighest;  // false for NaN
}

// The split step: x against sigma and sigma2, its two exact parts hi and
// hi2, and its remainder lo - hi2 returned, whose bits the caller ORs
// together (a NaN leaves bits there too). One double or two lanes.
template <typename V>
[[gnu::always_inline]] inline V split_step(V x, V sigma, V sigma2, V &hi, V &hi2) {
  hi = (sigma + x) - sigma;
  V lo = x - hi;
  hi2 = (sigma2 + lo) - sigma2;
  return lo - hi2;
}

inline lane_bits2 remainder_bits(lanes2 r) { return (lane_bits2)r; }

// Remainders of either sign of zero only: none.
inline bool no_remainder(uint64_t rest) { return (rest & ~kSignMask) == 0; }

// What splitting gives for one sum.
struct split_sum {
  double largest;  // max |x|, NaN ignored
  double t1, t2;   // the two levels' sums
  double sigma2;
  bool exact;      // no remainder: the values add up to t1 + t2 exactly
};

// h + e = a + b exactly, h rounded; one double or two lanes.
template <typename V>
inline void two_sum(V a, V b, V *h, V *e) {
  V s = a + b;
  V bv = s - a;
  *e = (a - (s - bv)) + (b - bv);
  *h = s;
}

// Whether h + e + r, with |r| <= bound and h in the split range, rounds to
// h: |e| + bound below the smaller of the half-gaps around h. Every
// comparison is exact.
inline bool rounds_to(double h, double e, double bound) {
  uint64_t b = bits_of(h) & ~kSignMask;
  // Half of ulp(h), or a quarter below a power of two, whose lower gap is
  // half as wide.
  uint64_t shift = (b & kFractionMask) == 0 ? 54 : 53;
  double half = double_of(((b >> kFractionBits) - shift) << kFractionBits);
  double ae = std::fabs(e);
  if (ae <= half / 2) return bound < half / 2;
  // Exact: ae lies within a factor two of half (|e| <= ulp(h) / 2).
  return bound < half - ae;
}

// The bound on r: n g2 <= 2^c g2 = sigma2 * lift.
inline double split_remainder_bound(const split_sum &s, double lift) {
  return s.exact ? 0.0 : s.sigma2 * lift;
}

// The correctly rounded sum, or false to leave it to an accumulator. h and
// e are the two_sum of t1 and t2.
inline bool settle_split_sum(const split_sum &s, double lift, double h, double e, double *out) {
  if (s.largest == 0 && s.exact) {  // zeros only: +0 whatever their signs
    *out = 0.0;
    return true;
  }
  if (!in_split_range(s.largest)) return false;
  if (s.exact) {
    *out = h == 0 ? 0.0 : h;
    return true;
  }
  *out = h;
  return in_split_range(h) && rounds_to(h, e, split_remainder_bound(s, lift));
}

// Splits n contiguous values, n from 1 to 2^20.
inline split_sum split_values(const double *x, int64_t n, split_scale *scale_out) {
  const split_scale scale = make_split_scale(n);
  *scale_out = scale;
  lanes2 m0 = {0, 0}, m1 = {0, 0};
  int64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    lanes2 a = lane_magnitude(double_values::two_at(x + i));
    lanes2 b = lane_magnitude(double_values::two_at(x + i + 2));
    m0 = a > m0 ? a : m0;
    m1 = b > m1 ? b : m1;
  }
  m0 = m1 > m0 ? m1 : m0;
  double largest = m0[1] > m0[0] ? m0[1] : m0[0];
  for (; i < n; ++i) {
    double a = std::fabs(x[i]);
    largest = a > largest ? a : largest;
  }
  lanes2 sigma = split_sigma(lanes2{largest, largest}, scale.twice_n);
  lanes2 sigma2 = sigma * scale.lift;
  lanes2 a1 = {0, 0}, b1 = {0, 0}, a2 = {0, 0}, b2 = {0, 0};
  lane_bits2 rest = {0, 0};
  for (i = 0; i + 4 <= n; i += 4) {
    lanes2 h0, h1, k0, k1;
    lanes2 r0 = split_step(double_values::two_at(x + i), sigma, sigma2, h0, k0);
    lanes2 r1 = split_step(double_values::two_at(x + i + 2), sigma, sigma2, h1, k1);
    rest |= remainder_bits(r0) | remainder_bits(r1);
    a1 += h0;
    b1 += h1;
    a2 += k0;
    b2 += k1;
  }
  lanes2 t1 = a1 + b1, t2 = a2 + b2;
  double s1 = t1[0] + t1[1], s2 = t2[0] + t2[1];
  uint64_t left = static_cast<uint64_t>(rest[0] | rest[1]);
  for (; i < n; ++i) {
    double h, k;
    left |= bits_of(split_step(x[i], sigma[0], sigma2[0], h, k));
    s1 += h;
    s2 += k;
  }
  return {largest, s1, s2, sigma2[0], no_remainder(left)};
}

// Adds the two parts of one value to a pair of doubles.
inline void add_parts(double *pair, lanes2 parts) {
  lanes2 sum = double_values::two_at(pair) + parts;
  std::memcpy(pair, &sum, sizeof sum);
}

// Splits n values against sigma and sigma2 into the pairs of their groups
// (codes[i], 1-based: the pair of group g at pairs[2 (g - 1)]), four values
// at a time in two lanes, value i + k going to the bank k * bank_stride
// doubles further on (0 for a single bank). Returns the OR of the
// remainders' bits.
template <class Values>
uint64_t split_into_groups(const typename Values::element *x, const int *codes, int64_t n,
                           double sigma, double sigma2, double *pairs, int64_t bank_stride) {
  const lanes2 s = {sigma, sigma};
  const lanes2 s2 = {sigma2, sigma2};
  double *bank[4] = {pairs - 2, pairs - 2 + bank_stride, pairs - 2 + 2 * bank_stride,
                     pairs - 2 + 3 * bank_stride};
  lane_bits2 rest = {0, 0};
  int64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    lanes2 h0, h1, k0, k1;
    lanes2 r0 = split_step(Values::two_at(x + i), s, s2, h0, k0);
    lanes2 r1 = split_step(Values::two_at(x + i + 2), s, s2, h1, k1);
    rest |= remainder_bits(r0) | remainder_bits(r1);
    add_parts(bank[0] + 2 * codes[i], lanes2{h0[0], k0[0]});
    add_parts(bank[1] + 2 * codes[i + 1], lanes2{h0[1], k0[1]});
    add_parts(bank[2] + 2 * codes[i + 2], lanes2{h1[0], k1[0]});
    add_parts(bank[3] + 2 * codes[i + 3], lanes2{h1[1], k1[1]});
  }
  uint64_t left = static_cast<uint64_t>(rest[0] | rest[1]);
  for (; i < n; ++i) {
    double hi, hi2;
    left |= bits_of(split_step(Values::at(x + i), sigma, sigma2, hi, hi2));
    add_parts(pairs - 2 + 2 * codes[i], lanes2{hi, hi2});
  }
  return left;
}

// The largest finite magnitude of n values: NaN and infinities are left to
// the cells they fall in.
inline double largest_finite(const double *x, int64_t n) {
  lanes2 m0 = {0, 0};
  int64_t i = 0;
  for (; i + 2 <= n; i += 2) {
    lanes2 a = lane_magnitude(double_values::two_at(x + i));
    a = (lanes2)((lane_bits2)a & (a <= DBL_MAX));
    m0 = a > m0 ? a : m0;
  }
  double m = m0[1] > m0[0] ? m0[1] : m0[0];
  for (; i < n; ++i) {
    double a = std::fabs(x[i]);
    if (a <= DBL_MAX && a > m) m = a;
  }
  return m;
}

inline double largest_finite(const int *x, int64_t n) {
  double m = 0;
  for (int64_t i = 0; i < n; ++i) {
    if (x[i] == kRNaInteger) continue;
    double a = std::fabs(static_cast<double>(x[i]));
    if (a > m) m = a;
  }
  return m;
}

}  // namespace mrv

#endif  // MRV_SPLIT_SUMS

#endif  // MORVANE_CORE_SPLIT_SUM_H
