/* One-shot reductions written in C against the table. The R wrappers pass
 * double vectors of matching lengths. */
#include <morvane.h>

#include "client.h"

/* sum(x * w), every product exact, rounded once. */
SEXP client_weighted_sum(SEXP x, SEXP w) {
  const morvane_api_table *api = morvane_api();
  morvane_accumulator acc;
  api->init(&acc);
  api->add_dot(&acc, REAL_RO(x), REAL_RO(w), XLENGTH(x));
  return Rf_ScalarReal(api->round(&acc));
}

/* mean(x[1:i]) for every i: one accumulator grows by one value, and each
 * prefix sum is divided exactly by its length (below 2^32, checked in R). */
SEXP client_running_mean(SEXP x) {
  const morvane_api_table *api = morvane_api();
  R_xlen_t n = XLENGTH(x);
  const double *v = REAL_RO(x);
  SEXP result = PROTECT(Rf_allocVector(REALSXP, n));
  double *out = REAL(result);
  morvane_accumulator acc;
  api->init(&acc);
  for (R_xlen_t i = 0; i < n; ++i) {
    api->add1(&acc, v[i]);
    out[i] = api->div_unsigned(&acc, (uint32_t)(i + 1));
  }
  UNPROTECT(1);
  return result;
}
