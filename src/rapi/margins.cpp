// Exact column and row sums and means of a numeric matrix, on one thread
// or several, and of an integer64 matrix: the arguments here, the kernels
// in core/margins/ (core/int64/ for integer64).
#include <type_traits>

#include "core/margins/margins.h"
#include "core/margins/threaded_margins.h"
#include "rapi/int64_values.h"
#include "rapi/interrupt.h"
#include "rapi/matrix_view.h"
#include "rapi/routines.h"
#include "rapi/threads.h"

namespace {

// The columns in stretches of about INTERRUPT_CHECK_WORK values, a long
// column a stretch of rows at a time, with a check for an interrupt between.
template <class Values>
void columns_between_checks(const typename Values::element *data, const mrv::margin_shape &a,
                            bool mean, sacc_large_accumulator *large, double *out,
                            mrv::reduce_status *status) {
  interrupt_clock clock = {0};
  if (a.nrow < INTERRUPT_CHECK_WORK) {
    // With 1000 rows a stretch is 1048 columns. An nrow of 0 divides by 1, so empty columns still
    // get their results; nrow below the limit keeps the quotient at least 1, without which the
    // loop would not advance.
    R_xlen_t per_stretch = INTERRUPT_CHECK_WORK / (a.nrow > 0 ? a.nrow : 1);
    for (R_xlen_t j = 0; j < a.ncol; j += per_stretch) {
      mrv::margin_shape part = a;
      part.ncol = a.ncol - j < per_stretch ? a.ncol - j : per_stretch;
      // The stretch is handed over as a matrix of its own: data and out both move on by j columns,
      // and only ncol differs from the full shape.
      mrv::column_margins<Values>(data + j * a.nrow, part, mean, large, out + j, status);
      // Counts a full stretch even when the last one is shorter, so the clock reaches its limit
      // and checks at every call.
      interrupt_tick(&clock, INTERRUPT_CHECK_WORK);
    }
    return;
  }
  for (R_xlen_t j = 0; j < a.ncol; ++j) {
    const typename Values::element *column = data + j * a.nrow;
    mrv::column_progress c;
    // Carries one column's flags, kept count and partial sum from stretch to stretch, so it starts
    // anew for each column.
    mrv::column_begin<Values>(&c, large);
    for (R_xlen_t row = 0; row < a.nrow;) {
      R_xlen_t to = a.nrow - row < INTERRUPT_CHECK_WORK ? a.nrow : row + INTERRUPT_CHECK_WORK;
      // Resumes at the row the kernel returns rather than assuming that it stopped at `to`.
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
      // A stretch covers b rows by this many columns: b = 4 would give 262144 columns, again 2^20
      // values.
      R_xlen_t columns = INTERRUPT_CHECK_WORK / b;
      // One sums object serves every block, so it is begun before a block's first columns and
      // ended before the next block reuses it.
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
  // Above 65536 columns the quotient drops below 16: 100000 columns give 10, raised to 16 rows, so
  // 1.6 million values between checks.
  if (per_stretch < 16) per_stretch = 16;
  for (R_xlen_t i = 0; i < a.nrow; i += per_stretch) {
    R_xlen_t end = a.nrow - i < per_stretch ? a.nrow : i + per_stretch;
    // A row's values are not contiguous, so the kernel takes the whole matrix with absolute row
    // bounds, and data and out stay unshifted.
    mrv::row_margins_range<Values>(data, a, i, end, mean, out, status);
    interrupt_tick(&clock, INTERRUPT_CHECK_WORK);
  }
}

struct margin_args {
  mrv::margin_shape shape;
  matrix_view view;
};

// The dimensions come first because check_matrix_arg needs them, and the view is made only once
// that check has accepted the type and length.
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

// A margin's result of `length` elements: fill(values, data, out, status)
// writes them, with the matrix read as its element type. Everything R may
// refuse (an ALTREP matrix too large to expand, the result) comes before
// fill, which may start threads: a thread that cannot start ends the
// process, an R error does not.
template <class Fill>
SEXP margin_result(const margin_args &a, R_xlen_t length, Fill fill) {
  SEXP result = PROTECT(Rf_allocVector(REALSXP, length));
  double *out = REAL(result);
  mrv::reduce_status status = {false, false};
  with_matrix_data(a.view,
                   [&](auto values, const auto *data) { fill(values, data, out, &status); });
  finish_status(result, status);
  UNPROTECT(1);
  return result;
}

SEXP margin_reduce(const margin_args &a, bool by_column, bool mean) {
  // Long columns share one large accumulator, set up afresh for each.
  sacc_large_accumulator *large = nullptr;
  if (by_column && a.shape.nrow >= LARGE_THRESHOLD)
    large = static_cast<sacc_large_accumulator *>(transient_alloc(1, LARGE_ACCUMULATOR_SIZE));
  R_xlen_t length = by_column ? a.shape.ncol : a.shape.nrow;
  return margin_result(a, length, [&](auto values, const auto *data, double *out, auto *status) {
    using Values = decltype(values);
    if (by_column)
      columns_between_checks<Values>(data, a.shape, mean, large, out, status);
    else
      rows_between_checks<Values>(data, a.shape, mean, out, status);
  });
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

// Column sums or means on `use` threads (at least 2).
SEXP columns_on_threads(const margin_args &args, int use, bool mean) {
  const mrv::margin_shape &a = args.shape;
  sacc_large_accumulator *accs = new_thread_accumulators(use);
  // Columns enough to keep every thread busy go to the threads whole.
  bool wide = a.ncol >= 4 * use || threads_for(a.nrow, use) < 2;
  return margin_result(args, a.ncol, [&](auto values, const auto *data, double *out, auto *status) {
    using Values = decltype(values);
    if (wide)
      wide_columns<Values>(data, a, mean, accs, use, out, status);
    else
      long_columns<Values>(data, a, mean, accs, threads_for(a.nrow, use), out, status);
  });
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

// Row sums or means on `use` threads (at least 2).
SEXP rows_on_threads(const margin_args &args, int use, bool mean) {
  const mrv::margin_shape &a = args.shape;
  return margin_result(args, a.nrow, [&](auto values, const auto *data, double *out, auto *status) {
    row_stretches<decltype(values)>(data, a, mean, use, out, status);
  });
}

// The column or row sums or means of an nrow x ncol matrix on up to
// nthreads threads: those the work is worth, columns cut among them or
// each long column on all of them, rows in stretches; rows wider than a
// stretch, or too few to share, stay on one thread.
SEXP margins_on(SEXP x, SEXP nrow, SEXP ncol, SEXP na_rm, bool by_column, bool mean,
                int nthreads) {
  margin_args a = read_margin_args(x, nrow, ncol, na_rm);
  int use = threads_for(a.shape.nrow * a.shape.ncol, nthreads);
  if (by_column) return use < 2 ? margin_reduce(a, true, mean) : columns_on_threads(a, use, mean);
  if (use > a.shape.nrow / 16) use = static_cast<int>(a.shape.nrow / 16);
  if (use < 2 || a.shape.ncol > THREAD_STRETCH) return margin_reduce(a, false, mean);
  return rows_on_threads(a, use, mean);
}

// The margins of an integer64 matrix, read as the integers it holds: sums
// as integer64 bits (NA when one does not fit in 64 bits), means rounded
// once; on one thread.
SEXP int64_margins(SEXP x, SEXP nrow_arg, SEXP ncol_arg, SEXP na_rm_arg, int kind) {
  R_xlen_t nrow = dimension_arg(nrow_arg, "nrow", 4503599627370496.0);
  R_xlen_t ncol = dimension_arg(ncol_arg, "ncol", 4503599627370496.0);
  check_matrix_length(x, nrow, ncol);
  bool na_rm = Rf_asLogical(na_rm_arg) == 1;
  bool rows = kind == 1 || kind == 3;
  bool means = kind >= 2;
  R_xlen_t count = rows ? nrow : ncol;
  SEXP result = PROTECT(Rf_allocVector(REALSXP, count));
  bool overflow = false, count_failed = false;
  auto finish = [&](const mrv::int64_sum *s) {
    return means ? finish_mean(s, &count_failed) : finish_sum(s, &overflow);
  };
  if (rows) {
    auto *sums = reinterpret_cast<mrv::int64_sum *>(
        R_alloc(static_cast<size_t>(nrow > 0 ? nrow : 1), sizeof(mrv::int64_sum)));
    for (R_xlen_t i = 0; i < nrow; ++i) mrv::int64_sum_init(&sums[i]);
    for (R_xlen_t j = 0; j < ncol; ++j) {
      R_xlen_t row = 0;
      for_each_int64_block(x, j * nrow, nrow, [&](const int64_t *p, R_xlen_t length) {
        mrv::int64_rows_add(sums + row, p, length, na_rm);
        row += length;
      });
    }
    for (R_xlen_t i = 0; i < nrow; ++i) REAL(result)[i] = finish(&sums[i]);
  } else {
    for (R_xlen_t j = 0; j < ncol; ++j) {
      mrv::int64_sum s;
      mrv::int64_sum_init(&s);
      for_each_int64_block(x, j * nrow, nrow, [&](const int64_t *p, R_xlen_t length) {
        mrv::int64_sum_add(&s, p, length, na_rm);
      });
      REAL(result)[j] = finish(&s);
    }
  }
  // A result shows one warning: the overflow when both happen.
  with_status(result, overflow, count_failed);
  UNPROTECT(1);
  return result;
}


}  // namespace

SEXP mrv_colsums(SEXP x, SEXP nrow, SEXP ncol, SEXP na_rm) {
  return margins_on(x, nrow, ncol, na_rm, true, false, 1);
}

SEXP mrv_rowsums(SEXP x, SEXP nrow, SEXP ncol, SEXP na_rm) {
  return margins_on(x, nrow, ncol, na_rm, false, false, 1);
}

SEXP mrv_colmeans(SEXP x, SEXP nrow, SEXP ncol, SEXP na_rm) {
  return margins_on(x, nrow, ncol, na_rm, true, true, 1);
}

SEXP mrv_rowmeans(SEXP x, SEXP nrow, SEXP ncol, SEXP na_rm) {
  return margins_on(x, nrow, ncol, na_rm, false, true, 1);
}

// The margins of exact_colSums(), exact_rowSums(), exact_colMeans() and
// exact_rowMeans(): `kind` 0 column sums, 1 row sums, 2 column means, 3 row
// means, on the threads the policy gives for the matrix's length (an
// integer64 matrix on one).
SEXP mrv_margins(SEXP x, SEXP nrow, SEXP ncol, SEXP na_rm, SEXP kind, SEXP nthreads) {
  int k = Rf_asInteger(kind);
  if (k < 0 || k > 3) Rf_error("'kind' must be 0 to 3");
  int threads = thread_policy(nthreads, static_cast<double>(Rf_xlength(x)));
  if (Rf_inherits(x, "integer64")) return int64_margins(x, nrow, ncol, na_rm, k);
  return margins_on(x, nrow, ncol, na_rm, k % 2 == 0, k >= 2, threads);
}
