// Exact sums and dot products over threads. The input is cut into one
// contiguous part per thread; each thread adds its part into its own large
// accumulator, and the accumulators are then merged into the first. Every
// accumulator holds an exact partial sum, so the merged one holds the exact
// sum whatever the cut, and its rounding has the same bits for every thread
// count. (The range of the accumulator, about 2^1069, cannot be left by a
// part before the whole: that needs more than 2^45 values.)
//
// The caller provides the accumulators (nthreads of them, in memory of its
// own, so that nothing leaks when it unwinds) and calls the kernels over
// stretches of its choosing: each call cuts its stretch anew and adds to
// the same accumulators, so a long input can be taken a few million values
// at a time, with the caller's own checks between. Values are read through
// a loader (Values::element, Values::at), as the other kernels read them.
//
// Without OpenMP the parts are added one after another on the calling
// thread, with the same result.
#ifndef MORVANE_CORE_THREADED_H
#define MORVANE_CORE_THREADED_H

#include <atomic>
#include <cstdint>
#include <type_traits>

#include "core/base/build.h"
#include "core/base/bits.h"
#include "core/base/tick.h"
#include "core/accumulator/sacc.h"
#include "core/cascade/cascade_dot.h"
#include "core/exact_product/tiny_products.h"
#include "core/exact_product/two_product.h"

#ifdef _OPENMP
#include <omp.h>
#endif

