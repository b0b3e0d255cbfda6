// The exact sums under the moments, on threads. A stream of values gives
// its count, its exact sum and the exact sum of its exact squares (each
// square split into its rounded value and its error, two_product.h); a
// pair of streams also the exact sums of the other stream, of its squares
// and of the products. The input is cut into one contiguous part per
// thread, each part summed into sums of its own, and the parts merged
// exactly: the merged sums are the exact sums of the whole, so the moment
// finished from them (moments.h) has the same bits for every thread count.
// A matrix's columns or rows may instead be cut among the threads, each
// thread forming whole columns (rows) and writing its own range of the
// result.
//
// Large accumulators are the caller's memory (so that nothing leaks when
// an R caller unwinds); streams shorter than kLargeThreshold use the small
// accumulator held in the slot. Values are read through a loader
// (values.h); an integer NA loads as R's NA.
#ifndef MORVANE_CORE_THREADED_MOMENTS_H
#define MORVANE_CORE_THREADED_MOMENTS_H

#include <cstdint>

#include "core/accumulator/acc_slot.h"
#include "core/moments/moments.h"
#include "core/base/nonfinite.h"
#include "core/threads/threaded.h"
#include "core/exact_product/two_product.h"

namespace mrv {

// The sums of one stream: count of the values added, the kinds of
// non-finite values met (NF_* flags), and whether a sum met an infinity or
// a NaN (a square beyond the double range among them).
struct spread_sums {
  acc_slot sum;
  acc_slot squares;
  uint64_t count;
  uint8_t flags;
};

// The sums of a pair of streams (x, y): only the rows where both are kept.
struct pair_sums {
  acc_slot x, y, xy, xx, yy;
  uint64_t count;
  uint8_t flags;
};

// Large accumulators per spread_sums and pair_sums.
constexpr int kSpreadLarge = 2;
constexpr int kPairLarge = 5;

// Sets the sums up, on large[0, kSpreadLarge) when `large` is not null.
inline void spread_start(spread_sums *s, sacc_large_accumulator *large) {
  acc_slot_start(&s->sum, large);
  acc_slot_start(&s->squares, large != nullptr ? large + 1 : nullptr);
  s->count = 0;
  s->flags = 0;
}

// The same for a pair, on large[0, kPairLarge); the squares only for a
// correlation.
inline void pair_start(pair_sums *s, sacc_large_accumulator *large) {
  acc_slot *slots[kPairLarge] = {&s->x, &s->y, &s->xy, &s->xx, &s->yy};
  for (int k = 0; k < kPairLarge; ++k) acc_slot_start(slots[k], large != nullptr ? large + k : nullptr);
  s->count = 0;
  s->flags = 0;
}

// Adds both parts of the exact products u[i] * v[i], i below n.
inline void add_exact_products(acc_slot *slot, const double *u, const double *v, int64_t n) {
  double products[kThreadBlock], errors[kThreadBlock];
  two_product_block(u, v, n, products, errors);
  acc_slot_addv(slot, products, n);
  acc_slot_addv(slot, errors, n);
}

// Adds p[0], p[stride], ..., n values. With drop_nan the NaNs (R's NA among
// them) are left out; every non-finite value kept raises its flag.
template <class Values>
void spread_add(spread_sums *s, const typename Values::element *p, int64_t n, int64_t stride,
                bool drop_nan) {
  double block[kThreadBlock];
  for (int64_t start = 0; start < n; start += kThreadBlock) {
    int64_t length = n - start < kThreadBlock ? n - start : kThreadBlock;
    const typename Values::element *q = p + start * stride;
    int64_t m = 0;
    uint8_t flags = 0;
    for (int64_t i = 0; i < length; ++i) {
      double v = Values::at(q + i * stride);
      uint8_t flag = nonfinite_flag(v);
      bool drop = drop_nan && (flag & (NF_NA | NF_NAN)) != 0;
      block[m] = v;
      m += drop ? 0 : 1;
      flags = static_cast<uint8_t>(flags | (drop ? 0 : flag));
    }
    acc_slot_addv(&s->sum, block, m);
    add_exact_products(&s->squares, block, block, m);
    s->count += static_cast<uint64_t>(m);
    s->flags |= flags;
  }
}

// Adds the rows i below n of x and y (x[i * stride], y[i * stride]); with
// pairwise, only the rows where neither is NA or NaN.
template <class XValues, class YValues>
void pair_add(pair_sums *s, const typename XValues::element *x, const typename YValues::element *y,
              int64_t n, bool pairwise, bool cor) {
  double u[kThreadBlock], v[kThreadBlock];
  for (int64_t start = 0; start < n; start += kThreadBlock) {
    int64_t length = n - start < kThreadBlock ? n - start : kThreadBlock;
    int64_t m = 0;
    uint8_t flags = 0;
    for (int64_t i = 0; i < length; ++i) {
      double a = XValues::at(x + start + i), b = YValues::at(y + start + i);
      uint8_t fa = nonfinite_flag(a), fb = nonfinite_flag(b);
      bool drop = pairwise && ((fa | fb) & (NF_NA | NF_NAN)) != 0;
      u[m] = a;
      v[m] = b;
      m += drop ? 0 : 1;
      flags = static_cast<uint8_t>(flags | (drop ? 0 : fa | fb));
    }
    acc_slot_addv(&s->x, u, m);
    acc_slot_addv(&s->y, v, m);
    add_exact_products(&s->xy, u, v, m);
    if (cor) {
      add_exact_products(&s->xx, u, u, m);
      add_exact_products(&s->yy, v, v, m);
    }
    s->count += static_cast<uint64_t>(m);
    s->flags |= flags;
  }
}

// Moves a slot's large accumulator (if any) into its small one, which then
// holds the exact sum; whether it met an infinity or a NaN.
inline bool slot_finish(acc_slot *slot) {
  if (slot->use_large) {
    sacc_large_to_small_accumulator(&slot->small, slot->large);
    slot->use_large = 0;
  }
  return slot->small.inf != 0 || slot->small.nan != 0;
}

// Adds the large accumulator of `from` into that of `into` (both large).
// Only the chunks of the merged sum are read afterwards: whether a part met
// an infinity or a NaN is taken from the parts, before the merge.
inline bool slot_merge(acc_slot *into, acc_slot *from) {
  bool odd = from->large->small.inf != 0 || from->large->small.nan != 0;
  sacc_large_add_accumulator(into->large, from->large);
  return odd;
}

// The finished sample variance (or standard deviation) of the sums: NA for
// an NA or NaN met or fewer than two values, NaN when a sum met an
// infinity, else the exact moment rounded once. `odd` says a part's sum met
// an infinity or a NaN before a merge.
inline double spread_value(spread_sums *s, bool sd, bool odd = false) {
  odd = slot_finish(&s->sum) || odd;
  odd = slot_finish(&s->squares) || odd;
  if ((s->flags & (NF_NA | NF_NAN)) != 0 || s->count < 2) return double_of(kRNaBits);
  if (odd) return double_of(kRNanBits);
  return sd ? sacc_sd(&s->sum.small, &s->squares.small, s->count)
            : sacc_variance(&s->sum.small, &s->squares.small, s->count);
}

// The parts[1, nthreads) merged into parts[0]; all on large accumulators.
// Returns whether a part's sum met an infinity or a NaN.
inline bool spread_merge(spread_sums *parts, int nthreads) {
  bool odd = false;
  for (int t = 0; t < nthreads; ++t) {
    odd = odd || parts[t].sum.large->small.inf != 0 || parts[t].sum.large->small.nan != 0;
    odd = odd || parts[t].squares.large->small.inf != 0 || parts[t].squares.large->small.nan != 0;
  }
  for (int t = 1; t < nthreads; ++t) {
    slot_merge(&parts[0].sum, &parts[t].sum);
    slot_merge(&parts[0].squares, &parts[t].squares);
    parts[0].count += parts[t].count;
    parts[0].flags |= parts[t].flags;
  }
  return odd;
}

inline bool pair_merge(pair_sums *parts, int nthreads) {
  bool odd = false;
  for (int t = 0; t < nthreads; ++t) {
    acc_slot *slots[kPairLarge] = {&parts[t].x, &parts[t].y, &parts[t].xy, &parts[t].xx,
                                   &parts[t].yy};
    for (acc_slot *slot : slots) odd = odd || slot->large->small.inf != 0 || slot->large->small.nan != 0;
  }
  for (int t = 1; t < nthreads; ++t) {
    slot_merge(&parts[0].x, &parts[t].x);
    slot_merge(&parts[0].y, &parts[t].y);
    slot_merge(&parts[0].xy, &parts[t].xy);
    slot_merge(&parts[0].xx, &parts[t].xx);
    slot_merge(&parts[0].yy, &parts[t].yy);
    parts[0].count += parts[t].count;
    parts[0].flags |= parts[t].flags;
  }
  return odd;
}

// What a pair's finished sums give: the covariance or correlation, with
// the rules of spread_value; *sd_zero is set (and NA returned) for a
// correlation with a constant stream.
inline double pair_value(pair_sums *s, bool cor, bool *sd_zero, bool odd = false) {
  acc_slot *slots[kPairLarge] = {&s->x, &s->y, &s->xy, &s->xx, &s->yy};
  for (acc_slot *slot : slots) odd = slot_finish(slot) || odd;
  if ((s->flags & (NF_NA | NF_NAN)) != 0 || s->count < 2) return double_of(kRNaBits);
  if (odd) return double_of(kRNanBits);
  if (!cor) return sacc_covariance(&s->x.small, &s->y.small, &s->xy.small, s->count);
  double r = sacc_correlation(&s->x.small, &s->y.small, &s->xx.small, &s->yy.small,
                              &s->xy.small, s->count);
  if (is_nan_value(r)) {
    *sd_zero = true;
    return double_of(kRNaBits);
  }
  return r;
}

// Sets up the nthreads parts, each on the thread that fills it and on its
// own kSpreadLarge large accumulators of `large`.
inline void threads_spread_start(spread_sums *parts, sacc_large_accumulator *large,
                                 int nthreads) {
  threads_for_parts(nthreads, nthreads, [&](int t, int64_t, int64_t) {
    spread_start(&parts[t], large + kSpreadLarge * t);
  });
}

inline void threads_pair_start(pair_sums *parts, sacc_large_accumulator *large, int nthreads) {
  threads_for_parts(nthreads, nthreads, [&](int t, int64_t, int64_t) {
    pair_start(&parts[t], large + kPairLarge * t);
  });
}

// x[0, n) cut among the threads, part t into parts[t].
template <class Values>
void threads_spread_add(spread_sums *parts, int nthreads, const typename Values::element *x,
                        int64_t n, bool drop_nan) {
  threads_for_parts(nthreads, n, [&](int t, int64_t first, int64_t count) {
    spread_add<Values>(&parts[t], x + first, count, 1, drop_nan);
  });
}

template <class XValues, class YValues>
void threads_pair_add(pair_sums *parts, int nthreads, const typename XValues::element *x,
                      const typename YValues::element *y, int64_t n, bool pairwise, bool cor) {
  threads_for_parts(nthreads, n, [&](int t, int64_t first, int64_t count) {
    pair_add<XValues, YValues>(&parts[t], x + first, y + first, count, pairwise, cor);
  });
}

// Adds the 64-bit integers high[i * stride] + low[i * stride], i below n,
// each given as its two exact halves (an NA as NaN in both): the sum gets
// both halves, the squares every exact part of h^2 + 2 h l + l^2 (2 l is
// exact), so the sums are those of the integers themselves.
inline void spread_add_halves(spread_sums *s, const double *high, const double *low, int64_t n,
                              int64_t stride, bool drop_nan) {
  double h[kThreadBlock], l[kThreadBlock], twice[kThreadBlock];
  for (int64_t start = 0; start < n; start += kThreadBlock) {
    int64_t length = n - start < kThreadBlock ? n - start : kThreadBlock;
    int64_t m = 0;
    uint8_t flags = 0;
    for (int64_t i = 0; i < length; ++i) {
      int64_t at = (start + i) * stride;
      uint8_t flag = nonfinite_flag(high[at]);
      bool drop = drop_nan && flag != 0;
      h[m] = high[at];
      l[m] = low[at];
      twice[m] = 2.0 * low[at];
      m += drop ? 0 : 1;
      flags = static_cast<uint8_t>(flags | (drop ? 0 : flag));
    }
    acc_slot_addv(&s->sum, h, m);
    acc_slot_addv(&s->sum, l, m);
    add_exact_products(&s->squares, h, h, m);
    add_exact_products(&s->squares, h, twice, m);
    add_exact_products(&s->squares, l, l, m);
    s->count += static_cast<uint64_t>(m);
    s->flags |= flags;
  }
}

// The spreads of lines [first, end) of a matrix cut among the threads;
// out[k] gets line k, of `length` values, which add_line(sums, k) adds.
// Each thread forms its lines one after another in parts[t], on its own
// large accumulators from kLargeThreshold values on.
template <class AddLine>
void threads_lines(int64_t length, int64_t first, int64_t end, bool sd, spread_sums *parts,
                   sacc_large_accumulator *large, int nthreads, double *out, AddLine add_line) {
  bool use_large = length >= kLargeThreshold;
  threads_for_parts(nthreads, end - first, [&](int t, int64_t begin, int64_t count) {
    for (int64_t k = first + begin; k < first + begin + count; ++k) {
      spread_start(&parts[t], use_large ? large + kSpreadLarge * t : nullptr);
      add_line(&parts[t], k);
      out[k] = spread_value(&parts[t], sd);
    }
  });
}

// Lines of loaded values: line k has `length` values from
// data + k * line_step, `stride` apart (columns: line_step nrow, stride 1;
// rows: line_step 1, stride nrow).
template <class Values>
void threads_line_spreads(const typename Values::element *data, int64_t length,
                          int64_t line_step, int64_t stride, int64_t first, int64_t end,
                          bool drop_nan, bool sd, spread_sums *parts,
                          sacc_large_accumulator *large, int nthreads, double *out) {
  threads_lines(length, first, end, sd, parts, large, nthreads, out,
                [&](spread_sums *s, int64_t k) {
                  spread_add<Values>(s, data + k * line_step, length, stride, drop_nan);
                });
}

// The integer halves of values [0, n) cut among the threads.
inline void threads_spread_add_halves(spread_sums *parts, int nthreads, const double *high,
                                      const double *low, int64_t n, bool drop_nan) {
  threads_for_parts(nthreads, n, [&](int t, int64_t first, int64_t count) {
    spread_add_halves(&parts[t], high + first, low + first, count, 1, drop_nan);
  });
}

// Adds the rows i below n of two streams of values each given as exact
// halves, x = xh + xl and y = yh + yl (64-bit integers, or a double and 0):
// with pairwise only the rows where neither is NA or NaN. Every exact part
// of x y, and of x^2 and y^2 for a correlation, is added.
inline void pair_add_halves(pair_sums *s, const double *xh, const double *xl, const double *yh,
                            const double *yl, int64_t n, bool pairwise, bool cor) {
  double uh[kThreadBlock], ul[kThreadBlock], vh[kThreadBlock], vl[kThreadBlock];
  double twice[kThreadBlock];
  for (int64_t start = 0; start < n; start += kThreadBlock) {
    int64_t length = n - start < kThreadBlock ? n - start : kThreadBlock;
    int64_t m = 0;
    uint8_t flags = 0;
    for (int64_t i = start; i < start + length; ++i) {
      uint8_t fa = nonfinite_flag(xh[i]), fb = nonfinite_flag(yh[i]);
      bool drop = pairwise && ((fa | fb) & (NF_NA | NF_NAN)) != 0;
      uh[m] = xh[i];
      ul[m] = xl[i];
      vh[m] = yh[i];
      vl[m] = yl[i];
      m += drop ? 0 : 1;
      flags = static_cast<uint8_t>(flags | (drop ? 0 : fa | fb));
    }
    acc_slot_addv(&s->x, uh, m);
    acc_slot_addv(&s->x, ul, m);
    acc_slot_addv(&s->y, vh, m);
    acc_slot_addv(&s->y, vl, m);
    add_exact_products(&s->xy, uh, vh, m);
    add_exact_products(&s->xy, uh, vl, m);
    add_exact_products(&s->xy, ul, vh, m);
    add_exact_products(&s->xy, ul, vl, m);
    if (cor) {
      for (int64_t k = 0; k < m; ++k) twice[k] = 2.0 * ul[k];
      add_exact_products(&s->xx, uh, uh, m);
      add_exact_products(&s->xx, uh, twice, m);
      add_exact_products(&s->xx, ul, ul, m);
      for (int64_t k = 0; k < m; ++k) twice[k] = 2.0 * vl[k];
      add_exact_products(&s->yy, vh, vh, m);
      add_exact_products(&s->yy, vh, twice, m);
      add_exact_products(&s->yy, vl, vl, m);
    }
    s->count += static_cast<uint64_t>(m);
    s->flags |= flags;
  }
}

inline void threads_pair_add_halves(pair_sums *parts, int nthreads, const double *xh,
                                    const double *xl, const double *yh, const double *yl,
                                    int64_t n, bool pairwise, bool cor) {
  threads_for_parts(nthreads, n, [&](int t, int64_t first, int64_t count) {
    pair_add_halves(&parts[t], xh + first, xl + first, yh + first, yl + first, count, pairwise,
                    cor);
  });
}

// The sums of a weighted mean: sum(x w) and sum(w) over the pairs with a
// nonzero weight (with drop_nan, and x not NA or NaN), and whether a value
// or weight kept was not finite, which leaves the result to the rules of
// the one-thread routine.
struct weighted_sums {
  acc_slot numerator, denominator;
  bool nonfinite;
};

constexpr int kWeightedLarge = 2;

inline void weighted_start(weighted_sums *s, sacc_large_accumulator *large) {
  acc_slot_start(&s->numerator, large);
  acc_slot_start(&s->denominator, large != nullptr ? large + 1 : nullptr);
  s->nonfinite = false;
}

template <class XValues, class WValues>
void weighted_add(weighted_sums *s, const typename XValues::element *x,
                  const typename WValues::element *w, int64_t n, bool drop_nan) {
  double u[kThreadBlock], v[kThreadBlock];
  for (int64_t start = 0; start < n; start += kThreadBlock) {
    int64_t length = n - start < kThreadBlock ? n - start : kThreadBlock;
    int64_t m = 0;
    uint8_t flags = 0;
    for (int64_t i = 0; i < length; ++i) {
      double a = XValues::at(x + start + i), b = WValues::at(w + start + i);
      // Zero weights leave the sum of weights alone and their products out.
      bool drop = b == 0.0 || (drop_nan && is_nan_value(a));
      u[m] = a;
      v[m] = b;
      m += drop ? 0 : 1;
      flags = static_cast<uint8_t>(flags | (drop ? 0 : nonfinite_flag(a) | nonfinite_flag(b)));
    }
    acc_slot_addv(&s->denominator, v, m);
    add_exact_products(&s->numerator, u, v, m);
    s->nonfinite = s->nonfinite || flags != 0;
  }
}

// The pairs of values and weights each given as exact halves (64-bit
// integers, or a double and 0), by the rules of weighted_add: every exact
// part of x w goes to the numerator, both halves of w to the denominator.
// A weight is zero only when both its halves are.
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
    add_exact_products(&s->numerator, uh, vh, m);
    add_exact_products(&s->numerator, uh, vl, m);
    add_exact_products(&s->numerator, ul, vh, m);
    add_exact_products(&s->numerator, ul, vl, m);
    s->nonfinite = s->nonfinite || flags != 0;
  }
}

