// Exact rolling sums and means of one vector, and running sums down the
// columns or along the rows of a matrix. The R layer checks the arguments;
// these routines check what they rely on again, read the input as doubles
// and hand pointers to the core.
#include <algorithm>

#include "core/running/certified_running.h"
#include "core/running/rolling.h"
#include "core/running/threaded_roll.h"
#include "rapi/conventions.h"
#include "rapi/cumsum.h"
#include "rapi/interrupt.h"
#include "rapi/routines.h"
#include "rapi/threads.h"

namespace {

// Outputs (or cells) between two checks for a user interrupt: a window
// that goes through its exact sum costs a few hundred nanoseconds an output
// (an add, a remove, a rounding), so a sixteenth of the values' cadence
// keeps a check well within 0.2 s.
constexpr R_xlen_t INTERRUPT_STRIDE = INTERRUPT_CHECK_WORK / 16;
// Rows whose running sums advance side by side along a row block.
constexpr R_xlen_t ROW_BLOCK = 256;

enum align_kind { ALIGN_RIGHT = 0, ALIGN_LEFT = 1, ALIGN_CENTER = 2 };

// x's values as doubles: a double vector's own data, else a transient copy.
const double *input_doubles(SEXP x) {
  if (TYPEOF(x) != REALSXP && TYPEOF(x) != INTSXP && TYPEOF(x) != LGLSXP)
    Rf_error("'x' must be a double, integer or logical vector");
  return coerce_to_doubles(x, XLENGTH(x));
}

// The outputs [first, end) on threads, each part from its own exact first
// window, a step of every part at a time with an interrupt check between.
void threaded_windows(const double *v, R_xlen_t n, R_xlen_t width, int32_t flags, R_xlen_t first,
                      R_xlen_t end, R_xlen_t shift, int threads, double *out) {
  auto *windows = reinterpret_cast<sacc_window *>(R_alloc(static_cast<size_t>(threads), sizeof(sacc_window)));
  R_xlen_t longest = (end - first + threads - 1) / threads;
  R_xlen_t step = std::max<R_xlen_t>(1, THREAD_STRETCH / threads);
  for (R_xlen_t done = 0; done < longest; done += step) {
    mrv::threads_roll_step(windows, threads, v, n, width, flags, first, end, shift, done, step, out);
    R_CheckUserInterrupt();
  }
}

SEXP fixed_width(SEXP x, R_xlen_t width, int align, double fill, int32_t flags, int nthreads) {
  R_xlen_t n = XLENGTH(x);
  const double *v = input_doubles(x);
  SEXP result = PROTECT(Rf_allocVector(REALSXP, n));
  double *out = REAL(result);
  // Output i is the window ending at i + offset.
  R_xlen_t offset = align == ALIGN_RIGHT ? 0 : (align == ALIGN_LEFT ? width - 1 : width / 2);
  R_xlen_t first = std::max<R_xlen_t>(width - 1 - offset, 0);
  R_xlen_t end = std::max<R_xlen_t>(std::min<R_xlen_t>(n - offset, n), first);
  if (width > n) first = end = 0;
  for (R_xlen_t i = 0; i < first; ++i) out[i] = fill;
  for (R_xlen_t i = end; i < n; ++i) out[i] = fill;
  int threads = threads_for(end - first, nthreads);
  if (first < end && threads > 1) {
    threaded_windows(v, n, width, flags, first, end, offset - width + 1, threads, out);
  } else if (first < end) {
    sacc_window window;
    sacc_window_init(&window, v, n, width, flags);
    R_xlen_t lo = first + offset - width + 1;
    out[first] = sacc_window_move(&window, lo, lo + width);
    for (R_xlen_t i = first + 1; i < end; i += INTERRUPT_STRIDE) {
      R_xlen_t count = std::min(INTERRUPT_STRIDE, end - i);
      sacc_window_slide(&window, count, out + i);
      R_CheckUserInterrupt();
    }
  }
  UNPROTECT(1);
  return result;
}

SEXP adaptive_width(SEXP x, SEXP widths, double fill, int32_t flags) {
  R_xlen_t n = XLENGTH(x);
  if (TYPEOF(widths) != INTSXP || XLENGTH(widths) != n)
    Rf_error("'n' must be an integer vector with one width per element of 'x'");
  const int *w = INTEGER_RO(widths);
  int max_width = 0;
  for (R_xlen_t i = 0; i < n; ++i) {
    if (w[i] == NA_INTEGER || w[i] < 0) Rf_error("'n' must hold whole numbers of at least 0");
    max_width = std::max(max_width, w[i]);
  }
  const double *v = input_doubles(x);
  SEXP result = PROTECT(Rf_allocVector(REALSXP, n));
  double *out = REAL(result);
  sacc_window window;
  sacc_window_init(&window, v, n, max_width, flags);
  // A move costs at most the new window's width (a longer one starts over),
  // so the widths bound the work between two checks.
  R_xlen_t work = 0;
  for (R_xlen_t i = 0; i < n; ++i) {
    if (w[i] > i + 1)
      out[i] = fill;
    else
      out[i] = sacc_window_move(&window, i + 1 - w[i], i + 1);
    work += w[i] + 1;
    if (work >= INTERRUPT_STRIDE) {
      R_CheckUserInterrupt();
      work = 0;
    }
  }
  UNPROTECT(1);
  return result;
}

// The certified running sum of a column, while it holds no infinity or
// NaN; false when it met one (then nothing it wrote needs keeping).
bool certified_column(const double *column, R_xlen_t nrow, double *out,
                      sacc_large_accumulator *scratch) {
  sacc_certified_running_sum sum;
  sacc_certified_init(&sum);
  sum.scratch = scratch;
  for (R_xlen_t i = 0; i < nrow; i += INTERRUPT_STRIDE) {
    R_xlen_t end = std::min(nrow, i + INTERRUPT_STRIDE);
    if (sacc_certified_run(&sum, column, i, end, out) < end) return false;
    R_CheckUserInterrupt();
  }
  return true;
}

// Columns on threads: several whole columns to a stretch, each column on
// one thread, when they are short enough for a stretch; a long column
// alone, in one part per thread, as exact_cumsum takes a vector.
void threaded_column_cumsums(const double *v, R_xlen_t nrow, R_xlen_t ncol, int threads,
                             double *out) {
  if (nrow > THREAD_STRETCH / 2 || ncol < threads) {
    double_source column{R_NilValue, nullptr, nullptr, false};
    for (R_xlen_t j = 0; j < ncol; ++j) {
      column.reals = v + j * nrow;
      running_sums(&column, nrow, threads, out + j * nrow);
    }
    return;
  }
  sacc_large_accumulator *scratch = nrow >= 2 * REGION_SIZE ? new_thread_accumulators(threads) : nullptr;
  R_xlen_t per_stretch = std::max<R_xlen_t>(1, THREAD_STRETCH / nrow);
  for (R_xlen_t j = 0; j < ncol; j += per_stretch) {
    mrv::threads_column_cumsums(v, nrow, j, std::min(per_stretch, ncol - j), threads, out, scratch);
    R_CheckUserInterrupt();
  }
}

void column_cumsums(const double *v, R_xlen_t nrow, R_xlen_t ncol, double *out, int nthreads) {
  int threads = threads_for(nrow * ncol, nthreads);
  if (threads > 1) {
    threaded_column_cumsums(v, nrow, ncol, threads, out);
    return;
  }
  sacc_large_accumulator *scratch = nrow >= 2 * REGION_SIZE ? new_large_accumulator() : nullptr;
  for (R_xlen_t j = 0; j < ncol; ++j) {
    const double *column = v + j * nrow;
    if (certified_column(column, nrow, out + j * nrow, scratch)) continue;
    sacc_cumulative sum;
    sacc_cumulative_init(&sum, nrow);
    sacc_cumulative_expect(&sum, column, nrow, 1);
    for (R_xlen_t i = 0; i < nrow; i += INTERRUPT_STRIDE) {
      R_xlen_t count = std::min(INTERRUPT_STRIDE, nrow - i);
      sacc_cumulative_along(&sum, column + i, count, 1, out + j * nrow + i, 1);
      R_CheckUserInterrupt();
    }
  }
}

// Row by row would read the matrix with a stride of nrow; a block of rows
// advances together, one column at a time, so every read is contiguous.
void row_cumsums(const double *v, R_xlen_t nrow, R_xlen_t ncol, double *out, int nthreads) {
  // On threads, row blocks of at most a stretch of cells are handed out,
  // several blocks to a stretch.
  R_xlen_t blocks = (nrow + ROW_BLOCK - 1) / ROW_BLOCK;
  int threads = static_cast<int>(std::min<R_xlen_t>(threads_for(nrow * ncol, nthreads), blocks));
  if (threads > 1 && ncol * ROW_BLOCK <= THREAD_STRETCH) {
    auto *sums = reinterpret_cast<sacc_cumulative *>(
        R_alloc(static_cast<size_t>(threads) * ROW_BLOCK, sizeof(sacc_cumulative)));
    R_xlen_t rows = std::max<R_xlen_t>(1, THREAD_STRETCH / (ncol * ROW_BLOCK)) * ROW_BLOCK;
    for (R_xlen_t r0 = 0; r0 < nrow; r0 += rows) {
      mrv::threads_row_cumsums(v, nrow, ncol, r0, std::min(rows, nrow - r0), ROW_BLOCK, threads, sums, out);
      R_CheckUserInterrupt();
    }
    return;
  }
  auto *sums = reinterpret_cast<sacc_cumulative *>(
      R_alloc(static_cast<size_t>(std::min(nrow, ROW_BLOCK)), sizeof(sacc_cumulative)));
  R_xlen_t since_check = 0;
  for (R_xlen_t r0 = 0; r0 < nrow; r0 += ROW_BLOCK) {
    R_xlen_t rows = std::min(ROW_BLOCK, nrow - r0);
    for (R_xlen_t i = 0; i < rows; ++i) sacc_cumulative_init(&sums[i], ncol);
    for (R_xlen_t j = 0; j < ncol; ++j) {
      sacc_cumulative_expect_across(sums, rows, v + j * nrow + r0);
      since_check += rows;
      if (since_check >= INTERRUPT_STRIDE) {
        R_CheckUserInterrupt();
        since_check = 0;
      }
    }
    for (R_xlen_t j = 0; j < ncol; ++j) {
      sacc_cumulative_across(sums, rows, v + j * nrow + r0, out + j * nrow + r0);
      since_check += rows;
      if (since_check >= INTERRUPT_STRIDE) {
        R_CheckUserInterrupt();
        since_check = 0;
      }
    }
  }
}

}  // namespace

