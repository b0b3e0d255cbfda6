// The threaded running sums (threaded_prefix.h).
#include "core/running/threaded_prefix.h"

#include <climits>

#include "core/base/nonfinite.h"
#include "core/accumulator/small_internal.h"
#include "core/threads/threaded.h"

namespace mrv {

int64_t threads_prefix(const double *x, int64_t n, int nthreads, sacc_small_accumulator *carry,
                       sacc_large_accumulator *accs, sacc_certified_running_sum *sums,
                       double *out) {
  // The exact total of each part, on its own thread.
#ifdef _OPENMP
#pragma omp parallel for num_threads(nthreads) schedule(static, 1)
#endif
  for (int t = 0; t < nthreads; ++t) {
    int64_t begin = part_start(n, nthreads, t);
    sacc_large_init(&accs[t]);
    sacc_large_addv(&accs[t], x + begin, part_start(n, nthreads, t + 1) - begin);
  }

  // The exact offsets, in order, up to the first part with an infinity or
  // NaN: each part's record starts from the sum of the carry and the totals
  // before it, held exactly (a rounded offset would carry its error into
  // every prefix of the part).
  int parts = 0;
  for (; parts < nthreads; ++parts) {
    sacc_small_accumulator total;
    sacc_large_to_small_accumulator(&total, &accs[parts]);
    if (total.inf != 0 || total.nan != 0) break;
    sacc_certified_init_at(&sums[parts], carry, part_start(n, nthreads, parts));
    // The part's large accumulator has been read: its catch-ups may use it.
    sums[parts].scratch = &accs[parts];
    sacc_small_add_accumulator(carry, &total);
  }

  // The certified prefixes of each part from its offset, each thread
  // writing its own part of out. No term of these parts is an infinity or
  // a NaN, so every run takes its whole part.
#ifdef _OPENMP
#pragma omp parallel for num_threads(nthreads) schedule(static, 1)
#endif
  for (int t = 0; t < nthreads; ++t) {
    if (t < parts) sacc_certified_run(&sums[t], x, part_start(n, nthreads, t), part_start(n, nthreads, t + 1), out);
  }
  return part_start(n, nthreads, parts);
}

int64_t threads_int_prefix(const int *x, int64_t n, int nthreads, int64_t *carry,
                           int64_t *totals, int64_t *stops, int *out, bool *overflow) {
  // Each part's total, up to its first NA (stops[t]: that index, or the
  // part's end).
#ifdef _OPENMP
#pragma omp parallel for num_threads(nthreads) schedule(static, 1)
#endif
  for (int t = 0; t < nthreads; ++t) {
    int64_t i = part_start(n, nthreads, t), end = part_start(n, nthreads, t + 1), total = 0;
    for (; i < end && x[i] != kRNaInteger; ++i) total += x[i];
    totals[t] = total;
    stops[t] = i;
  }
  // The offsets, in order, up to the first part with an NA: totals[t]
  // becomes the sum before part t.
  int parts = 0;
  int64_t before = *carry;
  for (; parts < nthreads; ++parts) {
    int64_t total = totals[parts];
    totals[parts] = before;
    before += total;
    if (stops[parts] < part_start(n, nthreads, parts + 1)) {
      ++parts;
      break;
    }
  }
  // Each part's sums from its offset, up to its NA or its first sum out of
  // range (stops[t] then that index).
#ifdef _OPENMP
#pragma omp parallel for num_threads(nthreads) schedule(static, 1)
#endif
  for (int t = 0; t < nthreads; ++t) {
    if (t >= parts) continue;
    int64_t i = part_start(n, nthreads, t), end = stops[t], sum = totals[t];
    for (; i < end; ++i) {
      sum += x[i];
      if (sum > INT_MAX || sum < -INT_MAX) break;
      out[i] = static_cast<int>(sum);
    }
    stops[t] = i;
  }
  // The first part that stopped short stops all.
  for (int t = 0; t < parts; ++t) {
    int64_t end = part_start(n, nthreads, t + 1);
    if (stops[t] < end) {
      *overflow = x[stops[t]] != kRNaInteger;
      return stops[t];
    }
  }
  *overflow = false;
  *carry = before;
  return n;
}

}  // namespace mrv
