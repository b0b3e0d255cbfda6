// Means of split sums (split_sum.h) without an accumulator: the quotient
// (h + e + r) / d of a sum held as h + e + r, |r| <= bound, taken only where
// the bounds prove one double to be its correct rounding.
#ifndef MORVANE_CORE_SPLIT_MEAN_H
#define MORVANE_CORE_SPLIT_MEAN_H

#include "core/base/build.h"
#include "core/cascade/split_sum.h"

#ifdef MRV_SPLIT_SUMS

namespace mrv {

// q + (rho + e) / d, settled when rho + e and its quotient by d are exact,
// since one addition then rounds the exact quotient. rho and e are
// multiples of units far above the subnormal range, so the checks see no
// underflow.
inline bool tie_settled(double q, double rho, double e, double d, double *out) {
  double s, err;
  two_sum(rho, e, &s, &err);
  if (err != 0) return false;
  double exact_delta = s / d;
  TwoProduct back = two_product(exact_delta, d);
  if (back.product != s || back.error != 0) return false;
  *out = q + exact_delta;
  return true;
}

// h in the split range, d >= 1. With q = h / d rounded, rho = h - q d is
// exact and the quotient is q + delta, delta = (rho + e + r) / d. delta is
// known to within w, and rounding is monotone: when q + (delta - w) and
// q + (delta + w) round alike, so does q + delta.
inline bool split_mean_settled(double h, double e, double bound, double d, double *out) {
  double q = h / d;
  TwoProduct qd = two_product(q, d);
  double rho = (h - qd.product) - qd.error;
  // Two roundings make at most 2.0001 * 2^-53 |delta| of error; the bound
  // on r, divided by d >= 1, adds at most `bound`.
  double delta = (rho + e) / d;
  double w = std::fabs(delta) * 0x1p-50 + 2 * bound;
  double low = q + (delta - w);
  double high = q + (delta + w);
  if (bits_of(low) == bits_of(high)) {
    *out = low;
    return true;
  }
  // At or next to a tie, which exact sums often meet (a sum of 5 times an
  // odd number of half-units gives one when divided by 10): settled when r is
  // zero and delta was computed exactly.
  return bound == 0 && tie_settled(q, rho, e, d, out);
}

// The mean of one split sum of n values, all kept (a sum with a NaN or an
// infinity is never settled), or false to leave it to an accumulator.
inline bool split_mean(const split_sum &s, double d, double lift, double *out) {
  double h, e;
  two_sum(s.t1, s.t2, &h, &e);
  if (s.largest == 0 && s.exact) {
    *out = 0.0;
    return true;
  }
  if (!in_split_range(s.largest) || !in_split_range(h)) return false;
  return split_mean_settled(h, e, split_remainder_bound(s, lift), d, out);
}

}  // namespace mrv

#endif  // MRV_SPLIT_SUMS

#endif  // MORVANE_CORE_SPLIT_MEAN_H