SEXP mrv_roll(SEXP x, SEXP n, SEXP align, SEXP fill, SEXP mean, SEXP na_rm, SEXP adaptive,
              SEXP nthreads) {
  int threads = thread_count_arg(nthreads);
  int32_t flags = (Rf_asLogical(mean) == 1 ? SACC_ROLL_MEAN : 0) |
                  (Rf_asLogical(na_rm) == 1 ? SACC_ROLL_SKIP_NAN : 0);
  double fill_value = Rf_asReal(fill);
  if (Rf_asLogical(adaptive) == 1) return adaptive_width(x, n, fill_value, flags);
  R_xlen_t width = dimension_arg(n, "n", SACC_ROLL_MAX_WIDTH);
  if (width < 1) Rf_error("'n' must be at least 1");
  int a = Rf_asInteger(align);
  if (a < ALIGN_RIGHT || a > ALIGN_CENTER) Rf_error("'align' must be right, left or center");
  return fixed_width(x, width, a, fill_value, flags, threads);
}

SEXP mrv_cumsums(SEXP x, SEXP nrow_arg, SEXP ncol_arg, SEXP along_columns, SEXP nthreads) {
  int threads = thread_count_arg(nthreads);
  R_xlen_t nrow = dimension_arg(nrow_arg, "nrow", 4503599627370496.0);
  R_xlen_t ncol = dimension_arg(ncol_arg, "ncol", 4503599627370496.0);
  if (nrow != 0 && ncol > R_XLEN_T_MAX / nrow) Rf_error("'nrow' times 'ncol' is too large");
  if (TYPEOF(x) != REALSXP && TYPEOF(x) != INTSXP && TYPEOF(x) != LGLSXP)
    Rf_error("'x' must be a double, integer or logical matrix");
  if (XLENGTH(x) != nrow * ncol) Rf_error("'x' must have nrow times ncol elements");
  const double *v = coerce_to_doubles(x, XLENGTH(x));
  SEXP result = PROTECT(Rf_allocVector(REALSXP, nrow * ncol));
  if (nrow > 0 && ncol > 0) {
    if (Rf_asLogical(along_columns) == 1)
      column_cumsums(v, nrow, ncol, REAL(result), threads);
    else
      row_cumsums(v, nrow, ncol, REAL(result), threads);
  }
  UNPROTECT(1);
  return result;
}
