// The two v2 entries that take or make R objects: an R accumulator object
// is the 568-byte record in a raw vector with the attributes "count" and
// class "morvane_accumulator", as R/accumulator.R makes it. On R's thread
// only. Errors longjmp: nothing here has a destructor.
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <cmath>
#include <cstring>

#include "capi/api.h"
#include "capi/convert.h"

namespace {

// An error of the class that morvane's own functions raise for a bad
// record, with `arg` naming the entry's parameter.
[[noreturn]] void stop_invalid(const char *message, const char *arg) {
  SEXP condition = PROTECT(Rf_allocVector(VECSXP, 3));
  SET_VECTOR_ELT(condition, 0, Rf_mkString(message));
  SET_VECTOR_ELT(condition, 1, R_NilValue);
  SET_VECTOR_ELT(condition, 2, Rf_mkString(arg));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
  SET_STRING_ELT(names, 0, Rf_mkChar("message"));
  SET_STRING_ELT(names, 1, Rf_mkChar("call"));
  SET_STRING_ELT(names, 2, Rf_mkChar("arg"));
  Rf_setAttrib(condition, R_NamesSymbol, names);
  SEXP classes = PROTECT(Rf_allocVector(STRSXP, 4));
  SET_STRING_ELT(classes, 0, Rf_mkChar("morvane_invalid_accumulator"));
  SET_STRING_ELT(classes, 1, Rf_mkChar("morvane_error"));
  SET_STRING_ELT(classes, 2, Rf_mkChar("error"));
  SET_STRING_ELT(classes, 3, Rf_mkChar("condition"));
  Rf_setAttrib(condition, R_ClassSymbol, classes);
  SEXP call = PROTECT(Rf_lang2(Rf_install("stop"), condition));
  Rf_eval(call, R_BaseEnv);
  Rf_error("%s", message);  // not reached: stop() does not return
}

// The object's count attribute as a count, or false.
bool count_of(SEXP object, int64_t *count) {
  SEXP n = Rf_getAttrib(object, Rf_install("count"));
  double d;
  if (TYPEOF(n) == REALSXP && XLENGTH(n) == 1) {
    d = REAL(n)[0];
  } else if (TYPEOF(n) == INTSXP && XLENGTH(n) == 1 && INTEGER(n)[0] != NA_INTEGER) {
    d = INTEGER(n)[0];
  } else {
    return false;
  }
  if (!(d >= 0 && d <= static_cast<double>(MORVANE_MAX_COUNT) && d == std::floor(d))) return false;
  *count = static_cast<int64_t>(d);
  return true;
}

}  // namespace

extern "C" {

SEXP mrv_api_to_r_object(const morvane_accumulator *acc, int64_t count) {
  unsigned char record[ACC_RECORD_SIZE];
  acc_state state;
  if (const char *message = capi_record_of(acc, count, record, &state))
    stop_invalid(message, "acc");
  SEXP object = PROTECT(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(ACC_RECORD_SIZE)));
  std::memcpy(RAW(object), record, ACC_RECORD_SIZE);
  Rf_setAttrib(object, Rf_install("count"), Rf_ScalarReal(static_cast<double>(count)));
  Rf_setAttrib(object, R_ClassSymbol, Rf_mkString("morvane_accumulator"));
  UNPROTECT(1);
  return object;
}

void mrv_api_from_r_object(morvane_accumulator *acc, SEXP object, int64_t *count) {
  if (TYPEOF(object) != RAWSXP || XLENGTH(object) != static_cast<R_xlen_t>(ACC_RECORD_SIZE))
    stop_invalid(ACC_MSG_SIZE, "object");
  // The count first: a record may carry a check of it.
  int64_t n;
  if (!count_of(object, &n)) stop_invalid(CAPI_MSG_COUNT, "object");
  acc_state state;
  if (const char *message = acc_record_check(RAW_RO(object), static_cast<double>(n), &state))
    stop_invalid(message, "object");
  capi_accumulator_of(&state, acc);
  *count = n;
}

}  // extern "C"
