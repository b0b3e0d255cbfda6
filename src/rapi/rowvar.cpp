// Exact grouped variances and standard deviations: the R layer checks the
// arguments and codes the groups; this routine reads the values as doubles
// and hands each column to the core.
#include "core/grouped/grouped_moments.h"
#include "core/running/window_moments.h"
#include "rapi/conventions.h"
#include "rapi/routines.h"

SEXP mrv_grouped_moments(SEXP x, SEXP nrow, SEXP ncol, SEXP codes, SEXP ngroups, SEXP na_rm,
                         SEXP sd) {
  if (TYPEOF(x) != REALSXP && TYPEOF(x) != INTSXP && TYPEOF(x) != LGLSXP)
    Rf_error("'x' must be a double, integer or logical vector");
  R_xlen_t nr = dimension_arg(nrow, "nrow", 2147483647.0);
  R_xlen_t nc = dimension_arg(ncol, "ncol", 2147483647.0);
  R_xlen_t ng = dimension_arg(ngroups, "ngroups", 2147483647.0);
  if (static_cast<double>(nr) * static_cast<double>(nc) != static_cast<double>(XLENGTH(x)))
    Rf_error("'x' must have nrow * ncol values");
  if (TYPEOF(codes) != INTSXP || XLENGTH(codes) != nr) Rf_error("'codes' must be one integer per row");
  const int *code = INTEGER_RO(codes);
  for (R_xlen_t i = 0; i < nr; ++i)
    if (code[i] < 1 || code[i] > ng) Rf_error("'codes' must lie in [1, ngroups]");
  int32_t flags = (Rf_asLogical(sd) == 1 ? mrv::kWindowSd : 0) |
                  (Rf_asLogical(na_rm) == 1 ? mrv::kWindowSkipNan : 0);
  const double *v = coerce_to_doubles(x, XLENGTH(x));
  auto *sums = static_cast<mrv::group_sums *>(transient_alloc(static_cast<size_t>(ng) + 1, sizeof(mrv::group_sums)));
  auto *pairs = static_cast<mrv::group_pairs *>(transient_alloc(static_cast<size_t>(ng) + 1, sizeof(mrv::group_pairs)));
  auto *sizes = static_cast<int64_t *>(transient_alloc(static_cast<size_t>(ng) + 1, sizeof(int64_t)));
  mrv::group_sizes(code, nr, ng, sizes);
  // The rows of each group together, only once a group needs them.
  int *order = nullptr;
  int64_t *start = nullptr;
  double *scratch = nullptr;
  SEXP result = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(ng), static_cast<int>(nc)));
  double *out = REAL(result);
  // The pairs first, unless they refused most groups of the last column
  // that tried them (then they are tried again every eighth column).
  bool with_pairs = true;
  for (R_xlen_t j = 0; j < nc; ++j) {
    bool tried = with_pairs || j % 8 == 0;
    int64_t refused = 0;
    int64_t slow = mrv::grouped_moments_stream(v + j * nr, nr, code, ng, sizes, flags, tried,
                                               pairs, sums, out + j * ng, &refused);
    if (tried) with_pairs = 2 * refused <= ng;
    if (slow > 0) {
      if (order == nullptr) {
        order = static_cast<int *>(transient_alloc(static_cast<size_t>(nr) + 1, sizeof(int)));
        start = static_cast<int64_t *>(transient_alloc(static_cast<size_t>(ng) + 1, sizeof(int64_t)));
        scratch = static_cast<double *>(transient_alloc(static_cast<size_t>(nr) + 1, sizeof(double)));
        mrv::group_rows(code, nr, ng, order, start);
      }
      mrv::grouped_moments_column(v + j * nr, order, start, ng, flags, scratch, out + j * ng, sums);
    }
    R_CheckUserInterrupt();
  }
  UNPROTECT(1);
  return result;
}
