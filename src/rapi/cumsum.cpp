// The exact running sum: every element is the correctly rounded exact sum of
// the prefix, not a sum of rounded partial sums.
#include "core/running.h"
#include "rapi/conventions.h"
#include "rapi/routines.h"

SEXP mrv_cumsum(SEXP x) {
  R_xlen_t n = XLENGTH(x);
  double_source source = double_source_of(x, n);
  SEXP result = PROTECT(Rf_allocVector(REALSXP, n));
  double *out = REAL(result);

  sacc_running_sum sum;
  sacc_running_init(&sum);
  uint8_t flags = 0;
  bool decided = false;
  double buffer[REGION_SIZE];
  for (R_xlen_t offset = 0; offset < n; offset += REGION_SIZE) {
    R_xlen_t length = n - offset < REGION_SIZE ? n - offset : REGION_SIZE;
    const double *v = doubles_at(&source, offset, length, buffer);
    for (R_xlen_t i = 0; i < length; ++i) {
      // The flags describe the whole prefix: once they decide the outcome,
      // nothing more is added.
      if (is_nonfinite_value(v[i])) {
        flags |= nonfinite_flag(v[i]);
        decided = mrv::flags_decide(flags);
      }
      if (decided) {
        bool overflow = false;
        out[offset + i] = resolve_result(flags, 0.0, &overflow);
      } else {
        out[offset + i] = sacc_running_add(&sum, v[i]);
      }
    }
  }
  UNPROTECT(1);
  return result;
}
