// Exact column and row sums and means of a numeric matrix: the arguments
// here, the kernels in core/margins.h.
#include "core/margins/margins.h"
#include "rapi/interrupt.h"
#include "rapi/matrix_view.h"
#include "rapi/routines.h"

namespace {

// The columns in stretches of about INTERRUPT_CHECK_WORK values, a long
// column a stretch of rows at a time, with a check for an interrupt between.
template <class Values>
void columns_between_checks(const typename Values::element *data, const mrv::margin_shape &a,
                            bool mean, sacc_large_accumulator *large, double *out,
                            mrv::reduce_status *status) {
  interrupt_clock clock = {0};
  if (a.nrow < INTERRUPT_CHECK_WORK) {
    R_xlen_t per_stretch = INTERRUPT_CHECK_WORK / (a.nrow > 0 ? a.nrow : 1);
    for (R_xlen_t j = 0; j < a.ncol; j += per_stretch) {
      mrv::margin_shape part = a;
      part.ncol = a.ncol - j < per_stretch ? a.ncol - j : per_stretch;
      mrv::column_margins<Values>(data + j * a.nrow, part, mean, large, out + j, status);
      interrupt_tick(&clock, INTERRUPT_CHECK_WORK);
    }
    return;
  }
  for (R_xlen_t j = 0; j < a.ncol; ++j) {
    const typename Values::element *column = data + j * a.nrow;
    mrv::column_progress c;
    mrv::column_begin<Values>(&c, large);
    for (R_xlen_t row = 0; row < a.nrow;) {
      R_xlen_t to = a.nrow - row < INTERRUPT_CHECK_WORK ? a.nrow : row + INTERRUPT_CHECK_WORK;
      row = mrv::column_add_rows<Values>(column, a, row, to, &c, large);
      interrupt_tick(&clock, INTERRUPT_CHECK_WORK);
    }
    out[j] = mrv::margin_element(&c.slot, c.flags, mean, c.kept, status);
  }
}

// The rows in stretches of about INTERRUPT_CHECK_WORK values; rows wider
// than that (too wide to split) a block of rows and a stretch of columns at
// a time.
template <class Values>
void rows_between_checks(const typename Values::element *data, const mrv::margin_shape &a,
                         bool mean, double *out, mrv::reduce_status *status) {
  interrupt_clock clock = {0};
  if (a.ncol > INTERRUPT_CHECK_WORK) {
    mrv::reciprocal by = {0, 0};
    mrv::row_block_sums sums;
    for (R_xlen_t r0 = 0; r0 < a.nrow; r0 += mrv::kRowBlock) {
      R_xlen_t b = a.nrow - r0 < mrv::kRowBlock ? a.nrow - r0 : mrv::kRowBlock;
      R_xlen_t columns = INTERRUPT_CHECK_WORK / b;
      mrv::row_block_begin(&sums, b);
      for (R_xlen_t j0 = 0; j0 < a.ncol; j0 += columns) {
        R_xlen_t j1 = a.ncol - j0 < columns ? a.ncol : j0 + columns;
        mrv::row_block_add_columns<Values>(data, a, r0, b, j0, j1, &sums);
        interrupt_tick(&clock, INTERRUPT_CHECK_WORK);
      }
      mrv::row_block_end(&sums, a, r0, b, mean, out, &by, status);
    }
    return;
  }
  R_xlen_t per_stretch = INTERRUPT_CHECK_WORK / (a.ncol > 0 ? a.ncol : 1);
  if (per_stretch < 16) per_stretch = 16;
  for (R_xlen_t i = 0; i < a.nrow; i += per_stretch) {
    R_xlen_t end = a.nrow - i < per_stretch ? a.nrow : i + per_stretch;
    mrv::row_margins_range<Values>(data, a, i, end, mean, out, status);
    interrupt_tick(&clock, INTERRUPT_CHECK_WORK);
  }
}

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
      columns_between_checks<Values>(data, a.shape, mean, large, out, &status);
    else
      rows_between_checks<Values>(data, a.shape, mean, out, &status);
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
