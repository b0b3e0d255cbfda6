// Conventions shared by every R-facing routine: how non-finite inputs are
// recorded, how a result is resolved from those records and an accumulator,
// how statuses are attached, and how R vectors are read.
#ifndef MORVANE_RAPI_CONVENTIONS_H
#define MORVANE_RAPI_CONVENTIONS_H

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <cstdint>

#include "core/accumulator/acc_slot.h"
#include "core/base/bits.h"
#include "core/base/nonfinite.h"
#include "core/accumulator/sacc.h"

// Elements per block when a routine reads an R vector.
constexpr R_xlen_t REGION_SIZE = 4096;
// From this many terms an accumulator is a large one (the test is terms > 127).
constexpr R_xlen_t LARGE_THRESHOLD = kLargeThreshold;
constexpr size_t LARGE_ACCUMULATOR_SIZE = sizeof(sacc_large_accumulator);
constexpr size_t SMALL_ACCUMULATOR_SIZE = sizeof(sacc_small_accumulator);

// The nonfinite flags byte (NF_NA, NF_NAN, NF_POSINF, NF_NEGINF) and the
// rules on it are the core's (core/nonfinite.h).
using mrv::is_nan_value;
using mrv::is_nonfinite_value;
using mrv::nonfinite_flag;

// The flags byte as four 32-bit fields, each 0 or 1, only ever set (the
// moments routines keep them so).
struct nonfinite_seen {
  int32_t saw_na;
  int32_t saw_nan;
  int32_t saw_pos_inf;
  int32_t saw_neg_inf;
};

void classify_nonfinite(nonfinite_seen *seen, double x);

// The four fields as the flags byte.
inline uint8_t flags_of(const nonfinite_seen *seen) {
  return static_cast<uint8_t>((seen->saw_na ? NF_NA : 0) | (seen->saw_nan ? NF_NAN : 0) |
                              (seen->saw_pos_inf ? NF_POSINF : 0) |
                              (seen->saw_neg_inf ? NF_NEGINF : 0));
}

// Result resolution (mrv::resolve): NA, then NaN, then opposite infinities,
// then the value v of the accumulator. A NaN v is reported as R's NaN;
// `*overflow` is set when v is the overflow marker (any sign).
inline double resolve_result(uint8_t flags, double v, bool *overflow) {
  return mrv::resolve(flags, v, overflow);
}

// The accumulator's rounded value: the recorded NaN (an overflow found by
// the rounding included), then the recorded infinity take precedence.
inline double small_value(sacc_small_accumulator *acc) { return sacc_small_round(acc); }
inline double large_value(sacc_large_accumulator *acc) { return sacc_large_round(acc); }

// A large accumulator in R's transient memory, set up and ready.
sacc_large_accumulator *new_large_accumulator();

// Memory for a core kernel, in R's transient memory (core/rowsum.h).
inline void *transient_alloc(size_t count, size_t size) {
  return R_alloc(count, static_cast<int>(size));
}

// Attaches the character attribute "mrv_status" to a protected result.
void set_status(SEXP result, const char *text);

// Sets "overflow", else "count", on a protected result; nothing in the
// common case of neither. The one place a routine's status is decided.
inline void finish_status(SEXP result, mrv::reduce_status status) {
  if (status.overflow)
    set_status(result, "overflow");
  else if (status.count)
    set_status(result, "count");
}

// All n values of x as doubles: a double vector's own data, else a
// transient copy in which NA_INTEGER becomes NA_real_.
const double *coerce_to_doubles(SEXP x, R_xlen_t n);

// A double, integer or logical vector read as doubles, a stretch at a time.
// A plain double vector is read in place; anything else is copied into the
// caller's buffer, an ALTREP vector through a region read (so that a long
// compact sequence is never expanded) and integers converted, NA_INTEGER to
// NA_real_.
struct double_source {
  SEXP x;
  const double *reals;  // a plain double vector's own data, else null
  const int *ints;      // a plain integer or logical vector's data, else null
  bool logical;
};

// The source of the first n values of x; raises R's error for any other
// type unless n is 0, when nothing is read at all.
double_source double_source_of(SEXP x, R_xlen_t n);

// x[offset, offset + length) as doubles, length at most REGION_SIZE; values
// a region read does not deliver are NA.
const double *doubles_at(const double_source *source, R_xlen_t offset, R_xlen_t length,
                         double *buffer);

// Reads a vector in blocks of REGION_SIZE: ALTREP vectors through a region
// copy into `buffer`, others in place. `use(block, length)` gets each block;
// a region read that returns no elements contributes nothing.
template <typename Use>
void for_each_double_block(SEXP x, R_xlen_t n, double *buffer, Use use) {
  // R's region readers do not check the type of an ALTREP vector: anything
  // but a double vector goes to REAL_RO, whose check raises R's error.
  if (TYPEOF(x) != REALSXP) REAL_RO(x);
  bool altrep = ALTREP(x);
  const double *data = altrep ? nullptr : REAL_RO(x);
  for (R_xlen_t offset = 0; offset < n; offset += REGION_SIZE) {
    R_xlen_t length = n - offset < REGION_SIZE ? n - offset : REGION_SIZE;
    if (altrep) {
      length = REAL_GET_REGION(x, offset, length, buffer);
      if (length > 0) use(static_cast<const double *>(buffer), length);
    } else {
      use(data + offset, length);
    }
  }
}

// The same for integer and logical vectors (LOGICAL_* for logical, INTEGER_*
// for every other type).
template <typename Use>
void for_each_int_block(SEXP x, R_xlen_t n, int *buffer, Use use) {
  bool logical = TYPEOF(x) == LGLSXP;
  // As above: anything but integer and logical goes to INTEGER_RO's check.
  if (!logical && TYPEOF(x) != INTSXP) INTEGER_RO(x);
  bool altrep = ALTREP(x);
  const int *data = altrep ? nullptr : (logical ? LOGICAL_RO(x) : INTEGER_RO(x));
  for (R_xlen_t offset = 0; offset < n; offset += REGION_SIZE) {
    R_xlen_t length = n - offset < REGION_SIZE ? n - offset : REGION_SIZE;
    if (altrep) {
      length = logical ? LOGICAL_GET_REGION(x, offset, length, buffer)
                       : INTEGER_GET_REGION(x, offset, length, buffer);
      if (length > 0) use(static_cast<const int *>(buffer), length);
    } else {
      use(data + offset, length);
    }
  }
}

// A matrix operand read once per entry of a product's result: a plain
// integer or logical one is converted once, as base R does, and only an
// ALTREP one is read by regions each time.
double_source operand_source(SEXP x);

// The dimensions of a product of an n x p and an n x q operand; y NULL
// (symmetric: q must equal p) or not. Raises an R error naming the bad one.
struct product_shape {
  R_xlen_t n, p, q;
  bool symmetric;
};
product_shape product_shape_arg(SEXP y, SEXP n_arg, SEXP p_arg, SEXP q_arg);

// Reads a numeric scalar argument as R_xlen_t, truncated toward zero, and
// raises an R error naming it when it is missing, negative or beyond `limit`.
R_xlen_t dimension_arg(SEXP arg, const char *name, double limit);

#endif  // MORVANE_RAPI_CONVENTIONS_H
