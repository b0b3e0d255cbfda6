// R's integer64 class (a double vector whose bits are int64 values, NA the
// minimum) read as the integers it holds: exact 128-bit sums, means rounded
// once, running, column, row and grouped sums, and the exact halves through
// which the values reach the double routines (products, accumulators).
#include <bit>
#include <cmath>
#include <cstring>

#include "core/int64/int64.h"
#include "rapi/conventions.h"
#include "rapi/interrupt.h"
#include "rapi/routines.h"

namespace {

// The most terms a mean can divide by: the divisor is 32-bit.
constexpr int64_t MAX_MEAN_TERMS = mrv::kMaxDivisor;
// Blocks read between checks for a user interrupt.
constexpr R_xlen_t BLOCKS_PER_INTERRUPT_CHECK = INTERRUPT_CHECK_WORK / REGION_SIZE;

// x[offset, offset + n) as int64 values, a block at a time: the bits of a
// double vector (integer64), or R integers and logicals with their NA as NA.
template <typename Use>
void for_each_int64_block(SEXP x, R_xlen_t offset, R_xlen_t n, Use use) {
  int64_t values[REGION_SIZE];
  int type = TYPEOF(x);
  if (type != REALSXP && type != INTSXP && type != LGLSXP)
    Rf_error("an integer64, integer or logical vector was expected, not of type '%s'",
             Rf_type2char(static_cast<SEXPTYPE>(type)));
  R_xlen_t blocks = 0;
  for (R_xlen_t done = 0; done < n; done += REGION_SIZE) {
    R_xlen_t length = n - done < REGION_SIZE ? n - done : REGION_SIZE;
    R_xlen_t at = offset + done;
    if (type == REALSXP) {
      if (ALTREP(x)) {
        double region[REGION_SIZE];
        R_xlen_t got = REAL_GET_REGION(x, at, length, region);
        // Values a region read does not deliver are NA.
        for (R_xlen_t i = got < 0 ? 0 : got; i < length; ++i) region[i] = std::bit_cast<double>(mrv::kInt64Na);
        std::memcpy(values, region, static_cast<size_t>(length) * sizeof(double));
      } else {
        std::memcpy(values, REAL_RO(x) + at, static_cast<size_t>(length) * sizeof(double));
      }
    } else {
      int region[REGION_SIZE];
      const int *ints = region;
      R_xlen_t got = length;
      if (ALTREP(x)) {
        got = type == LGLSXP ? LOGICAL_GET_REGION(x, at, length, region)
                             : INTEGER_GET_REGION(x, at, length, region);
      } else {
        ints = (type == LGLSXP ? LOGICAL_RO(x) : INTEGER_RO(x)) + at;
      }
      for (R_xlen_t i = 0; i < length; ++i)
        values[i] = i >= got || ints[i] == NA_INTEGER ? mrv::kInt64Na : ints[i];
    }
    use(static_cast<const int64_t *>(values), length);
    if (++blocks % BLOCKS_PER_INTERRUPT_CHECK == 0) R_CheckUserInterrupt();
  }
}

inline double int64_bits(int64_t v) { return std::bit_cast<double>(v); }

// A sum as integer64 bits: NA when an NA was met or the sum does not fit in
// 64 bits (then *overflow is set).
double finish_sum(const mrv::int64_sum *s, bool *overflow) {
  if (s->saw_na) return int64_bits(mrv::kInt64Na);
  int64_t value = 0;
  if (!mrv::int128_to_int64(s->sum, &value)) {
    *overflow = true;
    return int64_bits(mrv::kInt64Na);
  }
  return int64_bits(value);
}

// A mean as a double rounded once: NA when an NA was met, NaN over no value,
// NA (and *count_failed) over more values than a 32-bit divisor holds.
double finish_mean(const mrv::int64_sum *s, bool *count_failed) {
  if (s->saw_na) return NA_REAL;
  if (s->kept == 0) return R_NaN;
  if (s->kept > MAX_MEAN_TERMS) {
    *count_failed = true;
    return NA_REAL;
  }
  return mrv::int128_div(s->sum, static_cast<uint32_t>(s->kept));
}

SEXP with_status(SEXP result, bool overflow, bool count_failed) {
  if (overflow) set_status(result, "int64_overflow");
  else if (count_failed) set_status(result, "count");
  return result;
}

bool flag_arg(SEXP arg) { return Rf_asLogical(arg) == 1; }

// In doubles, so that the product of two large dimensions cannot overflow.
void check_matrix_length(SEXP x, R_xlen_t nrow, R_xlen_t ncol) {
  if (static_cast<double>(Rf_xlength(x)) != static_cast<double>(nrow) * static_cast<double>(ncol))
    Rf_error("'x' must have nrow * ncol elements");
}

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

// Column or row sums or means of an nrow x ncol matrix: `kind` 0 column
// sums, 1 row sums, 2 column means, 3 row means. Sums are integer64 bits.
SEXP mrv_int64_margins(SEXP x, SEXP nrow_arg, SEXP ncol_arg, SEXP na_rm_arg, SEXP kind_arg) {
  R_xlen_t nrow = dimension_arg(nrow_arg, "nrow", 4503599627370496.0);
  R_xlen_t ncol = dimension_arg(ncol_arg, "ncol", 4503599627370496.0);
  int kind = Rf_asInteger(kind_arg);
  if (kind < 0 || kind > 3) Rf_error("'kind' must be 0 to 3");
  check_matrix_length(x, nrow, ncol);
  bool na_rm = flag_arg(na_rm_arg);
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
