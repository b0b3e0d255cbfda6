// Grouped sums in one streaming pass over each column: the column is read
// in storage order a block of rows at a time, and each value is split
// (split_sum.h) into two exact parts added to its group's pair of doubles,
// against one sigma for the whole column. The block is read twice, its
// largest value first, from the first-level cache the second time, so the
// column leaves memory once.
//
// Why the pairs are exact: sigma is a power of two with sigma >= 2 m |x|
// for every value x the pairs took since they were last emptied, m the
// size of the largest group, so each group's m first-level parts add up
// exactly (split_sum.h), and so do its m second-level parts; the column's
// values at the group's rows are then t1 + t2 + r exactly, r the sum of the
// second level's remainders, |r| <= sigma * lift^2, and r = 0 when every
// remainder is zero, which `rest` records. Any grouping of the parts adds
// up alike, so rows may take turns among banks of pairs (summed at the
// end) and the sums do not depend on the order of the rows.
//
// sigma is set by the first block with a nonzero finite value, with one
// bit of headroom: twice what that block needs, so that a column whose
// later values grow a little keeps it. A block that needs more empties the
// pairs into the groups' small accumulators (exactly: the pairs are exact
// sums) and takes sigma from the largest value of the rest of the column,
// read once then; so a column spills at most once. A NaN or an infinity
// leaves a NaN remainder and a NaN pair, and so do values whose largest is
// out of the split's range: such cells are never settled from their pair.
//
// A cell ends in one of three ways. Its pair settles it (exactly when no
// remainder, else where the bounds prove the rounding: the caller's
// `finish` decides). After a spill and with no remainder, its small
// accumulator takes the pair and holds the exact sum. Otherwise it fails,
// and another pass over the column (rescan_rows) adds its values, by the
// admission rule, into a small accumulator.
//
// The state is memory of the caller's (the kernels allocate nothing), so a
// column may be taken a stretch of rows at a time and each thread may hold
// a state of its own. The splitting runs in the default floating-point
// modes, set only inside these functions.
#ifndef MORVANE_CORE_GROUPED_STREAM_H
#define MORVANE_CORE_GROUPED_STREAM_H

#include <cstdint>
#include <cfloat>
#include <cstring>
#include <type_traits>

#include "core/base/build.h"
#include "core/base/float_modes.h"
#include "core/base/nonfinite.h"
#include "core/base/tick.h"
#include "core/accumulator/small_feed.h"
#include "core/cascade/split_sum.h"
#include "core/base/values.h"

#ifdef MRV_SPLIT_SUMS

