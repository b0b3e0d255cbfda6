// Placeholder until this routine is built.
#include "rapi/routines.h"

SEXP mrv_acc_new(void) { Rf_error("mrv_acc_new is not available yet"); }
SEXP mrv_acc_add(SEXP, SEXP, SEXP) { Rf_error("mrv_acc_add is not available yet"); }
SEXP mrv_acc_merge(SEXP, SEXP) { Rf_error("mrv_acc_merge is not available yet"); }
SEXP mrv_acc_negate(SEXP) { Rf_error("mrv_acc_negate is not available yet"); }
SEXP mrv_acc_value(SEXP, SEXP) { Rf_error("mrv_acc_value is not available yet"); }
