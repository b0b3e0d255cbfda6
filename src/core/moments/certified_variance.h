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
#include "core/base/values.h"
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
// Covers what products below 2^-1022 lose, a few times 2^-1074 at most;
// normal, as every constant of the bounds is: subnormal operands cost the
// processor a slow path.
constexpr double kUnderflowFloor = 0x1p-1000;
// Each operation on a pair renormalised every 16 operations, all partial
// sums and terms of magnitude at most M, costs at most 35 u^2 M < 2^-100 M
// (see pairs_add); a square below 2^-1022 less than 2^-1022 more.
constexpr double kPerOperation = 0x1p-100;
constexpr double kSquareUnderflow = 0x1p-1022;
// n (n - 1) is exact below this, and so are the steps of the quotient.
constexpr double kLongestMoment = 0x1p26;
// h2 outside this range: a step could overflow or underflow; not certified.
constexpr double kLeastSquares = 0x1p-800;
constexpr double kLargestSquares = 0x1p800;
// A root below this: its half gap times itself could be subnormal.
constexpr double kLeastRoot = 0x1p-400;
// hr r times this, rounded, stays below hr (2 r - hr): hr <= 2^-53 r.
constexpr double kRootMargin = 2 - 0x1p-50;

// x y - p exactly for p = RN(x y), operands below 2^995, unless a partial
// product falls below 2^-1022 (then within 2^-1072): by a fused
// multiply-add when kFma (the caller is compiled for it), else by
// splitting.
template <bool kFma>
[[gnu::always_inline]] inline double product_rest(double x, double y, double p) {
  if constexpr (kFma) {
    return __builtin_fma(x, y, -p);
  } else {
    double e;
    product_error<double>(x, y, p, e);
    return e;
  }
}

// a - x y, and into *lost a bound on its roundings (one for a fused
// multiply-add; with splitting a - p and then less the product's rest).
template <bool kFma>
[[gnu::always_inline]] inline double less_product(double a, double x, double y, double *lost) {
  if constexpr (kFma) {
    double v = __builtin_fma(-x, y, a);
    *lost = std::fabs(v) * kUnitRoundoff;
    return v;
  } else {
    double p = rounded(x * y);
    double w = a - p;
    double v = w - product_rest<false>(x, y, p);
    *lost = (std::fabs(w) + std::fabs(v)) * kUnitRoundoff;
    return v;
  }
}

// x in (sign +1) or out (-1) of the pairs. h gains the rounded term and l
// the exact errors of that sum and of the square: l's own rounding is the
// only loss, at most u |l| (and u |e + pe| for the squares' two errors
// added first). Between renormalisations |l| stays below 33 u M, so one
// operation loses at most 35 u^2 M.
template <bool kFma>
[[gnu::always_inline]] inline void pairs_add(moment_pairs &s, double x) {
  double a = s.h1 + x;
  double ea = sum_error(s.h1, x, a);
  s.h1 = a;
  s.l1 += ea;
  double p = rounded(x * x);
  double pe = product_rest<kFma>(x, x, p);
  double b = s.h2 + p;
  double eb = sum_error(s.h2, p, b);
  s.h2 = b;
  s.l2 += eb + pe;
}

