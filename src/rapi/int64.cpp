// R's integer64 class (a double vector whose bits are int64 values, NA the
// minimum) read as the integers it holds: exact 128-bit sums, means rounded
// once, running and grouped sums, and the exact halves through which the
// values reach the double routines (products, accumulators). Column and row
// sums are with the other margins (margins.cpp).
#include <bit>
#include <cmath>
#include <cstring>

#include "core/int64/int64.h"
#include "rapi/conventions.h"
#include "rapi/int64_values.h"
#include "rapi/routines.h"

namespace {

bool flag_arg(SEXP arg) { return Rf_asLogical(arg) == 1; }

}  // namespace

SEXP mrv_int64_sum(SEXP parts, SEXP na_rm_arg, SEXP mean_arg) {
  if (TYPEOF(parts) != VECSXP) Rf_error("mrv_int64_sum() needs a list of vectors");
  bool na_rm = flag_arg(na_rm_arg);
  mrv::int64_sum s;
  mrv::int64_sum_init(&s);
  R_xlen_t count = XLENGTH(parts);
  for (R_xlen_t e = 0; e < count; ++e) {
    SEXP v = VECTOR_ELT(parts, e);
    for_each_int64_block(v, 0, XLENGTH(v), [&](const int64_t *p, R_xlen_t n) {
      mrv::int64_sum_add(&s, p, n, na_rm);
    });
  }
  bool overflow = false, count_failed = false;
  SEXP result = PROTECT(Rf_allocVector(REALSXP, 1));
  REAL(result)[0] = flag_arg(mean_arg) ? finish_mean(&s, &count_failed) : finish_sum(&s, &overflow);
  with_status(result, overflow, count_failed);
  UNPROTECT(1);
  return result;
}

SEXP mrv_int64_cumsum(SEXP x) {
  R_xlen_t n = Rf_xlength(x);
  SEXP result = PROTECT(Rf_allocVector(REALSXP, n));
  double *data = REAL(result);
  int64_t last = 0;  // the running sum before the block
  bool overflow = false;
  R_xlen_t offset = 0;
  int64_t out[REGION_SIZE];
  for_each_int64_block(x, 0, n, [&](const int64_t *p, R_xlen_t length) {
    if (mrv::int64_cumsum(p, out, length, last)) overflow = true;
    last = out[length - 1];
    std::memcpy(data + offset, out, static_cast<size_t>(length) * sizeof(int64_t));
    offset += length;
  });
  with_status(result, overflow, false);
  UNPROTECT(1);
  return result;
}

// Sums by group: an ngroups x ncol matrix of integer64 bits; `codes` gives
// each row's 1-based group.
SEXP mrv_int64_by(SEXP x, SEXP nrow_arg, SEXP ncol_arg, SEXP codes, SEXP ngroups_arg,
                  SEXP na_rm_arg) {
  R_xlen_t nrow = dimension_arg(nrow_arg, "nrow", 4503599627370496.0);
  R_xlen_t ncol = dimension_arg(ncol_arg, "ncol", 2147483647.0);
  R_xlen_t ngroups = dimension_arg(ngroups_arg, "ngroups", 2147483647.0);
  check_matrix_length(x, nrow, ncol);
  if (TYPEOF(codes) != INTSXP || XLENGTH(codes) != nrow)
    Rf_error("'codes' must be an integer vector of one code per row");
  const int *code = INTEGER_RO(codes);
  for (R_xlen_t i = 0; i < nrow; ++i)
    if (code[i] < 1 || code[i] > ngroups) Rf_error("'codes' must be from 1 to 'ngroups'");
  bool na_rm = flag_arg(na_rm_arg);
  SEXP result = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(ngroups), static_cast<int>(ncol)));
  auto *sums = reinterpret_cast<mrv::int64_sum *>(
      R_alloc(static_cast<size_t>(ngroups > 0 ? ngroups : 1), sizeof(mrv::int64_sum)));
  bool overflow = false;
  for (R_xlen_t j = 0; j < ncol; ++j) {
    for (R_xlen_t k = 0; k < ngroups; ++k) mrv::int64_sum_init(&sums[k]);
    R_xlen_t row = 0;
    for_each_int64_block(x, j * nrow, nrow, [&](const int64_t *p, R_xlen_t length) {
      mrv::int64_groups_add(sums, p, code + row, length, na_rm);
      row += length;
    });
    for (R_xlen_t k = 0; k < ngroups; ++k) REAL(result)[j * ngroups + k] = finish_sum(&sums[k], &overflow);
  }
  with_status(result, overflow, false);
  UNPROTECT(1);
  return result;
}

