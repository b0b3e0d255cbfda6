// The accumulator routines: every argument object is read through the
// record checks, worked on as a copy on the stack, and every result is a new
// object, so no object R holds is ever changed.
#include <cmath>
#include <cstring>

#include "acc/record.h"
#include "rapi/conventions.h"
#include "rapi/routines.h"

static_assert(ACC_FLAG_NA == NF_NA && ACC_FLAG_NAN == NF_NAN && ACC_FLAG_POSINF == NF_POSINF &&
                  ACC_FLAG_NEGINF == NF_NEGINF,
              "records store the nonfinite flags byte");

namespace {

// Counts from here on do not fit the divisor, which is 32-bit.
constexpr double COUNT_LIMIT = 4294967296.0;

// An empty raw vector carrying the reason in "mrv_status".
SEXP acc_error(const char *message) {
  SEXP error = PROTECT(Rf_allocVector(RAWSXP, 0));
  set_status(error, message);
  UNPROTECT(1);
  return error;
}

// Null and a filled state, or the reason the argument is not an accumulator.
const char *read_accumulator(SEXP object, acc_state *state) {
  if (TYPEOF(object) != RAWSXP || XLENGTH(object) != static_cast<R_xlen_t>(ACC_RECORD_SIZE))
    return ACC_MSG_SIZE;
  std::memset(state, 0, sizeof *state);
  return acc_record_read(object, state);
}

// A fresh small accumulator with zero padding.
void init_small(sacc_small_accumulator *acc) {
  std::memset(acc, 0, sizeof *acc);
  sacc_small_init(acc);
}

// Doubles: NA and NaN enter the accumulator like any value unless removed;
// their kinds are told apart afterwards, and only when a non-finite value
// (or an overflow) reached the accumulator at all.
void add_doubles(acc_state *state, sacc_small_accumulator *fresh, SEXP x, R_xlen_t len, int na_rm) {
  sacc_large_accumulator *large = nullptr;
  if (len >= LARGE_THRESHOLD) {
    large = reinterpret_cast<sacc_large_accumulator *>(R_alloc(1, LARGE_ACCUMULATOR_SIZE));
    std::memset(large, 0, LARGE_ACCUMULATOR_SIZE);
    sacc_large_init(large);
  }
  double buffer[REGION_SIZE];
  for_each_double_block(x, len, buffer, [&](const double *block, R_xlen_t n) {
    if (na_rm) {
      // Compacting into the buffer is safe when the block is the buffer:
      // the write index never passes the read index.
      R_xlen_t m = 0;
      for (R_xlen_t i = 0; i < n; ++i)
        if (!is_nan_value(block[i])) buffer[m++] = block[i];
      block = buffer;
      n = m;
    }
    if (large != nullptr)
      sacc_large_addv(large, block, n);
    else
      sacc_small_addv(fresh, block, n);
  });
  if (large != nullptr) sacc_large_to_small_accumulator(fresh, large);

  if (fresh->inf == 0 && fresh->nan == 0) return;
  bool altrep = ALTREP(x);
  const double *data = altrep ? nullptr : REAL_RO(x);
  for (R_xlen_t i = 0; i < len; ++i) {
    uint8_t flag = nonfinite_flag(altrep ? REAL_ELT(x, i) : data[i]);
    if (na_rm && (flag == NF_NA || flag == NF_NAN)) continue;
    state->flags = static_cast<uint8_t>(state->flags | flag);
  }
}

// Integers and logicals: an NA never reaches the accumulator; it is dropped
// and, unless removal was asked for, remembered in the flags.
void add_integers(acc_state *state, sacc_small_accumulator *fresh, SEXP x, R_xlen_t len, int na_rm) {
  int ints[REGION_SIZE];
  double doubles[REGION_SIZE];
  for_each_int_block(x, len, ints, [&](const int *block, R_xlen_t n) {
    R_xlen_t m = 0;
    for (R_xlen_t i = 0; i < n; ++i) {
      if (block[i] == NA_INTEGER) {
        if (!na_rm) state->flags = static_cast<uint8_t>(state->flags | NF_NA);
      } else {
        doubles[m++] = static_cast<double>(block[i]);
      }
    }
    sacc_small_addv(fresh, doubles, m);
  });
}

// All values of x go into a fresh accumulator first, which is then merged
// into the state: the state's own non-finite record never triggers the
// re-reading of x.
void acc_add_values(acc_state *state, SEXP x, int na_rm) {
  sacc_small_accumulator fresh;
  init_small(&fresh);
  R_xlen_t len = XLENGTH(x);
  // An empty vector of any type is read by no accessor.
  if (len > 0) {
    if (TYPEOF(x) == REALSXP)
      add_doubles(state, &fresh, x, len, na_rm);
    else
      add_integers(state, &fresh, x, len, na_rm);
  }
  sacc_small_add_accumulator(&state->acc, &fresh);
}

}  // namespace

SEXP mrv_acc_new(void) {
  acc_state state;
  std::memset(&state, 0, sizeof state);
  sacc_small_init(&state.acc);
  return acc_record_write(&state);
}

SEXP mrv_acc_add(SEXP acc, SEXP x, SEXP na_rm) {
  acc_state state;
  if (const char *message = read_accumulator(acc, &state)) return acc_error(message);
  acc_add_values(&state, x, Rf_asLogical(na_rm) == 1 ? 1 : 0);
  return acc_record_write(&state);
}

SEXP mrv_acc_merge(SEXP a, SEXP b) {
  // In this order, so that a fault in `a` is the one reported.
  acc_state first;
  acc_state second;
  if (const char *message = read_accumulator(a, &first)) return acc_error(message);
  if (const char *message = read_accumulator(b, &second)) return acc_error(message);
  acc_state_merge(&first, &second);
  return acc_record_write(&first);
}

SEXP mrv_acc_negate(SEXP acc) {
  acc_state state;
  if (const char *message = read_accumulator(acc, &state)) return acc_error(message);
  acc_state_negate(&state);
  return acc_record_write(&state);
}

// A negative n reads the plain sum; otherwise the sum divided by n truncated.
// A count the 32-bit divisor cannot take (NA, NaN, 2^32 or more) answers
// NA with the status "count", before anything else, as the means do.
SEXP mrv_acc_value(SEXP acc, SEXP n) {
  acc_state state;
  if (const char *message = read_accumulator(acc, &state)) return acc_error(message);
  double d = Rf_asReal(n);
  if (!(d < 0) && (std::isnan(d) || d >= COUNT_LIMIT)) {
    SEXP result = PROTECT(Rf_ScalarReal(NA_REAL));
    set_status(result, "count");
    UNPROTECT(1);
    return result;
  }

  double v;
  if (d < 0) {
    v = small_value(&state.acc);
  } else {
    v = sacc_small_div_unsigned(&state.acc, static_cast<uint32_t>(d));
  }
  bool overflow = false;
  double value = resolve_result(state.flags, v, &overflow);
  SEXP result = PROTECT(Rf_ScalarReal(value));
  if (overflow) set_status(result, "overflow");
  UNPROTECT(1);
  return result;
}
