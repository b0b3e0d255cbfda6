// Weighted means: the exact quotient of exact sums, rounded once. (Grouped
// means are beside the grouped sums, in rowsum.cpp.)
#include "core/moments/threaded_moments.h"
#include "rapi/moment_reader.h"
#include "rapi/routines.h"
#include "rapi/threads.h"

namespace {

// The weighted mean of plain vectors on threads, each adding the pairs of
// its part into sums of its own; false (to leave it to one thread) for
// ALTREP or short input, and when a value or weight kept is not finite,
// whose outcome the one-thread rules decide.
bool weighted_mean_on_threads(SEXP x, SEXP w, bool drop, int threads, double *out) {
  R_xlen_t n = XLENGTH(x);
  int use = threads_for(n, threads);
  if (use < 2 || ALTREP(x) || ALTREP(w)) return false;
  auto plain = [](SEXP v) -> const void * {
    if (TYPEOF(v) == REALSXP) return REAL_RO(v);
    if (TYPEOF(v) == INTSXP) return INTEGER_RO(v);
    if (TYPEOF(v) == LGLSXP) return LOGICAL_RO(v);
    return nullptr;
  };
  const void *xd = plain(x), *wd = plain(w);
  if (xd == nullptr || wd == nullptr) return false;
  auto *parts = reinterpret_cast<mrv::weighted_sums *>(
      R_alloc(static_cast<size_t>(use), sizeof(mrv::weighted_sums)));
  mrv::threads_weighted_start(parts, transient_large(mrv::kWeightedLarge * use), use);
  auto run = [&](auto xv, auto wv) {
    using XValues = decltype(xv);
    using WValues = decltype(wv);
    auto *xp = static_cast<const typename XValues::element *>(xd);
    auto *wp = static_cast<const typename WValues::element *>(wd);
    for (int64_t offset = 0; offset < n; offset += THREAD_STRETCH) {
      int64_t length = n - offset < THREAD_STRETCH ? n - offset : THREAD_STRETCH;
      mrv::threads_weighted_add<XValues, WValues>(parts, use, xp + offset, wp + offset, length,
                                                  drop);
      R_CheckUserInterrupt();
    }
  };
  bool x_doubles = TYPEOF(x) == REALSXP, w_doubles = TYPEOF(w) == REALSXP;
  if (x_doubles && w_doubles)
    run(mrv::double_values{}, mrv::double_values{});
  else if (x_doubles)
    run(mrv::double_values{}, mrv::int_values{});
  else if (w_doubles)
    run(mrv::int_values{}, mrv::double_values{});
  else
    run(mrv::int_values{}, mrv::int_values{});
  mrv::weighted_merge(parts, use);
  return mrv::weighted_value(&parts[0], out);
}

}  // namespace

// sum(x w) / sum(w) over the pairs with w != 0, as weighted.mean() takes
// them; with na_rm the pairs whose x is NA or NaN go first. Non-finite
// values give what base R's division of the two sums gives.
SEXP mrv_weighted_mean(SEXP x, SEXP w, SEXP na_rm, SEXP nthreads) {
  R_xlen_t n = XLENGTH(x);
  if (XLENGTH(w) != n) Rf_error("'x' and 'w' must have the same length");
  bool drop = Rf_asLogical(na_rm) == 1;
  int threads = thread_policy(nthreads, static_cast<double>(n));
  double on_threads;
  if (weighted_mean_on_threads(x, w, drop, threads, &on_threads))
    return Rf_ScalarReal(on_threads);
  double_source xs = double_source_of(x, n);
  double_source ws = double_source_of(w, n);
  mrv::weighted_sums sums;
  mrv::weighted_start(&sums, moment_memory(n, mrv::kWeightedLarge));
  double x_buffer[REGION_SIZE];
  double w_buffer[REGION_SIZE];
  for (R_xlen_t offset = 0; offset < n; offset += REGION_SIZE) {
    check_interrupt_at(offset);
    R_xlen_t length = n - offset < REGION_SIZE ? n - offset : REGION_SIZE;
    const double *u = doubles_at(&xs, offset, length, x_buffer);
    const double *v = doubles_at(&ws, offset, length, w_buffer);
    mrv::weighted_add<mrv::double_values, mrv::double_values>(&sums, u, v, length, drop);
  }
  return Rf_ScalarReal(mrv::weighted_mean_value(&sums));
}

// The weighted mean of values and weights given as exact halves (the n
// high halves, then the n low ones: integer64 halves, or a double and 0),
// the exact sum(x w) / sum(w) rounded once; NULL when a value or weight
// kept is not finite, whose outcome the caller takes from the doubles.
SEXP mrv_halves_weighted_mean(SEXP x, SEXP w, SEXP na_rm, SEXP nthreads) {
  if (TYPEOF(x) != REALSXP || TYPEOF(w) != REALSXP || ALTREP(x) || ALTREP(w))
    Rf_error("the halves must be double vectors");
  R_xlen_t n = XLENGTH(x) / 2;
  if (XLENGTH(w) / 2 != n) Rf_error("'x' and 'w' must have the same length");
  bool drop = Rf_asLogical(na_rm) == 1;
  int threads = thread_policy(nthreads, static_cast<double>(n));
  int use = threads_for(n, threads);
  auto *parts = reinterpret_cast<mrv::weighted_sums *>(
      R_alloc(static_cast<size_t>(use), sizeof(mrv::weighted_sums)));
  mrv::threads_weighted_start(parts, transient_large(mrv::kWeightedLarge * use), use);
  const double *xh = REAL_RO(x), *wh = REAL_RO(w);
  for (int64_t offset = 0; offset < n; offset += THREAD_STRETCH) {
    int64_t length = n - offset < THREAD_STRETCH ? n - offset : THREAD_STRETCH;
    mrv::threads_weighted_add_halves(parts, use, xh + offset, xh + n + offset, wh + offset,
                                     wh + n + offset, length, drop);
    R_CheckUserInterrupt();
  }
  mrv::weighted_merge(parts, use);
  double v;
  if (!mrv::weighted_value(&parts[0], &v)) return R_NilValue;
  return Rf_ScalarReal(v);
}