namespace mrv {

// Rows per block: 32 KB of doubles, in the first-level cache for the split.
constexpr int64_t kStreamBlock = 4096;
// Few groups would have one row's add wait on the previous row's: rows take
// turns among banks of pairs, which then still fit the first-level cache.
constexpr int64_t kStreamBankedGroups = 256;
constexpr int64_t kStreamBanks = 4;  // split_into_groups takes 4 at most
// Small accumulators per state: the cells summed again take them a round
// of kStreamSlots cells at a time, and only columns of at most that many
// groups spill (more groups have sigma set from their column's largest
// value, read first), so memory stays bounded however many groups.
constexpr int64_t kStreamSlots = 4096;
// The split's own limit on the terms of one pair.
constexpr int64_t kStreamLargestGroup = kSplitMaxTerms;

struct stream_state {
  int64_t groups;
  int64_t banks;       // 1 or kStreamBanks
  split_scale scale;   // of the largest group's size
  double *pairs;       // 2 * groups * banks doubles: bank k's pair of group g at 2 (k groups + g)
  int64_t slots;       // min(groups, kStreamSlots)
  sacc_small_accumulator *accs;  // slots: spilled sums (slot g for group g), then cells summed again
  int32_t *left;       // slots: their carry counters (small_feed.h)
  uint8_t *flags;      // slots: the admission rule's flags of the cells summed again
  int64_t *kept;       // slots: the values the admission rule let through, per cell summed again
  int32_t *slot;       // groups: the slot of a cell summed again in this round, else -1
  uint8_t *failing;    // groups: 1 for a cell its pair did not settle
  // The column now in hand.
  double sigma;        // 0 until a block with a nonzero finite value sets it
  uint64_t rest;       // OR of the remainders' bits: only sign bits when r = 0
  bool spilled;        // the pairs went into accs once
  bool out_of_range;   // the column's largest finite value is outside the split's range
};

// The state for groups groups whose largest holds largest_group rows (1 to
// kStreamLargestGroup), in memory from alloc(count, size).
template <class Alloc>
stream_state make_stream_state(int64_t groups, int64_t largest_group, Alloc &alloc) {
  const size_t m = static_cast<size_t>(groups > 0 ? groups : 1);
  stream_state s;
  s.groups = groups;
  s.banks = groups <= kStreamBankedGroups ? kStreamBanks : 1;
  s.scale = make_split_scale(largest_group);
  s.pairs = static_cast<double *>(alloc(2 * m * static_cast<size_t>(s.banks), sizeof(double)));
  s.slots = groups < kStreamSlots ? (groups > 0 ? groups : 1) : kStreamSlots;
  const size_t k = static_cast<size_t>(s.slots);
  s.accs = static_cast<sacc_small_accumulator *>(alloc(k, sizeof(sacc_small_accumulator)));
  s.left = static_cast<int32_t *>(alloc(k, sizeof(int32_t)));
  s.flags = static_cast<uint8_t *>(alloc(k, sizeof(uint8_t)));
  s.kept = static_cast<int64_t *>(alloc(k, sizeof(int64_t)));
  s.slot = static_cast<int32_t *>(alloc(m, sizeof(int32_t)));
  for (int64_t g = 0; g < groups; ++g) s.slot[g] = -1;
  s.failing = static_cast<uint8_t *>(alloc(m, sizeof(uint8_t)));
  s.sigma = 0;
  s.rest = 0;
  s.spilled = false;
  s.out_of_range = false;
  return s;
}

inline void stream_column_begin(stream_state &s) {
  std::memset(s.pairs, 0, 2 * static_cast<size_t>(s.groups * s.banks) * sizeof(double));
  s.sigma = 0;
  s.rest = 0;
  s.spilled = false;
  s.out_of_range = false;
}

// Adds the other banks into the first and empties them.
inline void stream_fold_banks(stream_state &s) {
  const int64_t n = 2 * s.groups;
  for (int64_t k = 1; k < s.banks; ++k) {
    double *bank = s.pairs + k * n;
    for (int64_t g = 0; g < n; ++g) s.pairs[g] += bank[g];
    std::memset(bank, 0, static_cast<size_t>(n) * sizeof(double));
  }
}

// Moves every pair into its group's small accumulator and empties it
// (groups <= slots).
inline void stream_spill(stream_state &s) {
  stream_fold_banks(s);
  if (!s.spilled) {
    for (int64_t g = 0; g < s.groups; ++g) small_feed_start(&s.accs[g], &s.left[g]);
    s.spilled = true;
  }
  for (int64_t g = 0; g < s.groups; ++g) {
    double *pair = s.pairs + 2 * g;
    if (pair[0] != 0) small_feed_add(&s.accs[g], &s.left[g], pair[0]);
    if (pair[1] != 0) small_feed_add(&s.accs[g], &s.left[g], pair[1]);
    pair[0] = 0;
    pair[1] = 0;
  }
}

// Splits n values into their groups' pairs as split_into_groups does
// (codes 1-based, of any integer type), and returns the largest finite
// magnitude of the next block's n_next values; for doubles, read in the
// same loop, so that its loads from memory overlap this block's
// arithmetic. ORs the remainders' bits into *rest.
template <class Values, class Code>
double split_block_scan_next(const typename Values::element *x, const Code *codes, int64_t n,
                             const typename Values::element *next, int64_t n_next, double sigma,
                             double sigma2, double *pairs, int64_t bank_stride, uint64_t *rest) {
  const lanes2 s = {sigma, sigma};
  const lanes2 s2 = {sigma2, sigma2};
  double *bank0 = pairs - 2, *bank1 = pairs - 2 + bank_stride;
  double *bank2 = pairs - 2 + 2 * bank_stride, *bank3 = pairs - 2 + 3 * bank_stride;
  lane_bits2 left = {0, 0};
  // Values at to at + 3 split, their parts into their groups' pairs (bank k
  // takes every fourth value), the remainders' bits into `left`.
  auto split_four = [&](int64_t at) __attribute__((always_inline)) {
    lanes2 h0, h1, k0, k1;
    lanes2 r0 = split_step(Values::two_at(x + at), s, s2, h0, k0);
    lanes2 r1 = split_step(Values::two_at(x + at + 2), s, s2, h1, k1);
    left |= remainder_bits(r0) | remainder_bits(r1);
    add_parts(bank0 + 2 * static_cast<int64_t>(codes[at]), lanes2{h0[0], k0[0]});
    add_parts(bank1 + 2 * static_cast<int64_t>(codes[at + 1]), lanes2{h0[1], k0[1]});
    add_parts(bank2 + 2 * static_cast<int64_t>(codes[at + 2]), lanes2{h1[0], k1[0]});
    add_parts(bank3 + 2 * static_cast<int64_t>(codes[at + 3]), lanes2{h1[1], k1[1]});
  };
  lanes2 m0 = {0, 0}, m1 = {0, 0};
  int64_t i = 0;
  if constexpr (std::is_same_v<typename Values::element, double>) {
    const int64_t both = (n < n_next ? n : n_next) & ~int64_t{3};
    for (; i < both; i += 4) {
      split_four(i);
      // Magnitudes, infinities and NaNs masked to zero (as largest_finite).
      lanes2 a = lane_magnitude(double_values::two_at(next + i));
      lanes2 b = lane_magnitude(double_values::two_at(next + i + 2));
      a = (lanes2)((lane_bits2)a & (a <= DBL_MAX));
      b = (lanes2)((lane_bits2)b & (b <= DBL_MAX));
      m0 = a > m0 ? a : m0;
      m1 = b > m1 ? b : m1;
    }
  }
  const int64_t scanned = i;
  for (; i + 4 <= n; i += 4) {
    split_four(i);
  }
  uint64_t tail = 0;
  for (; i < n; ++i) {
    double hi, hi2;
    tail |= bits_of(split_step(Values::at(x + i), sigma, sigma2, hi, hi2));
    add_parts(bank0 + 2 * static_cast<int64_t>(codes[i]), lanes2{hi, hi2});
  }
  *rest |= static_cast<uint64_t>(left[0] | left[1]) | tail;
  m0 = m1 > m0 ? m1 : m0;
  const double largest = m0[1] > m0[0] ? m0[1] : m0[0];
  const double later = largest_finite(next + scanned, n_next - scanned);
  return later > largest ? later : largest;
}

inline double stream_sigma(double largest, const split_scale &scale) {
  return split_sigma(lanes2{largest, largest}, scale.twice_n)[0];
}

// Adds rows from to to - 1 of a column of nrow values; codes are the
// column's row codes (1-based groups, of any integer type), codes[i] for
// row i.
template <class Values, class Code>
void stream_column_rows(stream_state &s, const typename Values::element *column, const Code *codes,
                        int64_t nrow, int64_t from, int64_t to) {
  DefaultFloatingModes modes;
  if (from >= to) return;
  double largest = largest_finite(column + from, to - from < kStreamBlock ? to - from : kStreamBlock);
  for (int64_t r = from; r < to && !s.out_of_range; r += kStreamBlock) {
    const int64_t n = to - r < kStreamBlock ? to - r : kStreamBlock;
    const typename Values::element *block = column + r;
    const int64_t after = r + n;
    const int64_t n_next = to - after < kStreamBlock ? to - after : kStreamBlock;
    if (s.sigma == 0 && largest == 0) {
      // Zeros, which add nothing, and NaNs or infinities, whose cells the
      // pairs must not settle.
      for (int64_t i = 0; i < n; ++i) s.rest |= bits_of(Values::at(block + i)) & ~kSignMask;
      largest = largest_finite(column + after, n_next);
      continue;
    }
    // A block of values below sigma / (2 m) needs no more than sigma (whose
    // computation would overflow beyond the split's range).
    if (s.sigma == 0 || !(largest <= kSplitHighest) || stream_sigma(largest, s.scale) > s.sigma) {
      double top = largest;
      if (s.sigma != 0 && s.groups > s.slots) {
        // Cannot spill: the caller sets sigma first for so many groups
        // (stream_preset), so this is never reached; the cells are summed
        // again all the same.
        s.out_of_range = true;
        return;
      }
      if (s.sigma != 0) {
        const double later = largest_finite(column + after, nrow - after);
        top = later > top ? later : top;
        stream_spill(s);
      }
      if (!in_split_range(top)) {
        s.out_of_range = true;
        return;
      }
      s.sigma = stream_sigma(top, s.scale) * (s.spilled ? 1.0 : 2.0);
    }
    largest = split_block_scan_next<Values>(block, codes + r, n, column + after, n_next, s.sigma,
                                            s.sigma * s.scale.lift, s.pairs,
                                            s.banks > 1 ? 2 * s.groups : 0, &s.rest);
  }
}

// Ends a column: every cell its pair (or its spilled accumulator) settles
// goes to cells[g]; the others are marked failing. count[g] is the number
// of rows of group g. finish.pair(g, h, e, bound, &value) settles a cell
// from its pair h + e + r, |r| <= bound (0: exact), h the rounded sum;
// finish.exact(g, acc, &value) from the exact sum in acc (nothing
// non-finite in it). Returns the number of failing cells.
template <class Finish>
int64_t stream_column_end(stream_state &s, const int64_t *count, double *cells, Finish &finish) {
  DefaultFloatingModes modes;
  stream_fold_banks(s);
  const bool exact = no_remainder(s.rest);
  const double bound = exact ? 0.0 : s.sigma * s.scale.lift * s.scale.lift;
  int64_t failing = 0;
  for (int64_t g = 0; g < s.groups; ++g) {
    bool settled = false;
    if (count[g] == 0) {
      cells[g] = finish.empty();
      settled = true;
    } else if (!s.out_of_range) {
      const double t1 = s.pairs[2 * g], t2 = s.pairs[2 * g + 1];
      if (!s.spilled) {
        double h, e;
        two_sum(t1, t2, &h, &e);
        settled = finish.pair(g, h, e, bound, &cells[g]);
      } else if (exact) {
        if (t1 != 0) small_feed_add(&s.accs[g], &s.left[g], t1);
        if (t2 != 0) small_feed_add(&s.accs[g], &s.left[g], t2);
        small_feed_end(&s.accs[g], s.left[g]);
        settled = finish.exact(g, &s.accs[g], &cells[g]);
      }
    }
    s.failing[g] = settled ? 0 : 1;
    failing += settled ? 0 : 1;
  }
  return failing;
}

// The second pass over a column for its failing cells, a round of at most
// `slots` of them at a time: each adds its values by the admission rule into its
// slot's small accumulator. rescan_begin gives slots to the failing cells
// from group *next on and moves *next past them; it returns how many.
inline int64_t rescan_begin(stream_state &s, int64_t *next) {
  int64_t k = 0;
  for (; *next < s.groups && k < s.slots; ++*next) {
    const int64_t g = *next;
    if (!s.failing[g]) continue;
    s.slot[g] = static_cast<int32_t>(k);
    small_feed_start(&s.accs[k], &s.left[k]);
    s.flags[k] = 0;
    s.kept[k] = 0;
    ++k;
  }
  return k;
}

template <class Values>
void rescan_rows(stream_state &s, const typename Values::element *column, const int *codes,
                 int64_t from, int64_t to, bool na_rm) {
  for (int64_t i = from; i < to; ++i) {
    const int32_t k = s.slot[codes[i] - 1];
    if (k < 0) continue;
    const double v = Values::at(column + i);
    if (admit_value(v, na_rm, &s.flags[k])) {
      small_feed_add(&s.accs[k], &s.left[k], v);
      ++s.kept[k];
    }
  }
}

// Ends the round of groups first to next - 1: finish.summed(acc, flags,
// kept) gives each cell summed again, and the slots are given back.
template <class Finish>
void rescan_end(stream_state &s, int64_t first, int64_t next, double *cells, Finish &finish) {
  for (int64_t g = first; g < next; ++g) {
    const int32_t k = s.slot[g];
    if (k < 0) continue;
    small_feed_end(&s.accs[k], s.left[k]);
    cells[g] = finish.summed(&s.accs[k], s.flags[k], s.kept[k]);
    s.slot[g] = -1;
  }
}

// Sets sigma from the largest finite value of the whole column, so that no
// block needs more (and no block spills): the column's largest value 0
// leaves sigma 0, and its blocks only record their non-finite values.
inline void stream_preset(stream_state &s, double largest) {
  if (largest == 0) return;
  if (!in_split_range(largest)) {
    s.out_of_range = true;
    return;
  }
  DefaultFloatingModes modes;
  s.sigma = stream_sigma(largest, s.scale);
}

// One column of nrow values streamed and ended (stream_column_end), tick(rows)
// called after every stretch of rows; returns the number of failing cells.
template <class Values, class Code, class Finish, class Tick>
int64_t stream_column(stream_state &s, const typename Values::element *column, const Code *codes,
                      int64_t nrow, const int64_t *count, double *cells, Finish &finish, Tick &tick) {
  stream_column_begin(s);
  if (s.groups > s.slots) {
    double largest = 0;
    for (int64_t r = 0; r < nrow; r += kTickWork) {
      const int64_t to = nrow - r < kTickWork ? nrow : r + kTickWork;
      const double m = largest_finite(column + r, to - r);
      largest = m > largest ? m : largest;
      tick(to - r);
    }
    stream_preset(s, largest);
  }
  for (int64_t r = 0; r < nrow; r += kTickWork) {
    const int64_t to = nrow - r < kTickWork ? nrow : r + kTickWork;
    stream_column_rows<Values>(s, column, codes, nrow, r, to);
    tick(to - r);
  }
  return stream_column_end(s, count, cells, finish);
}

// The failing cells of a column summed again, by the admission rule, in as many
// rounds of passes over the column as their number needs.
template <class Values, class Finish, class Tick>
void rescan_column(stream_state &s, const typename Values::element *column, const int *codes,
                   int64_t nrow, bool na_rm, double *cells, Finish &finish, Tick &tick) {
  for (int64_t next = 0; next < s.groups;) {
    const int64_t first = next;
    if (rescan_begin(s, &next) == 0) break;
    for (int64_t r = 0; r < nrow; r += kTickWork) {
      const int64_t to = nrow - r < kTickWork ? nrow : r + kTickWork;
      rescan_rows<Values>(s, column, codes, r, to, na_rm);
      tick(to - r);
    }
    rescan_end(s, first, next, cells, finish);
  }
}

// The failing cells of a column summed again in one pass over it, however
// many they are: their rows' values are laid out one run per group, in
// row order (a counting sort by the groups' sizes, count[g] rows each), and
// each run goes through one small accumulator by the admission rule. Each
// cell takes the same values as in rescan_column, so it gets the same
// bits, at a cost linear in the rows. `runs` holds nrow doubles, `cursor`
// one position per group.
template <class Values, class Finish, class Tick>
void resum_failing_sorted(stream_state &s, const typename Values::element *column,
                          const int *codes, int64_t nrow, const int64_t *count, bool na_rm,
                          double *cells, Finish &finish, Tick &tick, double *runs,
                          int64_t *cursor) {
  int64_t at = 0;
  for (int64_t g = 0; g < s.groups; ++g) {
    cursor[g] = at;
    if (s.failing[g]) at += count[g];
  }
  for (int64_t r = 0; r < nrow; r += kTickWork) {
    const int64_t to = nrow - r < kTickWork ? nrow : r + kTickWork;
    for (int64_t i = r; i < to; ++i) {
      const int64_t g = codes[i] - 1;
      if (s.failing[g]) runs[cursor[g]++] = Values::at(column + i);
    }
    tick(to - r);
  }
  // cursor[g] is now the end of group g's run, which starts where the
  // previous failing group's ends.
  sacc_small_accumulator *acc = &s.accs[0];
  int32_t *left = &s.left[0];
  int64_t begin = 0, since_tick = 0;
  for (int64_t g = 0; g < s.groups; ++g) {
    if (!s.failing[g]) continue;
    const int64_t end = cursor[g];
    small_feed_start(acc, left);
    uint8_t flags = 0;
    int64_t kept = 0;
    for (int64_t k = begin; k < end; ++k) {
      if (admit_value(runs[k], na_rm, &flags)) {
        small_feed_add(acc, left, runs[k]);
        ++kept;
      }
    }
    small_feed_end(acc, *left);
    cells[g] = finish.summed(acc, flags, kept);
    since_tick += end - begin;
    if (since_tick >= kTickWork) {
      tick(since_tick);
      since_tick = 0;
    }
    begin = end;
  }
}

}  // namespace mrv

#endif  // MRV_SPLIT_SUMS

#endif  // MORVANE_CORE_GROUPED_STREAM_H
