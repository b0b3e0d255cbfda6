// Exact column and row sums and means of a numeric matrix: the arguments
// here, the kernels in core/margins.h.
#include "core/margins.h"
#include "rapi/matrix_view.h"
#include "rapi/routines.h"

namespace {

struct margin_args {
  mrv::margin_shape shape;
  matrix_view view;
};

margin_args read_margin_args(SEXP x, SEXP nrow, SEXP ncol, SEXP na_rm) {
  const double limit = static_cast<double>(R_XLEN_T_MAX);
  margin_args a;
  a.shape.nrow = dimension_arg(nrow, "nrow", limit);
  a.shape.ncol = dimension_arg(ncol, "ncol", limit);
  a.shape.na_rm = Rf_asLogical(na_rm) == 1;
  check_matrix_arg(x, a.shape.nrow, a.shape.ncol);
  a.view = make_matrix_view(x);
  return a;
}

SEXP margin_reduce(SEXP x, SEXP nrow, SEXP ncol, SEXP na_rm, bool by_column, bool mean) {
  margin_args a = read_margin_args(x, nrow, ncol, na_rm);
  SEXP result = PROTECT(Rf_allocVector(REALSXP, by_column ? a.shape.ncol : a.shape.nrow));
  double *out = REAL(result);
  mrv::reduce_status status = {false, false};
  // Long columns share one large accumulator, set up afresh for each.
  sacc_large_accumulator *large = nullptr;
  if (by_column && a.shape.nrow >= LARGE_THRESHOLD)
    large = static_cast<sacc_large_accumulator *>(transient_alloc(1, LARGE_ACCUMULATOR_SIZE));
  with_matrix_data(a.view, [&](auto values, const auto *data) {
    using Values = decltype(values);
    if (by_column)
      mrv::column_margins<Values>(data, a.shape, mean, large, out, &status);
    else
      mrv::row_margins<Values>(data, a.shape, mean, out, &status);
  });
  finish_status(result, status);
  UNPROTECT(1);
  return result;
}

}  // namespace

SEXP mrv_colsums(SEXP x, SEXP nrow, SEXP ncol, SEXP na_rm) {
  return margin_reduce(x, nrow, ncol, na_rm, true, false);
}

SEXP mrv_rowsums(SEXP x, SEXP nrow, SEXP ncol, SEXP na_rm) {
  return margin_reduce(x, nrow, ncol, na_rm, false, false);
}

SEXP mrv_colmeans(SEXP x, SEXP nrow, SEXP ncol, SEXP na_rm) {
  return margin_reduce(x, nrow, ncol, na_rm, true, true);
}

SEXP mrv_rowmeans(SEXP x, SEXP nrow, SEXP ncol, SEXP na_rm) {
  return margin_reduce(x, nrow, ncol, na_rm, false, true);
}
