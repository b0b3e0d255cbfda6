// Exact grouped sums (R's rowsum) and means: the arguments here, the
// kernels in core/rowsum.h and core/rowmean.h.
#include <climits>

#include "core/grouped/grouped_threads.h"
#include "core/grouped/rowmean.h"
#include "core/grouped/rowsum.h"
#include "rapi/interrupt.h"
#include "rapi/matrix_view.h"
#include "rapi/routines.h"
#include "rapi/threads.h"

namespace {

// Holds borrowed pointers, not copies: the codes belong to `groups`, so the struct must not
// outlive the call's arguments.
struct rowsum_args {
  mrv::rowsum_shape shape;
  matrix_view view;
};

rowsum_args read_rowsum_args(SEXP x, SEXP nrow, SEXP ncol, SEXP groups, SEXP ngroups, SEXP na_rm) {
  // The result's dimensions are R integers.
  const double dim_limit = static_cast<double>(INT_MAX);
  rowsum_args a;
  mrv::rowsum_shape &s = a.shape;
  s.nrow = dimension_arg(nrow, "nrow", static_cast<double>(R_XLEN_T_MAX));
  s.ncol = dimension_arg(ncol, "ncol", dim_limit);
  s.ngroups = dimension_arg(ngroups, "ngroups", dim_limit);
  if (static_cast<double>(s.ngroups) * static_cast<double>(s.ncol) >
      static_cast<double>(R_XLEN_T_MAX))
    Rf_error("ngroups * ncol = %lld * %lld cells is too many for a matrix",
             static_cast<long long>(s.ngroups), static_cast<long long>(s.ncol));
  s.na_rm = Rf_asLogical(na_rm) == 1;
  if (TYPEOF(groups) != INTSXP)
    Rf_error("'groups' must be an integer vector, not of type '%s'",
             Rf_type2char(static_cast<SEXPTYPE>(TYPEOF(groups))));
  if (XLENGTH(groups) < s.nrow)
    Rf_error("'groups' has %lld codes, fewer than nrow = %lld",
             static_cast<long long>(XLENGTH(groups)), static_cast<long long>(s.nrow));
  s.codes = INTEGER_RO(groups);
  auto *sizes = static_cast<int64_t *>(
      transient_alloc(static_cast<size_t>(s.ngroups > 0 ? s.ngroups : 1), sizeof(int64_t)));
  int64_t bad = mrv::count_group_rows(s.codes, s.nrow, s.ngroups, sizes);
  if (bad >= 0) {
    int c = s.codes[bad];
    if (c == NA_INTEGER) Rf_error("'groups' is NA at row %lld", static_cast<long long>(bad + 1));
    Rf_error("'groups' has code %d at row %lld, outside 1 to ngroups = %lld", c,
             static_cast<long long>(bad + 1), static_cast<long long>(s.ngroups));
  }
  s.sizes = sizes;
  check_matrix_arg(x, s.nrow, s.ncol);
  a.view = make_matrix_view(x);
  return a;
}

}  // namespace

namespace {

// The grouped sums, or means, on up to nthreads threads: a long column of
// doubles or integers (not read through ALTREP, which only this thread may
// read) whose groups the split takes has its rows cut among the threads.
SEXP grouped_routine(SEXP x, SEXP nrow, SEXP ncol, SEXP groups, SEXP ngroups, SEXP na_rm,
                     int nthreads, bool mean) {
  rowsum_args a = read_rowsum_args(x, nrow, ncol, groups, ngroups, na_rm);
  SEXP result = PROTECT(
      Rf_allocMatrix(REALSXP, static_cast<int>(a.shape.ngroups), static_cast<int>(a.shape.ncol)));
  double *out = REAL(result);
  mrv::reduce_status status = {false, false};
  // The kernels call back after every stretch of rows, on this thread and
  // outside their changes of the floating-point modes, for a check for an
  // interrupt.
  interrupt_clock clock = {0};
  auto tick = [&clock](int64_t rows) { interrupt_tick(&clock, static_cast<R_xlen_t>(rows)); };
  int64_t largest = 0;
  for (int64_t g = 0; g < a.shape.ngroups; ++g)
    largest = a.shape.sizes[g] > largest ? a.shape.sizes[g] : largest;
  int threads = ALTREP(x) ? 1 : threads_for(a.shape.nrow * a.shape.ncol, nthreads);
#ifdef MRV_SPLIT_SUMS
  // Cut among threads, the rows of a column each set up, merge and settle
  // every group's pair: worth it only over parts well beyond the number of
  // groups. Whole columns per thread need nothing of the kind.
  if (!mrv::threads_take_columns(a.shape, threads)) {
    threads = ALTREP(x) ? 1 : threads_for(a.shape.nrow, nthreads);
    while (threads > 1 && a.shape.nrow / threads < 4 * a.shape.ngroups) --threads;
  }
#endif
#ifdef MRV_SPLIT_SUMS
  if (threads > 1 && largest <= mrv::kStreamLargestGroup) {
    auto alloc = transient_alloc;
    auto *states = static_cast<mrv::stream_state *>(
        transient_alloc(static_cast<size_t>(threads), sizeof(mrv::stream_state)));
    for (int t = 0; t < threads; ++t)
      states[t] = mrv::make_stream_state(a.shape.ngroups, largest, alloc);
    auto *inverse = static_cast<double *>(
        transient_alloc(static_cast<size_t>(a.shape.ngroups > 0 ? a.shape.ngroups : 1), sizeof(double)));
    with_matrix_data(a.view, [&](auto values, const auto *data) {
      mrv::grouped_threaded<decltype(values)>(data, a.shape, mean, states, threads, inverse, out,
                                              &status.overflow, tick, THREAD_STRETCH);
    });
    finish_status(result, status);
    UNPROTECT(1);
    return result;
  }
#endif
  with_matrix_data(a.view, [&](auto values, const auto *data) {
    if (mean)
      mrv::rowmean<decltype(values)>(data, a.shape, transient_alloc, out, &status.overflow, tick);
    else
      mrv::rowsum<decltype(values)>(data, a.shape, transient_alloc, out, &status.overflow, tick);
  });
  finish_status(result, status);
  UNPROTECT(1);
  return result;
}

}  // namespace

