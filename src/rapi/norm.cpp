// The exact Frobenius and Euclidean norms: the R layer checks the
// arguments and takes the other types; this routine reads the values as
// doubles and hands them to the core a stretch at a time.
#include "core/moments/norm.h"
#include "rapi/conventions.h"
#include "rapi/routines.h"
#include "rapi/threads.h"

SEXP mrv_norm2(SEXP x) {
  if (TYPEOF(x) != REALSXP && TYPEOF(x) != INTSXP && TYPEOF(x) != LGLSXP)
    Rf_error("'x' must be a double, integer or logical vector");
  R_xlen_t n = XLENGTH(x);
  const double *v = coerce_to_doubles(x, n);
  mrv::square_sums sums;
  mrv::squares_start(&sums, n >= kLargeThreshold ? new_large_accumulator() : nullptr);
  for (R_xlen_t offset = 0; offset < n; offset += THREAD_STRETCH) {
    R_xlen_t length = n - offset < THREAD_STRETCH ? n - offset : THREAD_STRETCH;
    mrv::squares_add(&sums, v + offset, length);
    R_CheckUserInterrupt();
  }
  return Rf_ScalarReal(mrv::squares_root(&sums));
}
