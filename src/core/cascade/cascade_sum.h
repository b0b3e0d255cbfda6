// Certified sums of few values (a row, a short column, a short vector):
// an error-free cascade, answered only where a rigorous bound proves the
// correctly rounded result, everything else left to an accumulator. It
// costs a few additions per value and no set-up, where an accumulator pays
// its set-up and rounding once per sum, and it takes values of any
// magnitude, which splitting (split_sum.h) does not.
//
// Notation: RN is rounding to nearest, ties to even; u = 2^-53; S is the
// exact sum of the n values.
//  1. Each value enters one of a few running partial sums by TwoSum:
//     s' = RN(s + x) and e = s + x - s', exactly. TwoSum is exact for finite
//     operands under RN when no operation overflows; underflow does not
//     spoil it (a sum below 2^-1021 is exact, and the error of a rounded sum
//     is always a double). The partial sums are then combined by TwoSum too.
//     So S = s + E exactly, E the sum of the m <= n + 4 errors e_i.
//  2. Any overflow, in the values or in any operation, leaves an infinity
//     or a NaN in s or in T below (s + inf stays infinite or NaN, and every
//     operation of TwoSum but the first feeds e, whose magnitude feeds T):
//     finite s and T prove that no operation overflowed. An infinite or NaN
//     input shows the same way.
//  3. t = RN-recursive sum of the e_i and T that of the |e_i|: |t - E| <=
//     g A and T >= (1 - g) A, A = sum |e_i|, g = (m - 1) u / (1 - (m - 1) u)
//     (additions that underflow are exact). For m <= 2^30, |t - E| <= 2 m u T.
//  4. T = 0: every e_i is zero, S = s exactly; the result is s + 0 (an exact
//     zero sum is +0, as the accumulators give it).
//  5. T >= 2^-900: w = c T with c the power of two at or above 4 m u, exact
//     (normal). lo = RN(t - w) and hi = RN(t + w): RN errs by at most
//     u |t -+ w| <= u (1.01 T + w) <= w / 2, and 2 m u T <= w / 2, so lo <=
//     t - 2 m u T <= E <= t + 2 m u T <= hi. RN is monotone: RN(s + lo) <=
//     RN(S) <= RN(s + hi), and when the two are the same double (same bits,
//     so not two zeros of opposite signs) and finite, that is RN(S). A tie
//     or a sum too close to one never passes.
//  6. 0 < T < 2^-900: not settled (w would underflow); rare.
// Exactness needs every operation rounded on its own, to double: no
// reassociation, no extended precision (the same conditions as splitting).
// The only product, c T, is exact, so contracting it changes nothing.
#ifndef MORVANE_CORE_SHORT_SUM_H
#define MORVANE_CORE_SHORT_SUM_H

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/base/build.h"
#include "core/base/float_modes.h"
#include "core/cascade/split_mean.h"

#ifdef MRV_CASCADE_SUMS

