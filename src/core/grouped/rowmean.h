// Exact grouped means: for every group and column, the exact sum of the
// column over the group's rows divided exactly by the number of values
// kept, rounded once. The sums are streamed as the grouped sums are
// (grouped_stream.h); a cell's mean is then taken from its pair without an
// accumulator (split_mean.h: a rounded quotient and its exact residual,
// kept only where the bounds prove the rounding, mean_settled), and only the cells that
// this cannot settle, or that meet a NaN or an infinity, are summed again
// into a small accumulator and divided exactly (big integers), all of them
// in one more pass over the column (resum_failing_sorted). So the exact
// division, which costs far more than a cell's adds, is rare.
//
// Memory, ticks and floating-point modes as for the grouped sums
// (rowsum.h).
#ifndef MORVANE_CORE_ROWMEAN_H
#define MORVANE_CORE_ROWMEAN_H

#include <cfloat>
#include <cmath>
#include <cstdint>

#include "core/base/build.h"
#include "core/moments/moments.h"
#include "core/base/tick.h"
#include "core/grouped/rowsum.h"
#include "core/cascade/split_mean.h"
#include "core/cascade/split_sum.h"
#include "core/exact_product/two_product.h"
#include "core/running/certified_pair.h"

namespace mrv {

// The mean of a finite small accumulator of n values from its sum rounded
// to a pair: h = RN(S), e = RN(S - h), and |S - h - e| <= u |e| + 2^-1074
// (a rounding of S - h, or 0 exactly, checked once more when the quotient
// lies at a midpoint); certified by certified::proven_mean, else false.
// Two roundings cost far less than the exact division they save.
inline bool pair_mean_of(const sacc_small_accumulator *acc, int64_t n, double *out) {
  using namespace certified;
  if (!(FLT_EVAL_METHOD == 0) || n >= kLongestPairedMean) return false;
  DefaultFloatingModes modes;
  sacc_small_accumulator rest = *acc;
  const double h = sacc_small_round(&rest);
  if (!std::isfinite(h)) return false;
  sacc_small_add1(&rest, -h);
  const double e = sacc_small_round(&rest);
  const double m = static_cast<double>(n);
  const double bound = rounded(std::fabs(e) * kBoundScale) + kLeastSubnormal;
  if (proven_mean(h, e, h + e, bound, m, 1 / m, mean_split_mask(n), out)) return true;
  // At a midpoint only an exact pair decides: S - h - e = 0 exactly.
  sacc_small_add1(&rest, -e);
  return sacc_small_round(&rest) == 0.0 &&
         proven_mean(h, e, h + e, 0.0, m, 1 / m, mean_split_mask(n), out);
}

// The exact mean of a finished small accumulator of `kept` values, the
// admission rule's flags deciding first. No values kept: NaN.
inline double mean_of_accumulator(const sacc_small_accumulator *acc, uint8_t flags, int64_t kept,
                                  bool *overflow) {
  double v;
  if (kept == 0) {
    v = double_of(kRNanBits);
  } else if (acc->inf != 0 || acc->nan != 0) {
    v = acc->nan != 0 ? double_of(static_cast<uint64_t>(acc->nan)) : double_of(static_cast<uint64_t>(acc->inf));
  } else if (!pair_mean_of(acc, kept, &v)) {
    const uint64_t n = static_cast<uint64_t>(kept);
    v = n <= static_cast<uint64_t>(kMaxDivisor)
            ? sacc_small_div_unsigned(acc, static_cast<uint32_t>(n))
            : sacc_mean_u64(acc, n);
  }
  return resolve(flags, v, overflow);
}

#ifdef MRV_SPLIT_SUMS
// The mean (h + e + r) / d, |r| <= bound, of a cell whose sum h + e + r has
// h in the split range, where the bounds prove its rounding; d from 1 to
// 2^31, inverse = 1 / d rounded, computed once per group. As
// split_mean_settled, without a division:
//  - q = h * inverse is within 2 ulps of h / d (two roundings); so q d is
//    within a factor 2 of h, and h - p, p = q d rounded, is exact
//    (Sterbenz). With p + err = q d exactly (two_product), rho = h - q d is
//    a multiple of ulp(q) (d is an integer, and ulp(h) >= ulp(q)) below
//    3 d ulp(q) in magnitude: a double, so (h - p) - err gives it exactly.
//  - The quotient is q + delta, delta = (rho + e + r) / d. delta' = (rho +
//    e) * inverse carries three roundings, at most 3.0001 * 2^-53 |delta'|
//    of error, and |r / d| <= bound / d, while (2 bound) * inverse, each
//    rounding losing at most a factor 1 - 2^-53, is at least bound / d:
//    w = 2^-50 |delta'| + 2 bound * inverse covers both (the slack of each
//    term covers the rounding of their sum). Rounding is
//    monotone, so when q + (delta' - w) and q + (delta' + w) round alike,
//    q + delta rounds so too.
//  - Else, at or next to a tie (exact sums meet them often) and with r = 0,
//    the quotient is settled when rho + e and (rho + e) / d are exact, as
//    one addition then rounds the exact q + delta.
// Every operand is far above the subnormal range, so none underflows.
inline bool mean_settled(double h, double e, double bound, double d, double inverse, double *out) {
  const double q = h * inverse;
  const TwoProduct qd = two_product(q, d);
  const double rho = (h - qd.product) - qd.error;
  const double delta = (rho + e) * inverse;
  const double w = std::fabs(delta) * 0x1p-50 + 2 * bound * inverse;
  const double low = q + (delta - w);
  const double high = q + (delta + w);
  if (bits_of(low) == bits_of(high)) {
    *out = low;
    return true;
  }
  return bound == 0 && tie_settled(q, rho, e, d, out);
}

// inverse[g] = 1 / count[g] rounded to nearest (0 for an empty group).
inline void group_inverses(const int64_t *count, int64_t groups, double *inverse) {
  DefaultFloatingModes modes;
  for (int64_t g = 0; g < groups; ++g)
    inverse[g] = count[g] > 0 ? 1.0 / static_cast<double>(count[g]) : 0.0;
}

// The means' ending of a streamed cell: count[g] values, all kept (a cell
// with a NaN or an infinity never settles from its pair); inverse[g] is
// 1 / count[g] rounded.
struct mean_finish {
  const int64_t *count;
  const double *inverse;
  bool *overflow;
  double empty() const { return double_of(kRNanBits); }
  bool pair(int64_t g, double h, double e, double bound, double *out) const {
    if (bound == 0 && h == 0) {  // an exact zero sum
      *out = 0.0;
      return true;
    }
    return in_split_range(h) && count[g] <= (int64_t{1} << 31) &&
           mean_settled(h, e, bound, static_cast<double>(count[g]), inverse[g], out);
  }
  bool exact(int64_t g, sacc_small_accumulator *acc, double *out) const {
    *out = mean_of_accumulator(acc, 0, count[g], overflow);
    return true;
  }
  double summed(sacc_small_accumulator *acc, uint8_t flags, int64_t kept) const {
    return mean_of_accumulator(acc, flags, kept, overflow);
  }
};
#endif

// The grouped means of every column into out (ngroups x ncol, column by
// column), by the rules of admit_value: NaNs (R's NA among them) make
// their cell NA or NaN, or are dropped and not counted when na_rm.
template <class Values, class Alloc, class Tick = no_tick>
void rowmean(const typename Values::element *data, const rowsum_shape &a, Alloc alloc, double *out,
             bool *overflow, Tick tick = Tick()) {
  const size_t m = static_cast<size_t>(a.ngroups > 0 ? a.ngroups : 1);
  const int64_t *count = a.sizes;
  if (count == nullptr) {
    auto *counted = static_cast<int64_t *>(alloc(m, sizeof(int64_t)));
    count_group_rows(a.codes, a.nrow, a.ngroups, counted);
    count = counted;
  }
  int64_t largest_group = 1;
  for (int64_t g = 0; g < a.ngroups; ++g) largest_group = count[g] > largest_group ? count[g] : largest_group;
#ifdef MRV_SPLIT_SUMS
  // A group too large for the split has every cell summed again.
  const bool streamed = largest_group <= kStreamLargestGroup;
  stream_state s = make_stream_state(a.ngroups, streamed ? largest_group : 1, alloc);
  auto *inverse = static_cast<double *>(alloc(m, sizeof(double)));
  group_inverses(count, a.ngroups, inverse);
  mean_finish finish{count, inverse, overflow};
  // The failing cells' values, laid out by group (resum_failing_sorted):
  // set up when a column first has one.
  double *runs = nullptr;
  int64_t *cursor = nullptr;
  for (int64_t j = 0; j < a.ncol; ++j) {
    const typename Values::element *column = data + j * a.nrow;
    double *cells = out + j * a.ngroups;
    int64_t failing = 0;
    if (streamed) {
      failing = stream_column<Values>(s, column, a.codes, a.nrow, count, cells, finish, tick);
    } else {
      for (int64_t g = 0; g < a.ngroups; ++g) {
        s.failing[g] = count[g] > 0 ? 1 : 0;
        failing += s.failing[g];
        if (count[g] == 0) cells[g] = finish.empty();
      }
    }
    if (failing == 0) continue;
    if (runs == nullptr) {
      runs = static_cast<double *>(alloc(static_cast<size_t>(a.nrow > 0 ? a.nrow : 1), sizeof(double)));
      cursor = static_cast<int64_t *>(alloc(m, sizeof(int64_t)));
    }
    resum_failing_sorted<Values>(s, column, a.codes, a.nrow, count, a.na_rm, cells, finish, tick,
                                 runs, cursor);
  }
#else
  // Without splitting: every cell into a small accumulator, in one pass
  // over each column.
  auto *accs = static_cast<sacc_small_accumulator *>(alloc(m, sizeof(sacc_small_accumulator)));
  auto *left = static_cast<int32_t *>(alloc(m, sizeof(int32_t)));
  auto *flags = static_cast<uint8_t *>(alloc(m, sizeof(uint8_t)));
  auto *kept = static_cast<int64_t *>(alloc(m, sizeof(int64_t)));
  (void)largest_group;
  for (int64_t j = 0; j < a.ncol; ++j) {
    const typename Values::element *column = data + j * a.nrow;
    for (int64_t g = 0; g < a.ngroups; ++g) {
      small_feed_start(&accs[g], &left[g]);
      flags[g] = 0;
      kept[g] = 0;
    }
    for (int64_t i = 0; i < a.nrow; ++i) {
      const int64_t g = a.codes[i] - 1;
      const double v = Values::at(column + i);
      if (admit_value(v, a.na_rm, &flags[g])) {
        small_feed_add(&accs[g], &left[g], v);
        ++kept[g];
      }
      if ((i & (kTickWork - 1)) == kTickWork - 1) tick(kTickWork);
    }
    for (int64_t g = 0; g < a.ngroups; ++g) {
      small_feed_end(&accs[g], left[g]);
      out[g + j * a.ngroups] = mean_of_accumulator(&accs[g], flags[g], kept[g], overflow);
    }
  }
#endif
}

}  // namespace mrv

#endif  // MORVANE_CORE_ROWMEAN_H
