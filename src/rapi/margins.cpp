// Placeholder until this routine is built.
#include "rapi/routines.h"

SEXP mrv_colsums(SEXP, SEXP, SEXP, SEXP) { Rf_error("mrv_colsums is not available yet"); }
SEXP mrv_rowsums(SEXP, SEXP, SEXP, SEXP) { Rf_error("mrv_rowsums is not available yet"); }
SEXP mrv_colmeans(SEXP, SEXP, SEXP, SEXP) { Rf_error("mrv_colmeans is not available yet"); }
SEXP mrv_rowmeans(SEXP, SEXP, SEXP, SEXP) { Rf_error("mrv_rowmeans is not available yet"); }
