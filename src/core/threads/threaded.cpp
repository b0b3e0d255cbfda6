// The parts of the threaded kernels that do not depend on the loader.
#include "core/threads/threaded.h"

#include "core/accumulator/small_internal.h"

#ifdef _OPENMP
#include <omp.h>
#endif

namespace mrv {

void threads_init(sacc_large_accumulator *accs, int nthreads) {
#ifdef _OPENMP
#pragma omp parallel for num_threads(nthreads) schedule(static, 1)
#endif
  for (int t = 0; t < nthreads; ++t) sacc_large_init(&accs[t]);
}

// A merge records the source's infinity as a value, and the NaN that a
// source holds for infinities of both signs reads as a NaN: the record
// would depend on whether both signs met in one part. Both infinities are
// recorded instead, which gives what adding the values one by one gives.
void threads_merge(sacc_large_accumulator *accs, int nthreads) {
  sacc_small_accumulator *into = &accs[0].small;
  for (int t = 1; t < nthreads; ++t) {
    sacc_small_accumulator *from = &accs[t].small;
    if (static_cast<uint64_t>(from->inf) == kBothInfNanBits) {
      sacc_small_record_nonfinite(into, static_cast<int64_t>(kPosInfBits));
      sacc_small_record_nonfinite(into, static_cast<int64_t>(kNegInfBits));
      from->inf = 0;
    }
    sacc_large_add_accumulator(&accs[0], &accs[t]);
  }
}

bool threads_supported() {
#ifdef _OPENMP
  return true;
#else
  return false;
#endif
}

int threads_processors() {
#ifdef _OPENMP
  return omp_get_num_procs();
#else
  return 1;
#endif
}

namespace {

// Four independent lanes, so that the loop is bound by the reads alone.
uint64_t read_part(const double *x, int64_t n) {
  uint64_t a = 0, b = 0, c = 0, d = 0;
  int64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    a ^= bits_of(x[i]);
    b ^= bits_of(x[i + 1]);
    c ^= bits_of(x[i + 2]);
    d ^= bits_of(x[i + 3]);
  }
  for (; i < n; ++i) a ^= bits_of(x[i]);
  return a ^ b ^ c ^ d;
}

}  // namespace

uint64_t threads_read(const double *x, int64_t n, int nthreads) {
  uint64_t combined = 0;
#ifdef _OPENMP
#pragma omp parallel for num_threads(nthreads) schedule(static, 1) reduction(^ : combined)
#endif
  for (int t = 0; t < nthreads; ++t) {
    int64_t begin = part_start(n, nthreads, t);
    combined ^= read_part(x + begin, part_start(n, nthreads, t + 1) - begin);
  }
  return combined;
}

}  // namespace mrv
