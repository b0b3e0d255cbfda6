// A description of the build.
#include "rapi/conventions.h"
#include "rapi/routines.h"

SEXP mrv_info(void) {
  const char *names[] = {"core", "core_revision", "large_threshold", "simd", "fma_hardware", ""};
  SEXP info = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(info, 0, Rf_mkString("superaccumulator"));
  // Raised whenever the core's results or the record layout change.
  SET_VECTOR_ELT(info, 1, Rf_mkString("1"));
  SET_VECTOR_ELT(info, 2, Rf_ScalarInteger(static_cast<int>(LARGE_THRESHOLD)));
  SET_VECTOR_ELT(info, 3, Rf_mkString("sse2"));
  // Exact products are formed by splitting, never with fused multiply-add.
  SET_VECTOR_ELT(info, 4, Rf_ScalarLogical(FALSE));
  UNPROTECT(1);
  return info;
}