namespace mrv {

// Terms beyond this are left to the accumulators (the bound of step 3).
constexpr int64_t kShortSumMaxTerms = int64_t{1} << 30;
constexpr double kShortSumSmallestSpread = 0x1p-900;

// What the cascade gives for one sum: S = s + E, |E - t| <= 2 m u T.
struct cascade_sum {
  double s, t, spread;  // spread is T
  int64_t terms;        // m, an upper bound on the number of errors
};

inline double lane_magnitude_of(double x) { return std::fabs(x); }
inline lanes2 lane_magnitude_of(lanes2 x) { return lane_magnitude(x); }

// One TwoSum step into a running sum, its error into t and |error| into T.
template <typename V>
[[gnu::always_inline]] inline void cascade_step(V &s, V &t, V &spread, V x) {
  V e;
  two_sum(s, x, &s, &e);
  t += e;
  spread += lane_magnitude_of(e);
}

// The two lanes' cascades combined into one cascade_sum (step 1).
inline cascade_sum combine_lanes(lanes2 s, lanes2 t, lanes2 spread, int64_t n) {
  double total, e;
  two_sum(s[0], s[1], &total, &e);
  return {total, (t[0] + t[1]) + e, (spread[0] + spread[1]) + std::fabs(e), n + 4};
}

// Values read between looks at the partial sums. An infinity or a NaN,
// read or made by an overflow, leaves a partial sum infinite or NaN for
// good (inf + finite = inf, inf - inf = NaN), and then the sum cannot be
// settled (step 2): the cascade stops there rather than read the rest, so
// a vector with an NA early costs its accumulator's pass alone.
constexpr int64_t kCascadeLook = 1024;

inline bool lanes_finite(lanes2 a, lanes2 b) {
  return !is_nonfinite_value(a[0]) && !is_nonfinite_value(a[1]) && !is_nonfinite_value(b[0]) &&
         !is_nonfinite_value(b[1]);
}

// n contiguous values, four partial sums in two lanes.
template <class Values>
cascade_sum cascade_values(const typename Values::element *x, int64_t n) {
  lanes2 s0 = {0, 0}, s1 = {0, 0}, t0 = {0, 0}, t1 = {0, 0}, a0 = {0, 0}, a1 = {0, 0};
  const int64_t whole = n - n % 4;
  int64_t i = 0;
  while (i < whole) {
    const int64_t stop = whole - i > kCascadeLook ? i + kCascadeLook : whole;
    for (; i < stop; i += 4) {
      cascade_step(s0, t0, a0, Values::two_at(x + i));
      cascade_step(s1, t1, a1, Values::two_at(x + i + 2));
    }
    if (!lanes_finite(s0, s1)) return {std::numeric_limits<double>::quiet_NaN(), 0, 0, n + 4};
  }
  lanes2 s, t, a;
  lanes2 e;
  two_sum(s0, s1, &s, &e);
  t = (t0 + t1) + e;
  a = (a0 + a1) + lane_magnitude(e);
  cascade_sum r = combine_lanes(s, t, a, n);
  for (; i < n; ++i) cascade_step(r.s, r.t, r.spread, Values::at(x + i));
  return r;
}

// Rows r to r + 3 of an nrow-row matrix of ncol columns, one partial sum
// each, two rows per lane pair: out[k] gets row r + k, and out_lanes the
// lanes s, t, T of rows r, r + 1 then of rows r + 2, r + 3.
template <class Values>
void cascade_rows4(const typename Values::element *data, int64_t nrow, int64_t ncol, int64_t r,
                   cascade_sum *out, lanes2 *out_lanes) {
  const typename Values::element *p = data + r;
  lanes2 s0 = {0, 0}, s1 = {0, 0}, t0 = {0, 0}, t1 = {0, 0}, a0 = {0, 0}, a1 = {0, 0};
  for (int64_t j = 0; j < ncol; ++j) {
    cascade_step(s0, t0, a0, Values::two_at(p + j * nrow));
    cascade_step(s1, t1, a1, Values::two_at(p + j * nrow + 2));
  }
  const lanes2 lanes[6] = {s0, t0, a0, s1, t1, a1};
  for (int k = 0; k < 6; ++k) out_lanes[k] = lanes[k];
  out[0] = {s0[0], t0[0], a0[0], ncol};
  out[1] = {s0[1], t0[1], a0[1], ncol};
  out[2] = {s1[0], t1[0], a1[0], ncol};
  out[3] = {s1[1], t1[1], a1[1], ncol};
}

// Row r alone.
template <class Values>
cascade_sum cascade_row(const typename Values::element *data, int64_t nrow, int64_t ncol,
                      int64_t r) {
  double s = 0, t = 0, a = 0;
  for (int64_t j = 0; j < ncol; ++j) cascade_step(s, t, a, Values::at(data + r + j * nrow));
  return {s, t, a, ncol};
}

// Finite s and T (step 2): no overflow, no infinite or NaN input.
inline bool cascade_finite(const cascade_sum &c) {
  return !is_nonfinite_bits(bits_of(c.s)) && !is_nonfinite_bits(bits_of(c.spread));
}

// w of step 5: c T, c = 2^ceil(log2(4 m)) u.
inline double cascade_factor(int64_t terms) {
  int k = 64 - std::countl_zero(static_cast<uint64_t>(4 * terms - 1));
  return double_of(static_cast<uint64_t>(kExponentBias + k - 53) << kFractionBits);
}

inline double cascade_width(const cascade_sum &c) { return c.spread * cascade_factor(c.terms); }

// The correctly rounded sum, or false to leave it to an accumulator.
inline bool settle_cascade_sum(const cascade_sum &c, double *out) {
  if (!cascade_finite(c) || c.terms > kShortSumMaxTerms) return false;
  if (c.spread == 0) {  // step 4
    *out = c.s + 0.0;
    return true;
  }
  if (c.spread < kShortSumSmallestSpread) return false;
  double w = cascade_width(c);
  double low = c.s + (c.t - w);
  double high = c.s + (c.t + w);
  if (bits_of(low) != bits_of(high) || is_nonfinite_value(low)) return false;
  *out = low;
  return true;
}

// A second cascade, for a sum the first does not settle, most often a sum
// at or next to a tie (sums of few values of like magnitude meet them
// often: the exact sum needs a bit or two more than a double holds): the
// errors e_i are themselves added by TwoSum, t' = RN(t + e) and f = t + e -
// t', and only |f| is summed, into T2. As in steps 1 and 2, S = s + t + F
// exactly, F the sum of the m errors f, when s and T2 are finite, and
// |F| <= T2 / (1 - g) <= 2 T2. With T2 = 0, S = s + t exactly, a tie
// included.
template <class Values>
bool cascade_exactly(const typename Values::element *x, int64_t n, int64_t stride, double *h,
                     double *e, double *bound) {
  double s = 0, t = 0, a = 0;
  for (int64_t i = 0; i < n; ++i) {
    double error, f;
    two_sum(s, Values::at(x + i * stride), &s, &error);
    two_sum(t, error, &t, &f);
    a += std::fabs(f);
  }
  if (is_nonfinite_bits(bits_of(s)) || is_nonfinite_bits(bits_of(a)) || n > kShortSumMaxTerms)
    return false;
  if (a != 0 && a < kShortSumSmallestSpread) return false;
  two_sum(s, t, h, e);
  *bound = 2 * a;
  return true;
}

// The sum h + e + r, h + e exact and |r| <= bound, rounded: h itself when
// bound is zero (h = RN(h + e)), else h where split_sum.h's exact test
// shows that no rounding boundary lies within e + r of it.
inline bool settle_total_sum(double h, double e, double bound, double *out) {
  if (is_nonfinite_value(h)) return false;
  if (bound == 0) {
    *out = h + 0.0;
    return true;
  }
  if (biased_exponent(bits_of(h)) < 56) return false;  // every half-gap normal
  if (!rounds_to(h, e, bound)) return false;
  *out = h;
  return true;
}

// 2^k as a double, k in the normal exponent range.
inline double power_of_two(int k) {
  return double_of(static_cast<uint64_t>(kExponentBias + k) << kFractionBits);
}

// The correctly rounded mean (h + e + r) / d, h + e exact, |r| <= bound
// (zero, or at least 2^-953), d from 1 to 2^32 - 1; or false.
// split_mean_settled divides such a sum for h in [1, 2) (within its range),
// and of its bound on r uses only that it bounds |r| / d (its "divided by
// d >= 1" step); it is given RN(2 bound / d), which bounds |r| / d with
// about bound / d (at least 2^-1031) to spare for the rounding of its own
// steps where they underflow (a few units of 2^-1074 at most). h
// is first scaled by 2^k into [1, 2): h and a scale up are exact; scaling
// down rounds e and the bound by at most 2^-1074 each where they fall
// below 2^-1022, which RN(2 RN(bound 2^k) + 2^-999) covers with room for
// the underflow of the division's steps. An exact sum whose scaled e is
// nonzero but below 2^-900 is given the bound 2^-999 too, which keeps the
// division's tie test from quantities near the subnormal range. The
// quotient scales back exactly when it is a normal double; any other is
// not settled.
inline bool settle_total_mean(double h, double e, double bound, double d, double *out) {
  if (h == 0) {
    if (bound != 0) return false;
    *out = 0.0;  // an exact zero
    return true;
  }
  if (is_nonfinite_value(h) || biased_exponent(bits_of(h)) == 0) return false;
  // k lies in [-1023, 1022], so the scale is applied as two powers of two,
  // each a normal double.
  int k = kExponentBias - static_cast<int>(biased_exponent(bits_of(h)));
  int k1 = k > 1000 ? 1000 : (k < -1000 ? -1000 : k);
  double up1 = power_of_two(k1), up2 = power_of_two(k - k1);
  double hs = h * up1 * up2;
  double es = e * up1 * up2;
  double bs = bound * up1 * up2;
  double scaled_bound;
  if (bound == 0 && (es * (1 / up1) * (1 / up2) != e || (es != 0 && std::fabs(es) < 0x1p-900)))
    scaled_bound = 0x1p-999;
  else if (bound == 0)
    scaled_bound = 0;  // the exact sum, scaled exactly
  else if (k > 0)
    scaled_bound = 2 * bs;
  else
    scaled_bound = 2 * bs + 0x1p-999;
  double q;
  if (!split_mean_settled(hs, es, scaled_bound / d, d, &q)) return false;
  // Scaling down by two factors below one: a normal result was normal
  // after the first too, so both are exact; scaling up is exact or infinite.
  // A quotient just below 2^-1022 can round to it on the way down (a tie
  // at the subnormal spacing) and look normal: the way back up shows it.
  double back = q * (1 / up1) * (1 / up2);
  double m = std::fabs(back);
  if (!(m >= 0x1p-1022 && m <= 0x1.fffffffffffffp1023)) return false;
  if (back * up1 * up2 != q) return false;
  *out = back;
  return true;
}

// The mean of a first cascade: S = h + e + r with h + e = s + t (TwoSum,
// exact) and |r| <= w (step 5; w >= 2^-953), or r = 0 when T = 0.
inline bool settle_cascade_mean(const cascade_sum &c, double d, double *out) {
  if (!cascade_finite(c) || c.terms > kShortSumMaxTerms) return false;
  double w = 0;
  if (c.spread != 0) {
    if (c.spread < kShortSumSmallestSpread) return false;
    w = cascade_width(c);
  }
  double h, e;
  two_sum(c.s, c.t, &h, &e);
  return settle_total_mean(h, e, w, d, out);
}

// settle_cascade_mean's common case for two first cascades at once (rows of
// the same count m), by split_mean_settled's first test in lanes: the
// candidate means, and the lanes where they are proven. A lane counts only
// where the caller also finds h in the split range and both cascades
// finite with T = 0 or T >= 2^-900; the others go to settle_cascade_mean.
struct short_means2 {
  lanes2 h, value;
  lane_bits2 settled;
};

inline short_means2 short_means_of2(lanes2 s, lanes2 t, lanes2 spread, double c, double d) {
  lanes2 h, e;
  two_sum(s, t, &h, &e);
  const lanes2 dd = {d, d};
  const lanes2 q = h / dd;
  lanes2 product = q * dd;
  opaque(product);
  lanes2 error;
  product_error(q, dd, product, error);
  const lanes2 rho = (h - product) - error;
  const lanes2 delta = (rho + e) / dd;
  const lanes2 bound = 2 * (spread * c) / dd;
  const lanes2 w = lane_magnitude(delta) * 0x1p-50 + 2 * bound;
  const lanes2 low = q + (delta - w);
  const lanes2 high = q + (delta + w);
  return {h, low, (lane_bits2)low == (lane_bits2)high};
}

// A sum or mean by the second cascade, or false.
template <class Values>
bool settle_exactly(const typename Values::element *x, int64_t n, int64_t stride, bool mean,
                    double *out) {
  double h, e, bound;
  if (!cascade_exactly<Values>(x, n, stride, &h, &e, &bound)) return false;
  return mean ? settle_total_mean(h, e, bound, static_cast<double>(n), out)
              : settle_total_sum(h, e, bound, out);
}

// The sum or mean of n contiguous values (1 <= n <= kShortSumMaxTerms) by
// the first cascade, in the default floating-point modes, or false.
template <class Values>
bool cascade_vector_result(const typename Values::element *x, int64_t n, bool mean, double *out) {
  DefaultFloatingModes modes;
  cascade_sum c = cascade_values<Values>(x, n);
  return mean ? settle_cascade_mean(c, static_cast<double>(n), out) : settle_cascade_sum(c, out);
}

}  // namespace mrv

#endif  // MRV_CASCADE_SUMS

#endif  // MORVANE_CORE_SHORT_SUM_H
