// Sums, means, dot products and column and row sums and means on threads. The sums,
// means and dot products take the threaded path for the common long input
// (one plain double, integer or logical vector, of finite values or R's NA
// for integers), and hand everything else to the one-thread routine:
// ALTREP input, which only the main thread may read, short input, and any
// result that meets an infinity, a NaN or an edge of the counts, which the
// one-thread routine resolves by its rules (reading the data again there
// costs about as much as the rare case it serves). Column and row margins
// are read as the one-thread routine reads them (core/threaded_margins.h). Every
// path holds the exact sum, so all give the same bits.
#include <type_traits>

#include "core/cascade/cascade_sum.h"
#include "core/margins/threaded_margins.h"
#include "rapi/matrix_view.h"
#include "rapi/routines.h"
#include "rapi/threads.h"

namespace {

// A vector read in place by the threads, or nothing.
struct plain_input {
  const double *doubles;
  const int *ints;
  int64_t n;
};

plain_input plain_of(SEXP v) {
  plain_input in = {nullptr, nullptr, 0};
  if (ALTREP(v)) return in;
  switch (TYPEOF(v)) {
    case REALSXP: in.doubles = REAL_RO(v); break;
    case INTSXP: in.ints = INTEGER_RO(v); break;
    case LGLSXP: in.ints = LOGICAL_RO(v); break;
    default: return in;
  }
  in.n = XLENGTH(v);
  return in;
}

bool is_plain(const plain_input &in) { return in.doubles != nullptr || in.ints != nullptr; }

bool met_nonfinite(const sacc_large_accumulator *acc) {
  return acc->small.inf != 0 || acc->small.nan != 0;
}

// The exact sum of the input into accs[0], on nthreads threads; returns
// the number of values added. Integer NAs are always left out (the count
// then decides their outcome), NaNs only under NA removal.
int64_t threaded_sum_into(sacc_large_accumulator *accs, int nthreads, const plain_input &in,
                          bool na_rm) {
  int64_t dropped =
      in.doubles != nullptr
          ? threaded_addv<mrv::double_values>(accs, nthreads, in.doubles, in.n, na_rm)
          : threaded_addv<mrv::int_values>(accs, nthreads, in.ints, in.n, true);
  mrv::threads_merge(accs, nthreads);
  return in.n - dropped;
}

// The sum or mean of a plain vector on threads, or false to leave it to
// the one-thread routine.
bool threaded_sum_or_mean(const plain_input &in, bool na_rm, bool mean, int nthreads,
                          double *out) {
  sacc_large_accumulator *accs = new_thread_accumulators(nthreads);
  int64_t kept = threaded_sum_into(accs, nthreads, in, na_rm);
  if (met_nonfinite(accs)) return false;
  // An integer NA kept out while NA removal is off: the result is NA.
  if (kept < in.n && in.ints != nullptr && !na_rm) {
    *out = NA_REAL;
    return true;
  }
  if (mean && (kept == 0 || kept > mrv::kMaxDivisor)) return false;
  double v = mean ? sacc_large_div_unsigned(accs, static_cast<uint32_t>(kept))
                  : sacc_large_round(accs);
  if (is_nonfinite_value(v)) return false;
  *out = v;
  return true;
}

constexpr int64_t CASCADE_BEFORE_THREADS = int64_t{1} << 18;

SEXP sum_or_mean_threads(SEXP x, SEXP na_rm, SEXP nthreads, bool mean) {
  int threads = thread_count_arg(nthreads);
  if (TYPEOF(x) == VECSXP && XLENGTH(x) == 1) {
    plain_input in = plain_of(VECTOR_ELT(x, 0));
    int use = threads_for(in.n, threads);
    double v;
#ifdef MRV_CASCADE_SUMS
    // Up to a few hundred thousand values the certified cascade on one
    // thread (core/cascade_sum.h) is quicker than starting the threads.
    if (is_plain(in) && in.n > 0 && in.n <= CASCADE_BEFORE_THREADS &&
        (in.doubles ? mrv::cascade_vector_result<mrv::double_values>(in.doubles, in.n, mean, &v)
                    : mrv::cascade_vector_result<mrv::int_values>(in.ints, in.n, mean, &v)))
      return Rf_ScalarReal(v);
#endif
    if (is_plain(in) && use > 1 && threaded_sum_or_mean(in, Rf_asLogical(na_rm) == 1, mean, use, &v))
      return Rf_ScalarReal(v);
  }
  return mean ? mrv_mean(x, na_rm) : mrv_sum(x, na_rm);
}

// The products into the threads' certified cascades first; what they do
// not settle, into the threads' accumulators.
template <class XValues, class YValues>
bool threaded_dot_cascade(int nthreads, const typename XValues::element *x,
                          const typename YValues::element *y, int64_t n, double *out) {
#ifdef MRV_CASCADE_DOTS
  return threaded_cascade_products<XValues, YValues>(nthreads, x, y, n, out);
#else
  (void)nthreads, (void)x, (void)y, (void)n, (void)out;
  return false;
#endif
}

bool threaded_dot(const plain_input &a, const plain_input &b, int nthreads, double *out) {
  int64_t n = a.n;
  bool settled;
  if (a.doubles && b.doubles)
    settled = threaded_dot_cascade<mrv::double_values, mrv::double_values>(nthreads, a.doubles, b.doubles, n, out);
  else if (a.doubles)
    settled = threaded_dot_cascade<mrv::double_values, mrv::int_values>(nthreads, a.doubles, b.ints, n, out);
  else if (b.doubles)
    settled = threaded_dot_cascade<mrv::int_values, mrv::double_values>(nthreads, a.ints, b.doubles, n, out);
  else
    settled = threaded_dot_cascade<mrv::int_values, mrv::int_values>(nthreads, a.ints, b.ints, n, out);
  if (settled) return true;
  sacc_large_accumulator *accs = new_thread_accumulators(nthreads);
  if (a.doubles && b.doubles)
    threaded_add_products<mrv::double_values, mrv::double_values>(accs, nthreads, a.doubles, b.doubles, n);
  else if (a.doubles)
    threaded_add_products<mrv::double_values, mrv::int_values>(accs, nthreads, a.doubles, b.ints, n);
  else if (b.doubles)
    threaded_add_products<mrv::int_values, mrv::double_values>(accs, nthreads, a.ints, b.doubles, n);
  else
    threaded_add_products<mrv::int_values, mrv::int_values>(accs, nthreads, a.ints, b.ints, n);
  mrv::threads_merge(accs, nthreads);
  if (met_nonfinite(accs)) return false;
  double v = sacc_large_round(accs);
  if (is_nonfinite_value(v)) return false;
  *out = v;
  return true;
}

// Wide matrices: batches of whole columns, each batch's columns cut among
// the threads, about THREAD_STRETCH values per thread between interrupt
// checks.
template <class Values>
void wide_columns(const typename Values::element *data, const mrv::margin_shape &a, bool mean,
                  sacc_large_accumulator *accs, int nthreads, double *out,
                  mrv::reduce_status *status) {
  int64_t rows = a.nrow > 0 ? a.nrow : 1;
  int64_t batch = THREAD_STRETCH / rows * nthreads;
  if (batch < nthreads) batch = nthreads;
  for (int64_t j0 = 0; j0 < a.ncol; j0 += batch) {
    int64_t j1 = a.ncol - j0 < batch ? a.ncol : j0 + batch;
    mrv::threads_column_ranges<Values>(data, a, j0, j1, mean, accs, nthreads, out, status);
    R_CheckUserInterrupt();
  }
}

// Long columns: each on all the threads; a column that the parts cannot
// settle is formed again by the one-thread kernel.
template <class Values>
void long_columns(const typename Values::element *data, const mrv::margin_shape &a, bool mean,
                  sacc_large_accumulator *accs, int nthreads, double *out,
                  mrv::reduce_status *status) {
  constexpr bool integers = !std::is_same_v<typename Values::element, double>;
  for (int64_t j = 0; j < a.ncol; ++j) {
    const typename Values::element *column = data + j * a.nrow;
    if (j > 0) mrv::threads_init(accs, nthreads);
    int64_t dropped = threaded_addv<Values>(accs, nthreads, column, a.nrow, integers || a.na_rm);
    mrv::threads_merge(accs, nthreads);
    bool na_decides = integers && dropped > 0 && !a.na_rm;
    if (na_decides || !mrv::column_from_parts(accs, a.nrow - dropped, mean, &out[j])) {
      mrv::margin_shape one = a;
      one.ncol = 1;
      mrv::column_margins<Values>(column, one, mean, &accs[0], &out[j], status);
      R_CheckUserInterrupt();
    }
  }
}

// The checked shape of a margin routine's matrix.
mrv::margin_shape margin_args(SEXP x, SEXP nrow, SEXP ncol, SEXP na_rm) {
  const double limit = static_cast<double>(R_XLEN_T_MAX);
  mrv::margin_shape a;
  a.nrow = dimension_arg(nrow, "nrow", limit);
  a.ncol = dimension_arg(ncol, "ncol", limit);
  a.na_rm = Rf_asLogical(na_rm) == 1;
  check_matrix_arg(x, a.nrow, a.ncol);
  return a;
}

SEXP columns_threads(SEXP x, SEXP nrow, SEXP ncol, SEXP na_rm, SEXP nthreads, bool mean) {
  int threads = thread_count_arg(nthreads);
  mrv::margin_shape a = margin_args(x, nrow, ncol, na_rm);
  int use = threads_for(a.nrow * a.ncol, threads);
  if (use < 2) return mean ? mrv_colmeans(x, nrow, ncol, na_rm) : mrv_colsums(x, nrow, ncol, na_rm);

  // Everything R may refuse (an ALTREP matrix too large to expand, the
  // result) is done before any thread starts: a thread that cannot start
  // ends the process, an R error does not.
  matrix_view view = make_matrix_view(x);
  SEXP result = PROTECT(Rf_allocVector(REALSXP, a.ncol));
  double *out = REAL(result);
  mrv::reduce_status status = {false, false};
  sacc_large_accumulator *accs = new_thread_accumulators(use);
  // Columns enough to keep every thread busy go to the threads whole.
  bool wide = a.ncol >= 4 * use || threads_for(a.nrow, use) < 2;
  with_matrix_data(view, [&](auto values, const auto *data) {
    using Values = decltype(values);
    if (wide)
      wide_columns<Values>(data, a, mean, accs, use, out, &status);
    else
      long_columns<Values>(data, a, mean, accs, threads_for(a.nrow, use), out, &status);
  });
  finish_status(result, status);
  UNPROTECT(1);
  return result;
}

// Row sums and means: stretches of rows of about THREAD_STRETCH values
// per thread, each stretch's rows cut among the threads, with a check for
// an interrupt between stretches.
template <class Values>
void row_stretches(const typename Values::element *data, const mrv::margin_shape &a, bool mean,
                   int nthreads, double *out, mrv::reduce_status *status) {
  int64_t per_stretch = THREAD_STRETCH / (a.ncol > 0 ? a.ncol : 1) * nthreads;
  if (per_stretch < 16 * nthreads) per_stretch = 16 * nthreads;
  for (int64_t r0 = 0; r0 < a.nrow; r0 += per_stretch) {
    int64_t r1 = a.nrow - r0 < per_stretch ? a.nrow : r0 + per_stretch;
    mrv::threads_row_ranges<Values>(data, a, r0, r1, mean, nthreads, out, status);
    R_CheckUserInterrupt();
  }
}

SEXP rows_threads(SEXP x, SEXP nrow, SEXP ncol, SEXP na_rm, SEXP nthreads, bool mean) {
  int threads = thread_count_arg(nthreads);
  mrv::margin_shape a = margin_args(x, nrow, ncol, na_rm);
  // Rows wider than a stretch, or too few to share, stay on one thread.
  int use = threads_for(a.nrow * a.ncol, threads);
  if (use > a.nrow / 16) use = static_cast<int>(a.nrow / 16);
  if (use < 2 || a.ncol > THREAD_STRETCH)
    return mean ? mrv_rowmeans(x, nrow, ncol, na_rm) : mrv_rowsums(x, nrow, ncol, na_rm);

  // What R may refuse comes before any thread starts (see columns_threads).
  matrix_view view = make_matrix_view(x);
  SEXP result = PROTECT(Rf_allocVector(REALSXP, a.nrow));
  double *out = REAL(result);
  mrv::reduce_status status = {false, false};
  with_matrix_data(view, [&](auto values, const auto *data) {
    row_stretches<decltype(values)>(data, a, mean, use, out, &status);
  });
  finish_status(result, status);
  UNPROTECT(1);
  return result;
}

}  // namespace

