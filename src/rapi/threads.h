// The threaded kernels (core/threaded.h) as the routines call them: the
// accumulators in R's transient memory, long inputs taken a stretch at a
// time with a check for a user interrupt between stretches, on the main
// thread (the only one that calls R).
#ifndef MORVANE_RAPI_THREADS_H
#define MORVANE_RAPI_THREADS_H

#include "core/base/build.h"
#include "core/threads/threaded.h"
#include "core/base/values.h"
#include "rapi/conventions.h"

// Values per call of a threaded kernel: a few milliseconds of work on one
// thread, so interrupts are checked well within a tenth of a second.
constexpr int64_t THREAD_STRETCH = int64_t{1} << 22;
// Fewer values per thread cost more in starting it than they save.
constexpr int64_t VALUES_PER_THREAD = int64_t{1} << 15;

// The threads a reduction of about `work` values may use. nthreads is what
// the R layer passes: NULL when the user left it at its default, else the
// count asked for (which R has checked; anything but a positive whole
// number is an error here too). The default is the option morvane.threads
// (an invalid one is the R layer's classed error, on every call), then
// MORVANE_THREADS, then OMP_NUM_THREADS, else half the processors; all but
// the option are only looked up when the work is enough for a second
// thread. Either count is kept within the
// processors, OMP_THREAD_LIMIT and the limit of R CMD check. The routines
// then share out at most that many by threads_for().
int thread_policy(SEXP nthreads, double work);

// The threads worth using for n values, at most nthreads.
inline int threads_for(int64_t n, int nthreads) {
  int64_t useful = n / VALUES_PER_THREAD;
  if (useful < 1) return 1;
  return useful < nthreads ? static_cast<int>(useful) : nthreads;
}

// nthreads large accumulators in R's transient memory, each set up on its
// own thread.
sacc_large_accumulator *new_thread_accumulators(int nthreads);

// Room for nthreads large accumulators in R's transient memory, not set up:
// the claimed kernels set each up on the thread that fills it.
sacc_large_accumulator *thread_accumulator_room(int nthreads);

// Whether the user has asked to interrupt: R's check, run where it cannot
// jump (the claimed kernels poll it on thread 0, the main thread, between
// their blocks). A caught interrupt is raised again by resume_interrupt()
// once the threads have stopped.
bool interrupt_requested();
[[noreturn]] void resume_interrupt();

// x[0, n) summed into accs[0] (thread_accumulator_room) in one claimed
// region (mrv::threads_sum_claimed); returns the number of values left out.
template <class Values>
int64_t claimed_sum(sacc_large_accumulator *accs, int nthreads,
                    const typename Values::element *x, int64_t n, bool drop_nan) {
  bool stopped = false;
  int64_t dropped = mrv::threads_sum_claimed<Values>(accs, nthreads, x, n, drop_nan,
                                                     interrupt_requested, &stopped);
  if (stopped) resume_interrupt();
  return dropped;
}

// x[0, n) into the accumulators by the rule of mrv::add_part; returns the
// number of values left out.
template <class Values>
int64_t threaded_addv(sacc_large_accumulator *accs, int nthreads,
                      const typename Values::element *x, int64_t n, bool drop_nan) {
  int64_t dropped = 0;
  for (int64_t offset = 0; offset < n; offset += THREAD_STRETCH) {
    int64_t length = n - offset < THREAD_STRETCH ? n - offset : THREAD_STRETCH;
    dropped += mrv::threads_addv<Values>(accs, nthreads, x + offset, length, drop_nan);
    R_CheckUserInterrupt();
  }
  return dropped;
}

// The exact products of x[0, n) and y[0, n) into the accumulators and
// their tiny products' records.
template <class XValues, class YValues>
void threaded_add_products(sacc_large_accumulator *accs, mrv::tiny_products *tiny, int nthreads,
                           const typename XValues::element *x,
                           const typename YValues::element *y, int64_t n) {
  for (int64_t offset = 0; offset < n; offset += THREAD_STRETCH) {
    int64_t length = n - offset < THREAD_STRETCH ? n - offset : THREAD_STRETCH;
    mrv::threads_add_products<XValues, YValues>(accs, tiny, nthreads, x + offset, y + offset,
                                                length);
    R_CheckUserInterrupt();
  }
}

#ifdef MRV_CASCADE_DOTS
// The products of x[0, n) and y[0, n) into the nthreads certified cascades
// (R_alloc'ed), merged into one: whether it settled the dot product, into
// *out. It stops at the first stretch after which a cascade cannot settle.
template <class XValues, class YValues>
bool threaded_cascade_products(int nthreads, const typename XValues::element *x,
                               const typename YValues::element *y, int64_t n, double *out) {
  if (n > mrv::kDotCascadeMaxPairs) return false;
  auto *parts = reinterpret_cast<mrv::dot_cascade *>(R_alloc(nthreads, sizeof(mrv::dot_cascade)));
  for (int t = 0; t < nthreads; ++t) parts[t] = mrv::dot_cascade_start();
  for (int64_t offset = 0; offset < n; offset += THREAD_STRETCH) {
    int64_t length = n - offset < THREAD_STRETCH ? n - offset : THREAD_STRETCH;
    mrv::threads_cascade_products<XValues, YValues>(parts, nthreads, x + offset, y + offset, length);
    for (int t = 0; t < nthreads; ++t)
      if (!mrv::dot_cascade_open(parts[t])) return false;
    R_CheckUserInterrupt();
  }
  for (int t = 1; t < nthreads; ++t) mrv::dot_cascade_merge(&parts[0], parts[t]);
  return mrv::dot_cascade_settle(parts[0], out);
}
#endif

#endif  // MORVANE_RAPI_THREADS_H
