// Exact column and row sums and means of a numeric matrix held column by
// column (element (i, j) at index i + j * nrow), read through a value
// loader (values.h). Each result element is formed on its own (its
// accumulator and flags byte, or for a row its cascade), so an NA in
// one column or row never touches another. Columns stream into an
// accumulator. Rows are short, and an accumulator's set-up and rounding
// would cost more than their adds, so rows are settled by a certified cascade
// (cascade_sum.h) wherever the bounds allow. The kernels run in the default
// floating-point modes (float_modes.h) whatever the caller's.
#ifndef MORVANE_CORE_MARGINS_H
#define MORVANE_CORE_MARGINS_H

#include <cstdint>
#include <type_traits>

#include "core/base/build.h"
#include "core/accumulator/acc_slot.h"
#include "core/base/float_modes.h"
#include "core/base/nonfinite.h"
#include "core/accumulator/reciprocal.h"
#include "core/cascade/cascade_sum.h"
#include "core/accumulator/small_feed.h"
#include "core/base/values.h"

namespace mrv {

struct margin_shape {
  int64_t nrow;
  int64_t ncol;
  bool na_rm;
};

// Values per block of a column that goes to the accumulator in one call.
constexpr int64_t kColumnBlock = 4096;
// Rows summed together through accumulators: 16 small accumulators (9 KiB,
// on the stack) fit the first-level cache beside the matrix slices.
constexpr int64_t kRowBlock = 16;

// A mean is the exact sum divided by the values kept, rounded once; a count
// beyond the divisor's range gives NA, as the exact means do elsewhere.
inline double margin_element(acc_slot *slot, uint8_t flags, bool mean, int64_t kept,
                             reduce_status *status) {
  if (!mean) return resolve(flags, acc_slot_value(slot), &status->overflow);
  if (kept > kMaxDivisor) {
    status->count = true;
    return double_of(kRNaBits);
  }
  return resolve(flags, acc_slot_div(slot, static_cast<uint32_t>(kept)), &status->overflow);
}

// Columns are read front to back in blocks that go to the accumulator in one
// call, by the admission rule of nonfinite.h. `large` (used from kLargeThreshold
// rows on, else null) is set up afresh for every column.
template <class Values>
void column_rows_by_rule(const typename Values::element *column, bool na_rm, int64_t from,
                         int64_t to, acc_slot *slot, uint8_t *flags, int64_t *kept) {
  double buffer[kColumnBlock];
  for (int64_t start = from; start < to; start += kColumnBlock) {
    int64_t end = to - start < kColumnBlock ? to : start + kColumnBlock;
    int64_t k = 0;
    for (int64_t i = start; i < end; ++i) {
      double v = Values::at(column + i);
      if (admit_value(v, na_rm, flags)) buffer[k++] = v;
    }
    if (k > 0) acc_slot_addv(slot, buffer, k);
    *kept += k;
  }
}


// A double column goes to the accumulator in place, block by block, with no
// copy: the admission rule matters only for a column that holds an infinity or
// a NaN, and the accumulator's own record of those shows whether one was
// met. Such a column is summed again, by the rule, into a fresh accumulator.
inline bool column_in_place(const double *column, int64_t nrow, acc_slot *slot) {
  for (int64_t start = 0; start < nrow; start += kColumnBlock) {
    int64_t k = nrow - start < kColumnBlock ? nrow - start : kColumnBlock;
    acc_slot_addv(slot, column + start, k);
  }
  return !acc_slot_met_nonfinite(slot);
}

// One column summed a stretch of rows at a time, so that a long column can
// be read between checks for an interrupt: a double column in place while
// no infinity or NaN has been met, else by the rule from its first row.
struct column_progress {
  acc_slot slot;
  uint8_t flags;
  int64_t kept;
  bool in_place;
};

template <class Values>
void column_begin(column_progress *c, sacc_large_accumulator *large) {
  acc_slot_start(&c->slot, large);
  c->flags = 0;
  c->kept = 0;
  c->in_place = std::is_same_v<Values, double_values>;
}

// Adds rows [from, to) and gives the row to go on from: `to`, or 0 when an
// infinity or a NaN met in place sends the column back to its start, to be
// read by the rule.
template <class Values>
int64_t column_add_rows(const typename Values::element *column, const margin_shape &a,
                        int64_t from, int64_t to, column_progress *c,
                        sacc_large_accumulator *large) {
  DefaultFloatingModes modes;
  if constexpr (std::is_same_v<Values, double_values>) {
    if (c->in_place) {
      if (column_in_place(column + from, to - from, &c->slot)) {
        c->kept += to - from;
        return to;
      }
      column_begin<Values>(c, large);
      c->in_place = false;
      return 0;
    }
  }
  column_rows_by_rule<Values>(column, a.na_rm, from, to, &c->slot, &c->flags, &c->kept);
  return to;
}

#ifdef MRV_CASCADE_SUMS
// Columns up to this many rows go to the certified cascade (cascade_sum.h)
// first: it costs about what the accumulator's adds do on values of like
// magnitude and much less than them on values of widely spread
// magnitudes, and it spares a short column the accumulator's set-up and
// rounding.
constexpr int64_t kCascadeColumnRows = int64_t{1} << 20;

// A column's sum or mean by the cascade, or false (an NA, a NaN or an
// infinity among its values, a tie or a sum too close to one).
template <class Values>
bool column_by_cascade(const typename Values::element *column, int64_t nrow, bool mean,
                       double *out) {
  cascade_sum c = cascade_values<Values>(column, nrow);
  return mean ? settle_cascade_mean(c, static_cast<double>(nrow), out) : settle_cascade_sum(c, out);
}
#endif

template <class Values>
void column_margins(const typename Values::element *data, const margin_shape &a, bool mean,
                    sacc_large_accumulator *large, double *out, reduce_status *status) {
  DefaultFloatingModes modes;
#ifdef MRV_CASCADE_SUMS
  // Columns the cascade leaves (cancelling ones, most often) cost its pass
  // on top of the accumulator's; after each such column it sits out the
  // next `skip` columns, twice as many after each further one, up to 64,
  // and from one again once it settles a column. Either way is exact.
  int64_t skip = 0, penalty = 1;
  const bool cascade = a.nrow > 0 && a.nrow <= kCascadeColumnRows;
#endif
  for (int64_t j = 0; j < a.ncol; ++j) {
#ifdef MRV_CASCADE_SUMS
    if (cascade && skip > 0) {
      --skip;
    } else if (cascade) {
      if (column_by_cascade<Values>(data + j * a.nrow, a.nrow, mean, &out[j])) {
        penalty = 1;
        continue;
      }
      skip = penalty;
      penalty = penalty < 64 ? 2 * penalty : 64;
    }
#endif
    column_progress c;
    column_begin<Values>(&c, large);
    const typename Values::element *column = data + j * a.nrow;
    for (int64_t row = 0; row < a.nrow;)
      row = column_add_rows<Values>(column, a, row, a.nrow, &c, large);
    out[j] = margin_element(&c.slot, c.flags, mean, c.kept, status);
  }
}

// Rows through small accumulators: the rows that the cascades cannot
// settle, and every row of more than 2^20 values or of a build without
// them. Each is fed value by value (small_feed.h).
inline void row_slot_start(acc_slot *slot, int32_t *left) {
  slot->use_large = 0;
  slot->large = nullptr;
  small_feed_start(&slot->small, left);
}

// A row mean divides through a reciprocal (reciprocal.h), made once for the
// count and kept in *by.
inline double row_element(acc_slot *slot, uint8_t flags, bool mean, int64_t kept, reciprocal *by,
                          reduce_status *status) {
  if (flags_decide(flags)) return resolve(flags, 0.0, &status->overflow);
  if (!mean || kept == 0 || kept > kMaxDivisor)
    return margin_element(slot, flags, mean, kept, status);
  if (by->d != static_cast<uint64_t>(kept)) *by = make_reciprocal(static_cast<uint32_t>(kept));
  return resolve(flags, small_div_reciprocal(&slot->small, *by), &status->overflow);
}

// Row i alone, read across the columns.
template <class Values>
double row_alone(const typename Values::element *data, const margin_shape &a, int64_t i, bool mean,
                 reciprocal *by, reduce_status *status) {
  acc_slot slot;
  int32_t left;
  row_slot_start(&slot, &left);
  uint8_t flags = 0;
  int64_t dropped = 0;
  for (int64_t j = 0; j < a.ncol; ++j) {
    double v = Values::at(data + i + j * a.nrow);
    if (admit_value(v, a.na_rm, &flags))
      small_feed_add(&slot.small, &left, v);
    else
      ++dropped;
  }
  small_feed_end(&slot.small, left);
  return row_element(&slot, flags, mean, a.ncol - dropped, by, status);
}

// Rows r0 to r0 + b - 1 (b at most kRowBlock) together, each column's slice
// read in storage order before the next column's. The block's accumulators
// stay in the first-level cache, and the adds of one slice go to different
// records, so they do not wait on each other. The columns may come a
// stretch at a time (a very wide matrix between checks for an interrupt).
struct row_block_sums {
  acc_slot slots[kRowBlock];
  int32_t left[kRowBlock];
  uint8_t flags[kRowBlock];
  int64_t dropped[kRowBlock];
};

inline void row_block_begin(row_block_sums *s, int64_t b) {
  for (int64_t k = 0; k < b; ++k) {
    row_slot_start(&s->slots[k], &s->left[k]);
    s->flags[k] = 0;
    s->dropped[k] = 0;
  }
}

// Adds columns j0 to j1 - 1 of the block's rows.
template <class Values>
void row_block_add_columns(const typename Values::element *data, const margin_shape &a,
                           int64_t r0, int64_t b, int64_t j0, int64_t j1, row_block_sums *s) {
  for (int64_t j = j0; j < j1; ++j) {
    const typename Values::element *slice = data + r0 + j * a.nrow;
    for (int64_t k = 0; k < b; ++k) {
      double v = Values::at(slice + k);
      if (admit_value(v, a.na_rm, &s->flags[k]))
        small_feed_add(&s->slots[k].small, &s->left[k], v);
      else
        ++s->dropped[k];
    }
  }
}

inline void row_block_end(row_block_sums *s, const margin_shape &a, int64_t r0, int64_t b,
                          bool mean, double *out, reciprocal *by, reduce_status *status) {
  for (int64_t k = 0; k < b; ++k) {
    small_feed_end(&s->slots[k].small, s->left[k]);
    out[r0 + k] = row_element(&s->slots[k], s->flags[k], mean, a.ncol - s->dropped[k], by, status);
  }
}

template <class Values>
void rows_by_accumulators(const typename Values::element *data, const margin_shape &a, int64_t r0,
                          int64_t b, bool mean, double *out, reciprocal *by,
                          reduce_status *status) {
  row_block_sums s;
  row_block_begin(&s, b);
  row_block_add_columns<Values>(data, a, r0, b, 0, a.ncol, &s);
  row_block_end(&s, a, r0, b, mean, out, by, status);
}


#ifdef MRV_CASCADE_SUMS
// Rows by the certified cascade (cascade_sum.h), four at a time. A row it
// does not settle (one with a NaN or an infinity, a tie or a sum too close
// to one) is formed by an accumulator of its own.
template <class Values>
void rows_by_cascade(const typename Values::element *data, const margin_shape &a, int64_t first,
                     int64_t end, bool mean, double *out, reciprocal *by, reduce_status *status) {
  const double d = static_cast<double>(a.ncol);
  const double c = cascade_factor(a.ncol);
  auto settle = [&](const cascade_sum &sum, int64_t i) {
    bool settled = mean ? settle_cascade_mean(sum, d, &out[i]) : settle_cascade_sum(sum, &out[i]);
    if (settled) return;
    if (cascade_finite(sum) && settle_exactly<Values>(data + i, a.ncol, a.nrow, mean, &out[i]))
      return;
    out[i] = row_alone<Values>(data, a, i, mean, by, status);
  };
  // A mean proven in lanes: the checks settle_cascade_mean makes first.
  auto lane_mean = [&](const cascade_sum &sum, const short_means2 &m, int l) {
    return m.settled[l] && cascade_finite(sum) &&
           (sum.spread == 0 || sum.spread >= kShortSumSmallestSpread) && in_split_range(m.h[l]);
  };
  int64_t i = first;
  for (; i + 4 <= end; i += 4) {
    cascade_sum rows[4];
    lanes2 lanes[6];
    cascade_rows4<Values>(data, a.nrow, a.ncol, i, rows, lanes);
    if (mean) {
      short_means2 m01 = short_means_of2(lanes[0], lanes[1], lanes[2], c, d);
      short_means2 m23 = short_means_of2(lanes[3], lanes[4], lanes[5], c, d);
      for (int l = 0; l < 4; ++l) {
        const short_means2 &m = l < 2 ? m01 : m23;
        if (lane_mean(rows[l], m, l & 1))
          out[i + l] = m.value[l & 1];
        else
          settle(rows[l], i + l);
      }
      continue;
    }
    for (int l = 0; l < 4; ++l) settle(rows[l], i + l);
  }
  for (; i < end; ++i) settle(cascade_row<Values>(data, a.nrow, a.ncol, i), i);
}
#endif

// Rows first to end - 1 (a stretch between checks for an interrupt).
template <class Values>
void row_margins_range(const typename Values::element *data, const margin_shape &a, int64_t first,
                       int64_t end, bool mean, double *out, reduce_status *status) {
  // The cascades compute in the hardware's arithmetic.
  DefaultFloatingModes modes;
  reciprocal by = {0, 0};  // made for the first count that needs it
#ifdef MRV_CASCADE_SUMS
  if (a.ncol > 0 && a.ncol <= kSplitMaxTerms) {
    rows_by_cascade<Values>(data, a, first, end, mean, out, &by, status);
    return;
  }
#endif
  for (int64_t r0 = first; r0 < end; r0 += kRowBlock) {
    int64_t b = end - r0 < kRowBlock ? end - r0 : kRowBlock;
    rows_by_accumulators<Values>(data, a, r0, b, mean, out, &by, status);
  }
}

template <class Values>
void row_margins(const typename Values::element *data, const margin_shape &a, bool mean,
                 double *out, reduce_status *status) {
  row_margins_range<Values>(data, a, 0, a.nrow, mean, out, status);
}

}  // namespace mrv

#endif  // MORVANE_CORE_MARGINS_H
