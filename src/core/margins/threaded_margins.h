// Column sums and means of a matrix on threads. Wide matrices: the columns
// are cut into one contiguous range per thread, and each thread forms its
// columns through column_margins (margins.h) with a large accumulator of its
// own, writing its own range of the result (whose pages it so touches
// first). Long columns: each column on all the threads (threaded.h), the
// column's parts merged; a column that meets an infinity, a NaN or an NA is
// formed again by column_margins, on the calling thread, by its rules.
// Either way every element is the one-thread element, bit for bit. Row
// sums and means: the rows are cut into one contiguous range per thread,
// each formed by row_margins_range as on one thread, into the thread's own
// range of the result.
#ifndef MORVANE_CORE_THREADED_MARGINS_H
#define MORVANE_CORE_THREADED_MARGINS_H

#include "core/margins/margins.h"
#include "core/threads/threaded.h"

namespace mrv {

// part(t, &own) for every t below nthreads, one part per thread, each part's
// overflow and count failures then added into *status.
template <class Part>
void threads_each_part(int nthreads, reduce_status *status, Part part) {
  bool overflow = false, count = false;
#ifdef _OPENMP
#pragma omp parallel for num_threads(nthreads) schedule(static, 1) reduction(|| : overflow, count)
#endif
  for (int t = 0; t < nthreads; ++t) {
    reduce_status own = {false, false};
    part(t, &own);
    overflow = overflow || own.overflow;
    count = count || own.count;
  }
  status->overflow = status->overflow || overflow;
  status->count = status->count || count;
}

// Columns j0 to j1 - 1 of the matrix, the range cut among nthreads threads;
// out[j] gets column j. accs holds nthreads large accumulators, used from
// kLargeThreshold rows on.
template <class Values>
void threads_column_ranges(const typename Values::element *data, const margin_shape &a,
                           int64_t j0, int64_t j1, bool mean, sacc_large_accumulator *accs,
                           int nthreads, double *out, reduce_status *status) {
  const bool large = a.nrow >= kLargeThreshold;
  threads_each_part(nthreads, status, [&](int t, reduce_status *own) {
    int64_t first = j0 + part_start(j1 - j0, nthreads, t);
    int64_t end = j0 + part_start(j1 - j0, nthreads, t + 1);
    margin_shape part = a;
    part.ncol = end - first;
    column_margins<Values>(data + first * a.nrow, part, mean, large ? &accs[t] : nullptr,
                           out + first, own);
  });
}

// Rows r0 to r1 - 1 of the matrix, the range cut among nthreads threads;
// out[i] gets row i. Every row is formed on its own, so the cut changes no
// bit.
template <class Values>
void threads_row_ranges(const typename Values::element *data, const margin_shape &a, int64_t r0,
                        int64_t r1, bool mean, int nthreads, double *out, reduce_status *status) {
  threads_each_part(nthreads, status, [&](int t, reduce_status *own) {
    int64_t first = r0 + part_start(r1 - r0, nthreads, t);
    int64_t end = r0 + part_start(r1 - r0, nthreads, t + 1);
    if (end > first) row_margins_range<Values>(data, a, first, end, mean, out, own);
  });
}

// A column's element from its threaded sum, merged into `merged`, of
// which `kept` values were added (NaNs left out under NA removal). False,
// with *out left alone, when the column needs the rules of column_margins:
// it met an infinity or a NaN, or its mean has no count to divide by.
inline bool column_from_parts(sacc_large_accumulator *merged, int64_t kept, bool mean,
                              double *out) {
  if (merged->small.inf != 0 || merged->small.nan != 0) return false;
  if (mean && (kept == 0 || kept > kMaxDivisor)) return false;
  double v = mean ? sacc_large_div_unsigned(merged, static_cast<uint32_t>(kept))
                  : sacc_large_round(merged);
  if (is_nonfinite_value(v)) return false;
  *out = v;
  return true;
}

}  // namespace mrv

#endif  // MORVANE_CORE_THREADED_MARGINS_H
