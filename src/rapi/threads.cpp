// What the R layer needs to choose a thread count, and the streaming read
// that the benchmarks take as the memory floor.
#include "rapi/threads.h"

#include <climits>
#include <cmath>

#include "rapi/routines.h"

int thread_count_arg(SEXP nthreads) {
  double n = Rf_xlength(nthreads) == 1 ? Rf_asReal(nthreads) : NAN;
  if (!(n >= 1)) Rf_error("'nthreads' must be a positive whole number");
  return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

sacc_large_accumulator *new_thread_accumulators(int nthreads) {
  auto *accs = reinterpret_cast<sacc_large_accumulator *>(
      R_alloc(static_cast<size_t>(nthreads), LARGE_ACCUMULATOR_SIZE));
  mrv::threads_init(accs, nthreads);
  return accs;
}

// Whether the build has OpenMP (0 or 1) and the processors OpenMP may use.
SEXP mrv_threads_info(void) {
  SEXP info = PROTECT(Rf_allocVector(INTSXP, 2));
  INTEGER(info)[0] = mrv::threads_supported() ? 1 : 0;
  INTEGER(info)[1] = mrv::threads_processors();
  UNPROTECT(1);
  return info;
}

// The patterns of a double vector combined by a streaming read, as a
// double (only so that the read is not optimised away).
SEXP mrv_read_floor(SEXP x, SEXP nthreads) {
  if (TYPEOF(x) != REALSXP || ALTREP(x)) Rf_error("'x' must be a plain double vector");
  int threads = thread_count_arg(nthreads);
  const double *data = REAL_RO(x);
  int64_t n = XLENGTH(x);
  uint64_t combined = 0;
  for (int64_t offset = 0; offset < n; offset += THREAD_STRETCH) {
    int64_t length = n - offset < THREAD_STRETCH ? n - offset : THREAD_STRETCH;
    combined ^= mrv::threads_read(data + offset, length, threads_for(length, threads));
    R_CheckUserInterrupt();
  }
  return Rf_ScalarReal(mrv::double_of(combined));
}
