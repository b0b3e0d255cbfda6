// Counts the missing values of a vector (NA and NaN for doubles, NA for
// integers and logicals) by reading it in blocks, so that neither a long
// vector nor a compact sequence is ever copied or expanded.
#include "rapi/conventions.h"

namespace {

// Blocks between interrupt checks: about a million elements, a few ms.
constexpr int BLOCKS_PER_CHECK = 256;

}  // namespace

extern "C" SEXP mrv_count_na(SEXP x) {
  R_xlen_t len = XLENGTH(x);
  double count = 0;
  int blocks = 0;
  // Stack buffers only: an interrupt may unwind this frame.
  if (len > 0 && TYPEOF(x) == REALSXP) {
    double buffer[REGION_SIZE];
    for_each_double_block(x, len, buffer, [&](const double *block, R_xlen_t n) {
      R_xlen_t missing = 0;
      for (R_xlen_t i = 0; i < n; ++i) missing += is_nan_value(block[i]);
      count += static_cast<double>(missing);
      if (++blocks % BLOCKS_PER_CHECK == 0) R_CheckUserInterrupt();
    });
  } else if (len > 0) {
    int buffer[REGION_SIZE];
    for_each_int_block(x, len, buffer, [&](const int *block, R_xlen_t n) {
      R_xlen_t missing = 0;
      for (R_xlen_t i = 0; i < n; ++i) missing += block[i] == NA_INTEGER;
      count += static_cast<double>(missing);
      if (++blocks % BLOCKS_PER_CHECK == 0) R_CheckUserInterrupt();
    });
  }
  return Rf_ScalarReal(count);
}
