// Grouped sums and means over threads: as many columns as threads, none
// long, go whole to one thread each; otherwise the rows of each column are
// cut into one contiguous part per thread (threaded.h's part_start), and
// each thread streams its part into a state of its own (grouped_stream.h).
// (A column on one thread gives the bits of one thread: the argument below
// is for the parts.)
//
// Why the result does not depend on the thread count: every thread splits
// against the same sigma, taken from the largest finite value of the whole
// column (read first, on the threads), with sigma >= 2 m max|x| for m the
// largest group of the whole column. So the parts of all threads lie on
// the same two grids and their pairs add up exactly, in any grouping: the
// merged pair is what one thread would have formed with that sigma, and
// the remainders' bits are ORed alike. A cell is then settled from the
// merged pair, or summed again: each thread adds its part of the cell's
// values into its own small accumulator, and the accumulators are merged
// exactly. Every path gives the exact value rounded once, so the bits are
// those of one thread (which may pick a different sigma, and settle a cell
// on another path, to the same bits).
//
// The states are memory of the caller's, made on its thread. A column is
// taken in stretches of rows, tick(rows) being called on the calling
// thread between them, outside every parallel region. Without OpenMP the
// parts run one after another.
#ifndef MORVANE_CORE_GROUPED_THREADS_H
#define MORVANE_CORE_GROUPED_THREADS_H

#include <cstdint>
#include <cstring>

#include "core/base/build.h"
#include "core/grouped/grouped_stream.h"
#include "core/grouped/rowmean.h"
#include "core/grouped/rowsum.h"
#include "core/threads/threaded.h"

#ifdef MRV_SPLIT_SUMS

