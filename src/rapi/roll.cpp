// Exact rolling sums and means of one vector. The R layer checks the
// arguments; the routine checks what it relies on again, reads the input as
// doubles and hands pointers to the core.
#include <algorithm>

#include "core/running/rolling.h"
#include "core/running/threaded_roll.h"
#include "rapi/conventions.h"
#include "rapi/interrupt.h"
#include "rapi/routines.h"
#include "rapi/threads.h"

namespace {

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
    for (R_xlen_t i = first + 1; i < end; i += INTERRUPT_CHECK_OUTPUTS) {
      R_xlen_t count = std::min(INTERRUPT_CHECK_OUTPUTS, end - i);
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
    if (work >= INTERRUPT_CHECK_OUTPUTS) {
      R_CheckUserInterrupt();
      work = 0;
    }
  }
  UNPROTECT(1);
  return result;
}

}  // namespace

SEXP mrv_roll(SEXP x, SEXP n, SEXP align, SEXP fill, SEXP mean, SEXP na_rm, SEXP adaptive,
              SEXP nthreads) {
  int threads = thread_policy(nthreads, static_cast<double>(Rf_xlength(x)));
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
