// Running sums by group (exact_cumsum(x, group), exact_colCumsums(x,
// group = )): the arguments here, the kernels in core/running/grouped_running.h.
#include <climits>
#include <cstring>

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
// With `integers` 2, x holds integer64 bits and so does the result, with
// the status "int64_overflow" when a sum left the range. NULL when plain
// integers span too wide a range to be their own codes.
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
  const int kind = Rf_asInteger(integers);
  if (kind == 2 && TYPEOF(x) == REALSXP) {
    // The bits of each integer64, copied: a double pointer is not read as
    // integers.
    auto *v = static_cast<int64_t *>(transient_alloc(static_cast<size_t>(n > 0 ? n : 1), sizeof(int64_t)));
    if (n > 0) std::memcpy(v, REAL_RO(x), static_cast<size_t>(n) * sizeof(int64_t));
    auto *sums = static_cast<int64_t *>(transient_alloc(static_cast<size_t>(n > 0 ? n : 1), sizeof(int64_t)));
    bool overflow = false;
    for (R_xlen_t j = 0; j < ncol && bad < 0; ++j)
      bad = mrv::grouped_int64_running_sums(v + j * nrow, groups, nrow, grouped_memory, tick,
                                            sums + j * nrow, &overflow);
    answer = PROTECT(Rf_allocVector(REALSXP, n));
    PROTECT(answer);
    if (n > 0) std::memcpy(REAL(answer), sums, static_cast<size_t>(n) * sizeof(int64_t));
    if (overflow) set_status(answer, "int64_overflow");
  } else if (kind == 1 && TYPEOF(x) != REALSXP) {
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
