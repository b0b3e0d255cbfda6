// Conventions shared by every R-facing routine: how non-finite inputs are
// recorded, how a result is resolved from those records and an accumulator,
// how statuses are attached, and how R vectors are read.
#ifndef MORVANE_RAPI_CONVENTIONS_H
#define MORVANE_RAPI_CONVENTIONS_H

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <cstdint>

#include "core/bits.h"
#include "core/sacc.h"

// Elements per block when a routine reads an R vector.
constexpr R_xlen_t REGION_SIZE = 4096;
// From this many terms an accumulator is a large one (the test is terms > 127).
constexpr R_xlen_t LARGE_THRESHOLD = 128;
constexpr size_t LARGE_ACCUMULATOR_SIZE = sizeof(sacc_large_accumulator);
constexpr size_t SMALL_ACCUMULATOR_SIZE = sizeof(sacc_small_accumulator);

// The nonfinite flags byte: which kinds of non-finite input a result met.
enum : uint8_t { NF_NA = 1, NF_NAN = 2, NF_POSINF = 4, NF_NEGINF = 8 };

// The same four facts as 32-bit fields, each 0 or 1, only ever set.
struct nonfinite_seen {
  int32_t saw_na;
  int32_t saw_nan;
  int32_t saw_pos_inf;
  int32_t saw_neg_inf;
};

// A NaN by its pattern (R's NA is one): exponent all ones, fraction nonzero.
inline bool is_nan_value(double x) { return mrv::is_nan_bits(mrv::bits_of(x)); }
inline bool is_nonfinite_value(double x) { return mrv::is_nonfinite_bits(mrv::bits_of(x)); }

// The flag one value raises: 0 for a finite value.
inline uint8_t nonfinite_flag(double x) {
  if (is_nan_value(x)) return R_IsNA(x) ? NF_NA : NF_NAN;
  if (x == R_PosInf) return NF_POSINF;
  if (x == R_NegInf) return NF_NEGINF;
  return 0;
}

void classify_nonfinite(nonfinite_seen *seen, double x);
uint8_t flags_of(const nonfinite_seen *seen);

// Result resolution: NA, then NaN, then opposite infinities, then the value
// v of the accumulator. A NaN v is reported as R's NaN; `*overflow` is set
// when v is the overflow marker (any sign).
double resolve_result(uint8_t flags, double v, bool *overflow);

// The accumulator's value with its `nan` field taking precedence, as read
// after rounding (a large accumulator's `nan` is that of its `small`).
double small_value(sacc_small_accumulator *acc);
double large_value(sacc_large_accumulator *acc);

// A large accumulator in R's transient memory, set up and ready.
sacc_large_accumulator *new_large_accumulator();

// Attaches the character attribute "mrv_status" to a protected result.
void set_status(SEXP result, const char *text);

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

// Reads a numeric scalar argument as R_xlen_t, truncated toward zero, and
// raises an R error naming it when it is missing, negative or beyond `limit`.
R_xlen_t dimension_arg(SEXP arg, const char *name, double limit);

#endif  // MORVANE_RAPI_CONVENTIONS_H
