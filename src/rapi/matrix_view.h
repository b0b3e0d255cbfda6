// A numeric matrix held column by column in an R vector, read in place, and
// the one rule by which each of its elements reaches the accumulator and the
// flags byte of its result cell. Column, row and grouped sums share both, so
// they agree on every non-finite case.
#ifndef MORVANE_RAPI_MATRIX_VIEW_H
#define MORVANE_RAPI_MATRIX_VIEW_H

#include "rapi/conventions.h"

// Exactly one pointer is not null. Element (i, j) of an nrow-row matrix lies
// at index i + j * nrow.
struct matrix_view {
  const double *doubles;  // a double vector's data
  const int *integers;    // an integer or logical vector's data
};

// Raises an R error unless x is a double, integer or logical vector with at
// least nrow * ncol elements: the routines index x without further checks,
// so this is what keeps every read inside it.
inline void check_matrix_arg(SEXP x, R_xlen_t nrow, R_xlen_t ncol) {
  int type = TYPEOF(x);
  if (type != REALSXP && type != INTSXP && type != LGLSXP)
    Rf_error("'x' must be a double, integer or logical vector, not of type '%s'",
             Rf_type2char(static_cast<SEXPTYPE>(type)));
  R_xlen_t length = XLENGTH(x);
  // Divided rather than multiplied, so that huge dimensions cannot overflow.
  if (ncol > 0 && nrow > length / ncol)
    Rf_error("'x' has %lld elements, fewer than nrow * ncol = %lld * %lld",
             static_cast<long long>(length), static_cast<long long>(nrow),
             static_cast<long long>(ncol));
}

// x has passed check_matrix_arg.
inline matrix_view make_matrix_view(SEXP x) {
  if (TYPEOF(x) == REALSXP) return {REAL_RO(x), nullptr};
  if (TYPEOF(x) == LGLSXP) return {nullptr, LOGICAL_RO(x)};
  return {nullptr, INTEGER_RO(x)};
}

// Runs kernel(data) on the view's typed pointer, so that each loop is
// compiled once per element type instead of testing the type per element.
template <typename Kernel>
void with_matrix_data(const matrix_view &view, Kernel kernel) {
  if (view.doubles)
    kernel(view.doubles);
  else
    kernel(view.integers);
}

inline double element_value(double v) { return v; }
inline double element_value(int v) { return v == NA_INTEGER ? NA_REAL : static_cast<double>(v); }

// Returns whether v goes to the cell's accumulator. Finite values do, and so
// do infinities, which also raise their flag whatever na_rm is. A NaN (R's NA
// is one) never does: it raises NF_NA or NF_NAN, or nothing under NA removal.
// The flags thus decide every NaN outcome, and a NaN read back from the
// accumulator can only mean overflow.
inline bool feed_element(double v, bool na_rm, uint8_t *flags) {
  if (!is_nonfinite_value(v)) return true;
  uint8_t flag = nonfinite_flag(v);
  if (flag & (NF_NA | NF_NAN)) {
    if (!na_rm) *flags |= flag;
    return false;
  }
  *flags |= flag;
  return true;
}

#endif  // MORVANE_RAPI_MATRIX_VIEW_H