// The exact halves of every value (of -value with `negate`): the n high
// halves, then the n low ones, NA as NA_real_ in both.
SEXP mrv_int64_halves(SEXP x, SEXP negate_arg) {
  R_xlen_t n = Rf_xlength(x);
  bool negate = flag_arg(negate_arg);
  SEXP result = PROTECT(Rf_allocVector(REALSXP, 2 * n));
  double *high = REAL(result);
  R_xlen_t offset = 0;
  for_each_int64_block(x, 0, n, [&](const int64_t *p, R_xlen_t length) {
    mrv::int64_halves(p, length, NA_REAL, negate, high + offset, high + n + offset);
    offset += length;
  });
  UNPROTECT(1);
  return result;
}

// The number of NAs, as a double.
SEXP mrv_int64_count_na(SEXP x) {
  double count = 0;
  for_each_int64_block(x, 0, Rf_xlength(x), [&](const int64_t *p, R_xlen_t length) {
    for (R_xlen_t i = 0; i < length; ++i) count += p[i] == mrv::kInt64Na;
  });
  return Rf_ScalarReal(count);
}

// Rolling sums (integer64 bits) or means (doubles) of an integer64 vector:
// `widths` one width, or with `adaptive` one per element; `align` 0 right,
// 1 left, 2 center. The R layer checks the arguments; a sum's fill is a
// whole number in the int64 range or NA.
SEXP mrv_int64_roll(SEXP x, SEXP widths, SEXP align_arg, SEXP fill_arg, SEXP mean_arg,
                    SEXP na_rm_arg, SEXP adaptive_arg) {
  R_xlen_t n = Rf_xlength(x);
  bool mean = flag_arg(mean_arg), na_rm = flag_arg(na_rm_arg), adaptive = flag_arg(adaptive_arg);
  double fill = Rf_asReal(fill_arg);
  if (!mean) {
    if (ISNAN(fill)) fill = int64_bits(mrv::kInt64Na);
    else if (fill != std::trunc(fill) || fill < -9223372036854775807.0 || fill >= 9223372036854775808.0)
      Rf_error("'fill' must be a whole number in the integer64 range, or NA");
    else fill = int64_bits(static_cast<int64_t>(fill));
  }
  const int *w = nullptr;
  R_xlen_t width = 0, offset = 0;
  if (adaptive) {
    if (TYPEOF(widths) != INTSXP || XLENGTH(widths) != n)
      Rf_error("'n' must be an integer vector with one width per element of 'x'");
    w = INTEGER_RO(widths);
    for (R_xlen_t i = 0; i < n; ++i)
      if (w[i] == NA_INTEGER || w[i] < 0) Rf_error("'n' must hold whole numbers of at least 0");
  } else {
    width = dimension_arg(widths, "n", 2147483647.0);
    if (width < 1) Rf_error("'n' must be at least 1");
    int align = Rf_asInteger(align_arg);
    if (align < 0 || align > 2) Rf_error("'align' must be right, left or center");
    // Output i is the window ending at i + offset.
    offset = align == 0 ? 0 : (align == 1 ? width - 1 : width / 2);
  }
  auto *values = reinterpret_cast<int64_t *>(R_alloc(static_cast<size_t>(n > 0 ? n : 1), sizeof(int64_t)));
  R_xlen_t copied = 0;
  for_each_int64_block(x, 0, n, [&](const int64_t *p, R_xlen_t length) {
    std::memcpy(values + copied, p, static_cast<size_t>(length) * sizeof(int64_t));
    copied += length;
  });
  SEXP result = PROTECT(Rf_allocVector(REALSXP, n));
  double *out = REAL(result);
  bool overflow = false, count_failed = false;
  mrv::int64_window window;
  mrv::int64_window_init(&window, values);
  // A move costs at most the new width plus the distance moved, so the
  // widths bound the work between two checks for an interrupt.
  R_xlen_t work = 0;
  for (R_xlen_t i = 0; i < n; ++i) {
    R_xlen_t hi = adaptive ? i + 1 : i + offset + 1;
    R_xlen_t lo = hi - (adaptive ? w[i] : width);
    if (lo < 0 || hi > n) {
      out[i] = fill;
    } else {
      mrv::int64_window_move(&window, lo, hi);
      mrv::int64_sum s = mrv::int64_window_state(&window, na_rm);
      out[i] = mean ? finish_mean(&s, &count_failed) : finish_sum(&s, &overflow);
    }
    work += (adaptive ? w[i] : 1) + 1;
    if (work >= 1000000) {
      R_CheckUserInterrupt();
      work = 0;
    }
  }
  with_status(result, overflow, count_failed);
  UNPROTECT(1);
  return result;
}
