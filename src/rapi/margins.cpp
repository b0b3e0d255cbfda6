// Exact column and row sums and means of a numeric matrix. Each result
// element has its own accumulator and flags byte, so an NA in one column or
// row never touches another.
#include <cstring>

#include "rapi/acc_slot.h"
#include "rapi/matrix_view.h"
#include "rapi/routines.h"

namespace {

// Rows summed together in one pass of the row sums: 1024 small accumulators
// (560 KiB) at most, whatever the matrix's size.
constexpr R_xlen_t ROW_BLOCK = 1024;
// The largest count the exact division takes (a 32-bit divisor).
constexpr R_xlen_t MAX_DIVISOR = 4294967295;

struct margin_args {
  R_xlen_t nrow;
  R_xlen_t ncol;
  bool na_rm;
  matrix_view view;
};

margin_args read_margin_args(SEXP x, SEXP nrow, SEXP ncol, SEXP na_rm) {
  const double limit = static_cast<double>(R_XLEN_T_MAX);
  margin_args a;
  a.nrow = dimension_arg(nrow, "nrow", limit);
  a.ncol = dimension_arg(ncol, "ncol", limit);
  a.na_rm = Rf_asLogical(na_rm) == 1;
  check_matrix_arg(x, a.nrow, a.ncol);
  a.view = make_matrix_view(x);
  return a;
}

// Reported once on the whole result, however many elements were affected.
struct margin_status {
  bool overflow;
  bool count;
};

// A mean is the exact sum divided by the values kept, rounded once; a count
// beyond the divisor's range gives NA, as the exact means do elsewhere.
double finish_element(acc_slot *slot, uint8_t flags, bool mean, R_xlen_t kept,
                      margin_status *status) {
  if (!mean) return resolve_result(flags, acc_slot_value(slot), &status->overflow);
  if (kept > MAX_DIVISOR) {
    status->count = true;
    return NA_REAL;
  }
  return resolve_result(flags, acc_slot_div(slot, static_cast<uint32_t>(kept)),
                        &status->overflow);
}

double finish_element(sacc_small_accumulator *acc, uint8_t flags, bool mean, R_xlen_t kept,
                      margin_status *status) {
  if (!mean) return resolve_result(flags, small_value(acc), &status->overflow);
  if (kept > MAX_DIVISOR) {
    status->count = true;
    return NA_REAL;
  }
  return resolve_result(flags, sacc_small_div_unsigned(acc, static_cast<uint32_t>(kept)),
                        &status->overflow);
}

// Columns are read front to back in blocks that go to the accumulator in one
// call; long columns get a large accumulator, released after the column so
// that transient memory does not grow with ncol.
template <typename T>
void column_elements(const T *data, const margin_args &a, bool mean, double *out,
                     margin_status *status) {
  double buffer[REGION_SIZE];
  const bool use_large = a.nrow >= LARGE_THRESHOLD;
  for (R_xlen_t j = 0; j < a.ncol; ++j) {
    const void *mark = vmaxget();
    acc_slot slot;
    acc_slot_init(&slot, use_large);
    uint8_t flags = 0;
    R_xlen_t kept = 0;
    const T *column = data + j * a.nrow;
    for (R_xlen_t start = 0; start < a.nrow; start += REGION_SIZE) {
      R_xlen_t end = a.nrow - start < REGION_SIZE ? a.nrow : start + REGION_SIZE;
      int64_t k = 0;
      for (R_xlen_t i = start; i < end; ++i) {
        double v = element_value(column[i]);
        if (feed_element(v, a.na_rm, &flags)) buffer[k++] = v;
      }
      if (k > 0) acc_slot_addv(&slot, buffer, k);
      kept += k;
    }
    out[j] = finish_element(&slot, flags, mean, kept, status);
    vmaxset(mark);
  }
}

// Rows are summed ROW_BLOCK at a time, each block's slice of a column read in
// storage order before the next column's.
template <typename T>
void row_elements(const T *data, const margin_args &a, bool mean, double *out,
                  margin_status *status) {
  R_xlen_t capacity = a.nrow < ROW_BLOCK ? a.nrow : ROW_BLOCK;
  if (capacity < 1) capacity = 1;
  auto *accs = reinterpret_cast<sacc_small_accumulator *>(
      R_alloc(static_cast<size_t>(capacity), SMALL_ACCUMULATOR_SIZE));
  auto *flags = reinterpret_cast<uint8_t *>(R_alloc(static_cast<size_t>(capacity), 1));
  auto *kept = reinterpret_cast<R_xlen_t *>(
      R_alloc(static_cast<size_t>(capacity), sizeof(R_xlen_t)));
  for (R_xlen_t r0 = 0; r0 < a.nrow; r0 += ROW_BLOCK) {
    R_xlen_t b = a.nrow - r0 < ROW_BLOCK ? a.nrow - r0 : ROW_BLOCK;
    std::memset(accs, 0, static_cast<size_t>(b) * SMALL_ACCUMULATOR_SIZE);
    for (R_xlen_t k = 0; k < b; ++k) sacc_small_init(&accs[k]);
    std::memset(flags, 0, static_cast<size_t>(b));
    std::memset(kept, 0, static_cast<size_t>(b) * sizeof(R_xlen_t));
    for (R_xlen_t j = 0; j < a.ncol; ++j) {
      const T *slice = data + r0 + j * a.nrow;
      for (R_xlen_t k = 0; k < b; ++k) {
        double v = element_value(slice[k]);
        if (feed_element(v, a.na_rm, &flags[k])) {
          sacc_small_add1(&accs[k], v);
          ++kept[k];
        }
      }
    }
    for (R_xlen_t k = 0; k < b; ++k)
      out[r0 + k] = finish_element(&accs[k], flags[k], mean, kept[k], status);
  }
}

SEXP margin_reduce(SEXP x, SEXP nrow, SEXP ncol, SEXP na_rm, bool by_column, bool mean) {
  margin_args a = read_margin_args(x, nrow, ncol, na_rm);
  SEXP result = PROTECT(Rf_allocVector(REALSXP, by_column ? a.ncol : a.nrow));
  double *out = REAL(result);
  margin_status status = {false, false};
  with_matrix_data(a.view, [&](const auto *data) {
    if (by_column)
      column_elements(data, a, mean, out, &status);
    else
      row_elements(data, a, mean, out, &status);
  });
  if (status.overflow)
    set_status(result, "overflow");
  else if (status.count)
    set_status(result, "count");
  UNPROTECT(1);
  return result;
}

}  // namespace

SEXP mrv_colsums(SEXP x, SEXP nrow, SEXP ncol, SEXP na_rm) {
  return margin_reduce(x, nrow, ncol, na_rm, true, false);
}

SEXP mrv_rowsums(SEXP x, SEXP nrow, SEXP ncol, SEXP na_rm) {
  return margin_reduce(x, nrow, ncol, na_rm, false, false);
}

SEXP mrv_colmeans(SEXP x, SEXP nrow, SEXP ncol, SEXP na_rm) {
  return margin_reduce(x, nrow, ncol, na_rm, true, true);
}

SEXP mrv_rowmeans(SEXP x, SEXP nrow, SEXP ncol, SEXP na_rm) {
  return margin_reduce(x, nrow, ncol, na_rm, false, true);
}
