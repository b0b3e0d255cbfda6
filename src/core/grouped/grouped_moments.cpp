// Grouped variances (grouped_moments.h): a counting sort of the rows by
// group, then each group's values gathered and summed as one window.
#include "core/grouped/grouped_moments.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "core/base/bits.h"
#include "core/base/nonfinite.h"
#include "core/base/float_modes.h"
#include "core/exact_product/two_product.h"
#include "core/exact_product/two_product_fma.h"
#include "core/moments/certified_variance.h"
#include "core/running/window_moments.h"

namespace mrv {

void group_rows(const int *codes, int64_t nrow, int64_t ngroups, int *order, int64_t *start) {
  for (int64_t g = 0; g <= ngroups; ++g) start[g] = 0;
  for (int64_t i = 0; i < nrow; ++i) ++start[codes[i]];
  // start[g + 1] counts group g's rows; the prefix sums place them.
  for (int64_t g = 0; g < ngroups; ++g) start[g + 1] += start[g];
  for (int64_t i = 0; i < nrow; ++i) order[start[codes[i] - 1]++] = static_cast<int>(i);
  for (int64_t g = ngroups; g > 0; --g) start[g] = start[g - 1];
  start[0] = 0;
}

namespace {

// The pairs' bound for a group of k values, all added from zero without
// renormalising: |l| grows to 2 k u M, so k operations lose at most (k +
// 2)^2 u^2 M < (k + 2)^2 2^-105 M, M bounding every term and partial sum.
// The squares' partial sums are at most S2 <= (h2 + |l2|) (1 + 2^-20)
// (k < 2^26, so the bound is far below 2^-20 S2), and those of the values
// at most sum |x| <= sqrt(k S2) (Cauchy-Schwarz).
constexpr double kGroupedPerOperation = 0x1p-105;
constexpr double kGroupedSquaresWiden = 1 + 0x1p-20;

// Settles the groups whose values are all finite from their pairs (slow
// -1), leaving the others at 0; how many are left.
template <bool kFma>
[[gnu::always_inline]] inline int64_t settle_pass(const group_pairs *pairs, int64_t ngroups,
                                                  bool sd, group_sums *sums, double *out) {
  using namespace certified;
  int64_t pending = 0;
  for (int64_t g = 0; g < ngroups; ++g) {
    group_sums &s = sums[g];
    if (s.slow != 0) continue;
    const group_pairs &pg = pairs[g];
    double k = static_cast<double>(s.held);
    double m2 = (pg.h2 + std::fabs(pg.l2)) * kGroupedSquaresWiden;
    double m1 = std::sqrt(k * m2) * kBoundWiden;
    double growth = (k + 2) * (k + 2) * kGroupedPerOperation * kBoundWiden;
    moment_pairs p{pg.h1, pg.l1, pg.h2, pg.l2};
    double d = k * (k - 1);
    if (proven_moment<kFma>(p, growth * m1, growth * m2 + k * kSquareUnderflow, k, d, 1 / d, sd,
                            &out[g]))
      s.slow = -1;
    else
      ++pending;
  }
  return pending;
}

// x into a group's pairs (certified::lanes_add: the layouts agree).
template <bool kFma>
[[gnu::always_inline]] inline void lanes_add(group_pairs &pg, double x) {
#ifdef MRV_HAVE_LANES2
  certified::moment_lanes s;
  __builtin_memcpy(&s, &pg, sizeof s);
  certified::lanes_add<kFma>(s, x);
  __builtin_memcpy(&pg, &s, sizeof s);
#else
  double p = rounded(x * x);
  double pe = certified::product_rest<kFma>(x, x, p);
  double a = pg.h1 + x;
  pg.l1 += certified::sum_error(pg.h1, x, a);
  pg.h1 = a;
  double c = pg.h2 + p;
  pg.l2 += certified::sum_error(pg.h2, p, c) + pe;
  pg.h2 = c;
#endif
}

// The pairs of every group, in one pass; the values that are not finite
// only counted.
template <bool kFma>
[[gnu::always_inline]] inline void pairs_pass(const double *column, int64_t nrow,
                                              const int *codes, bool skip, group_pairs *pairs,
                                              group_sums *sums) {
  for (int64_t i = 0; i < nrow; ++i) {
    double x = column[i];
    int64_t g = codes[i] - 1;
    uint64_t b = bits_of(x);
    if (!is_nonfinite_bits(b)) [[likely]] {
      lanes_add<kFma>(pairs[g], x);
      continue;
    }
    group_sums &s = sums[g];
    if (!is_nan_bits(b))
      ++s.inf;
    else if (skip)
      --s.held;
    else if (static_cast<uint32_t>(b) == kWindowMissingLowWord)
      ++s.missing;
    else
      ++s.nan;
  }
}

void pairs_split(const double *column, int64_t nrow, const int *codes, bool skip,
                 group_pairs *pairs, group_sums *sums) {
  pairs_pass<false>(column, nrow, codes, skip, pairs, sums);
}
int64_t settle_split(const group_pairs *pairs, int64_t ngroups, bool sd, group_sums *sums,
                     double *out) {
  return settle_pass<false>(pairs, ngroups, sd, sums, out);
}

#ifdef MRV_HAVE_FMA_LANES
MRV_FMA_TARGET void pairs_fused(const double *column, int64_t nrow, const int *codes, bool skip,
                                group_pairs *pairs, group_sums *sums) {
  pairs_pass<true>(column, nrow, codes, skip, pairs, sums);
}
MRV_FMA_TARGET int64_t settle_fused(const group_pairs *pairs, int64_t ngroups, bool sd,
                                    group_sums *sums, double *out) {
  return settle_pass<true>(pairs, ngroups, sd, sums, out);
}
#endif

}  // namespace

void group_sizes(const int *codes, int64_t nrow, int64_t ngroups, int64_t *sizes) {
  for (int64_t g = 0; g < ngroups; ++g) sizes[g] = 0;
  for (int64_t i = 0; i < nrow; ++i) ++sizes[codes[i] - 1];
}

int64_t grouped_moments_stream(const double *column, int64_t nrow, const int *codes,
                               int64_t ngroups, const int64_t *sizes, int32_t flags,
                               bool with_pairs, group_pairs *pairs, group_sums *sums,
                               double *out, int64_t *refused) {
  // The pairs and the root hold in these.
  DefaultFloatingModes modes;
  bool skip = (flags & kWindowSkipNan) != 0;
  bool sd = (flags & kWindowSd) != 0;
  window_plan empty;
  for (int64_t g = 0; g < ngroups; ++g) {
    group_sums &s = sums[g];
    s.held = sizes[g];
    s.missing = s.nan = s.inf = 0;
    s.top = empty.top;
    s.low = empty.low;
    s.s1 = s.s2_low = s.s2_high = 0;
  }
#ifdef MRV_HAVE_FMA_LANES
  bool fused = product_path() == ProductPath::fma;
#else
  bool fused = false;
#endif
  if (with_pairs) {
    for (int64_t g = 0; g < ngroups; ++g) pairs[g] = {0, 0, 0, 0};
    // By fused multiply-add where the processor has it (the same outputs).
#ifdef MRV_HAVE_FMA_LANES
    if (fused) pairs_fused(column, nrow, codes, skip, pairs, sums);
#endif
    if (!fused) pairs_split(column, nrow, codes, skip, pairs, sums);
  } else {
    // The plan and the counts at once.
    for (int64_t i = 0; i < nrow; ++i) {
      window_term t = term_of(column[i]);
      group_sums &s = sums[codes[i] - 1];
      switch (t.kind) {
        case window_term::kFinite:
          if (t.sig != 0) {
            s.low = std::min(s.low, t.exp);
            s.top = std::max(s.top, t.exp + static_cast<int32_t>(std::bit_width(t.sig)));
          }
          break;
        case window_term::kInfinite: ++s.inf; break;
        case window_term::kMissing: if (skip) --s.held; else ++s.missing; break;
        case window_term::kNan: if (skip) --s.held; else ++s.nan; break;
      }
    }
  }
  int64_t pending = 0;
  for (int64_t g = 0; g < ngroups; ++g) {
    group_sums &s = sums[g];
    s.slow = -1;
    if (s.missing > 0 || s.nan > 0 || s.held < 2) {
      out[g] = double_of(kRNaBits);
    } else if (s.inf > 0) {
      out[g] = double_of(kQuietNanBits);
    } else {
      s.slow = 0;
      ++pending;
    }
  }
  *refused = 0;
  if (with_pairs && pending > 0) {
#ifdef MRV_HAVE_FMA_LANES
    if (fused) pending = settle_fused(pairs, ngroups, sd, sums, out);
#endif
    if (!fused) pending = settle_split(pairs, ngroups, sd, sums, out);
    *refused = pending;
    if (pending > 0) {
      // The plan of the groups left (all their values finite).
      for (int64_t i = 0; i < nrow; ++i) {
        group_sums &s = sums[codes[i] - 1];
        if (s.slow != 0) continue;
        window_term t = term_of(column[i]);
        if (t.sig != 0) {
          s.low = std::min(s.low, t.exp);
          s.top = std::max(s.top, t.exp + static_cast<int32_t>(std::bit_width(t.sig)));
        }
      }
    }
  }
  if (pending == 0) return 0;
  int64_t slow = 0;
  for (int64_t g = 0; g < ngroups; ++g) {
    group_sums &s = sums[g];
    if (s.slow != 0) continue;
    window_plan plan;
    plan.top = s.top;
    plan.low = s.low;
    s.slow = fixed_form_fits(plan, s.held) ? 0 : 1;
    s.unit = plan.top >= plan.low ? plan.low : 0;
    slow += s.slow;
  }
  // The sums of the groups in the fixed form.
  for (int64_t i = 0; i < nrow; ++i) {
    group_sums &s = sums[codes[i] - 1];
    if (s.slow != 0) continue;
    window_term t = term_of(column[i]);
    if (t.kind == window_term::kFinite) fixed_add(&s.s1, &s.s2_low, &s.s2_high, t, s.unit);
  }
  for (int64_t g = 0; g < ngroups; ++g) {
    const group_sums &s = sums[g];
    if (s.slow != 0) continue;
    out[g] = double_of(
        fixed_moment(s.s1, s.s2_low, s.s2_high, static_cast<uint64_t>(s.held), s.unit, sd));
  }
  return slow;
}

void grouped_moments_column(const double *column, const int *order, const int64_t *start,
                            int64_t ngroups, int32_t flags, double *scratch, double *out,
                            const group_sums *sums) {
  DefaultFloatingModes modes;  // the slow form's squares hold in these
  window_moments w;
  for (int64_t g = 0; g < ngroups; ++g) {
    if (sums != nullptr && sums[g].slow != 1) continue;
    int64_t k = start[g + 1] - start[g];
    for (int64_t i = 0; i < k; ++i) scratch[i] = column[order[start[g] + i]];
    window_plan plan;
    plan_values(&plan, scratch, 0, k);
    window_moments_start(&w, plan, k, flags);
    for (int64_t i = 0; i < k; ++i) window_moments_add(&w, term_of(scratch[i]));
    out[g] = double_of(window_moments_value(&w));
  }
}

}  // namespace mrv
