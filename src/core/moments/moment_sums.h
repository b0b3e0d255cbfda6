// The exact sums under the variances, covariances and correlations, formed
// from blocks of values that the caller reads. A stream of values gives its
// count, its exact sum and the exact sum of its exact squares (in the bands
// of product_bands.h, exact for every finite value); a pair of
// streams also the exact sums of the other stream, of its squares and of
// the products. The finished sums give the moment rounded once (moments.h),
// whatever the blocks: the same bits for every cut of the input, so the
// threaded kernels (threaded_moments.h) merge parts of these sums.
//
// Large accumulators are the caller's memory (so that nothing leaks when
// an R caller unwinds); without them the small accumulator held in the
// slot takes the values, as it should below kLargeThreshold of them.
// Values are read through a loader (values.h); an integer NA loads as R's
// NA.
#ifndef MORVANE_CORE_MOMENT_SUMS_H
#define MORVANE_CORE_MOMENT_SUMS_H

#include <cstdint>

#include "core/accumulator/acc_slot.h"
#include "core/base/nonfinite.h"
#include "core/base/values.h"
#include "core/exact_product/two_product.h"
#include "core/moments/moments.h"
#include "core/moments/product_bands.h"
#include "core/threads/threaded.h"

namespace mrv {

// The sums of one stream: count of the values added, the kinds of
// non-finite values met (NF_* flags), and whether a sum met an infinity or
// a NaN (a square beyond the double range among them).
struct spread_sums {
  acc_slot sum;
  product_bands squares;
  uint64_t count;
  uint8_t flags;
};

// The sums of a pair of streams (x, y): only the rows where both are kept.
struct pair_sums {
  acc_slot x, y;
  product_bands xy, xx, yy;
  uint64_t count;
  uint8_t flags;
};

// Large accumulators per spread_sums and pair_sums.
constexpr int kSpreadLarge = 2;
constexpr int kPairLarge = 5;

// Sets the sums up, on large[0, kSpreadLarge) when `large` is not null.
inline void spread_start(spread_sums *s, sacc_large_accumulator *large) {
  acc_slot_start(&s->sum, large);
  bands_start(&s->squares, large != nullptr ? large + 1 : nullptr);
  s->count = 0;
  s->flags = 0;
}

// The same for a pair, sum k (x, y, xy, xx, yy) on large[k], or on its
// small accumulator where large[k] is null: the accumulators need not lie
// side by side.
inline void pair_start_each(pair_sums *s, sacc_large_accumulator *const large[kPairLarge]) {
  acc_slot_start(&s->x, large[0]);
  acc_slot_start(&s->y, large[1]);
  bands_start(&s->xy, large[2]);
  bands_start(&s->xx, large[3]);
  bands_start(&s->yy, large[4]);
  s->count = 0;
  s->flags = 0;
}

// On large[0, kPairLarge), when `large` is not null. The squares are only a
// correlation's: without `squares` they stay on their (empty) small
// accumulators, which saves setting up two large ones.
inline void pair_start(pair_sums *s, sacc_large_accumulator *large, bool squares = true) {
  sacc_large_accumulator *each[kPairLarge] = {};
  for (int k = 0; k < kPairLarge; ++k)
    if (large != nullptr && (squares || k < 3)) each[k] = large + k;
  pair_start_each(s, each);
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
    bands_add(&s->squares, block, block, m);
    s->count += static_cast<uint64_t>(m);
    s->flags |= flags;
  }
}

// Adds v[0, n) as spread_add does, with drop_nan the NaNs left out first,
// into `kept` (which may be v): the sums then take the kept values in
// blocks of their own. The exact sums are spread_add's; so is every record
// that keeps them (a moments object), chunk for chunk.
inline void spread_add_kept(spread_sums *s, const double *v, int64_t n, bool drop_nan,
                            double *kept) {
  if (drop_nan) {
    // The write index never passes the read index, so kept may be v.
    int64_t m = 0;
    for (int64_t i = 0; i < n; ++i) {
      kept[m] = v[i];
      m += is_nan_value(v[i]) ? 0 : 1;
    }
    v = kept;
    n = m;
  }
  spread_add<double_values>(s, v, n, 1, false);
}

