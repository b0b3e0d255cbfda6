/*
 * Converts between the core's accumulator and moments states and the raw vectors R holds. Readers
 * check type and, for accumulators, size before handing the bytes to the record checks, and report
 * failure as a message, with null meaning success. Writers refuse a count beyond the limit before
 * allocating a record, and return their result unprotected, so a caller must protect it before its
 * next R allocation.
 */
#include "rapi/objects.h"

#include <cstring>

#include "rapi/conventions.h"

namespace {

bool is_raw_of_size(SEXP object, size_t size) {
  return TYPEOF(object) == RAWSXP && XLENGTH(object) == static_cast<R_xlen_t>(size);
}

// The count an accumulator carries, as a double for the record's check: NaN
// (refused) when it has none that is a single number.
double count_attribute(SEXP object) {
  SEXP n = Rf_getAttrib(object, Rf_install("count"));
  // A missing attribute reads as R_NilValue, whose length is 0, so it ends here as NaN too.
  if (Rf_xlength(n) != 1) return R_NaN;
  if (TYPEOF(n) == REALSXP) return REAL(n)[0];
  // NA_INTEGER is the smallest int and would otherwise turn into the ordinary double -2147483648.
  if (TYPEOF(n) == INTSXP) return INTEGER(n)[0] == NA_INTEGER ? R_NaN : INTEGER(n)[0];
  return R_NaN;
}

}  // namespace

const char *read_accumulator(SEXP object, acc_state *state, uint64_t *count) {
  if (!is_raw_of_size(object, ACC_RECORD_SIZE)) return ACC_MSG_SIZE;
  double n = count_attribute(object);
  // The check comes before the cast below, since converting NaN or a negative double such as -1 to
  // uint64_t is undefined.
  if (const char *message = acc_record_check(RAW_RO(object), n, state)) return message;
  *count = static_cast<uint64_t>(n);
  return nullptr;
}

const char *read_accumulator_count(SEXP object, uint64_t *count) {
  if (!is_raw_of_size(object, ACC_RECORD_SIZE)) return ACC_MSG_SIZE;
  return acc_count_check(count_attribute(object), count);
}

SEXP write_accumulator(const acc_state *state, uint64_t count) {
  if (count > static_cast<uint64_t>(ACC_COUNT_MAX)) return refused_object(ACC_MSG_COUNT);
  SEXP object = PROTECT(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(ACC_RECORD_SIZE)));
  acc_record_encode(state, count, RAW(object));
  SEXP held = PROTECT(Rf_ScalarReal(static_cast<double>(count)));
  Rf_setAttrib(object, Rf_install("count"), held);
  UNPROTECT(2);
  return object;
}

SEXP write_classed_accumulator(const acc_state *state, uint64_t count) {
  SEXP object = PROTECT(write_accumulator(state, count));
  SEXP classes = PROTECT(Rf_mkString("morvane_accumulator"));
  Rf_setAttrib(object, R_ClassSymbol, classes);
  UNPROTECT(2);
  return object;
}

const char *read_moments(SEXP object, moments_state *state) {
  if (TYPEOF(object) != RAWSXP) return MOMENTS_MSG_SIZE;
  return moments_record_check(RAW_RO(object), static_cast<size_t>(XLENGTH(object)), state);
}

SEXP write_moments(const moments_state *state) {
  if (state->count > MOMENTS_COUNT_MAX) return refused_object(MOMENTS_MSG_COUNT_MAX);
  SEXP object = PROTECT(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(MOMENTS_RECORD_SIZE)));
  moments_record_write(state, RAW(object));
  UNPROTECT(1);
  return object;
}

SEXP refused_object(const char *message) {
  SEXP error = PROTECT(Rf_allocVector(RAWSXP, 0));
  set_status(error, message);
  UNPROTECT(1);
  return error;
}

void stop_invalid_accumulator(const char *message, const char *arg) {
  // Through R's own helper (R/conditions.R), so that the error is the one
  // morvane's functions raise.
  SEXP text = PROTECT(Rf_mkString(message));
  SEXP invalid = PROTECT(Rf_mkString("morvane_invalid_accumulator"));
  SEXP name = PROTECT(Rf_mkString(arg));
  SEXP call = PROTECT(Rf_lang4(Rf_install("stop_morvane"), text, invalid, name));
  // The call's cells are function, text, class, arg: CDDR reaches the third and the CDR after it
  // the fourth, giving stop_morvane(text, class = , arg = ).
  SET_TAG(CDDR(call), Rf_install("class"));
  SET_TAG(CDR(CDDR(call)), Rf_install("arg"));
  SEXP package = PROTECT(Rf_mkString("morvane"));
  // Evaluating in the namespace finds the helper even when the package is not attached. The
  // error's jump unwinds the protect stack, hence no UNPROTECT.
  Rf_eval(call, R_FindNamespace(package));
  Rf_error("%s", message);  // not reached: stop_morvane() does not return
}
