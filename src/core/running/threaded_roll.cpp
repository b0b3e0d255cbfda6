// The threaded rolling and running sums (threaded_roll.h).
#include "core/running/threaded_roll.h"

#include <algorithm>

#include "core/running/certified_running.h"
#include "core/threads/threaded.h"

#ifdef _OPENMP
#include <omp.h>
#endif

namespace mrv {

void threads_roll_step(sacc_window *windows, int nthreads, const double *x, int64_t n,
                       int64_t width, int32_t flags, int64_t first, int64_t end, int64_t shift,
                       int64_t done, int64_t step, double *out) {
  int64_t outputs = end - first;
#ifdef _OPENMP
#pragma omp parallel for num_threads(nthreads) schedule(static, 1)
#endif
  for (int t = 0; t < nthreads; ++t) {
    int64_t part = first + part_start(outputs, nthreads, t);
    int64_t part_end = first + part_start(outputs, nthreads, t + 1);
    int64_t from = part + done;
    int64_t to = std::min(part_end, from + step);
    if (from >= to) continue;
    sacc_window *w = &windows[t];
    if (done == 0) {
      // The part's first window, built exactly from its values alone.
      sacc_window_init(w, x, n, width, flags);
      out[from] = sacc_window_move(w, from + shift, from + shift + width);
      ++from;
    }
    sacc_window_slide(w, to - from, out + from);
  }
}

void column_cumsum(const double *column, int64_t nrow, double *out, sacc_large_accumulator *scratch) {
  sacc_certified_running_sum sum;
  sacc_certified_init(&sum);
  sum.scratch = scratch;
  if (sacc_certified_run(&sum, column, 0, nrow, out) == nrow) return;
  // An infinity or NaN: the exact running sum of the whole column, which
  // counts them as cumsum's rules need.
  sacc_cumulative c;
  sacc_cumulative_init(&c, nrow);
  sacc_cumulative_expect(&c, column, nrow, 1);
  sacc_cumulative_along(&c, column, nrow, 1, out, 1);
}

void threads_column_cumsums(const double *v, int64_t nrow, int64_t first, int64_t count,
                            [[maybe_unused]] int nthreads, double *out,
                            sacc_large_accumulator *scratch) {
  // Columns of unequal cost (a fallback, an infinity) are handed out as
  // threads come free.
#ifdef _OPENMP
#pragma omp parallel for num_threads(nthreads) schedule(dynamic, 1)
#endif
  for (int64_t j = first; j < first + count; ++j) {
#ifdef _OPENMP
    int t = omp_get_thread_num();
#else
    int t = 0;
#endif
    column_cumsum(v + j * nrow, nrow, out + j * nrow, scratch == nullptr ? nullptr : &scratch[t]);
  }
}

void threads_row_cumsums(const double *v, int64_t nrow, int64_t ncol, int64_t first,
                         int64_t count, int64_t block, [[maybe_unused]] int nthreads,
                         sacc_cumulative *sums, double *out) {
  int64_t blocks = (count + block - 1) / block;
#ifdef _OPENMP
#pragma omp parallel for num_threads(nthreads) schedule(dynamic, 1)
#endif
  for (int64_t b = 0; b < blocks; ++b) {
#ifdef _OPENMP
    int t = omp_get_thread_num();
#else
    int t = 0;
#endif
    sacc_cumulative *own = sums + t * block;
    int64_t r0 = first + b * block;
    int64_t rows = std::min(block, first + count - r0);
    for (int64_t i = 0; i < rows; ++i) sacc_cumulative_init(&own[i], ncol);
    // A plan of every value first, so each running sum chooses its form
    // once; then the sums advance together, one column at a time, so every
    // read is contiguous.
    for (int64_t j = 0; j < ncol; ++j) sacc_cumulative_expect_across(own, rows, v + j * nrow + r0);
    for (int64_t j = 0; j < ncol; ++j) sacc_cumulative_across(own, rows, v + j * nrow + r0, out + j * nrow + r0);
  }
}

}  // namespace mrv