SEXP mrv_rowsums_threads(SEXP x, SEXP nrow, SEXP ncol, SEXP na_rm, SEXP nthreads) {
  return rows_threads(x, nrow, ncol, na_rm, nthreads, false);
}

SEXP mrv_rowmeans_threads(SEXP x, SEXP nrow, SEXP ncol, SEXP na_rm, SEXP nthreads) {
  return rows_threads(x, nrow, ncol, na_rm, nthreads, true);
}

SEXP mrv_sum_threads(SEXP x, SEXP na_rm, SEXP nthreads) {
  return sum_or_mean_threads(x, na_rm, nthreads, false);
}

SEXP mrv_mean_threads(SEXP x, SEXP na_rm, SEXP nthreads) {
  return sum_or_mean_threads(x, na_rm, nthreads, true);
}

SEXP mrv_dot_threads(SEXP x, SEXP y, SEXP nthreads) {
  int threads = thread_count_arg(nthreads);
  plain_input a = plain_of(x), b = plain_of(y);
  int use = threads_for(a.n, threads);
  double v;
  if (is_plain(a) && is_plain(b) && a.n == b.n && use > 1 && threaded_dot(a, b, use, &v))
    return Rf_ScalarReal(v);
  return mrv_dot(x, y);
}

SEXP mrv_colsums_threads(SEXP x, SEXP nrow, SEXP ncol, SEXP na_rm, SEXP nthreads) {
  return columns_threads(x, nrow, ncol, na_rm, nthreads, false);
}

SEXP mrv_colmeans_threads(SEXP x, SEXP nrow, SEXP ncol, SEXP na_rm, SEXP nthreads) {
  return columns_threads(x, nrow, ncol, na_rm, nthreads, true);
}
