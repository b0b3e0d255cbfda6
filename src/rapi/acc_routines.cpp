// The accumulator routines: every argument object is read through the
// record's validating decoder (record/record.h), worked on as a copy on the
// stack, and every result is a new object, so no object R holds is ever
// changed. This file moves bytes and blocks between R and the record code.
#include <cmath>
#include <cstring>

#include "rapi/conventions.h"
#include "rapi/interrupt.h"
#include "rapi/routines.h"
#include "record/record.h"

namespace {

// Counts from here on do not fit the divisor, which is 32-bit.
constexpr double COUNT_LIMIT = 4294967296.0;

// The count an object carries, as a double for the record's check: NaN
// (refused) when it has none that is a single number.
double count_of(SEXP object) {
  SEXP n = Rf_getAttrib(object, Rf_install("count"));
  if (Rf_xlength(n) != 1) return R_NaN;
  if (TYPEOF(n) == REALSXP) return REAL(n)[0];
  if (TYPEOF(n) == INTSXP) return INTEGER(n)[0] == NA_INTEGER ? R_NaN : INTEGER(n)[0];
  return R_NaN;
}

// An empty raw vector carrying the reason in "mrv_status".
SEXP acc_error(const char *message) {
  SEXP error = PROTECT(Rf_allocVector(RAWSXP, 0));
  set_status(error, message);
  UNPROTECT(1);
  return error;
}

// A new raw vector holding the state's record, its count in "count" (the
// checksum covers both); or the error for a count that is not one.
SEXP write_accumulator(const acc_state *state, double count) {
  uint64_t n = 0;
  if (const char *message = acc_count_check(count, &n)) return acc_error(message);
  SEXP object = PROTECT(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(ACC_RECORD_SIZE)));
  acc_record_encode(state, n, RAW(object));
  SEXP held = PROTECT(Rf_ScalarReal(static_cast<double>(n)));
  Rf_setAttrib(object, Rf_install("count"), held);
  UNPROTECT(2);
  return object;
}

// Null and a filled state, or the reason the argument is not an accumulator.
const char *read_accumulator(SEXP object, acc_state *state) {
  if (TYPEOF(object) != RAWSXP || XLENGTH(object) != static_cast<R_xlen_t>(ACC_RECORD_SIZE))
    return ACC_MSG_SIZE;
  return acc_record_check(RAW_RO(object), count_of(object), state);
}

// The values of x (double, integer or logical) added to the state, read in
// blocks so that an ALTREP vector is never expanded. An empty vector of any
// type is read by no accessor.
void acc_add_values(acc_state *state, SEXP x, bool na_rm) {
  R_xlen_t len = XLENGTH(x);
  bool doubles = TYPEOF(x) == REALSXP;
  sacc_large_accumulator *large = nullptr;
  if (doubles && len >= LARGE_THRESHOLD)
    large = static_cast<sacc_large_accumulator *>(transient_alloc(1, LARGE_ACCUMULATOR_SIZE));
  acc_addition add;
  acc_addition_start(&add, large);
  double buffer[REGION_SIZE];
  interrupt_clock clock = {0};
  if (len > 0 && doubles) {
    for_each_double_block(x, len, buffer, [&](const double *block, R_xlen_t n) {
      acc_addition_add_doubles(&add, block, n, na_rm, buffer);
      interrupt_tick(&clock, n);
    });
  } else if (len > 0) {
    int ints[REGION_SIZE];
    for_each_int_block(x, len, ints, [&](const int *block, R_xlen_t n) {
      acc_addition_add_ints(&add, state, block, n, na_rm, buffer);
      interrupt_tick(&clock, n);
    });
  }
  if (acc_addition_close(&add)) {
    for_each_double_block(x, len, buffer, [&](const double *block, R_xlen_t n) {
      acc_addition_flag_doubles(state, block, n, na_rm);
      interrupt_tick(&clock, n);
    });
  }
  acc_addition_finish(&add, state);
}

}  // namespace

SEXP mrv_acc_new(void) {
  acc_state state;
  acc_state_init(&state);
  return write_accumulator(&state, 0);
}

// `count`: the result's count, which R works out from the arguments'.
SEXP mrv_acc_add(SEXP acc, SEXP x, SEXP na_rm, SEXP count) {
  acc_state state;
  if (const char *message = read_accumulator(acc, &state)) return acc_error(message);
  acc_add_values(&state, x, Rf_asLogical(na_rm) == 1);
  return write_accumulator(&state, Rf_asReal(count));
}

SEXP mrv_acc_merge(SEXP a, SEXP b, SEXP count) {
  // In this order, so that a fault in `a` is the one reported.
  acc_state first;
  acc_state second;
  if (const char *message = read_accumulator(a, &first)) return acc_error(message);
  if (const char *message = read_accumulator(b, &second)) return acc_error(message);
  acc_state_merge(&first, &second);
  return write_accumulator(&first, Rf_asReal(count));
}

SEXP mrv_acc_negate(SEXP acc) {
  acc_state state;
  if (const char *message = read_accumulator(acc, &state)) return acc_error(message);
  acc_state_negate(&state);
  return write_accumulator(&state, count_of(acc));
}

// A negative n reads the plain sum; otherwise the sum divided by n truncated.
// A count the 32-bit divisor cannot take (NA, NaN, 2^32 or more) answers
// NA with the status "count", before anything else, as the means do.
SEXP mrv_acc_value(SEXP acc, SEXP n) {
  acc_state state;
  if (const char *message = read_accumulator(acc, &state)) return acc_error(message);
  double d = Rf_asReal(n);
  mrv::reduce_status status = {false, false};
  double value;
  if (!(d < 0) && (std::isnan(d) || d >= COUNT_LIMIT)) {
    status.count = true;
    value = NA_REAL;
  } else {
    value = acc_state_value(&state, d < 0 ? -1 : static_cast<int64_t>(d), &status.overflow);
  }
  SEXP result = PROTECT(Rf_ScalarReal(value));
  finish_status(result, status);
  UNPROTECT(1);
  return result;
}
