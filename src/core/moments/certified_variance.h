// A variance (or standard deviation) proven from sums kept in pairs of
// doubles: S1 = h1 + l1 and S2 = h2 + l2 within known bounds of the exact
// sums, the moment (n S2 - S1^2) / (n (n - 1)) is formed with exact
// products and sums where it matters and a bound on everything else, and
// its rounding is returned only when the bound keeps the exact value away
// from both midpoints around the candidate. Otherwise the caller finishes
// exactly. The rolling variances (window_moments.cpp) and the grouped ones
// (grouped_moments.cpp) share it.
//
// The caller sets the default floating-point modes (to nearest, no
// flushing): the pair arithmetic and the bounds rely on them.
#ifndef MORVANE_CORE_CERTIFIED_VARIANCE_H
#define MORVANE_CORE_CERTIFIED_VARIANCE_H

#include <cfloat>
#include <cmath>
#include <cstdint>

#include "core/base/bits.h"
#include "core/exact_product/two_product.h"
#include "core/running/certified_pair.h"

namespace mrv::certified {

// The sums as pairs: S1 ~ h1 + l1, S2 ~ h2 + l2 (l not normalised).
struct moment_pairs {
  double h1, l1, h2, l2;
};

constexpr double kUnitRoundoff = 0x1p-53;
// Covers the roundings of a bound's own few steps (each loses at most a
// factor 1 - 2^-53).
constexpr double kBoundWiden = 1 + 0x1p-46;
// Covers what products below 2^-1022 lose, a few times 2^-1074 at most.
constexpr double kUnderflowFloor = 0x1p-1060;
// Each operation on a pair renormalised every 16 operations, all partial
// sums and terms of magnitude at most M, costs at most 35 u^2 M < 2^-100 M
// (see pairs_add); a square below 2^-1022 at most 2^-1072 more.
constexpr double kPerOperation = 0x1p-100;
constexpr double kSquareUnderflow = 0x1p-1072;
// n (n - 1) is exact below this, and so are the steps of the quotient.
constexpr double kLongestMoment = 0x1p26;
// h2 outside this range: a step could overflow or underflow; not certified.
constexpr double kLeastSquares = 0x1p-800;
constexpr double kLargestSquares = 0x1p800;
// A root below this: its half gap times itself could be subnormal.
constexpr double kLeastRoot = 0x1p-400;

// x y - p exactly for p = RN(x y), operands below 2^995, unless a partial
// product falls below 2^-1022 (then within 2^-1072).
inline double product_rest(double x, double y, double p) {
#ifdef __FMA__
  return std::fma(x, y, -p);
#else
  double e;
  product_error<double>(x, y, p, e);
  return e;
#endif
}

// x in (sign +1) or out (-1) of the pairs. h gains the rounded term and l
// the exact errors of that sum and of the square: l's own rounding is the
// only loss, at most u |l| (and u |e + pe| for the squares' two errors
// added first). Between renormalisations |l| stays below 33 u M, so one
// operation loses at most 35 u^2 M.
inline void pairs_add(moment_pairs &s, double x) {
  double a = s.h1 + x;
  double ea = sum_error(s.h1, x, a);
  s.h1 = a;
  s.l1 += ea;
  double p = rounded(x * x);
  double pe = product_rest(x, x, p);
  double b = s.h2 + p;
  double eb = sum_error(s.h2, p, b);
  s.h2 = b;
  s.l2 += eb + pe;
}

inline void pairs_remove(moment_pairs &s, double x) {
  double a = s.h1 - x;
  double ea = sum_error(s.h1, -x, a);
  s.h1 = a;
  s.l1 += ea;
  double p = rounded(x * x);
  double pe = product_rest(x, x, p);
  double b = s.h2 - p;
  double eb = sum_error(s.h2, -p, b);
  s.h2 = b;
  s.l2 -= pe - eb;
}

// h + l exactly as a new pair, |l| <= u |h|.
inline void pairs_renormalise(moment_pairs &s) {
  double a = s.h1 + s.l1;
  s.l1 = sum_error(s.h1, s.l1, a);
  s.h1 = a;
  double b = s.h2 + s.l2;
  s.l2 = sum_error(s.h2, s.l2, b);
  s.h2 = b;
}

// The smaller half gap around a positive double r of biased exponent at
// least 55 (a quarter ulp at a power of two): a normal power of two.
inline double half_gap(double r) {
  uint64_t bits = bits_of(r);
  uint64_t field = bits & kExponentMask;
  return double_of(field - kHalfUlpBelow - ((bits & kFractionMask) == 0 ? kOneBinade : 0));
}

inline bool in_certified_range(double r) {
  return r > 0 && (bits_of(r) & kExponentMask) - kLowestCertified <= kCertifiedSpan;
}

// nh + nl - q d, and into *lost a bound on that sum's roundings: q d =
// P + Pe exactly (q d at least 2^-967, so no partial product underflows),
// nh - P = r0 + r0e exactly, then two roundings.
inline double moment_residual(double nh, double nl, double q, double d, double *lost) {
  double p = rounded(q * d);
  double pe = product_rest(q, d, p);
  double r0 = nh - p;
  double r0e = sum_error(nh, -p, r0);
  double t = (r0e + nl) - pe;
  double tail = r0e + nl;
  double r = r0 + t;
  *lost = (std::fabs(tail) + std::fabs(t) + std::fabs(r)) * kUnitRoundoff;
  return r;
}

// Whether the moment of n values (2 <= n < 2^26) is proven from pairs
// whose exact sums lie within b1 and b2 of h1 + l1 and h2 + l2; the
// correctly rounded variance, or with sd its correctly rounded root, into
// *out. A NaN or an infinity anywhere fails a comparison.
//
// N = n S2 - S1^2 is n h2 - h1^2 exactly (two exact products and a TwoSum:
// nh + de + e2 - f) plus n l2 - 2 h1 l1, each of these terms rounded once
// and summed, off by n b2 (the error in S2) + (2 |h1 + l1| + b1) b1 (in
// S1^2) + l1^2 (left out) + u times every rounded term. The candidate q =
// RN(N / d), d = n (n - 1), is refined once from its residual and its
// residual formed again; |N - q d| <= |r| + its bound, and below d h (h
// the smaller half gap of q, d h exact) proves RN(N / d) = q: an exact tie
// meets the strict comparison and fails. For a root r = RN(sqrt(q)): V -
// r^2 = (q - r^2) + (V - q), q - r^2 from exact pieces, and |V - r^2| <
// hr r (hr r exact) rules out sqrt(V) >= r + hr (then V - r^2 >= 2 r hr) and
// sqrt(V) <= r - hr (then r^2 - V >= hr (2 r - hr) > hr r).
inline bool proven_moment(const moment_pairs &s, double b1, double b2, double n, bool sd,
                          double *out) {
  if (!(FLT_EVAL_METHOD == 0) || !(n >= 2 && n < kLongestMoment)) return false;
  if (!(s.h2 >= kLeastSquares && s.h2 <= kLargestSquares)) return false;
  double p2 = rounded(n * s.h2);
  double e2 = product_rest(n, s.h2, p2);
  double q = rounded(s.h1 * s.h1);
  double f = product_rest(s.h1, s.h1, q);
  double nh = p2 - q;
  double de = sum_error(p2, -q, nh);
  double t1 = rounded(n * s.l2);
  double t2 = rounded(s.h1 * s.l1) * 2;
  double a = de + e2;
  double b = a - f;
  double c = b + t1;
  double nl = c - t2;
  double lost = ((std::fabs(t1) + std::fabs(t2)) + (std::fabs(a) + std::fabs(b)) +
                 (std::fabs(c) + std::fabs(nl))) * kUnitRoundoff;
  double s1 = std::fabs(s.h1) + std::fabs(s.l1);
  double bn = (((n * b2 + (2 * s1 + b1) * b1) + rounded(s.l1 * s.l1)) + lost) * kBoundWiden +
              kUnderflowFloor;
  double d = n * (n - 1);
  double q1 = (nh + nl) / d;
  if (!in_certified_range(q1)) return false;
  double lost1;
  double r1 = moment_residual(nh, nl, q1, d, &lost1);
  double q2 = q1 + r1 / d;
  if (!in_certified_range(q2)) return false;
  double lost2;
  double r2 = moment_residual(nh, nl, q2, d, &lost2);
  double total = ((std::fabs(r2) + lost2) + bn) * kBoundWiden;
  if (!sd) {
    if (!(total < d * half_gap(q2))) return false;
    *out = q2;
    return true;
  }
  double r = std::sqrt(q2);
  if (!(r >= kLeastRoot) || !in_certified_range(r)) return false;
  double rr = rounded(r * r);
  double rre = product_rest(r, r, rr);
  double t = q2 - rr;
  double te = sum_error(q2, -rr, t);
  double tail = te - rre;
  double dv = t + tail;
  double spread = (std::fabs(dv) + (std::fabs(tail) + std::fabs(dv)) * kUnitRoundoff +
                   (total / d) * kBoundWiden) * kBoundWiden;
  if (!(spread < half_gap(r) * r)) return false;
  *out = r;
  return true;
}

}  // namespace mrv::certified

#endif  // MORVANE_CORE_CERTIFIED_VARIANCE_H
