// Exact rolling sums and means of one vector, and running sums down the
// columns or along the rows of a matrix. The R layer checks the arguments;
// these routines check what they rely on again, read the input as doubles
// and hand pointers to the core.
#include <algorithm>

#include "core/certified_running.h"
#include "core/rolling.h"
#include "rapi/conventions.h"
#include "rapi/routines.h"

namespace {

// Outputs (or cells) between two checks for a user interrupt: well under a
// millisecond of work each.
constexpr R_xlen_t INTERRUPT_STRIDE = 1 << 16;
// Rows whose running sums advance side by side along a row block.
constexpr R_xlen_t ROW_BLOCK = 256;

enum align_kind { ALIGN_RIGHT = 0, ALIGN_LEFT = 1, ALIGN_CENTER = 2 };

// x's values as doubles: a double vector's own data, else a transient copy.
const double *input_doubles(SEXP x) {
  if (TYPEOF(x) != REALSXP && TYPEOF(x) != INTSXP && TYPEOF(x) != LGLSXP)
    Rf_error("'x' must be a double, integer or logical vector");
  return coerce_to_doubles(x, XLENGTH(x));
}

SEXP fixed_width(SEXP x, R_xlen_t width, int align, double fill, int32_t flags) {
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
  if (first < end) {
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

void column_cumsums(const double *v, R_xlen_t nrow, R_xlen_t ncol, double *out) {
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
void row_cumsums(const double *v, R_xlen_t nrow, R_xlen_t ncol, double *out) {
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

SEXP mrv_roll(SEXP x, SEXP n, SEXP align, SEXP fill, SEXP mean, SEXP na_rm, SEXP adaptive) {
  int32_t flags = (Rf_asLogical(mean) == 1 ? SACC_ROLL_MEAN : 0) |
                  (Rf_asLogical(na_rm) == 1 ? SACC_ROLL_SKIP_NAN : 0);
  double fill_value = Rf_asReal(fill);
  if (Rf_asLogical(adaptive) == 1) return adaptive_width(x, n, fill_value, flags);
  R_xlen_t width = dimension_arg(n, "n", SACC_ROLL_MAX_WIDTH);
  if (width < 1) Rf_error("'n' must be at least 1");
  int a = Rf_asInteger(align);
  if (a < ALIGN_RIGHT || a > ALIGN_CENTER) Rf_error("'align' must be right, left or center");
  return fixed_width(x, width, a, fill_value, flags);
}

SEXP mrv_cumsums(SEXP x, SEXP nrow_arg, SEXP ncol_arg, SEXP along_columns) {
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
      column_cumsums(v, nrow, ncol, REAL(result));
    else
      row_cumsums(v, nrow, ncol, REAL(result));
  }
  UNPROTECT(1);
  return result;
}
