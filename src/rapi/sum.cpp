// Placeholder until this routine is built.
#include "rapi/routines.h"

SEXP mrv_selftest(SEXP)  { Rf_error("mrv_selftest is not available yet"); }
SEXP mrv_sum(SEXP, SEXP) { Rf_error("mrv_sum is not available yet"); }
SEXP mrv_mean(SEXP, SEXP) { Rf_error("mrv_mean is not available yet"); }
