// Exact grouped sums: for every group and column of a matrix held column
// by column, the exact sum of that column over the group's rows, read
// through a value loader (values.h). Each column is streamed once
// (grouped_stream.h), split against a sigma common to its cells, which
// settles almost every cell in one pass over the column; the cells left
// over are summed again, and every cell in a build without splitting is
// summed by its rows, which a counting sort orders by group.
//
// Memory comes from the caller's `alloc(count, size)`, which returns
// memory that lives until the kernel returns, or does not return at all
// (R's R_alloc raises an error): the kernels hold nothing that needs
// releasing. The splitting computes in the hardware's arithmetic, in the
// default floating-point modes (float_modes.h) whatever the caller's; they
// are set only around it, never across a call of `alloc`.
#ifndef MORVANE_CORE_ROWSUM_H
#define MORVANE_CORE_ROWSUM_H

#include <cstdint>
#include <cstring>

#include "core/base/build.h"
#include "core/accumulator/acc_slot.h"
#include "core/base/float_modes.h"
#include "core/grouped/grouped_stream.h"
#include "core/base/nonfinite.h"
#include "core/base/tick.h"
#include "core/accumulator/small_feed.h"
#include "core/cascade/split_sum.h"
#include "core/base/values.h"

namespace mrv {

struct rowsum_shape {
  int64_t nrow;
  int64_t ncol;
  int64_t ngroups;
  bool na_rm;
  const int *codes;  // 1-based group of each row, each in 1 to ngroups
  // The rows of each group (ngroups entries, from count_group_rows), or
  // null for the kernel to count them.
  const int64_t *sizes = nullptr;
};

// Counts the rows of every group into count (ngroups entries) while it
// checks the codes, which index the kernels' arrays: returns the first row
// whose code is outside 1 to ngroups, or -1 when every one is inside.
inline int64_t count_group_rows(const int *codes, int64_t nrow, int64_t ngroups, int64_t *count) {
  std::memset(count, 0, static_cast<size_t>(ngroups) * sizeof(int64_t));
  const uint64_t limit = static_cast<uint64_t>(ngroups);
  for (int64_t start = 0; start < nrow; start += 4096) {
    const int64_t end = nrow - start < 4096 ? nrow : start + 4096;
    // One test per block, without branches: an INT_MIN (NA) or a code below
    // 1 wraps to a huge index.
    bool outside = false;
    for (int64_t i = start; i < end; ++i)
      outside |= static_cast<uint64_t>(static_cast<int64_t>(codes[i]) - 1) >= limit;
    if (outside) {
      for (int64_t i = start; i < end; ++i)
        if (static_cast<uint64_t>(static_cast<int64_t>(codes[i]) - 1) >= limit) return i;
    }
    for (int64_t i = start; i < end; ++i) ++count[codes[i] - 1];
  }
  return -1;
}

// Values per gathered block of a cell.
constexpr int64_t kCellBlock = 4096;

// The rows ordered by group with a counting sort: the rows of group index g
// sit at positions bounds[g] to bounds[g + 1] - 1 of order, in increasing
// order. Memory grows with nrow and ngroups, not with the number of cells.
struct row_order {
  int64_t *bounds;  // ngroups + 1 entries
  int64_t *order;   // nrow entries
};

// The memory of one call: the allocator, and a large accumulator made when
// a cell first needs one and set up afresh for every cell.
template <class Alloc>
struct rowsum_memory {
  Alloc alloc;
  sacc_large_accumulator *large;
  row_order order;  // made when a cell first needs it
};

template <class Alloc>
sacc_large_accumulator *large_for_cell(rowsum_memory<Alloc> &memory) {
  if (memory.large == nullptr)
    memory.large = static_cast<sacc_large_accumulator *>(memory.alloc(1, sizeof(sacc_large_accumulator)));
  return memory.large;
}

template <class Alloc>
row_order order_rows(const rowsum_shape &a, Alloc &alloc) {
  const int64_t groups = a.ngroups;
  const int64_t nrow = a.nrow;
  row_order o;
  // bounds[c] ends up as the number of rows whose code is at most c.
  o.bounds = static_cast<int64_t *>(alloc(static_cast<size_t>(groups + 1), sizeof(int64_t)));
  auto *cursor = static_cast<int64_t *>(alloc(static_cast<size_t>(groups > 0 ? groups : 1), sizeof(int64_t)));
  o.order = static_cast<int64_t *>(alloc(static_cast<size_t>(nrow > 0 ? nrow : 1), sizeof(int64_t)));
  std::memset(o.bounds, 0, static_cast<size_t>(groups + 1) * sizeof(int64_t));
  for (int64_t i = 0; i < nrow; ++i) ++o.bounds[a.codes[i]];
  for (int64_t c = 1; c <= groups; ++c) o.bounds[c] += o.bounds[c - 1];
  std::memcpy(cursor, o.bounds, static_cast<size_t>(groups) * sizeof(int64_t));
  // Rows in increasing order, so each group's rows stay in increasing order.
  for (int64_t i = 0; i < nrow; ++i) o.order[cursor[a.codes[i] - 1]++] = i;
  return o;
}

template <class Alloc>
const row_order &rows_by_group(const rowsum_shape &a, rowsum_memory<Alloc> &memory) {
  if (memory.order.order == nullptr) memory.order = order_rows(a, memory.alloc);
  return memory.order;
}

// Gathers the values at rows[0..k-1] of a column.
template <class Values>
void gather(const typename Values::element *column, const int64_t *rows, int64_t k, double *buffer) {
  for (int64_t p = 0; p < k; ++p) buffer[p] = Values::at(column + rows[p]);
}

// Adds a gathered block by the admission rule, moving the values it lets through
// to the front of the buffer.
inline void add_by_rule(acc_slot *slot, double *buffer, int64_t k, bool na_rm, uint8_t *flags) {
  int64_t kept = 0;
  for (int64_t p = 0; p < k; ++p) {
    double v = buffer[p];
    if (admit_value(v, na_rm, flags)) buffer[kept++] = v;
  }
  if (kept > 0) acc_slot_addv(slot, buffer, kept);
}

// The work since the last tick, and the caller's tick: a stretch of about
// kTickWork rows, whether it spans many cells or lies within one.
template <class Tick>
struct tick_meter {
  Tick &tick;
  int64_t work;
  void add(int64_t rows) {
    work += rows;
    if (work >= kTickWork) {
      tick(work);
      work = 0;
    }
  }
};

// One cell by its rows: the column's values at the group's rows, in
// increasing row order, gathered a block at a time. A cell of one block is
// settled by splitting when it can be. Otherwise the blocks go to the
// cell's accumulator: as their two exact split parts when they have no
// remainder, else value by value. The meter ticks between blocks, outside
// their changes of the floating-point modes.
template <class Values, class Alloc, class Meter>
double cell_by_rows(const typename Values::element *column, const int64_t *rows, int64_t count,
                    bool na_rm, double *buffer, rowsum_memory<Alloc> &memory, bool *overflow,
                    Meter &meter) {
  if (count == 0) return 0.0;
  const bool one_block = count <= kCellBlock;
  if (one_block) {
    gather<Values>(column, rows, count, buffer);
#ifdef MRV_SPLIT_SUMS
    double v;
    bool settled;
    {
      DefaultFloatingModes modes;
      split_scale scale;
      split_sum s = split_values(buffer, count, &scale);
      double h, e;
      two_sum(s.t1, s.t2, &h, &e);
      settled = settle_split_sum(s, scale.lift, h, e, &v);
    }
    if (settled) {
      meter.add(count);
      return v;
    }
#endif
  }
  acc_slot slot;
  acc_slot_start(&slot, count >= kLargeThreshold ? large_for_cell(memory) : nullptr);
  uint8_t flags = 0;
  for (int64_t start = 0; start < count; start += kCellBlock) {
    int64_t k = count - start < kCellBlock ? count - start : kCellBlock;
    bool split = false;
    if (!one_block) {
      gather<Values>(column, rows + start, k, buffer);
#ifdef MRV_SPLIT_SUMS
      DefaultFloatingModes modes;
      split_scale scale;
      split_sum s = split_values(buffer, k, &scale);
      if (s.exact && in_split_range(s.largest)) {
        acc_slot_add1(&slot, s.t1);
        acc_slot_add1(&slot, s.t2);
        split = true;
      }
#endif
    }
    if (!split) add_by_rule(&slot, buffer, k, na_rm, &flags);
    meter.add(k);
  }
  return resolve(flags, acc_slot_value(&slot), overflow);
}

// Sorted strategy: every cell by its rows, tick(rows) called after every
// stretch of about kTickWork rows.
template <class Values, class Alloc, class Tick>
void rowsum_sorted(const typename Values::element *data, const rowsum_shape &a,
                   rowsum_memory<Alloc> &memory, double *out, bool *overflow, Tick &tick) {
  const row_order &o = rows_by_group(a, memory);
  double buffer[kCellBlock];
  tick_meter<Tick> meter{tick, 0};
  for (int64_t j = 0; j < a.ncol; ++j) {
    const typename Values::element *column = data + j * a.nrow;
    for (int64_t g = 0; g < a.ngroups; ++g) {
      const int64_t rows = o.bounds[g + 1] - o.bounds[g];
      out[g + j * a.ngroups] = cell_by_rows<Values>(column, o.order + o.bounds[g], rows, a.na_rm,
                                                    buffer, memory, overflow, meter);
      meter.add(1);  // the cell's own set-up and rounding
    }
  }
}

#ifdef MRV_SPLIT_SUMS
constexpr int64_t kBanks = 4;  // a power of two

// Adds the banks of pairs into the first.
inline void fold_banks(double *pairs, int64_t groups, int64_t banks) {
  for (int64_t k = 1; k < banks; ++k)
    for (int64_t g = 0; g < 2 * groups; ++g) pairs[g] += pairs[2 * k * groups + g];
}

// Chunks strategy, for few groups holding many rows: each chunk of rows is
// split against a sigma of its own (its groups have at most kChunkRows rows
// in it), and each group's exact pair goes to the group's small accumulator
// as two values. A chunk with a remainder, a NaN or an infinity, or a
// largest value out of range goes value by value, by the admission rule.
constexpr int64_t kChunkRows = 4096;
constexpr int64_t kChunkedGroups = 256;

// The per-group state of the chunks strategy for one column: groups small
// accumulators, their carry counters and flags, and 2 * groups * kBanks
// doubles of pairs. The rows may come a stretch at a time (a long column
// between checks for an interrupt).
struct chunk_sums {
  sacc_small_accumulator *accs;
  int32_t *left;
  uint8_t *flags;
  double *pairs;
};

template <class Alloc>
chunk_sums make_chunk_sums(int64_t groups, Alloc &alloc) {
  const size_t m = static_cast<size_t>(groups);
  chunk_sums s;
  s.accs = static_cast<sacc_small_accumulator *>(alloc(m, sizeof(sacc_small_accumulator)));
  s.left = static_cast<int32_t *>(alloc(m, sizeof(int32_t)));
  s.flags = static_cast<uint8_t *>(alloc(m, sizeof(uint8_t)));
  s.pairs = static_cast<double *>(alloc(2 * m * kBanks, sizeof(double)));
  return s;
}

inline void chunk_column_begin(const chunk_sums &s, int64_t groups) {
  for (int64_t g = 0; g < groups; ++g) {
    small_feed_start(&s.accs[g], &s.left[g]);
    s.flags[g] = 0;
  }
}

// Adds rows from to to - 1 of the column.
template <class Values>
void chunk_column_rows(const typename Values::element *column, const rowsum_shape &a,
                       int64_t from, int64_t to, const chunk_sums &s) {
  DefaultFloatingModes modes;
  const int64_t groups = a.ngroups;
  const size_t m = static_cast<size_t>(groups);
  const split_scale scale = make_split_scale(kChunkRows);
  for (int64_t r0 = from; r0 < to; r0 += kChunkRows) {
    const int64_t n = to - r0 < kChunkRows ? to - r0 : kChunkRows;
    const typename Values::element *chunk = column + r0;
    const int *codes = a.codes + r0;
    const double largest = largest_finite(chunk, n);
    if (in_split_range(largest)) {
      const double sigma = split_sigma(lanes2{largest, largest}, scale.twice_n)[0];
      std::memset(s.pairs, 0, 2 * m * kBanks * sizeof(double));
      uint64_t rest =
          split_into_groups<Values>(chunk, codes, n, sigma, sigma * scale.lift, s.pairs, 2 * groups);
      if (no_remainder(rest)) {
        fold_banks(s.pairs, groups, kBanks);
        for (int64_t g = 0; g < groups; ++g) {
          if (s.pairs[2 * g] != 0) small_feed_add(&s.accs[g], &s.left[g], s.pairs[2 * g]);
          if (s.pairs[2 * g + 1] != 0) small_feed_add(&s.accs[g], &s.left[g], s.pairs[2 * g + 1]);
        }
        continue;
      }
    }
    for (int64_t i = 0; i < n; ++i) {
      double v = Values::at(chunk + i);
      int64_t g = codes[i] - 1;
      if (admit_value(v, a.na_rm, &s.flags[g])) small_feed_add(&s.accs[g], &s.left[g], v);
    }
  }
}

inline void chunk_column_end(const chunk_sums &s, int64_t groups, double *cells, bool *overflow) {
  for (int64_t g = 0; g < groups; ++g) {
    small_feed_end(&s.accs[g], s.left[g]);
    cells[g] = resolve(s.flags[g], sacc_small_round(&s.accs[g]), overflow);
  }
}

template <class Values, class Alloc, class Tick>
void rowsum_chunks(const typename Values::element *data, const rowsum_shape &a,
                   rowsum_memory<Alloc> &memory, double *out, bool *overflow, Tick &tick) {
  const int64_t groups = a.ngroups;  // 1 to kChunkedGroups
  const chunk_sums s = make_chunk_sums(groups, memory.alloc);
  for (int64_t j = 0; j < a.ncol; ++j) {
    chunk_column_begin(s, groups);
    for (int64_t r = 0; r < a.nrow; r += kTickWork) {
      const int64_t to = a.nrow - r < kTickWork ? a.nrow : r + kTickWork;
      chunk_column_rows<Values>(data + j * a.nrow, a, r, to, s);
      tick(to - r);
    }
    chunk_column_end(s, groups, out + j * groups, overflow);
  }
}

// Streamed strategy (grouped_stream.h): each column read once in storage
// order, a block of rows at a time, split against one sigma for all its
// cells into a pair of doubles per group. A cell is taken when its pair
// has no remainder (none in the whole column) or when the bounds prove its
// rounding; the cells left over are summed again, by a second pass over
// the column or by their rows.

// The sums' ending of a streamed cell.
struct sum_finish {
  bool *overflow;
  double empty() const { return 0.0; }
  // No remainder: h is the exact sum rounded once (zeros of either sign
  // give +0); else h where the bounds prove it.
  bool pair(int64_t, double h, double e, double bound, double *out) const {
    if (bound == 0) {
      *out = h == 0 ? 0.0 : h;
      return true;
    }
    *out = h;
    return in_split_range(h) && rounds_to(h, e, bound);
  }
  bool exact(int64_t, sacc_small_accumulator *acc, double *out) const {
    *out = sacc_small_round(acc);
    return true;
  }
  double summed(sacc_small_accumulator *acc, uint8_t flags, int64_t) const {
    return resolve(flags, sacc_small_round(acc), overflow);
  }
};

// More failing cells than this, among more groups, are summed by their rows
// (a counting sort, then gathers): their small accumulators would not stay
// in cache through a second pass in storage order.
constexpr int64_t kRescanGroups = 4096;
// Few groups as large as this are split a chunk of rows at a time: a sigma
// for the whole column would leave too few bits to settle their cells.
constexpr int64_t kStreamChunkedFrom = int64_t{1} << 14;

template <class Values, class Alloc, class Tick>
void rowsum_streamed(const typename Values::element *data, const rowsum_shape &a,
                     rowsum_memory<Alloc> &memory, const int64_t *count, int64_t largest_group,
                     double *out, bool *overflow, Tick &tick) {
  stream_state s = make_stream_state(a.ngroups, largest_group, memory.alloc);
  sum_finish finish{overflow};
  double buffer[kCellBlock];
  for (int64_t j = 0; j < a.ncol; ++j) {
    const typename Values::element *column = data + j * a.nrow;
    double *cells = out + j * a.ngroups;
    const int64_t failing =
        stream_column<Values>(s, column, a.codes, a.nrow, count, cells, finish, tick);
    if (failing == 0) continue;
    if (failing > kRescanGroups && a.ngroups > kRescanGroups) {
      const row_order &o = rows_by_group(a, memory);
      tick_meter<Tick> meter{tick, 0};
      for (int64_t g = 0; g < a.ngroups; ++g) {
        if (!s.failing[g]) continue;
        cells[g] = cell_by_rows<Values>(column, o.order + o.bounds[g], o.bounds[g + 1] - o.bounds[g],
                                        a.na_rm, buffer, memory, overflow, meter);
        meter.add(1);
      }
      if (meter.work > 0) tick(meter.work);
      continue;
    }
    rescan_column<Values>(s, column, a.codes, a.nrow, a.na_rm, cells, finish, tick);
  }
}
#endif

// Calls nothing: for callers with no checks between stretches.
struct no_tick {
  void operator()(int64_t) const {}
};

// The grouped sums of every column into out (ngroups x ncol, column by
// column); *overflow is set when a cell's exact sum left the accumulator's
// range. tick(rows) is called after every stretch of about kTickWork rows
// of work, outside every change of the floating-point modes, so that it
// may check for an interrupt (and unwind: the kernel holds nothing that
// needs releasing).
template <class Values, class Alloc, class Tick = no_tick>
void rowsum(const typename Values::element *data, const rowsum_shape &a, Alloc alloc, double *out,
            bool *overflow, Tick tick = Tick()) {
  rowsum_memory<Alloc> memory = {alloc, nullptr, {nullptr, nullptr}};
#ifdef MRV_SPLIT_SUMS
  const int64_t *count = a.sizes;
  if (count == nullptr) {
    auto *counted = static_cast<int64_t *>(
        memory.alloc(static_cast<size_t>(a.ngroups > 0 ? a.ngroups : 1), sizeof(int64_t)));
    count_group_rows(a.codes, a.nrow, a.ngroups, counted);
    count = counted;
  }
  int64_t largest_group = 0;
  for (int64_t g = 0; g < a.ngroups; ++g) largest_group = count[g] > largest_group ? count[g] : largest_group;
  if (largest_group == 0) {  // no rows
    for (int64_t c = 0; c < a.ngroups * a.ncol; ++c) out[c] = 0.0;
    return;
  }
  // Each level of the split loses log2(2 m) bits to the sum's headroom:
  // few large groups are split a chunk of rows at a time, many groups with
  // one too large for the split go by their rows.
  if (a.ngroups <= kChunkedGroups && largest_group > kStreamChunkedFrom) {
    rowsum_chunks<Values>(data, a, memory, out, overflow, tick);
    return;
  }
  if (largest_group > kStreamLargestGroup) {
    rowsum_sorted<Values>(data, a, memory, out, overflow, tick);
    return;
  }
  rowsum_streamed<Values>(data, a, memory, count, largest_group, out, overflow, tick);
#else
  rowsum_sorted<Values>(data, a, memory, out, overflow, tick);
#endif
}

}  // namespace mrv

#endif  // MORVANE_CORE_ROWSUM_H
