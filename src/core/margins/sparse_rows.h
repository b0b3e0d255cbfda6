// Exact row sums and means of a column-compressed sparse matrix: every row
// the grouped sum of the stored values, grouped by their row indices, with
// no sort. The rows are taken a block at a time; each column's entries of
// the block are the next stretch of that column (its row indices rise), so
// a cursor per column finds them. A block's values are split (split_sum.h)
// against one sigma into a pair of doubles per row, which settles almost
// every row in one pass; the rows left over are summed again, from the
// block's stretches, into small accumulators a round of slots at a time.
//
// Memory: the result, two cursors per column, per row of a block a pair and
// a word of marks (24 bytes), and slots for the rows summed again, made
// only when one is. A block holds kSparseBlockRows rows or more, so that
// the cursors' searches cost little beside the entries; only a matrix with
// fewer than sixteen entries per column takes all its rows as one block
// (then 24 bytes a row beside the result's 8).
//
// Why the pairs are exact: the rows of a column are strictly increasing, so
// a row of the block takes at most one value per column with an entry in
// the block, and at most m values in all, m the smaller of that number of
// columns and the block's entries; sigma >= 2 m max|x| over the block (see
// grouped_stream.h). A column whose rows repeat or fall back (duplicates of
// a triplet matrix, or a damaged object) breaks that bound: its block is
// summed again whole. A row index outside the block is reported, not read.
#ifndef MORVANE_CORE_SPARSE_ROWS_H
#define MORVANE_CORE_SPARSE_ROWS_H

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "core/accumulator/small_feed.h"
#include "core/base/build.h"
#include "core/base/float_modes.h"
#include "core/base/nonfinite.h"
#include "core/base/tick.h"
#include "core/base/values.h"
#include "core/cascade/split_mean.h"
#include "core/cascade/split_sum.h"

