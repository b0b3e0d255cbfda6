// Exact rolling variances and standard deviations of one vector (doubles,
// integers, logicals, or integer64's 64-bit integers). The R layer checks
// the arguments; the routine checks what it relies on again and hands
// pointers to the core.
#include <algorithm>
#include <cstring>

#include "core/running/window_moments.h"
#include "rapi/conventions.h"
#include "rapi/interrupt.h"
#include "rapi/routines.h"
#include "rapi/threads.h"

namespace {

enum align_kind { ALIGN_RIGHT = 0, ALIGN_LEFT = 1, ALIGN_CENTER = 2 };

// Outputs between two interrupt checks: a few milliseconds where the sums
// are integers, about a tenth of a second where every window goes through
// exact accumulators. The blocks of a call are as many as that allows, at
// least one per thread.
constexpr R_xlen_t kOutputsPerCheck = R_xlen_t{1} << 18;

template <class T>
void fixed_width(const T *v, R_xlen_t n, R_xlen_t width, int align, double fill, int32_t flags,
                 SEXP nthreads, double *out) {
  // Output i is the window ending at i + offset.
  R_xlen_t offset = align == ALIGN_RIGHT ? 0 : (align == ALIGN_LEFT ? width - 1 : width / 2);
  R_xlen_t first = std::max<R_xlen_t>(width - 1 - offset, 0);
  R_xlen_t end = std::max<R_xlen_t>(std::min<R_xlen_t>(n - offset, n), first);
  if (width > n) first = end = 0;
  for (R_xlen_t i = 0; i < first; ++i) out[i] = fill;
  for (R_xlen_t i = end; i < n; ++i) out[i] = fill;
  if (first >= end) return;
  R_xlen_t block = mrv::window_moments_block(width);
  R_xlen_t blocks = (end - first + block - 1) / block;
  int policy = thread_policy(nthreads, static_cast<double>(n));
  int threads = static_cast<int>(std::min<R_xlen_t>(threads_for(end - first, policy), blocks));
  R_xlen_t step = std::max<R_xlen_t>(threads, kOutputsPerCheck / block);
  for (R_xlen_t b = 0; b < blocks; b += step) {
    mrv::window_moments_blocks(v, width, flags, first, end, offset - width + 1, b,
                               std::min(blocks, b + step), threads, out);
    R_CheckUserInterrupt();
  }
}

template <class T>
void adaptive_width(const T *v, R_xlen_t n, SEXP widths, double fill, int32_t flags, double *out) {
  if (TYPEOF(widths) != INTSXP || XLENGTH(widths) != n)
    Rf_error("'n' must be an integer vector with one width per element of 'x'");
  const int *w = INTEGER_RO(widths);
  int max_width = 0;
  for (R_xlen_t i = 0; i < n; ++i) {
    if (w[i] == NA_INTEGER || w[i] < 0) Rf_error("'n' must hold whole numbers of at least 0");
    max_width = std::max(max_width, w[i]);
  }
  // One form for every window: planned from all of x.
  mrv::window_plan plan;
  mrv::plan_values(&plan, v, 0, n);
  auto *state = static_cast<mrv::window_moments *>(transient_alloc(1, sizeof(mrv::window_moments)));
  mrv::window_moments_start(state, plan, max_width, flags);
  int64_t lo = 0, hi = 0;
  // A move costs at most the new window's width, so the widths bound the
  // work between two checks.
  R_xlen_t from = 0, work = 0;
  for (R_xlen_t i = 0; i < n; ++i) {
    work += w[i] + 1;
    if (work >= INTERRUPT_CHECK_OUTPUTS || i + 1 == n) {
      mrv::window_moments_adaptive(v, w, fill, from, i + 1, state, &lo, &hi, out);
      from = i + 1;
      work = 0;
      R_CheckUserInterrupt();
    }
  }
}

template <class T>
void roll_moments(const T *v, R_xlen_t n, SEXP width_arg, int align, double fill, int32_t flags,
                  bool adaptive, SEXP nthreads, double *out) {
  if (adaptive) {
    adaptive_width(v, n, width_arg, fill, flags, out);
    return;
  }
  R_xlen_t width = dimension_arg(width_arg, "n", 2147483647.0);
  if (width < 1) Rf_error("'n' must be at least 1");
  fixed_width(v, n, width, align, fill, flags, nthreads, out);
}

}  // namespace

SEXP mrv_rollvar(SEXP x, SEXP n, SEXP align, SEXP fill, SEXP sd, SEXP na_rm, SEXP adaptive,
                 SEXP int64, SEXP nthreads) {
  int32_t flags = (Rf_asLogical(sd) == 1 ? mrv::kWindowSd : 0) |
                  (Rf_asLogical(na_rm) == 1 ? mrv::kWindowSkipNan : 0);
  double fill_value = Rf_asReal(fill);
  int a = Rf_asInteger(align);
  if (a < ALIGN_RIGHT || a > ALIGN_CENTER) Rf_error("'align' must be right, left or center");
  bool is_adaptive = Rf_asLogical(adaptive) == 1;
  R_xlen_t length = XLENGTH(x);
  SEXP result = PROTECT(Rf_allocVector(REALSXP, length));
  double *out = REAL(result);
  if (Rf_asLogical(int64) == 1) {
    if (TYPEOF(x) != REALSXP) Rf_error("'x' must hold integer64 values");
    // integer64 keeps each value's 64-bit pattern in a double's place.
    auto *values = static_cast<int64_t *>(transient_alloc(static_cast<size_t>(length), sizeof(int64_t)));
    if (length > 0) std::memcpy(values, REAL(x), static_cast<size_t>(length) * sizeof(int64_t));
    roll_moments<int64_t>(values, length, n, a, fill_value, flags, is_adaptive, nthreads, out);
  } else {
    if (TYPEOF(x) != REALSXP && TYPEOF(x) != INTSXP && TYPEOF(x) != LGLSXP)
      Rf_error("'x' must be a double, integer or logical vector");
    const double *v = coerce_to_doubles(x, length);
    roll_moments<double>(v, length, n, a, fill_value, flags, is_adaptive, nthreads, out);
  }
  UNPROTECT(1);
  return result;
}
