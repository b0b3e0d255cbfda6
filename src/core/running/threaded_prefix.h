// Running sums over threads. A stretch of the input is cut into one
// contiguous part per thread; each thread first adds its part into its own
// exact accumulator, the exact offset of each part (the exact sum of all
// that comes before it) is then formed from those totals, and each thread
// finally writes the certified prefixes of its part, started from its exact
// offset. Every prefix is the correctly rounded exact sum of the input up to
// it, so the result has the same bits for every thread count and cut.
//
// The caller provides the records (nthreads of each, in memory of its own,
// so that nothing leaks when it unwinds) and calls the kernel over
// stretches of its choosing, carrying the exact sum from one to the next.
// Without OpenMP the parts run one after another, with the same result.
#ifndef MORVANE_CORE_THREADED_PREFIX_H
#define MORVANE_CORE_THREADED_PREFIX_H

#include <cstdint>

#include "core/running/certified_running.h"
#include "core/accumulator/sacc.h"

namespace mrv {

// Writes out[i] = RN(carry + x[0] + ... + x[i]) for x[0, n) on nthreads
// threads, where `carry` holds the exact sum of the terms before x. The
// parts are taken in order up to the first that holds an infinity or a NaN:
// returns the start of that part (n when there is none), with `carry` then
// the exact sum of the terms before it and nothing written from there on;
// the caller goes on from there on its own. `accs` are nthreads large
// accumulators (their contents are overwritten) and `sums` nthreads
// records of scratch space.
int64_t threads_prefix(const double *x, int64_t n, int nthreads, sacc_small_accumulator *carry,
                       sacc_large_accumulator *accs, sacc_certified_running_sum *sums,
                       double *out);

// Integer running sums, as R forms them: out[i] = carry + x[0] + ... +
// x[i] for x[0, n) on nthreads threads, up to the first value that is R's
// NA (INT_MIN) or the first sum beyond [-INT_MAX, INT_MAX], whose index is
// returned (n when there is none; *overflow tells whether a sum stopped
// it). Nothing is written from there on. The parts' totals are exact in 64
// bits: each value is below 2^31 and a call takes fewer than 2^32 of them.
// `carry` is the sum before x on entry and, when the whole of x was taken,
// before the values after it on return. totals, stops: nthreads each.
int64_t threads_int_prefix(const int *x, int64_t n, int nthreads, int64_t *carry,
                           int64_t *totals, int64_t *stops, int *out, bool *overflow);

}  // namespace mrv

#endif  // MORVANE_CORE_THREADED_PREFIX_H