template <bool kFma>
[[gnu::always_inline]] inline void pairs_remove(moment_pairs &s, double x) {
  double a = s.h1 - x;
  double ea = sum_error(s.h1, -x, a);
  s.h1 = a;
  s.l1 += ea;
  double p = rounded(x * x);
  double pe = product_rest<kFma>(x, x, p);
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

#ifdef MRV_HAVE_LANES2
// The same pairs as two lanes, (h1, h2) and (l1, l2), for the grouped
// pass: each lane takes exactly pairs_add's steps (the value's low lane
// adds its sum's error plus zero, that error exactly), so the bounds hold
// alike; one pair of loads and stores a value instead of four.
struct moment_lanes {
  lanes2 h, l;
};

template <bool kFma>
[[gnu::always_inline]] inline void lanes_add(moment_lanes &s, double x) {
  double p = rounded(x * x);
  double pe = product_rest<kFma>(x, x, p);
  lanes2 v = {x, p};
  lanes2 a = s.h + v;
  lanes2 back = a - s.h;
  lanes2 e = (s.h - (a - back)) + (v - back);
  lanes2 rest = {0.0, pe};
  s.l += e + rest;
  s.h = a;
}

#endif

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

// Whether the moment of n values (2 <= n < 2^26) is proven from pairs
// whose exact sums lie within b1 and b2 of h1 + l1 and h2 + l2; the
// correctly rounded variance, or with sd its correctly rounded root, into
// *out. d = n (n - 1) and inv = RN(1 / d). A NaN or an infinity anywhere
// fails a comparison.
//
// N = n S2 - S1^2 is n h2 - h1^2 exactly (two exact products and a TwoSum:
// nh + de + e2 - f) plus n l2 - 2 h1 l1, each of those rounded once and
// summed (nh + nl), off by n b2 (the error in S2) + (2 |h1 + l1| + b1) b1
// (in S1^2) + l1^2 (left out) + the roundings, each at most u times a sum
// of |t1|, |t2| and 2^-52 (|p2| + |q|). Then V = N / d is vh + vl within
// `err`: vh = RN(nh inv), its remainder nh - vh d with its bound, plus nl,
// times inv (off by u from 1 / d, and rounded). r = RN(vh + vl) and g =
// vh + vl - r exactly: |V - r| <= |g| + err, below the smaller half gap
// of r proves RN(V) = r (an exact tie gives |V - r| = the gap: it fails).
// For a root sr near sqrt(V): V - sr^2 = (vh - sr^2) + vl + (V - vh -
// vl), and |V - sr^2| < hr (2 sr - hr) (hr the smaller half gap of sr)
// rules out sqrt(V) >= sr + hr (then V - sr^2 >= 2 sr hr + hr^2) and
// sqrt(V) <= sr - hr (then sr^2 - V >= hr (2 sr - hr)).
// N = n S2 - S1^2 from the pairs as nh + nl, and the pieces whose
// magnitudes bound its roundings (see proven_moment).
struct numerator_pair {
  double nh, nl, p2, q, t1, t2;
};

template <bool kFma>
[[gnu::always_inline]] inline numerator_pair numerator_of(const moment_pairs &s, double n) {
  numerator_pair r;
  r.p2 = rounded(n * s.h2);
  double e2 = product_rest<kFma>(n, s.h2, r.p2);
  r.q = rounded(s.h1 * s.h1);
  double f = product_rest<kFma>(s.h1, s.h1, r.q);
  r.nh = r.p2 - r.q;
  double de = sum_error(r.p2, -r.q, r.nh);
  r.t1 = rounded(n * s.l2);
  r.t2 = rounded(s.h1 * s.l1) * 2;
  r.nl = (((de + e2) - f) + r.t1) - r.t2;
  return r;
}

// The tail of proven_moment: N within bn of nh + nl.
template <bool kFma>
[[gnu::always_inline]] inline bool settled_moment(double nh, double nl, double bn, double d,
                                                  double inv, bool sd, double *out) {
  double vh = rounded(nh * inv);
  double lost;
  double rem = less_product<kFma>(nh, vh, d, &lost);
  double sum = rem + nl;
  double vl = rounded(sum * inv);
  double err = ((bn + lost) * inv + std::fabs(vl) * 0x1p-51) * kBoundWiden + kUnderflowFloor;
  double r = vh + vl;
  double g = sum_error(vh, vl, r);
  if (!in_certified_range(r)) return false;
  if (!sd) {
    if (!(std::fabs(g) + err < half_gap(r))) return false;
    *out = r;
    return true;
  }
  // The root of vh, moved by (V - sr0^2) / (2 sr0), near sqrt(V) to the
  // second order (only a candidate).
  double sr0 = std::sqrt(vh);
  double lost0;
  double sr = sr0 + (less_product<kFma>(vh, sr0, sr0, &lost0) + vl) / (sr0 + sr0);
  if (!(sr >= kLeastRoot) || !in_certified_range(sr)) return false;
  double lost_t;
  double t = less_product<kFma>(vh, sr, sr, &lost_t);
  double dv = t + vl;
  double spread = std::fabs(dv) + (lost_t + std::fabs(dv) * kUnitRoundoff + err) * kBoundWiden;
  if (!(spread < rounded(half_gap(sr) * sr) * kRootMargin)) return false;
  *out = sr;
  return true;
}

template <bool kFma>
[[gnu::always_inline]] inline bool proven_moment(const moment_pairs &s, double b1, double b2,
                                                 double n, double d, double inv, bool sd,
                                                 double *out) {
  if (!(FLT_EVAL_METHOD == 0) || !(n >= 2 && n < kLongestMoment)) return false;
  if (!(s.h2 >= kLeastSquares && s.h2 <= kLargestSquares)) return false;
  numerator_pair num = numerator_of<kFma>(s, n);
  double terms = (std::fabs(num.p2) + std::fabs(num.q)) * 0x1p-52 +
                 (std::fabs(num.t1) + std::fabs(num.t2));
  double s1 = std::fabs(s.h1) + std::fabs(s.l1);
  double bn = ((n * b2 + (2 * s1 + b1) * b1) + (rounded(s.l1 * s.l1) + terms * 0x1p-50)) *
                  kBoundWiden + kUnderflowFloor;
  return settled_moment<kFma>(num.nh, num.nl, bn, d, inv, sd, out);
}

// proven_moment with the bound on N's error given: `within` at least n b2 +
// (2 |S1| + b1) b1 + l1^2 + 2^-50 (2^-52 (|n h2| + h1^2) + |n l2| + |2 h1
// l1|), from bounds on those that hold for many calls (the rolling
// variances' block).
template <bool kFma>
[[gnu::always_inline]] inline bool proven_moment_within(const moment_pairs &s, double within,
                                                        double n, double d, double inv,
                                                        bool sd, double *out) {
  if (!(FLT_EVAL_METHOD == 0) || !(n >= 2 && n < kLongestMoment)) return false;
  if (!(s.h2 >= kLeastSquares && s.h2 <= kLargestSquares)) return false;
  numerator_pair num = numerator_of<kFma>(s, n);
  return settled_moment<kFma>(num.nh, num.nl, within * kBoundWiden + kUnderflowFloor, d, inv, sd,
                              out);
}


}  // namespace mrv::certified

#endif  // MORVANE_CORE_CERTIFIED_VARIANCE_H
