// Exact grouped sums (R's rowsum): the arguments here, the kernels in
// core/rowsum.h.
#include <climits>

#include "core/rowsum.h"
#include "rapi/interrupt.h"
#include "rapi/matrix_view.h"
#include "rapi/routines.h"

namespace {

// The codes index the kernels' arrays, so every one of them is checked.
void check_codes(const int *codes, R_xlen_t nrow, R_xlen_t ngroups) {
  // With no rows nothing is checked, so ngroups may then be 0; with any row, ngroups = 0 rejects
  // every code.
  for (R_xlen_t i = 0; i < nrow; ++i) {
    int c = codes[i];
    // NA_INTEGER is the smallest int, so without this test it would be reported below as an
    // out-of-range code.
    if (c == NA_INTEGER)
      Rf_error("'groups' is NA at row %lld", static_cast<long long>(i + 1));
    if (c < 1 || c > ngroups)
      Rf_error("'groups' has code %d at row %lld, outside 1 to ngroups = %lld", c,
               static_cast<long long>(i + 1), static_cast<long long>(ngroups));
  }
}

// Holds borrowed pointers, not copies: the codes belong to `groups`, so the struct must not
// outlive the call's arguments.
struct rowsum_args {
  mrv::rowsum_shape shape;
  matrix_view view;
};

// The order matters: dimensions are settled first, then the type and length of `groups`, and only
// then are its codes read.
rowsum_args read_rowsum_args(SEXP x, SEXP nrow, SEXP ncol, SEXP groups, SEXP ngroups, SEXP na_rm) {
  // The result's dimensions are R integers.
  const double dim_limit = static_cast<double>(INT_MAX);
  rowsum_args a;
  mrv::rowsum_shape &s = a.shape;
  s.nrow = dimension_arg(nrow, "nrow", static_cast<double>(R_XLEN_T_MAX));
  s.ncol = dimension_arg(ncol, "ncol", dim_limit);
  s.ngroups = dimension_arg(ngroups, "ngroups", dim_limit);
  // Multiplied as doubles, because the integer product could overflow before it was compared.
  if (static_cast<double>(s.ngroups) * static_cast<double>(s.ncol) >
      static_cast<double>(R_XLEN_T_MAX))
    Rf_error("ngroups * ncol = %lld * %lld cells is too many for a matrix",
             static_cast<long long>(s.ngroups), static_cast<long long>(s.ncol));
  s.na_rm = Rf_asLogical(na_rm) == 1;
  if (TYPEOF(groups) != INTSXP)
    Rf_error("'groups' must be an integer vector, not of type '%s'",
             Rf_type2char(static_cast<SEXPTYPE>(TYPEOF(groups))));
  // Extra codes are allowed; only the first nrow are checked and used.
  if (XLENGTH(groups) < s.nrow)
    Rf_error("'groups' has %lld codes, fewer than nrow = %lld",
             static_cast<long long>(XLENGTH(groups)), static_cast<long long>(s.nrow));
  s.codes = INTEGER_RO(groups);
  check_codes(s.codes, s.nrow, s.ngroups);
  check_matrix_arg(x, s.nrow, s.ncol);
  a.view = make_matrix_view(x);
  return a;
}

}  // namespace

SEXP mrv_by(SEXP x, SEXP nrow, SEXP ncol, SEXP groups, SEXP ngroups, SEXP na_rm) {
  rowsum_args a = read_rowsum_args(x, nrow, ncol, groups, ngroups, na_rm);
  SEXP result = PROTECT(
      Rf_allocMatrix(REALSXP, static_cast<int>(a.shape.ngroups), static_cast<int>(a.shape.ncol)));
  double *out = REAL(result);
  mrv::reduce_status status = {false, false};
  // Columns in stretches of about INTERRUPT_CHECK_WORK values, with a check
  // for an interrupt between; a long column of few groups (which the core
  // sums by chunks of rows) a stretch of rows at a time.
  interrupt_clock clock = {0};
#ifdef MRV_SPLIT_SUMS
  // Taken only when one column exceeds a whole stretch, so that an interrupt can be noticed inside
  // a column and not just between columns.
  if (a.shape.nrow > INTERRUPT_CHECK_WORK && a.shape.ngroups <= mrv::kChunkedGroups) {
    // Allocated once and reused: each column begins the sums afresh, feeds them its rows in order,
    // and ends by writing its ngroups results.
    const mrv::chunk_sums sums = mrv::make_chunk_sums(a.shape.ngroups, transient_alloc);
    with_matrix_data(a.view, [&](auto values, const auto *data) {
      for (R_xlen_t j = 0; j < a.shape.ncol; ++j) {
        mrv::chunk_column_begin(sums, a.shape.ngroups);
        for (R_xlen_t r = 0; r < a.shape.nrow; r += INTERRUPT_CHECK_WORK) {
          // The last stretch stops at nrow. Comparing the rows left, and not r plus the step,
          // avoids overflow.
          R_xlen_t to = a.shape.nrow - r < INTERRUPT_CHECK_WORK ? a.shape.nrow : r + INTERRUPT_CHECK_WORK;
          mrv::chunk_column_rows<decltype(values)>(data + j * a.shape.nrow, a.shape, r, to, sums);
          interrupt_tick(&clock, INTERRUPT_CHECK_WORK);
        }
        mrv::chunk_column_end(sums, a.shape.ngroups, out + j * a.shape.ngroups, &status.overflow);
      }
    });
    finish_status(result, status);
    UNPROTECT(1);
    return result;
  }
#endif
  // An empty column would divide by zero, so it counts as one row. When nrow is a third of
  // INTERRUPT_CHECK_WORK, three columns go together.
  R_xlen_t per_stretch = INTERRUPT_CHECK_WORK / (a.shape.nrow > 0 ? a.shape.nrow : 1);
  // A column longer than the budget gives 0, and the loop below would then never advance.
  if (per_stretch < 1) per_stretch = 1;
  with_matrix_data(a.view, [&](auto values, const auto *data) {
    for (R_xlen_t j = 0; j < a.shape.ncol; j += per_stretch) {
      // A copy with only ncol narrowed: codes, groups and na_rm are the same for each stretch.
      mrv::rowsum_shape part = a.shape;
      part.ncol = a.shape.ncol - j < per_stretch ? a.shape.ncol - j : per_stretch;
      // Each stretch's working memory is given back before the next.
      const void *mark = vmaxget();
      // Input advances by nrow per column and output by ngroups. The overflow flag is shared by
      // all stretches, so the status is attached once, after the last.
      mrv::rowsum<decltype(values)>(data + j * a.shape.nrow, part, transient_alloc,
                                    out + j * a.shape.ngroups, &status.overflow);
      vmaxset(mark);
      interrupt_tick(&clock, INTERRUPT_CHECK_WORK);
    }
  });
  finish_status(result, status);
  UNPROTECT(1);
  return result;
}
