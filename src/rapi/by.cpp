// Exact grouped sums: for every group and column, the exact sum of that
// column over the group's rows. Few result cells get one small accumulator
// each and one pass over the matrix; many cells would make that memory
// unbounded, so the rows are first ordered by group and each cell is summed
// on its own.
#include <climits>
#include <cstring>

#include "rapi/acc_slot.h"
#include "rapi/matrix_view.h"
#include "rapi/routines.h"

namespace {

// At most this many cells use one accumulator per cell (9 MB of them).
constexpr double BY_CELL_LIMIT = 16384;

struct by_args {
  R_xlen_t nrow;
  R_xlen_t ncol;
  R_xlen_t ngroups;
  bool na_rm;
  const int *codes;  // 1-based group of each row, all checked
  matrix_view view;
};

// The codes index the routine's arrays, so every one of them is checked.
void check_codes(const int *codes, R_xlen_t nrow, R_xlen_t ngroups) {
  for (R_xlen_t i = 0; i < nrow; ++i) {
    int c = codes[i];
    if (c == NA_INTEGER)
      Rf_error("'groups' is NA at row %lld", static_cast<long long>(i + 1));
    if (c < 1 || c > ngroups)
      Rf_error("'groups' has code %d at row %lld, outside 1 to ngroups = %lld", c,
               static_cast<long long>(i + 1), static_cast<long long>(ngroups));
  }
}

by_args read_by_args(SEXP x, SEXP nrow, SEXP ncol, SEXP groups, SEXP ngroups, SEXP na_rm) {
  // The result's dimensions are R integers.
  const double dim_limit = static_cast<double>(INT_MAX);
  by_args a;
  a.nrow = dimension_arg(nrow, "nrow", static_cast<double>(R_XLEN_T_MAX));
  a.ncol = dimension_arg(ncol, "ncol", dim_limit);
  a.ngroups = dimension_arg(ngroups, "ngroups", dim_limit);
  if (static_cast<double>(a.ngroups) * static_cast<double>(a.ncol) >
      static_cast<double>(R_XLEN_T_MAX))
    Rf_error("ngroups * ncol = %lld * %lld cells is too many for a matrix",
             static_cast<long long>(a.ngroups), static_cast<long long>(a.ncol));
  a.na_rm = Rf_asLogical(na_rm) == 1;
  if (TYPEOF(groups) != INTSXP)
    Rf_error("'groups' must be an integer vector, not of type '%s'",
             Rf_type2char(static_cast<SEXPTYPE>(TYPEOF(groups))));
  if (XLENGTH(groups) < a.nrow)
    Rf_error("'groups' has %lld codes, fewer than nrow = %lld",
             static_cast<long long>(XLENGTH(groups)), static_cast<long long>(a.nrow));
  a.codes = INTEGER_RO(groups);
  check_codes(a.codes, a.nrow, a.ngroups);
  check_matrix_arg(x, a.nrow, a.ncol);
  a.view = make_matrix_view(x);
  return a;
}

// One small accumulator and flags byte per cell, in result order; the matrix
// is read once in storage order.
template <typename T>
void by_cells(const T *data, const by_args &a, double *out, bool *overflow) {
  const R_xlen_t groups = a.ngroups;
  const R_xlen_t cells = groups * a.ncol;
  const size_t m = static_cast<size_t>(cells > 0 ? cells : 1);
  auto *accs = reinterpret_cast<sacc_small_accumulator *>(R_alloc(m, SMALL_ACCUMULATOR_SIZE));
  auto *flags = reinterpret_cast<uint8_t *>(R_alloc(m, 1));
  std::memset(accs, 0, m * SMALL_ACCUMULATOR_SIZE);
  std::memset(flags, 0, m);
  for (R_xlen_t k = 0; k < cells; ++k) sacc_small_init(&accs[k]);

  for (R_xlen_t j = 0; j < a.ncol; ++j) {
    const T *column = data + j * a.nrow;
    sacc_small_accumulator *column_accs = accs + j * groups;
    uint8_t *column_flags = flags + j * groups;
    for (R_xlen_t i = 0; i < a.nrow; ++i) {
      double v = element_value(column[i]);
      R_xlen_t g = a.codes[i] - 1;
      if (feed_element(v, a.na_rm, &column_flags[g])) sacc_small_add1(&column_accs[g], v);
    }
  }
  for (R_xlen_t k = 0; k < cells; ++k)
    out[k] = resolve_result(flags[k], small_value(&accs[k]), overflow);
}

// Rows ordered by group with a counting sort, then one cell at a time: its
// values gathered into a block buffer, a large accumulator for a large
// group. Memory grows with nrow and ngroups, not with the number of cells.
template <typename T>
void by_sorted(const T *data, const by_args &a, double *out, bool *overflow) {
  const R_xlen_t groups = a.ngroups;
  const R_xlen_t nrow = a.nrow;
  // bounds[c] ends up as the number of rows whose code is at most c, so the
  // rows of code c sit at positions bounds[c - 1] to bounds[c] - 1 of order.
  auto *bounds = reinterpret_cast<R_xlen_t *>(
      R_alloc(static_cast<size_t>(groups + 1), sizeof(R_xlen_t)));
  auto *cursor = reinterpret_cast<R_xlen_t *>(
      R_alloc(static_cast<size_t>(groups > 0 ? groups : 1), sizeof(R_xlen_t)));
  auto *order = reinterpret_cast<R_xlen_t *>(
      R_alloc(static_cast<size_t>(nrow > 0 ? nrow : 1), sizeof(R_xlen_t)));
  std::memset(bounds, 0, static_cast<size_t>(groups + 1) * sizeof(R_xlen_t));
  for (R_xlen_t i = 0; i < nrow; ++i) ++bounds[a.codes[i]];
  for (R_xlen_t c = 1; c <= groups; ++c) bounds[c] += bounds[c - 1];
  std::memcpy(cursor, bounds, static_cast<size_t>(groups) * sizeof(R_xlen_t));
  // Rows in increasing order, so each group's rows stay in increasing order.
  for (R_xlen_t i = 0; i < nrow; ++i) order[cursor[a.codes[i] - 1]++] = i;

  double buffer[REGION_SIZE];
  for (R_xlen_t j = 0; j < a.ncol; ++j) {
    const T *column = data + j * nrow;
    for (R_xlen_t g = 0; g < groups; ++g) {
      const void *mark = vmaxget();
      const R_xlen_t start = bounds[g];
      const R_xlen_t end = bounds[g + 1];
      acc_slot slot;
      acc_slot_init(&slot, end - start >= LARGE_THRESHOLD);
      uint8_t flags = 0;
      for (R_xlen_t block = start; block < end; block += REGION_SIZE) {
        R_xlen_t stop = end - block < REGION_SIZE ? end : block + REGION_SIZE;
        int64_t k = 0;
        for (R_xlen_t p = block; p < stop; ++p) {
          double v = element_value(column[order[p]]);
          if (feed_element(v, a.na_rm, &flags)) buffer[k++] = v;
        }
        if (k > 0) acc_slot_addv(&slot, buffer, k);
      }
      out[g + j * groups] = resolve_result(flags, acc_slot_value(&slot), overflow);
      vmaxset(mark);
    }
  }
}

}  // namespace

SEXP mrv_by(SEXP x, SEXP nrow, SEXP ncol, SEXP groups, SEXP ngroups, SEXP na_rm) {
  by_args a = read_by_args(x, nrow, ncol, groups, ngroups, na_rm);
  SEXP result = PROTECT(
      Rf_allocMatrix(REALSXP, static_cast<int>(a.ngroups), static_cast<int>(a.ncol)));
  double *out = REAL(result);
  bool overflow = false;
  const bool use_cells =
      static_cast<double>(a.ngroups) * static_cast<double>(a.ncol) <= BY_CELL_LIMIT;
  with_matrix_data(a.view, [&](const auto *data) {
    if (use_cells)
      by_cells(data, a, out, &overflow);
    else
      by_sorted(data, a, out, &overflow);
  });
  if (overflow) set_status(result, "overflow");
  UNPROTECT(1);
  return result;
}