// Keeps the rows where neither of a and b is NA or NaN (all of them
// without pairwise) and raises the flags of what it keeps.
struct pair_filter {
  bool pairwise;
  uint8_t flags;
  bool keep(double a, double b) {
    uint8_t fa = nonfinite_flag(a), fb = nonfinite_flag(b);
    bool drop = pairwise && ((fa | fb) & (NF_NA | NF_NAN)) != 0;
    flags = static_cast<uint8_t>(flags | (drop ? 0 : fa | fb));
    return !drop;
  }
};

// Adds the rows i below n of x and y; with pairwise, only the rows where
// neither is NA or NaN. The squares only for a correlation.
template <class XValues, class YValues>
void pair_add(pair_sums *s, const typename XValues::element *x, const typename YValues::element *y,
              int64_t n, bool pairwise, bool cor) {
  double u[kThreadBlock], v[kThreadBlock];
  for (int64_t start = 0; start < n; start += kThreadBlock) {
    int64_t length = n - start < kThreadBlock ? n - start : kThreadBlock;
    int64_t m = 0;
    pair_filter filter = {pairwise, 0};
    for (int64_t i = 0; i < length; ++i) {
      u[m] = XValues::at(x + start + i);
      v[m] = YValues::at(y + start + i);
      m += filter.keep(u[m], v[m]) ? 1 : 0;
    }
    acc_slot_addv(&s->x, u, m);
    acc_slot_addv(&s->y, v, m);
    bands_add(&s->xy, u, v, m);
    if (cor) {
      bands_add(&s->xx, u, u, m);
      bands_add(&s->yy, v, v, m);
    }
    s->count += static_cast<uint64_t>(m);
    s->flags |= filter.flags;
  }
}

// Adds every exact part of (h + l)^2, the halves h[0, m) and l[0, m).
inline void add_exact_squares_of_halves(product_bands *slot, const double *h, const double *l,
                                        int64_t m, double *twice) {
  for (int64_t k = 0; k < m; ++k) twice[k] = 2.0 * l[k];
  bands_add(slot, h, h, m);
  bands_add(slot, h, twice, m);
  bands_add(slot, l, l, m);
}

// Adds every exact part of (uh + ul) (vh + vl), the halves [0, m).
inline void add_exact_products_of_halves(product_bands *slot, const double *uh, const double *ul,
                                         const double *vh, const double *vl, int64_t m) {
  bands_add(slot, uh, vh, m);
  bands_add(slot, uh, vl, m);
  bands_add(slot, ul, vh, m);
  bands_add(slot, ul, vl, m);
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
      m += drop ? 0 : 1;
      flags = static_cast<uint8_t>(flags | (drop ? 0 : flag));
    }
    acc_slot_addv(&s->sum, h, m);
    acc_slot_addv(&s->sum, l, m);
    add_exact_squares_of_halves(&s->squares, h, l, m, twice);
    s->count += static_cast<uint64_t>(m);
    s->flags |= flags;
  }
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
    pair_filter filter = {pairwise, 0};
    for (int64_t i = start; i < start + length; ++i) {
      uh[m] = xh[i];
      ul[m] = xl[i];
      vh[m] = yh[i];
      vl[m] = yl[i];
      m += filter.keep(xh[i], yh[i]) ? 1 : 0;
    }
    acc_slot_addv(&s->x, uh, m);
    acc_slot_addv(&s->x, ul, m);
    acc_slot_addv(&s->y, vh, m);
    acc_slot_addv(&s->y, vl, m);
    add_exact_products_of_halves(&s->xy, uh, ul, vh, vl, m);
    if (cor) {
      add_exact_squares_of_halves(&s->xx, uh, ul, m, twice);
      add_exact_squares_of_halves(&s->yy, vh, vl, m, twice);
    }
    s->count += static_cast<uint64_t>(m);
    s->flags |= filter.flags;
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
inline void slot_merge(acc_slot *into, acc_slot *from) {
  sacc_large_add_accumulator(into->large, from->large);
}

