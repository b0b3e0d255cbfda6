// Running sums by group (exact_cumsum(x, group), exact_colCumsums(x,
// group = )): the arguments here, the kernels in core/running/grouped_running.h.
#include <climits>

#include "core/running/grouped_running.h"
#include "rapi/conventions.h"
#include "rapi/interrupt.h"
#include "rapi/routines.h"

namespace {

void tick_interrupt(void *context, int64_t work) {
  interrupt_tick(static_cast<interrupt_clock *>(context), static_cast<R_xlen_t>(work));
}

void *grouped_memory(size_t count, size_t size) { return transient_alloc(count, size); }

// Plain integer groups as their own codes, when their range is not much
// wider than the number of rows (their groups' pairs are set up whether a
// row has them or not): false when it is.
bool integer_range(const int *g, R_xlen_t n, mrv::group_codes *groups) {
  int low = INT_MAX, high = INT_MIN;
  for (R_xlen_t i = 0; i < n; ++i) {
    if (g[i] == NA_INTEGER) continue;
    low = g[i] < low ? g[i] : low;
    high = g[i] > high ? g[i] : high;
  }
  if (low > high) {  // every group NA
    *groups = {g, 0, 0};
    return true;
  }
  const int64_t span = static_cast<int64_t>(high) - low + 1;
  if (span > 2 * static_cast<int64_t>(n) + 65536) return false;
  *groups = {g, low, span};
  return true;
}

}  // namespace

// The running sums of every column of the nrow x ncol x within groups:
// `group` holds codes from 1 to ngroups (a factor's, or match()'s), or,
// with ngroups NULL, plain integers that are their own groups; NA is in no
// group. With `integers` TRUE, an integer or logical x gives list(integer
// sums, overflowed), as cumsum() gives them; otherwise a double vector.
// NULL when plain integers span too wide a range to be their own codes.
SEXP mrv_grouped_cumsum(SEXP x, SEXP nrow_arg, SEXP ncol_arg, SEXP group, SEXP ngroups_arg,
                        SEXP integers) {
  R_xlen_t nrow = dimension_arg(nrow_arg, "nrow", 4503599627370496.0);
  R_xlen_t ncol = dimension_arg(ncol_arg, "ncol", 4503599627370496.0);
  if (nrow != 0 && ncol > R_XLEN_T_MAX / nrow) Rf_error("'nrow' times 'ncol' is too large");
  if (TYPEOF(x) != REALSXP && TYPEOF(x) != INTSXP && TYPEOF(x) != LGLSXP)
    Rf_error("'x' must be a double, integer or logical vector");
  if (XLENGTH(x) != nrow * ncol) Rf_error("'x' must have nrow times ncol elements");
  if (TYPEOF(group) != INTSXP || XLENGTH(group) != nrow)
    Rf_error("'group' must be an integer vector of nrow codes");
  mrv::group_codes groups;
  if (Rf_isNull(ngroups_arg)) {
    if (!integer_range(INTEGER_RO(group), nrow, &groups)) return R_NilValue;
  } else {
    groups = {INTEGER_RO(group), 1, dimension_arg(ngroups_arg, "ngroups", static_cast<double>(INT_MAX))};
  }
  interrupt_clock clock = {0};
  mrv::grouped_tick tick = {tick_interrupt, &clock};
  const R_xlen_t n = nrow * ncol;
  int64_t bad = -1;
  SEXP answer;
  if (Rf_asLogical(integers) == 1 && TYPEOF(x) != REALSXP) {
    SEXP result = PROTECT(Rf_allocVector(INTSXP, n));
    const int *v = TYPEOF(x) == INTSXP ? INTEGER_RO(x) : LOGICAL_RO(x);
    bool overflow = false;
    for (R_xlen_t j = 0; j < ncol && bad < 0; ++j) {
      const void *vmax = vmaxget();
      bad = mrv::grouped_int_running_sums(v + j * nrow, groups, nrow, grouped_memory, tick,
                                          INTEGER(result) + j * nrow, &overflow);
      vmaxset(vmax);
    }
    answer = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(answer, 0, result);
    SET_VECTOR_ELT(answer, 1, Rf_ScalarLogical(overflow ? 1 : 0));
  } else {
    const double *v = coerce_to_doubles(x, n);
    answer = PROTECT(Rf_allocVector(REALSXP, n));
    PROTECT(answer);
    for (R_xlen_t j = 0; j < ncol && bad < 0; ++j) {
      // Each column's work memory goes back before the next.
      const void *vmax = vmaxget();
      bad = mrv::grouped_running_sums(v + j * nrow, groups, nrow, grouped_memory, tick,
                                      REAL(answer) + j * nrow, nullptr);
      vmaxset(vmax);
    }
  }
  if (bad >= 0)
    Rf_error("'group' has code %d at row %lld, outside 1 to %lld", groups.codes[bad],
             static_cast<long long>(bad + 1), static_cast<long long>(groups.ngroups));
  UNPROTECT(2);
  return answer;
}