SEXP mrv_by(SEXP x, SEXP nrow, SEXP ncol, SEXP groups, SEXP ngroups, SEXP na_rm) {
  return grouped_routine(x, nrow, ncol, groups, ngroups, na_rm, 1, false);
}

// The grouped sums (or, with `mean`, for every group and column, the exact
// sum of the column over the group's rows divided exactly by the number of
// values kept) of exact_rowsum() and exact_rowmean(), on the threads the
// policy gives for the number of rows.
SEXP mrv_grouped(SEXP x, SEXP nrow, SEXP ncol, SEXP groups, SEXP ngroups, SEXP na_rm, SEXP mean,
                 SEXP nthreads) {
  int threads = thread_policy(nthreads, Rf_asReal(nrow));
  return grouped_routine(x, nrow, ncol, groups, ngroups, na_rm, threads, Rf_asLogical(mean) == 1);
}

// The integer groups of a plain integer vector without NA, coded as
// rowsum() sorts them, by counting: list(groups, codes), the groups being
// the integers that occur, in increasing order, and each code the rank of
// its row's integer among them. NULL when there is an NA or when the
// integers span a range much wider than the number of rows (R then codes
// them by hashing, which gives the same result).
SEXP mrv_group_codes(SEXP group) {
  if (TYPEOF(group) != INTSXP) Rf_error("'group' must be an integer vector");
  const R_xlen_t n = XLENGTH(group);
  if (n == 0) return R_NilValue;
  const int *g = INTEGER_RO(group);
  int low = INT_MAX, high = INT_MIN + 1;
  bool missing = false;
  for (R_xlen_t i = 0; i < n; ++i) {
    missing |= g[i] == NA_INTEGER;
    low = g[i] < low ? g[i] : low;
    high = g[i] > high ? g[i] : high;
  }
  if (missing) return R_NilValue;
  const double span = static_cast<double>(high) - static_cast<double>(low) + 1;
  if (span > 2 * static_cast<double>(n) + 1024) return R_NilValue;
  const R_xlen_t width = static_cast<R_xlen_t>(span);
  auto *rank = static_cast<int *>(transient_alloc(static_cast<size_t>(width), sizeof(int)));
  for (R_xlen_t k = 0; k < width; ++k) rank[k] = 0;
  for (R_xlen_t i = 0; i < n; ++i) rank[g[i] - low] = 1;
  // rank[k] becomes the 1-based rank of low + k among the integers present.
  int present = 0;
  for (R_xlen_t k = 0; k < width; ++k) {
    present += rank[k];
    rank[k] = present;
  }
  SEXP result = PROTECT(Rf_allocVector(VECSXP, 2));
  SEXP groups = Rf_allocVector(INTSXP, present);
  SET_VECTOR_ELT(result, 0, groups);
  int *out_groups = INTEGER(groups);
  for (R_xlen_t k = 0, r = 0; k < width; ++k)
    if (rank[k] != r) out_groups[r++] = low + static_cast<int>(k);
  if (low == 1 && present == width) {
    SET_VECTOR_ELT(result, 1, group);  // the codes are the integers themselves
  } else {
    SEXP codes = Rf_allocVector(INTSXP, n);
    SET_VECTOR_ELT(result, 1, codes);
    int *c = INTEGER(codes);
    for (R_xlen_t i = 0; i < n; ++i) c[i] = rank[g[i] - low];
  }
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(names, 0, Rf_mkChar("groups"));
  SET_STRING_ELT(names, 1, Rf_mkChar("codes"));
  Rf_setAttrib(result, R_NamesSymbol, names);
  UNPROTECT(2);
  return result;
}