// Whether a slot on its large accumulator met an infinity or a NaN.
inline bool slot_met_nonfinite(const acc_slot *slot) {
  return slot->large->small.inf != 0 || slot->large->small.nan != 0;
}

// Finishes both sums: whether either met an infinity or a NaN.
inline bool spread_finish(spread_sums *s) {
  bool odd = slot_finish(&s->sum);
  return bands_finish(&s->squares) || odd;
}

// The finished sample variance (or standard deviation) of the sums: NA for
// an NA or NaN met or fewer than two values, NaN when a sum met an
// infinity, else the exact moment rounded once. `odd` says a part's sum met
// an infinity or a NaN before a merge.
inline double spread_value(spread_sums *s, bool sd, bool odd = false) {
  odd = spread_finish(s) || odd;
  if ((s->flags & (NF_NA | NF_NAN)) != 0 || s->count < 2) return double_of(kRNaBits);
  if (odd) return double_of(kRNanBits);
  sacc_product_sum squares = bands_view(&s->squares);
  return sd ? sacc_product_sd(&s->sum.small, &squares, s->count)
            : sacc_product_variance(&s->sum.small, &squares, s->count);
}

// The parts[1, nthreads) merged into parts[0]; all on large accumulators.
// Returns whether a part's sum met an infinity or a NaN.
inline bool spread_merge(spread_sums *parts, int nthreads) {
  bool odd = false;
  for (int t = 0; t < nthreads; ++t)
    odd = odd || slot_met_nonfinite(&parts[t].sum) || bands_met_nonfinite(&parts[t].squares);
  for (int t = 1; t < nthreads; ++t) {
    slot_merge(&parts[0].sum, &parts[t].sum);
    bands_merge(&parts[0].squares, &parts[t].squares);
    parts[0].count += parts[t].count;
    parts[0].flags |= parts[t].flags;
  }
  return odd;
}

// The same for pairs; the squares only where they are on large
// accumulators (pair_start).
inline bool pair_merge(pair_sums *parts, int nthreads) {
  bool odd = false;
  for (int t = 0; t < nthreads; ++t) {
    pair_sums &p = parts[t];
    odd = odd || acc_slot_met_nonfinite(&p.x) || acc_slot_met_nonfinite(&p.y);
    for (product_bands *b : {&p.xy, &p.xx, &p.yy}) odd = odd || bands_met_nonfinite(b);
  }
  for (int t = 1; t < nthreads; ++t) {
    slot_merge(&parts[0].x, &parts[t].x);
    slot_merge(&parts[0].y, &parts[t].y);
    bands_merge(&parts[0].xy, &parts[t].xy);
    if (parts[0].xx.middle.use_large) {
      bands_merge(&parts[0].xx, &parts[t].xx);
      bands_merge(&parts[0].yy, &parts[t].yy);
    }
    parts[0].count += parts[t].count;
    parts[0].flags |= parts[t].flags;
  }
  return odd;
}

// What a pair's finished sums give: the covariance or correlation, with
// the rules of spread_value; *sd_zero is set (and NA returned) for a
// correlation with a constant stream.
inline double pair_value(pair_sums *s, bool cor, bool *sd_zero, bool odd = false) {
  odd = slot_finish(&s->x) || odd;
  odd = slot_finish(&s->y) || odd;
  for (product_bands *b : {&s->xy, &s->xx, &s->yy}) odd = bands_finish(b) || odd;
  if ((s->flags & (NF_NA | NF_NAN)) != 0 || s->count < 2) return double_of(kRNaBits);
  if (odd) return double_of(kRNanBits);
  sacc_product_sum xy = bands_view(&s->xy);
  if (!cor) return sacc_product_covariance(&s->x.small, &s->y.small, &xy, s->count);
  sacc_product_sum xx = bands_view(&s->xx), yy = bands_view(&s->yy);
  double r = sacc_product_correlation(&s->x.small, &s->y.small, &xx, &yy, &xy, s->count);
  if (is_nan_value(r)) {
    *sd_zero = true;
    return double_of(kRNaBits);
  }
  return r;
}

}  // namespace mrv

#endif  // MORVANE_CORE_MOMENT_SUMS_H
