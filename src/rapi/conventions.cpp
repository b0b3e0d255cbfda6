/*
 * Turns R arguments into checked dimensions and readable doubles, and records non-finite values
 * and statuses. A vector is first described by double_source_of or operand_source; doubles_at then
 * serves stretches of it, from doubles already in memory where the source points to them, else
 * through the caller's buffer. A source holds bare pointers, so the R vector must stay protected,
 * and any converted copy unreleased, while it is in use.
 */
#include "rapi/conventions.h"

#include <climits>
#include <cmath>

namespace {

// Stands in for the data of an empty converted vector, so that no accessor
// of an empty vector of any type is called.
const double kEmptyData = 0.0;

}  // namespace

// Fields are set and never cleared, so one record can gather a whole vector, but the caller must
// zero it first.
void classify_nonfinite(nonfinite_seen *seen, double x) {
  uint8_t flag = nonfinite_flag(x);
  if (flag & NF_NA) seen->saw_na = 1;
  if (flag & NF_NAN) seen->saw_nan = 1;
  if (flag & NF_POSINF) seen->saw_pos_inf = 1;
  if (flag & NF_NEGINF) seen->saw_neg_inf = 1;
}

sacc_large_accumulator *new_large_accumulator() {
  // R reclaims this memory when the .Call ends or at an earlier vmaxset, so it must not be freed
  // by hand.
  auto *acc = reinterpret_cast<sacc_large_accumulator *>(R_alloc(1, LARGE_ACCUMULATOR_SIZE));
  sacc_large_init(acc);
  return acc;
}

void set_status(SEXP result, const char *text) {
  // Rf_mkString and Rf_install can allocate and so trigger a collection.
  PROTECT(result);
  SEXP string = PROTECT(Rf_mkString(text));
  Rf_setAttrib(result, Rf_install("mrv_status"), string);
  UNPROTECT(2);
}

const double *coerce_to_doubles(SEXP x, R_xlen_t n) {
  if (TYPEOF(x) == REALSXP) return REAL_RO(x);
  if (n == 0) return &kEmptyData;
  double_source source = double_source_of(x, n);
  auto *out = reinterpret_cast<double *>(R_alloc(static_cast<size_t>(n), sizeof(double)));
  // Block reads keep an ALTREP sequence compact: no integer copy of it is
  // made on the way to the doubles, which go straight into `out`.
  for (R_xlen_t offset = 0; offset < n; offset += REGION_SIZE) {
    R_xlen_t length = n - offset < REGION_SIZE ? n - offset : REGION_SIZE;
    // The returned pointer can be ignored: x is not a double vector here, so the values are
    // written to the buffer given.
    doubles_at(&source, offset, length, out + offset);
  }
  return out;
}

double_source double_source_of(SEXP x, R_xlen_t n) {
  double_source source = {x, nullptr, nullptr, TYPEOF(x) == LGLSXP};
  if (n == 0) return source;
  if (TYPEOF(x) == REALSXP) {
    if (!ALTREP(x)) source.reals = REAL_RO(x);
    return source;
  }
  // As in the block readers: INTEGER_RO raises R's error for other types.
  if (!source.logical && TYPEOF(x) != INTSXP) INTEGER_RO(x);
  if (!ALTREP(x)) source.ints = source.logical ? LOGICAL_RO(x) : INTEGER_RO(x);
  return source;
}

const double *doubles_at(const double_source *source, R_xlen_t offset, R_xlen_t length,
                         double *buffer) {
  if (source->reals != nullptr) return source->reals + offset;
  SEXP x = source->x;
  if (TYPEOF(x) == REALSXP) {
    R_xlen_t got = REAL_GET_REGION(x, offset, length, buffer);
    // Clamping a negative count to 0 keeps the fill from starting before the buffer.
    for (R_xlen_t i = got < 0 ? 0 : got; i < length; ++i) buffer[i] = NA_REAL;
    return buffer;
  }
  // Fixed size, so a longer stretch would overrun it in the region read.
  int region[REGION_SIZE];
  const int *values = source->ints != nullptr ? source->ints + offset : region;
  R_xlen_t got = length;
  if (source->ints == nullptr)
    got = source->logical ? LOGICAL_GET_REGION(x, offset, length, region)
                          : INTEGER_GET_REGION(x, offset, length, region);
  // Testing i >= got first keeps undelivered, uninitialised elements of `region` from being read.
  for (R_xlen_t i = 0; i < length; ++i)
    buffer[i] = i >= got || values[i] == NA_INTEGER ? NA_REAL : static_cast<double>(values[i]);
  return buffer;
}

R_xlen_t dimension_arg(SEXP arg, const char *name, double limit) {
  if (Rf_xlength(arg) != 1) Rf_error("'%s' must be a single number", name);
  double value = Rf_asReal(arg);
  if (std::isnan(value)) Rf_error("'%s' must not be NA or NaN", name);
  // Tested before truncation, so -0.5 is refused instead of becoming zero; 3.9 passes and becomes
  // 3.
  if (value < 0) Rf_error("'%s' must not be negative", name);
  value = std::trunc(value);
  // Also stops infinity, which must not reach the integer cast.
  if (value > limit) Rf_error("'%s' is too large (%.0f; at most %.0f)", name, value, limit);
  return static_cast<R_xlen_t>(value);
}

double_source operand_source(SEXP x) {
  R_xlen_t n = XLENGTH(x);
  double_source source = double_source_of(x, n);
  // With `reals` set, doubles_at takes its first branch and ignores `ints`, so repeated reads of a
  // column convert nothing again.
  if (n > 0 && !ALTREP(x) && TYPEOF(x) != REALSXP) source.reals = coerce_to_doubles(x, n);
  return source;
}

product_shape product_shape_arg(SEXP y, SEXP n_arg, SEXP p_arg, SEXP q_arg) {
  const double max_length = static_cast<double>(R_XLEN_T_MAX);
  // p and q are cast to int for Rf_allocMatrix, while n only counts rows read and may be larger.
  const double max_dimension = static_cast<double>(INT_MAX);  // of the result
  product_shape shape;
  shape.n = dimension_arg(n_arg, "n", max_length);
  shape.p = dimension_arg(p_arg, "p", max_dimension);
  shape.q = dimension_arg(q_arg, "q", max_dimension);
  shape.symmetric = Rf_isNull(y);
  if (shape.symmetric && shape.q != shape.p)
    Rf_error("'q' (%.0f) must equal 'p' (%.0f) when 'y' is NULL", static_cast<double>(shape.q),
             static_cast<double>(shape.p));
  return shape;
}
