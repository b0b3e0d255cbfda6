// Rolling sums and running sums over threads. Each output of a rolling sum
// is the exact value of its own window, so the outputs can be cut into one
// contiguous part per thread: each thread builds the window of its part's
// first output exactly and slides it along its part. The running sums of a
// matrix go column by column (each column on one thread), or row block by
// row block. Every output has the same bits for every thread count.
//
// The caller provides the records (in memory of its own, so that nothing
// leaks when it unwinds) and calls the kernels a step at a time, with its
// own checks between. Without OpenMP the parts run one after another.
#ifndef MORVANE_CORE_THREADED_ROLL_H
#define MORVANE_CORE_THREADED_ROLL_H

#include <cstdint>

#include "core/running/rolling.h"
#include "core/accumulator/sacc.h"

namespace mrv {

// The fixed-width rolling values out[i], i in [first, end), of the windows
// [i + shift, i + shift + width) of x[0, n), cut into nthreads parts. Each
// call takes the next `step` outputs of every part, from output `done` of
// the part on (done = 0 first, then done + step, ...), so that the window
// of thread t goes on from where it stopped; windows[t] is its record.
void threads_roll_step(sacc_window *windows, int nthreads, const double *x, int64_t n,
                       int64_t width, int32_t flags, int64_t first, int64_t end, int64_t shift,
                       int64_t done, int64_t step, double *out);

// The running sums down columns [first, first + count) of an nrow-row
// column-major matrix v, into the same cells of out, the columns shared
// among nthreads threads; scratch: nthreads large accumulators (or null).
void threads_column_cumsums(const double *v, int64_t nrow, int64_t first, int64_t count,
                            int nthreads, double *out, sacc_large_accumulator *scratch);

// One column's running sums, on the calling thread: the certified sum
// while the column is finite, else the exact running sum of every value.
void column_cumsum(const double *column, int64_t nrow, double *out, sacc_large_accumulator *scratch);

// The running sums along rows [first, first + count) of an nrow x ncol
// column-major matrix v, into the same cells of out, in blocks of
// `block` rows that advance together, the blocks shared among nthreads
// threads; sums: nthreads * block records.
void threads_row_cumsums(const double *v, int64_t nrow, int64_t ncol, int64_t first,
                         int64_t count, int64_t block, int nthreads, sacc_cumulative *sums,
                         double *out);

}  // namespace mrv

#endif  // MORVANE_CORE_THREADED_ROLL_H
