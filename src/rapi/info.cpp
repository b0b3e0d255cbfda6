// A description of the build, the self-test that compares the two
// accumulator kinds, and the choice of the exact product's path.
#include <cstring>

#include "core/exact_product/two_product.h"
#include "rapi/conventions.h"
#include "rapi/routines.h"

namespace {

const char *path_name(mrv::ProductPath path) {
  return path == mrv::ProductPath::fma ? "fma" : "split";
}

}  // namespace

SEXP mrv_info(void) {
  const char *names[] = {"core", "core_revision", "large_threshold", "simd", "fma_hardware", ""};
  SEXP info = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(info, 0, Rf_mkString("superaccumulator"));
  // Raised whenever the core's results or the record layout change.
  SET_VECTOR_ELT(info, 1, Rf_mkString("1"));
  SET_VECTOR_ELT(info, 2, Rf_ScalarInteger(static_cast<int>(LARGE_THRESHOLD)));
  SET_VECTOR_ELT(info, 3, Rf_mkString("sse2"));
  SET_VECTOR_ELT(info, 4, Rf_ScalarLogical(mrv::fma_hardware() ? TRUE : FALSE));
  UNPROTECT(1);
  return info;
}

// Asks for the split or FMA ("split", "fma") and returns the path in use
// before; NULL only reports it. Both give the same bits: this exists so
// that the tests and benchmarks can run each.
SEXP mrv_product_path(SEXP path) {
  mrv::ProductPath before = mrv::product_path();
  if (!Rf_isNull(path)) {
    if (TYPEOF(path) != STRSXP || XLENGTH(path) != 1 || STRING_ELT(path, 0) == NA_STRING)
      Rf_error("'path' must be \"split\" or \"fma\"");
    const char *name = CHAR(STRING_ELT(path, 0));
    if (std::strcmp(name, "split") == 0)
      mrv::set_product_path(mrv::ProductPath::split);
    else if (std::strcmp(name, "fma") == 0)
      mrv::set_product_path(mrv::ProductPath::fma);
    else
      Rf_error("'path' must be \"split\" or \"fma\"");
  }
  return Rf_mkString(path_name(before));
}

// Both accumulator kinds over the same vector, whatever its length, so that
// R code can confirm they agree. No NA handling and no status.
SEXP mrv_selftest(SEXP x) {
  if (TYPEOF(x) != REALSXP) Rf_error("mrv_selftest() needs a double vector");
  R_xlen_t n = XLENGTH(x);
  sacc_small_accumulator small;
  sacc_small_init(&small);
  sacc_large_accumulator *large = new_large_accumulator();
  // In blocks, so that an ALTREP sequence is never expanded.
  double buffer[REGION_SIZE];
  for_each_double_block(x, n, buffer, [&](const double *block, R_xlen_t length) {
    sacc_small_addv(&small, block, length);
    sacc_large_addv(large, block, length);
  });

  SEXP result = PROTECT(Rf_allocVector(REALSXP, 2));
  REAL(result)[0] = sacc_small_round(&small);
  REAL(result)[1] = sacc_large_round(large);
  UNPROTECT(1);
  return result;
}