namespace mrv {

// Values converted, filtered or multiplied per block, in each thread's own
// (stack) buffers.
constexpr int64_t kThreadBlock = 2048;

// The first index of part t of n values cut into `parts`; the parts differ
// in length by one value at most.
inline int64_t part_start(int64_t n, int parts, int t) {
  int64_t q = n / parts, r = n % parts;
  return q * t + (t < r ? t : r);
}

// Sets up the accumulators, each on the thread that will fill it, so that
// its pages are first touched there.
void threads_init(sacc_large_accumulator *accs, int nthreads);

// Adds accs[1] to accs[nthreads - 1] into accs[0].
void threads_merge(sacc_large_accumulator *accs, int nthreads);

// Adds p[0, n) into acc. When drop_nan, NaNs (R's NA among them: an
// integer NA loads as one) are left out and counted; the others are added
// in order. Returns the number left out.
template <class Values>
int64_t add_part(sacc_large_accumulator *acc, const typename Values::element *p, int64_t n,
                 bool drop_nan) {
  // Doubles load as themselves: without dropping they are added in place.
  if constexpr (std::is_same_v<typename Values::element, double>) {
    if (!drop_nan) {
      sacc_large_addv(acc, reinterpret_cast<const double *>(p), n);
      return 0;
    }
  }
  double kept[kThreadBlock];
  int64_t dropped = 0;
  for (int64_t start = 0; start < n; start += kThreadBlock) {
    int64_t length = n - start < kThreadBlock ? n - start : kThreadBlock;
    int64_t m = 0;
    for (int64_t i = 0; i < length; ++i) {
      double v = Values::at(p + start + i);
      kept[m] = v;
      m += drop_nan && is_nan_bits(bits_of(v)) ? 0 : 1;
    }
    if (m > 0) sacc_large_addv(acc, kept, m);
    dropped += length - m;
  }
  return dropped;
}

// Adds x[0, n) into the nthreads accumulators, part t into accs[t], by the
// rule of add_part. Returns the number of values left out.
template <class Values>
int64_t threads_addv(sacc_large_accumulator *accs, int nthreads,
                     const typename Values::element *x, int64_t n, bool drop_nan) {
  int64_t dropped = 0;
#ifdef _OPENMP
#pragma omp parallel for num_threads(nthreads) schedule(static, 1) reduction(+ : dropped)
#endif
  for (int t = 0; t < nthreads; ++t) {
    int64_t begin = part_start(n, nthreads, t);
    int64_t end = part_start(n, nthreads, t + 1);
    dropped += add_part<Values>(&accs[t], x + begin, end - begin, drop_nan);
  }
  return dropped;
}

// p[0, n) as doubles: doubles are read in place, anything else loaded into
// `block` (n at most kThreadBlock).
template <class Values>
const double *doubles_of(const typename Values::element *p, int64_t n, double *block) {
  if constexpr (std::is_same_v<typename Values::element, double>) {
    (void)n, (void)block;
    return p;
  } else {
    for (int64_t i = 0; i < n; ++i) block[i] = Values::at(p + i);
    return block;
  }
}

// Adds the exact products x[i] * y[i], i in [0, n), into acc: each
// product's rounded value and its rounding error (two_product.h), the tiny
// ones into `tiny` (tiny_products.h).
template <class XValues, class YValues>
void add_products_part(sacc_large_accumulator *acc, tiny_products *tiny,
                       const typename XValues::element *x, const typename YValues::element *y,
                       int64_t n) {
  double u[kThreadBlock], v[kThreadBlock];
  double products[kThreadBlock], errors[kThreadBlock];
  for (int64_t start = 0; start < n; start += kThreadBlock) {
    int64_t length = n - start < kThreadBlock ? n - start : kThreadBlock;
    const double *a = doubles_of<XValues>(x + start, length, u);
    const double *b = doubles_of<YValues>(y + start, length, v);
    exact_products_block(a, b, length, products, errors, tiny);
    sacc_large_addv(acc, products, length);
    sacc_large_addv(acc, errors, length);
  }
}

// The exact products of x[0, n) and y[0, n) into the nthreads accumulators,
// part t into accs[t] and tiny[t]; threads_merge_tiny merges the latter.
template <class XValues, class YValues>
void threads_add_products(sacc_large_accumulator *accs, tiny_products *tiny, int nthreads,
                          const typename XValues::element *x,
                          const typename YValues::element *y, int64_t n) {
#ifdef _OPENMP
#pragma omp parallel for num_threads(nthreads) schedule(static, 1)
#endif
  for (int t = 0; t < nthreads; ++t) {
    int64_t begin = part_start(n, nthreads, t);
    int64_t end = part_start(n, nthreads, t + 1);
    add_products_part<XValues, YValues>(&accs[t], &tiny[t], x + begin, y + begin, end - begin);
  }
}

// Adds tiny[1] to tiny[nthreads - 1] into tiny[0]; exact, so the same
// record for every cut.
inline void threads_merge_tiny(tiny_products *tiny, int nthreads) {
  for (int t = 1; t < nthreads; ++t) tiny_merge(&tiny[0], &tiny[t]);
}

// Runs task(t, first, count) for the nthreads contiguous ranges
// [first, first + count) that cut [0, n), range t on thread t: the thread
// that writes a range of a result is the one that first touches its pages.
template <typename Task>
void threads_for_parts(int nthreads, int64_t n, Task task) {
#ifdef _OPENMP
#pragma omp parallel for num_threads(nthreads) schedule(static, 1)
#endif
  for (int t = 0; t < nthreads; ++t) {
    int64_t begin = part_start(n, nthreads, t);
    task(t, begin, part_start(n, nthreads, t + 1) - begin);
  }
}

// Values per block of a claimed region (threads_claim_blocks): long enough
// that claiming one costs nothing measurable (about 0.1 ms of work), short
// enough that a thread the system deschedules holds up little.
constexpr int64_t kClaimBlock = int64_t{1} << 15;

// One parallel region of up to nthreads threads for the whole input: each
// thread runs setup(t), then task(t, first, count) over blocks of `block`
// values that cut [0, n), each block taken by whichever thread is free, so
// a thread that a busy machine deschedules leaves its share to the others
// (with equal parts fixed in advance the region would wait for it). Thread
// 0, the calling thread, calls poll() after every kTickWork values of its
// own; once poll() returns true no block is taken any more and *stopped is
// set. Returns the threads that ran: setup(t) ran for t in [0, that).
template <class Setup, class Task, class Poll>
int threads_claim_blocks(int nthreads, int64_t n, int64_t block, Setup setup, Task task,
                         Poll poll, bool *stopped) {
  std::atomic<int64_t> next{0};
  std::atomic<bool> stop{false};
  int team = 1;
#ifdef _OPENMP
#pragma omp parallel num_threads(nthreads)
#endif
  {
#ifdef _OPENMP
    const int t = omp_get_thread_num();
    if (t == 0) team = omp_get_num_threads();
#else
    const int t = 0;
    (void)nthreads;
#endif
    setup(t);
    int64_t since_poll = 0;
    while (!stop.load(std::memory_order_relaxed)) {
      int64_t first = next.fetch_add(block, std::memory_order_relaxed);
      if (first >= n) break;
      int64_t count = n - first < block ? n - first : block;
      task(t, first, count);
      if (t == 0 && (since_poll += count) >= kTickWork) {
        since_poll = 0;
        if (poll()) stop.store(true, std::memory_order_relaxed);
      }
    }
  }
  *stopped = stop.load();
  return team;
}

// x[0, n) summed into accs[0] in one claimed region: each thread sets up
// its own accumulator and adds its blocks by the rule of add_part, then the
// accumulators of the threads that ran are merged. Any assignment of blocks
// to threads gives the same exact sum, so the bits do not depend on the
// thread count or on which thread took what. Returns the values left out;
// when *stopped is set on return the sum is incomplete.
template <class Values, class Poll>
int64_t threads_sum_claimed(sacc_large_accumulator *accs, int nthreads,
                            const typename Values::element *x, int64_t n, bool drop_nan,
                            Poll poll, bool *stopped) {
  std::atomic<int64_t> dropped{0};
  int team = threads_claim_blocks(
      nthreads, n, kClaimBlock, [&](int t) { sacc_large_init(&accs[t]); },
      [&](int t, int64_t first, int64_t count) {
        int64_t d = add_part<Values>(&accs[t], x + first, count, drop_nan);
        if (d != 0) dropped.fetch_add(d, std::memory_order_relaxed);
      },
      poll, stopped);
  threads_merge(accs, team);
  return dropped.load();
}

#ifdef MRV_CASCADE_DOTS
// The products of x[0, n) and y[0, n) into the certified cascade c
// (cascade_dot.h), which stops taking them once it cannot settle.
template <class XValues, class YValues>
void cascade_products_part(dot_cascade *c, const typename XValues::element *x,
                           const typename YValues::element *y, int64_t n) {
  double u[kThreadBlock], v[kThreadBlock];
  for (int64_t start = 0; start < n && dot_cascade_open(*c); start += kThreadBlock) {
    int64_t length = n - start < kThreadBlock ? n - start : kThreadBlock;
    dot_cascade_add(c, doubles_of<XValues>(x + start, length, u),
                    doubles_of<YValues>(y + start, length, v), length);
  }
}

// The products of x[0, n) and y[0, n) into the nthreads cascades, part t
// into parts[t]. Merged in order (dot_cascade_merge), the cascades settle
// the same RN(S) as one cascade of the whole, or nothing.
template <class XValues, class YValues>
void threads_cascade_products(dot_cascade *parts, int nthreads,
                              const typename XValues::element *x,
                              const typename YValues::element *y, int64_t n) {
  threads_for_parts(nthreads, n, [&](int t, int64_t begin, int64_t count) {
    cascade_products_part<XValues, YValues>(&parts[t], x + begin, y + begin, count);
  });
}
#endif

// Whether this build runs the parts on threads (OpenMP), and how many
// processors OpenMP reports (1 without it).
bool threads_supported();
int threads_processors();

// The memory floor of a reduction: one streaming read of x[0, n) on
// nthreads threads, which combines the patterns of the values (exclusive
// or) so that the read cannot be left out. Not an exact reduction: it only
// measures how fast the data can be read.
uint64_t threads_read(const double *x, int64_t n, int nthreads);

}  // namespace mrv

#endif  // MORVANE_CORE_THREADED_H