namespace mrv {

// Runs part(t, begin, end) for the nthreads parts of rows [from, to), part t
// on thread t.
template <typename Part>
void grouped_parts(int nthreads, int64_t from, int64_t to, Part part) {
  const int64_t n = to - from;
#ifdef _OPENMP
#pragma omp parallel for num_threads(nthreads) schedule(static, 1)
#endif
  for (int t = 0; t < nthreads; ++t)
    part(t, from + part_start(n, nthreads, t), from + part_start(n, nthreads, t + 1));
}

// The largest finite magnitude of column[0, nrow), over the threads.
template <class Values, class Tick>
double threaded_largest(int nthreads, const typename Values::element *column, int64_t nrow,
                        int64_t stretch, Tick &tick) {
  double largest = 0;
  for (int64_t from = 0; from < nrow; from += stretch) {
    const int64_t to = nrow - from < stretch ? nrow : from + stretch;
    const int64_t n = to - from;
    double found = 0;
#ifdef _OPENMP
#pragma omp parallel for num_threads(nthreads) schedule(static, 1) reduction(max : found)
#endif
    for (int t = 0; t < nthreads; ++t) {
      const int64_t b = from + part_start(n, nthreads, t);
      const double m = largest_finite(column + b, from + part_start(n, nthreads, t + 1) - b);
      found = m > found ? m : found;
    }
    largest = found > largest ? found : largest;
    tick(n);
  }
  return largest;
}

// One column over nthreads states (all made for the same groups and
// largest group); the cells as stream_column_end and rescan_end give them.
template <class Values, class Finish, class Tick>
void threaded_stream_column(stream_state *states, int nthreads,
                            const typename Values::element *column, const int *codes, int64_t nrow,
                            bool na_rm, const int64_t *count, double *cells, Finish &finish,
                            Tick &tick, int64_t stretch) {
  const double largest = threaded_largest<Values>(nthreads, column, nrow, stretch, tick);
  // No block then needs a larger sigma: no thread spills.
  for (int t = 0; t < nthreads; ++t) {
    stream_column_begin(states[t]);
    stream_preset(states[t], largest);
  }
  for (int64_t from = 0; from < nrow; from += stretch) {
    const int64_t to = nrow - from < stretch ? nrow : from + stretch;
    grouped_parts(nthreads, from, to, [&](int t, int64_t b, int64_t e) {
      stream_column_rows<Values>(states[t], column, codes, nrow, b, e);
    });
    tick(to - from);
  }
  // The pairs of every thread into the first's (exact, as said above).
  stream_state &first = states[0];
  for (int t = 1; t < nthreads; ++t) {
    stream_state &s = states[t];
    DefaultFloatingModes modes;
    stream_fold_banks(s);
    for (int64_t k = 0; k < 2 * s.groups; ++k) first.pairs[k] += s.pairs[k];
    first.rest |= s.rest;
  }
  if (stream_column_end(first, count, cells, finish) == 0) return;
  for (int t = 1; t < nthreads; ++t)
    std::memcpy(states[t].failing, first.failing, static_cast<size_t>(first.groups));
  // Rounds of failing cells, given the same slots on every thread.
  for (int64_t next = 0; next < first.groups;) {
    const int64_t round = next;
    int64_t after = next;
    for (int t = 0; t < nthreads; ++t) {
      after = next;
      if (rescan_begin(states[t], &after) == 0) break;
    }
    if (after == next) break;
    next = after;
    for (int64_t from = 0; from < nrow; from += stretch) {
      const int64_t to = nrow - from < stretch ? nrow : from + stretch;
      grouped_parts(nthreads, from, to, [&](int t, int64_t b, int64_t e) {
        rescan_rows<Values>(states[t], column, codes, b, e, na_rm);
      });
      tick(to - from);
    }
    // Each cell's accumulators merged into the first thread's, exactly.
    for (int64_t g = round; g < next; ++g) {
      const int32_t k = first.slot[g];
      if (k < 0) continue;
      small_feed_end(&first.accs[k], first.left[k]);
      for (int t = 1; t < nthreads; ++t) {
        stream_state &s = states[t];
        small_feed_end(&s.accs[k], s.left[k]);
        sacc_small_add_accumulator(&first.accs[k], &s.accs[k]);
        first.flags[k] |= s.flags[k];
        first.kept[k] += s.kept[k];
        s.slot[g] = -1;
      }
      cells[g] = finish.summed(&first.accs[k], first.flags[k], first.kept[k]);
      first.slot[g] = -1;
    }
  }
}

// Columns at most this long go whole to one thread each, when there are
// as many columns as threads: a few milliseconds of work per column.
constexpr int64_t kThreadColumnRows = int64_t{1} << 22;

// Whether grouped_threaded shares out whole columns rather than rows.
inline bool threads_take_columns(const rowsum_shape &a, int nthreads) {
  return a.ncol >= nthreads && a.nrow <= kThreadColumnRows;
}

// Columns among the threads, a batch of one column per thread at a time,
// tick called between batches. Each column is streamed and summed again by
// one thread alone, exactly as on one thread, into its own part of out.
template <class Values, class Tick>
void threaded_columns(const typename Values::element *data, const rowsum_shape &a, bool mean,
                      stream_state *states, int nthreads, const double *inverse, double *out,
                      bool *overflow, Tick &tick) {
  for (int64_t batch = 0; batch < a.ncol; batch += nthreads) {
    bool overflowed = false;
#ifdef _OPENMP
#pragma omp parallel for num_threads(nthreads) schedule(static, 1) reduction(|| : overflowed)
#endif
    for (int t = 0; t < nthreads; ++t) {
      const int64_t j = batch + t;
      if (j >= a.ncol) continue;
      const typename Values::element *column = data + j * a.nrow;
      double *cells = out + j * a.ngroups;
      bool own = false;  // each thread's own flag
      no_tick none;
      if (mean) {
        mean_finish finish{a.sizes, inverse, &own};
        if (stream_column<Values>(states[t], column, a.codes, a.nrow, a.sizes, cells, finish, none) > 0)
          rescan_column<Values>(states[t], column, a.codes, a.nrow, a.na_rm, cells, finish, none);
      } else {
        sum_finish finish{&own};
        if (stream_column<Values>(states[t], column, a.codes, a.nrow, a.sizes, cells, finish, none) > 0)
          rescan_column<Values>(states[t], column, a.codes, a.nrow, a.na_rm, cells, finish, none);
      }
      overflowed = overflowed || own;
    }
    if (overflowed) *overflow = true;
    tick(a.nrow * nthreads);
  }
}

// The grouped sums, or with `mean` the grouped means, of every column into
// out, over nthreads states made by make_stream_state for a.ngroups groups
// and the largest of a.sizes (which must be set, each at most
// kStreamLargestGroup): whole columns to each thread
// (threads_take_columns), else the rows of each column cut among them. The
// means need `inverse`, a.ngroups doubles of the caller's for
// group_inverses.
template <class Values, class Tick>
void grouped_threaded(const typename Values::element *data, const rowsum_shape &a, bool mean,
                      stream_state *states, int nthreads, double *inverse, double *out,
                      bool *overflow, Tick tick, int64_t stretch) {
  sum_finish sums{overflow};
  if (mean) group_inverses(a.sizes, a.ngroups, inverse);
  mean_finish means{a.sizes, inverse, overflow};
  if (threads_take_columns(a, nthreads)) {
    threaded_columns<Values>(data, a, mean, states, nthreads, inverse, out, overflow, tick);
    return;
  }
  for (int64_t j = 0; j < a.ncol; ++j) {
    const typename Values::element *column = data + j * a.nrow;
    double *cells = out + j * a.ngroups;
    if (mean)
      threaded_stream_column<Values>(states, nthreads, column, a.codes, a.nrow, a.na_rm, a.sizes,
                                     cells, means, tick, stretch);
    else
      threaded_stream_column<Values>(states, nthreads, column, a.codes, a.nrow, a.na_rm, a.sizes,
                                     cells, sums, tick, stretch);
  }
}

}  // namespace mrv

#endif  // MRV_SPLIT_SUMS

#endif  // MORVANE_CORE_GROUPED_THREADS_H
