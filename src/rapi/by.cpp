// Placeholder until this routine is built.
#include "rapi/routines.h"

SEXP mrv_by(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP) { Rf_error("mrv_by is not available yet"); }
