// A numeric matrix held column by column in an R vector, read in place by
// the core's kernels through the value loader of its type. Column, row and
// grouped sums share it.
#ifndef MORVANE_RAPI_MATRIX_VIEW_H
#define MORVANE_RAPI_MATRIX_VIEW_H

#include "core/base/values.h"
#include "rapi/conventions.h"

// Exactly one pointer is not null. Element (i, j) of an nrow-row matrix lies
// at index i + j * nrow.
struct matrix_view {
  const double *doubles;  // a double vector's data
  const int *integers;    // an integer or logical vector's data
};

// Raises an R error unless x is a double, integer or logical vector with at
// least nrow * ncol elements: the kernels index x without further checks,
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

// Runs kernel(loader, data) with the loader of the view's type and its typed
// pointer, so that each kernel is compiled once per element type.
template <typename Kernel>
void with_matrix_data(const matrix_view &view, Kernel kernel) {
  if (view.doubles)
    kernel(mrv::double_values{}, view.doubles);
  else
    kernel(mrv::int_values{}, view.integers);
}

#endif  // MORVANE_RAPI_MATRIX_VIEW_H