namespace mrv {

struct sparse_rows_shape {
  int64_t nrow;
  int64_t ncol;
  const int *p;  // ncol + 1 column pointers, nondecreasing from p[0] = 0 (the caller checks)
  const int *i;  // the 0-based row of each entry, checked here against its block
  bool na_rm;
  bool mean;     // divide by ncol less the values na_rm drops
};

// Rows per block at least: 8 K rows, whose pairs and words (192 KB) stay in
// the second-level cache.
constexpr int64_t kSparseBlockRows = int64_t{1} << 13;
// Small accumulators for the rows summed again, a round at a time.
constexpr int64_t kSparseSlots = 2048;

// A row's word once its pair is settled, or before it took an entry: 0.
// While a round sums it again: kSparseSlotTag plus its slot. A row left
// for a later round: kSparseFailing.
constexpr uint64_t kSparseSlotTag = uint64_t{1} << 62;
constexpr uint64_t kSparseFailing = ~uint64_t{0};

struct sparse_rows_state {
  int64_t rows;    // of a block (may be lowered once made: the tests do)
  double *pairs;   // 2 * rows: the pair of row r of the block at 2 r
  // rows: 1 for a row that took a value (marked only when the block's
  // remainders are not all zero), then kSparseFailing or a slot for a row
  // summed again, 0 once settled.
  uint64_t *word;
  int *from;       // ncol: the block's stretch of column j is from[j] to to[j] - 1
  int *to;
  sacc_small_accumulator *accs;  // min(rows, kSparseSlots), or null until needed
  int32_t *left;
  uint8_t *flags;
  int64_t *dropped;  // values na_rm dropped, per slot
  // What the last call did, for the tests: blocks taken without a split,
  // rows summed again (those blocks' rows included).
  int64_t unsplit_blocks;
  int64_t resplit_blocks;  // split again with sigma from their own largest
  int64_t resummed;
};

// Rows per block for a matrix of nnz entries: blocks of kSparseBlockRows,
// fewer where the columns' stretches would hold fewer than 16 entries on
// average (the cursors' searches would cost more than the entries).
inline int64_t sparse_block_rows(const sparse_rows_shape &a, int64_t nnz) {
  if (a.nrow <= kSparseBlockRows) return a.nrow > 0 ? a.nrow : 1;
  int64_t blocks = (a.nrow + kSparseBlockRows - 1) / kSparseBlockRows;
  if (a.ncol > 0) blocks = std::min(blocks, std::max<int64_t>(1, nnz / (16 * a.ncol)));
  return (a.nrow + blocks - 1) / blocks;
}

// The first of rows[from, end) that is at least target, searched from the
// front with doubling steps: a block's stretch is short beside its column.
inline int64_t stretch_end(const int *rows, int64_t from, int64_t end, int target) {
  if (from == end || rows[from] >= target) return from;
  int64_t low = 0, high = 1;
  const int64_t n = end - from;
  while (high < n && rows[from + high] < target) {
    low = high;
    high *= 2;
  }
  if (high > n) high = n;
  return std::lower_bound(rows + from + low, rows + from + high, target) - rows;
}

template <class Alloc>
sparse_rows_state make_sparse_rows_state(const sparse_rows_shape &a, int64_t nnz, Alloc &alloc) {
  sparse_rows_state s;
  s.rows = sparse_block_rows(a, nnz);
  const size_t r = static_cast<size_t>(s.rows);
  const size_t c = static_cast<size_t>(a.ncol > 0 ? a.ncol : 1);
  s.pairs = static_cast<double *>(alloc(2 * r, sizeof(double)));
  s.word = static_cast<uint64_t *>(alloc(r, sizeof(uint64_t)));
  s.from = static_cast<int *>(alloc(c, sizeof(int)));
  s.to = static_cast<int *>(alloc(c, sizeof(int)));
  s.accs = nullptr;  // made when a row first needs summing again
  s.unsplit_blocks = 0;
  s.resplit_blocks = 0;
  s.resummed = 0;
  return s;
}

// The outcome of one block's pass: -1, or the position of an entry whose
// row lies outside the block.
struct block_pass {
  int64_t bad_entry;
  uint64_t rest;   // OR of the remainders' bits: only sign bits when r = 0
  bool repeated;   // a column's rows did not rise strictly
  double largest;  // the largest finite magnitude split
};

#ifdef MRV_SPLIT_SUMS
// Splits the block's stretch of one column into the rows' pairs and words,
// two values at a time, and finds their largest finite magnitude on the way.
template <class Values>
void split_stretch(const typename Values::element *x, const int *rows, int64_t from, int64_t to,
                   int64_t b0, uint64_t n, double sigma, double sigma2, double *pairs,
                   block_pass *out) {
  const lanes2 s = {sigma, sigma}, s2 = {sigma2, sigma2};
  int64_t prev = from < to ? int64_t{rows[from]} - 1 : 0;
  bool fell = false;
  lanes2 top = {0, 0};
  lane_bits2 left = {0, 0};
  int64_t k = from;
  for (; k + 2 <= to; k += 2) {
    const uint64_t r0 = static_cast<uint64_t>(static_cast<int64_t>(rows[k]) - b0);
    const uint64_t r1 = static_cast<uint64_t>(static_cast<int64_t>(rows[k + 1]) - b0);
    if (r0 >= n || r1 >= n) {
      out->bad_entry = r0 >= n ? k : k + 1;
      return;
    }
    fell |= (rows[k] <= prev) | (rows[k + 1] <= rows[k]);
    prev = rows[k + 1];
    const lanes2 v = Values::two_at(x + k);
    // Magnitudes, infinities and NaNs masked to zero (as largest_finite).
    lanes2 a = lane_magnitude(v);
    a = (lanes2)((lane_bits2)a & (a <= DBL_MAX));
    top = a > top ? a : top;
    lanes2 hi, hi2;
    left |= remainder_bits(split_step(v, s, s2, hi, hi2));
    add_parts(pairs + 2 * r0, lanes2{hi[0], hi2[0]});
    add_parts(pairs + 2 * r1, lanes2{hi[1], hi2[1]});
  }
  double largest = top[1] > top[0] ? top[1] : top[0];
  uint64_t rest = static_cast<uint64_t>(left[0] | left[1]);
  if (k < to) {
    const uint64_t r = static_cast<uint64_t>(static_cast<int64_t>(rows[k]) - b0);
    if (r >= n) {
      out->bad_entry = k;
      return;
    }
    fell |= rows[k] <= prev;
    const double v = Values::at(x + k);
    const double a = std::fabs(v);
    if (a <= DBL_MAX && a > largest) largest = a;
    double hi, hi2;
    rest |= bits_of(split_step(v, sigma, sigma2, hi, hi2));
    add_parts(pairs + 2 * r, lanes2{hi, hi2});
  }
  out->rest |= rest;
  out->repeated |= fell;
  if (largest > out->largest) out->largest = largest;
}

// Splits every stretch of the block against the sigma of `guess` (at least
// the largest magnitude, for the pairs to be exact), tick(work) called
// between stretches of about kTickWork entries.
template <class Values, class Tick>
block_pass split_block(const typename Values::element *x, const sparse_rows_shape &a,
                       sparse_rows_state &s, int64_t b0, int64_t n, const split_scale &scale,
                       double sigma, Tick &tick) {
  std::memset(s.pairs, 0, 2 * static_cast<size_t>(n) * sizeof(double));
  block_pass p = {-1, 0, false, 0.0};
  int64_t work = 0;
  for (int64_t j = 0; j < a.ncol;) {
    {
      DefaultFloatingModes modes;
      const double sigma2 = sigma * scale.lift;
      for (; j < a.ncol && work < kTickWork; ++j) {
        split_stretch<Values>(x, a.i, s.from[j], s.to[j], b0, static_cast<uint64_t>(n), sigma,
                              sigma2, s.pairs, &p);
        if (p.bad_entry >= 0) return p;
        work += s.to[j] - s.from[j] + 1;
      }
    }
    if (work >= kTickWork) {
      tick(work);
      work = 0;
    }
  }
  if (work > 0) tick(work);
  return p;
}

inline double sparse_sigma(double guess, const split_scale &scale) {
  DefaultFloatingModes modes;
  return split_sigma(lanes2{guess, guess}, scale.twice_n)[0];
}

// A row's value from its pair h + e + r, |r| <= bound (0: no remainder, the
// pair is exact), or false to sum it again.
inline bool settle_sparse_row(const double *pair, double bound, bool mean, double d, double *out) {
  double h, e;
  two_sum(pair[0], pair[1], &h, &e);
  if (bound == 0) {
    if (h == 0) {  // zeros of either sign, or none: +0
      *out = 0.0;
      return true;
    }
    if (!mean) {
      *out = h;
      return true;
    }
    return in_split_range(h) && split_mean_settled(h, e, 0.0, d, out);
  }
  if (!in_split_range(h)) return false;  // NaN too
  if (mean) return split_mean_settled(h, e, bound, d, out);
  *out = h;
  return rounds_to(h, e, bound);
}

// Marks the rows of the block that took a value (1 in their word): with
// remainders, a pair of zeros is no proof of an empty row. The stretches'
// rows are in the block (the split checked them).
inline void mark_rows(const sparse_rows_shape &a, sparse_rows_state &s, int64_t b0, int64_t n) {
  std::memset(s.word, 0, static_cast<size_t>(n) * sizeof(uint64_t));
  for (int64_t j = 0; j < a.ncol; ++j)
    for (int64_t k = s.from[j]; k < s.to[j]; ++k) s.word[a.i[k] - b0] = 1;
}
#endif

// One row summed again: its slot's sum, or its mean over d less the dropped.
inline double sparse_slot_value(sacc_small_accumulator *acc, uint8_t flags, int64_t dropped,
                                bool mean, int64_t d, bool *overflow) {
  double v;
  if (!mean) {
    v = sacc_small_round(acc);
  } else {
    // d is a column count, below 2^31: the kept count fits the divisor.
    const int64_t kept = d - dropped;
    v = kept <= 0 ? double_of(kRNanBits) : sacc_small_div_unsigned(acc, static_cast<uint32_t>(kept));
  }
  return resolve(flags, v, overflow);
}

// Sums again the block's rows marked kSparseFailing, a round of slots at a
// time, each over the block's stretches, by the admission rule. Returns -1,
// or the position of an entry whose row lies outside the block.
template <class Values, class Alloc, class Tick>
int64_t resum_block(const typename Values::element *x, const sparse_rows_shape &a,
                    sparse_rows_state &s, int64_t b0, int64_t n, double *out, bool *overflow,
                    Alloc &alloc, Tick &tick) {
  const int64_t slots = std::min(s.rows, kSparseSlots);
  for (int64_t next = 0; next < n;) {
    const int64_t first = next;
    int64_t k = 0;
    for (; next < n && k < slots; ++next) {
      if (s.word[next] != kSparseFailing) continue;
      s.word[next] = kSparseSlotTag | static_cast<uint64_t>(k);
      ++k;
    }
    if (k == 0) break;
    if (s.accs == nullptr) {
      const size_t m = static_cast<size_t>(slots);
      s.accs = static_cast<sacc_small_accumulator *>(alloc(m, sizeof(sacc_small_accumulator)));
      s.left = static_cast<int32_t *>(alloc(m, sizeof(int32_t)));
      s.flags = static_cast<uint8_t *>(alloc(m, sizeof(uint8_t)));
      s.dropped = static_cast<int64_t *>(alloc(m, sizeof(int64_t)));
    }
    for (int64_t q = 0; q < k; ++q) {
      small_feed_start(&s.accs[q], &s.left[q]);
      s.flags[q] = 0;
      s.dropped[q] = 0;
    }
    s.resummed += k;
    int64_t work = 0;
    for (int64_t j = 0; j < a.ncol; ++j) {
      for (int64_t q = s.from[j]; q < s.to[j]; ++q) {
        const uint64_t r = static_cast<uint64_t>(static_cast<int64_t>(a.i[q]) - b0);
        if (r >= static_cast<uint64_t>(n)) return q;
        const uint64_t w = s.word[r];
        if ((w & kSparseSlotTag) == 0 || w == kSparseFailing) continue;
        const int64_t slot = static_cast<int64_t>(w & ~kSparseSlotTag);
        const double v = Values::at(x + q);
        const uint8_t flag = nonfinite_flag(v);
        if (flag & (NF_NA | NF_NAN)) {
          if (a.na_rm)
            ++s.dropped[slot];
          else
            s.flags[slot] |= flag;
          continue;
        }
        s.flags[slot] |= flag;
        small_feed_add(&s.accs[slot], &s.left[slot], v);
      }
      work += s.to[j] - s.from[j] + 1;
      if (work >= kTickWork) {
        tick(work);
        work = 0;
      }
    }
    if (work > 0) tick(work);
    for (int64_t r = first; r < next; ++r) {
      const uint64_t w = s.word[r];
      if ((w & kSparseSlotTag) == 0 || w == kSparseFailing) continue;
      const int64_t slot = static_cast<int64_t>(w & ~kSparseSlotTag);
      small_feed_end(&s.accs[slot], s.left[slot]);
      out[b0 + r] = sparse_slot_value(&s.accs[slot], s.flags[slot], s.dropped[slot], a.mean, a.ncol,
                                      overflow);
      s.word[r] = 0;
    }
  }
  return -1;
}

// The row sums (or means) of the matrix into out (nrow values); *overflow
// is set when a row's exact sum left the accumulator's range. Returns -1,
// or the position of an entry whose row index is outside 0 to nrow - 1 or
// out of order across blocks (nothing is read through it). Memory for the
// rows summed again comes from alloc(count, size) (rowsum.h), called
// outside every change of the floating-point modes, as is tick(work),
// between stretches of about kTickWork entries. s from
// make_sparse_rows_state.
//
// A block's sigma is that of the previous block's largest magnitude, with a
// bit of headroom, so that the values are read once: the split finds the
// block's own largest on the way, and a block whose largest is above its
// guess (the pairs may then be inexact), or far below it (the bounds would
// lose bits), is split again with sigma from it. The first block reads its
// largest first.
template <class Values, class Alloc, class Tick>
int64_t sparse_row_sums(const typename Values::element *x, const sparse_rows_shape &a,
                        sparse_rows_state &s, Alloc alloc, double *out, bool *overflow, Tick tick) {
  if (a.mean && a.ncol == 0) {  // rows of no values: 0 / 0
    for (int64_t r = 0; r < a.nrow; ++r) out[r] = double_of(kRNanBits);
    return -1;
  }
  for (int64_t j = 0; j < a.ncol; ++j) s.to[j] = a.p[j];
  s.unsplit_blocks = 0;
  s.resplit_blocks = 0;
  s.resummed = 0;
#ifdef MRV_SPLIT_SUMS
  double guess = 0;  // 0: read the block's largest first
#endif
  for (int64_t b0 = 0; b0 < a.nrow; b0 += s.rows) {
    const int64_t n = std::min(s.rows, a.nrow - b0);
    const bool last = b0 + n == a.nrow;
    const int b1 = static_cast<int>(b0 + n);
    // The block's stretches: the last block takes what is left, so that an
    // index beyond nrow is found in it.
    int64_t entries = 0, columns = 0;
    for (int64_t j = 0; j < a.ncol; ++j) {
      s.from[j] = s.to[j];
      s.to[j] = last ? a.p[j + 1] : static_cast<int>(stretch_end(a.i, s.from[j], a.p[j + 1], b1));
      const int64_t len = s.to[j] - s.from[j];
      entries += len;
      columns += len > 0;
    }
    bool split = false;
#ifdef MRV_SPLIT_SUMS
    const int64_t m = std::min(columns, entries);
    if (m > 0 && m <= kSplitMaxTerms) {
      if (guess == 0) {
        DefaultFloatingModes modes;  // denormals compared as themselves
        for (int64_t j = 0; j < a.ncol; ++j) {
          const double top = largest_finite(x + s.from[j], s.to[j] - s.from[j]);
          guess = top > guess ? top : guess;
        }
      }
      const split_scale scale = make_split_scale(m);
      block_pass p = {-1, 0, false, 0.0};
      double sigma = 0;
      for (int attempt = 0; attempt < 2; ++attempt) {
        split = in_split_range(guess);
        if (!split) break;
        sigma = sparse_sigma(guess, scale);
        p = split_block<Values>(x, a, s, b0, n, scale, sigma, tick);
        if (p.bad_entry >= 0) return p.bad_entry;
        if (p.repeated) {
          split = false;
          break;
        }
        const bool above = p.largest > guess;
        const bool far_below = p.largest > 0 && p.largest < guess * 0x1p-8;
        if (!above && !far_below) break;
        split = false;
        guess = p.largest;
        ++s.resplit_blocks;
      }
      // The next block's guess: this one's largest, with a bit of headroom.
      guess = split && p.largest > 0 ? 2 * p.largest : 0;
      if (split) {
        const bool exact = no_remainder(p.rest);
        if (!exact) {
          mark_rows(a, s, b0, n);
          tick(entries);
        }
        DefaultFloatingModes modes;
        const double bound = exact ? 0.0 : sigma * scale.lift * scale.lift;
        const double d = static_cast<double>(a.ncol);
        for (int64_t r = 0; r < n; ++r) {
          if (!exact && s.word[r] == 0) {  // no entry
            out[b0 + r] = 0.0;
            continue;
          }
          const bool settled = settle_sparse_row(s.pairs + 2 * r, bound, a.mean, d, &out[b0 + r]);
          s.word[r] = settled ? 0 : kSparseFailing;
        }
      }

    } else {
      guess = 0;
    }
#endif
    (void)columns;
    if (!split) {
      // Every row of the block summed again (a row with no entry gives an
      // empty sum, +0).
      ++s.unsplit_blocks;
      for (int64_t r = 0; r < n; ++r) s.word[r] = kSparseFailing;
    }
    const int64_t bad = resum_block<Values>(x, a, s, b0, n, out, overflow, alloc, tick);
    if (bad >= 0) return bad;
  }
  return -1;
}

}  // namespace mrv

#endif  // MORVANE_CORE_SPARSE_ROWS_H
