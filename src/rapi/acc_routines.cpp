// The accumulator routines: every argument object is read through the one
// reader (rapi/objects.h), worked on as a copy on the stack, and every
// result is a new object from the one writer, so no object R holds is ever
// changed. The count a result carries is worked out here: the values of the
// arguments' counts and of the values added, less the missing values that
// na_rm removes.
#include <cmath>

#include "rapi/conventions.h"
#include "rapi/interrupt.h"
#include "rapi/objects.h"
#include "rapi/routines.h"

namespace {

// Counts from here on do not fit the divisor, which is 32-bit.
constexpr double COUNT_LIMIT = 4294967296.0;

// The values of x (double, integer or logical) added to the state, read in
// blocks so that an ALTREP vector is never expanded; returns how many the
// state now holds of them. An empty vector of any type is read by no
// accessor.
uint64_t acc_add_values(acc_state *state, SEXP x, bool na_rm) {
  R_xlen_t len = XLENGTH(x);
  bool doubles = TYPEOF(x) == REALSXP;
  sacc_large_accumulator *large = nullptr;
  if (doubles && len >= LARGE_THRESHOLD)
    large = static_cast<sacc_large_accumulator *>(transient_alloc(1, LARGE_ACCUMULATOR_SIZE));
  acc_addition add;
  acc_addition_start(&add, large);
  double buffer[REGION_SIZE];
  interrupt_clock clock = {0};
  uint64_t held = 0;
  if (len > 0 && doubles) {
    for_each_double_block(x, len, buffer, [&](const double *block, R_xlen_t n) {
      held += static_cast<uint64_t>(acc_addition_add_doubles(&add, block, n, na_rm, buffer));
      interrupt_tick(&clock, n);
    });
  } else if (len > 0) {
    int ints[REGION_SIZE];
    for_each_int_block(x, len, ints, [&](const int *block, R_xlen_t n) {
      held += static_cast<uint64_t>(acc_addition_add_ints(&add, state, block, n, na_rm, buffer));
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
  return held;
}

// mrv_acc_add and mrv_acc_add_halves: `pairs` when the values are the two
// exact halves of each value (integer64), n high ones then n low ones, NA in
// both, so that the values held are half the doubles added.
SEXP add_to_accumulator(SEXP acc, SEXP x, SEXP na_rm, bool pairs) {
  acc_state state;
  uint64_t count;
  if (const char *message = read_accumulator(acc, &state, &count)) return refused_object(message);
  uint64_t held = acc_add_values(&state, x, Rf_asLogical(na_rm) == 1);
  return write_accumulator(&state, count + (pairs ? held / 2 : held));
}

}  // namespace

SEXP mrv_acc_new(void) {
  acc_state state;
  acc_state_init(&state);
  return write_accumulator(&state, 0);
}

SEXP mrv_acc_add(SEXP acc, SEXP x, SEXP na_rm) { return add_to_accumulator(acc, x, na_rm, false); }

SEXP mrv_acc_add_halves(SEXP acc, SEXP halves, SEXP na_rm) {
  return add_to_accumulator(acc, halves, na_rm, true);
}

SEXP mrv_acc_merge(SEXP a, SEXP b) {
  // In this order, so that a fault in `a` is the one reported.
  acc_state first;
  acc_state second;
  uint64_t first_count;
  uint64_t second_count;
  if (const char *message = read_accumulator(a, &first, &first_count))
    return refused_object(message);
  if (const char *message = read_accumulator(b, &second, &second_count))
    return refused_object(message);
  acc_state_merge(&first, &second);
  return write_accumulator(&first, first_count + second_count);
}

SEXP mrv_acc_negate(SEXP acc) {
  acc_state state;
  uint64_t count;
  if (const char *message = read_accumulator(acc, &state, &count)) return refused_object(message);
  acc_state_negate(&state);
  return write_accumulator(&state, count);
}

// A negative n reads the plain sum; otherwise the sum divided by n truncated.
// A count the 32-bit divisor cannot take (NA, NaN, 2^32 or more) answers
// NA with the status "count", before anything else, as the means do.
SEXP mrv_acc_value(SEXP acc, SEXP n) {
  acc_state state;
  uint64_t count;
  if (const char *message = read_accumulator(acc, &state, &count)) return refused_object(message);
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
