// The exact sums of a weighted mean, sum(x w) and sum(w), over the pairs
// with a nonzero weight (with drop_nan, and x not NA or NaN), formed from
// blocks of pairs that the caller reads, and the mean they give: the exact
// quotient rounded once, or, when a value, a weight or a product was not
// finite, what base R's division of the two sums gives. The threaded
// kernels (threaded_moments.h) merge parts of these sums.
#ifndef MORVANE_CORE_WEIGHTED_SUMS_H
#define MORVANE_CORE_WEIGHTED_SUMS_H

#include <cstdint>

#include "core/moments/moment_sums.h"

namespace mrv {

// The sums, and the kinds of non-finite values (NF_* flags) among the
// values and weights kept, among the weights kept, and among the rounded
// products x w of the kept pairs. The products are classified only in
// blocks with a non-finite value or weight, and in every block from the
// first product beyond 2^1000 on (the high band's): the exact numerator
// holds such a product finite, but base R's sum, which the rules follow
// once a value is not finite, meets its infinity.
struct weighted_sums {
  product_bands numerator;
  acc_slot denominator;
  uint8_t flags;
  uint8_t weight_flags;
  uint8_t product_flags;
};

constexpr int kWeightedLarge = 2;

inline void weighted_start(weighted_sums *s, sacc_large_accumulator *large) {
  bands_start(&s->numerator, large);
  acc_slot_start(&s->denominator, large != nullptr ? large + 1 : nullptr);
  s->flags = 0;
  s->weight_flags = 0;
  s->product_flags = 0;
}

// Adds the pairs (x[i], w[i]), i below n, by the rules above.
// The flags of the rounded products u[k] v[k] of finite values: an
// infinity is all they can raise (nonfinite_flag), and only a block that
// sent products to the high band has one. No branch per pair.
inline uint8_t overflow_flags(const double *u, const double *v, int64_t m) {
  bool up = false, down = false;
  for (int64_t k = 0; k < m; ++k) {
    uint64_t p = bits_of(u[k] * v[k]);
    up |= p == kPosInfBits;
    down |= p == (kPosInfBits | kSignMask);
  }
  return static_cast<uint8_t>((up ? NF_POSINF : 0) | (down ? NF_NEGINF : 0));
}

template <class XValues, class WValues>
void weighted_add(weighted_sums *s, const typename XValues::element *x,
                  const typename WValues::element *w, int64_t n, bool drop_nan) {
  double u[kThreadBlock], v[kThreadBlock];
  for (int64_t start = 0; start < n; start += kThreadBlock) {
    int64_t length = n - start < kThreadBlock ? n - start : kThreadBlock;
    int64_t m = 0;
    uint8_t flags = 0, weight_flags = 0;
    for (int64_t i = 0; i < length; ++i) {
      double a = XValues::at(x + start + i), b = WValues::at(w + start + i);
      // Zero weights leave the sum of weights alone and their products out.
      bool drop = b == 0.0 || (drop_nan && is_nan_value(a));
      uint8_t fb = drop ? 0 : nonfinite_flag(b);
      u[m] = a;
      v[m] = b;
      m += drop ? 0 : 1;
      flags = static_cast<uint8_t>(flags | fb | (drop ? 0 : nonfinite_flag(a)));
      weight_flags = static_cast<uint8_t>(weight_flags | fb);
    }
    acc_slot_addv(&s->denominator, v, m);
    int64_t high = bands_add(&s->numerator, u, v, m);
    if (flags != 0)
      for (int64_t k = 0; k < m; ++k) s->product_flags |= nonfinite_flag(u[k] * v[k]);
    else if (high != 0)
      s->product_flags |= overflow_flags(u, v, m);
    s->flags |= flags;
    s->weight_flags |= weight_flags;
  }
}

// The pairs of values and weights each given as exact halves (64-bit
// integers, or a double and 0), by the rules of weighted_add: every exact
// part of x w goes to the numerator, both halves of w to the denominator.
// A weight is zero only when both its halves are. Only `flags` is kept:
// the caller takes a non-finite outcome from the doubles.
inline void weighted_add_halves(weighted_sums *s, const double *xh, const double *xl,
                                const double *wh, const double *wl, int64_t n, bool drop_nan) {
  double uh[kThreadBlock], ul[kThreadBlock], vh[kThreadBlock], vl[kThreadBlock];
  for (int64_t start = 0; start < n; start += kThreadBlock) {
    int64_t length = n - start < kThreadBlock ? n - start : kThreadBlock;
    int64_t m = 0;
    uint8_t flags = 0;
    for (int64_t i = start; i < start + length; ++i) {
      bool drop = (wh[i] == 0.0 && wl[i] == 0.0) || (drop_nan && is_nan_value(xh[i]));
      uh[m] = xh[i];
      ul[m] = xl[i];
      vh[m] = wh[i];
      vl[m] = wl[i];
      m += drop ? 0 : 1;
      flags = static_cast<uint8_t>(flags | (drop ? 0 : nonfinite_flag(xh[i]) | nonfinite_flag(wh[i])));
    }
    acc_slot_addv(&s->denominator, vh, m);
    acc_slot_addv(&s->denominator, vl, m);
    add_exact_products_of_halves(&s->numerator, uh, ul, vh, vl, m);
    s->flags |= flags;
  }
}

// parts[1, nthreads) into parts[0] (all on large accumulators).
inline void weighted_merge(weighted_sums *parts, int nthreads) {
  for (int t = 1; t < nthreads; ++t) {
    bands_merge(&parts[0].numerator, &parts[t].numerator);
    slot_merge(&parts[0].denominator, &parts[t].denominator);
    parts[0].flags |= parts[t].flags;
    parts[0].weight_flags |= parts[t].weight_flags;
    parts[0].product_flags |= parts[t].product_flags;
  }
}

// The exact quotient rounded once; false when the sums met a value that
// was not finite (or a product beyond the double range), left to
// weighted_mean_value or the caller. A merged sum reads only its chunks.
inline bool weighted_value(weighted_sums *s, double *out) {
  bool odd = bands_finish(&s->numerator);
  odd = slot_finish(&s->denominator) || odd;
  if (odd || s->flags != 0) return false;
  sacc_product_sum top = bands_view(&s->numerator);
  *out = sacc_product_quotient(&top, &s->denominator.small);
  return true;
}

// A finished sum's rounded value, its recorded NaN taking precedence.
inline double recorded_value(sacc_small_accumulator *sum) {
  double v = sacc_small_round(sum);
  return sum->nan != 0 ? double_of(static_cast<uint64_t>(sum->nan)) : v;
}

// The weighted mean of unmerged sums: the exact quotient rounded once, or,
// when a sum met an infinity or a NaN, as base R: the two sums, each
// resolved by its flags (an NA value or weight makes the numerator NA),
// then divided in double; NA when either is NA.
inline double weighted_mean_value(weighted_sums *s) {
  bool odd = bands_finish(&s->numerator);
  odd = slot_finish(&s->denominator) || odd;
  if (!odd) {
    sacc_product_sum top = bands_view(&s->numerator);
    return sacc_product_quotient(&top, &s->denominator.small);
  }
  bool overflow = false;
  double top = (s->flags & NF_NA) != 0
                   ? double_of(kRNaBits)
                   : resolve(s->product_flags, recorded_value(&s->numerator.middle.small),
                             &overflow);
  double bottom = resolve(s->weight_flags, recorded_value(&s->denominator.small), &overflow);
  if (nonfinite_flag(top) == NF_NA || nonfinite_flag(bottom) == NF_NA) return double_of(kRNaBits);
  return top / bottom;
}

}  // namespace mrv

#endif  // MORVANE_CORE_WEIGHTED_SUMS_H
