// Placeholder until this routine is built.
#include "rapi/routines.h"

SEXP mrv_dot(SEXP, SEXP) { Rf_error("mrv_dot is not available yet"); }
SEXP mrv_crossprod(SEXP, SEXP, SEXP, SEXP, SEXP) { Rf_error("mrv_crossprod is not available yet"); }