inline void threads_weighted_add_halves(weighted_sums *parts, int nthreads, const double *xh,
                                        const double *xl, const double *wh, const double *wl,
                                        int64_t n, bool drop_nan) {
  threads_for_parts(nthreads, n, [&](int t, int64_t first, int64_t count) {
    weighted_add_halves(&parts[t], xh + first, xl + first, wh + first, wl + first, count,
                        drop_nan);
  });
}

// parts[1, nthreads) into parts[0] (all on large accumulators).
inline void weighted_merge(weighted_sums *parts, int nthreads) {
  for (int t = 1; t < nthreads; ++t) {
    slot_merge(&parts[0].numerator, &parts[t].numerator);
    slot_merge(&parts[0].denominator, &parts[t].denominator);
    parts[0].nonfinite = parts[0].nonfinite || parts[t].nonfinite;
  }
}

// The exact quotient rounded once; false when the sums met a value that
// was not finite (or a product beyond the double range), left to the
// caller's rules.
inline bool weighted_value(weighted_sums *s, double *out) {
  bool odd = slot_finish(&s->numerator);
  odd = slot_finish(&s->denominator) || odd;
  if (odd || s->nonfinite) return false;
  *out = sacc_quotient(&s->numerator.small, &s->denominator.small);
  return true;
}

inline void threads_weighted_start(weighted_sums *parts, sacc_large_accumulator *large,
                                   int nthreads) {
  threads_for_parts(nthreads, nthreads, [&](int t, int64_t, int64_t) {
    weighted_start(&parts[t], large + kWeightedLarge * t);
  });
}

template <class XValues, class WValues>
void threads_weighted_add(weighted_sums *parts, int nthreads, const typename XValues::element *x,
                          const typename WValues::element *w, int64_t n, bool drop_nan) {
  threads_for_parts(nthreads, n, [&](int t, int64_t first, int64_t count) {
    weighted_add<XValues, WValues>(&parts[t], x + first, w + first, count, drop_nan);
  });
}

}  // namespace mrv

#endif  // MORVANE_CORE_THREADED_MOMENTS_H
