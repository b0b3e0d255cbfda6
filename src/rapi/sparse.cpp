// Matrix-package objects read from their slots, never made dense: sums of
// runs of a sparse matrix's stored values (its columns, or its group cells
// through an ordering), its row sums and means (the values grouped by row
// index, core/margins/sparse_rows.h), and cross-products of two
// column-compressed matrices as a column-compressed result, each entry the
// exact dot of two sparse columns. Implicit zeros contribute exact zeros.
#include <algorithm>
#include <climits>

#include "core/margins/sparse_rows.h"
#include "core/matrix_product/sparse_dot.h"
#include "rapi/conventions.h"
#include "rapi/interrupt.h"
#include "rapi/routines.h"

namespace {

// From this many pairs a dot goes to the large accumulator.
constexpr R_xlen_t LARGE_PAIRS = 1024;

void check_interrupt(R_xlen_t *work, R_xlen_t more) {
  *work += more;
  if (*work >= INTERRUPT_CHECK_WORK) {
    *work = 0;
    R_CheckUserInterrupt();
  }
}

// ---------------------------------------------------------------------------
// Sums of runs.

// The stored values as doubles: a double vector's data, or an integer or
// logical one's converted to a transient copy (NA to NA_real_).
const double *values_of(SEXP x, const char *name) {
  int type = TYPEOF(x);
  if (type != REALSXP && type != INTSXP && type != LGLSXP)
    Rf_error("'%s' must be a double, integer or logical vector, not of type '%s'", name,
             Rf_type2char(static_cast<SEXPTYPE>(type)));
  return coerce_to_doubles(x, XLENGTH(x));
}

// Run k holds positions bounds[k] to bounds[k + 1] - 1 of the (ordered)
// values; every bound is checked, since the loop indexes with them.
const double *bounds_of(SEXP bounds, R_xlen_t length) {
  if (TYPEOF(bounds) != REALSXP || XLENGTH(bounds) < 1)
    Rf_error("'bounds' must be a double vector of at least one value");
  const double *b = REAL_RO(bounds);
  R_xlen_t n = XLENGTH(bounds);
  // Column bounds come from a p slot, which may have been damaged after
  // the object was validated.
  bool ok = b[0] == 0 && b[n - 1] <= static_cast<double>(length);
  for (R_xlen_t k = 1; ok && k < n; ++k)
    ok = b[k] >= b[k - 1] && b[k] == static_cast<double>(static_cast<R_xlen_t>(b[k]));
  if (!ok)
    Rf_error("'x' has a damaged 'p' slot: its pointers must rise from 0 to at most the %.0f "
             "stored values", static_cast<double>(length));
  return b;
}

// One run's values, gathered a block at a time, into an accumulator by
// base R's rules: NA and NaN raise their flag (or are dropped and counted
// under na_rm), infinities raise theirs and are added.
struct run_sum {
  uint8_t flags;
  R_xlen_t dropped;
  double value;  // rounded, or the quotient when a divisor was given
};

run_sum sum_run(const double *values, const int *order, R_xlen_t start, R_xlen_t end,
                bool na_rm, double full, sacc_large_accumulator *large, bool *count_exceeded) {
  // Most rows of a sparse matrix hold one entry or none: their sums need no
  // accumulator (an implicit zero makes a zero sum +0).
  if (full < 0 && end - start <= 1) {
    double v = end > start ? (order != nullptr ? values[order[start] - 1] : values[start]) : 0.0;
    if (!is_nonfinite_value(v)) return {0, 0, v == 0 ? 0.0 : v};
  }
  double buffer[REGION_SIZE];
  const bool use_large = end - start >= LARGE_THRESHOLD;
  sacc_small_accumulator small;
  sacc_small_init(&small);
  if (use_large) sacc_large_init(large);
  run_sum r = {0, 0, 0.0};
  for (R_xlen_t at = start; at < end; at += REGION_SIZE) {
    R_xlen_t stop = end - at < REGION_SIZE ? end : at + REGION_SIZE;
    int64_t k = 0;
    for (R_xlen_t q = at; q < stop; ++q) {
      double v = order != nullptr ? values[order[q] - 1] : values[q];
      if (is_nonfinite_value(v)) {
        uint8_t flag = nonfinite_flag(v);
        if (flag & (NF_NA | NF_NAN)) {
          if (na_rm)
            ++r.dropped;
          else
            r.flags |= flag;
          continue;
        }
        r.flags |= flag;
      }
      buffer[k++] = v;
    }
    if (use_large)
      sacc_large_addv(large, buffer, k);
    else
      sacc_small_addv(&small, buffer, k);
  }
  if (full < 0) {
    r.value = use_large ? large_value(large) : small_value(&small);
    return r;
  }
  // A mean: the exact sum over the whole length, implicit zeros included.
  double kept = full - static_cast<double>(r.dropped);
  if (kept > static_cast<double>(mrv::kMaxDivisor)) {
    *count_exceeded = true;
    r.value = NA_REAL;
  } else if (kept == 0) {
    r.value = R_NaN;
  } else {
    uint32_t d = static_cast<uint32_t>(kept);
    r.value = use_large ? sacc_large_div_unsigned(large, d) : sacc_small_div_unsigned(&small, d);
  }
  return r;
}

// ---------------------------------------------------------------------------
// Cross-products.

// A column-compressed matrix of nrow rows: column j holds entries p[j] to
// p[j + 1] - 1, rows nondecreasing within a column.
struct csc {
  const int *i;
  const int *p;
  const double *x;
  R_xlen_t ncol;
};

csc csc_of(SEXP i, SEXP p, SEXP x, R_xlen_t nrow, const char *name) {
  if (TYPEOF(i) != INTSXP || TYPEOF(p) != INTSXP || TYPEOF(x) != REALSXP)
    Rf_error("'%s' must be given as integer row indices and column pointers and double values",
             name);
  R_xlen_t np = XLENGTH(p), nnz = XLENGTH(i);
  if (np < 1 || XLENGTH(x) != nnz)
    Rf_error("'%s' has %.0f row indices and %.0f values", name, static_cast<double>(nnz),
             static_cast<double>(XLENGTH(x)));
  csc m = {INTEGER_RO(i), INTEGER_RO(p), REAL_RO(x), np - 1};
  if (m.p[0] != 0 || m.p[np - 1] != nnz)
    Rf_error("'%s' has column pointers that do not span its %.0f entries", name,
             static_cast<double>(nnz));
  // All pointers first: with them nondecreasing from 0 to nnz, every row
  // index read below lies inside i.
  for (R_xlen_t j = 0; j < m.ncol; ++j)
    if (m.p[j + 1] < m.p[j]) Rf_error("'%s' has decreasing column pointers", name);
  for (R_xlen_t j = 0; j < m.ncol; ++j) {
    for (int k = m.p[j]; k < m.p[j + 1]; ++k) {
      if (m.i[k] < 0 || m.i[k] >= nrow)
        Rf_error("'%s' has a row index outside 0 to %.0f", name, static_cast<double>(nrow - 1));
      if (k > m.p[j] && m.i[k] < m.i[k - 1])
        Rf_error("'%s' has row indices out of order in column %.0f", name,
                 static_cast<double>(j + 1));
    }
  }
  return m;
}

sparse_column column_of(const csc &m, R_xlen_t j) {
  return {m.i + m.p[j], m.x + m.p[j], static_cast<int64_t>(m.p[j + 1] - m.p[j])};
}

// For each row that holds entries of m, the distinct columns with an entry
// in it, in increasing order: the k-th such row is rows[k], and its columns
// are cols[start[k]] to cols[start[k + 1] - 1]. Memory grows with the
// entries, not with nrow (a tall matrix may have billions of empty rows).
struct row_index {
  R_xlen_t count;  // rows that hold entries
  int *rows;
  R_xlen_t *start;
  int *cols;
};

row_index index_rows(const csc &m) {
  R_xlen_t nnz = m.p[m.ncol];
  size_t room = static_cast<size_t>(nnz > 0 ? nnz : 1);
  // One key per distinct (row, column), row in the high half, so that one
  // sort orders them by row and then by column.
  auto *keys = reinterpret_cast<uint64_t *>(R_alloc(room, sizeof(uint64_t)));
  R_xlen_t n = 0;
  for (R_xlen_t j = 0; j < m.ncol; ++j)
    for (int k = m.p[j]; k < m.p[j + 1]; ++k)
      if (k == m.p[j] || m.i[k] != m.i[k - 1])
        keys[n++] = (static_cast<uint64_t>(m.i[k]) << 32) | static_cast<uint64_t>(j);
  std::sort(keys, keys + n);
  row_index r;
  r.rows = reinterpret_cast<int *>(R_alloc(room, sizeof(int)));
  r.start = reinterpret_cast<R_xlen_t *>(R_alloc(room + 1, sizeof(R_xlen_t)));
  r.cols = reinterpret_cast<int *>(R_alloc(room, sizeof(int)));
  r.count = 0;
  for (R_xlen_t q = 0; q < n; ++q) {
    int row = static_cast<int>(keys[q] >> 32);
    if (r.count == 0 || r.rows[r.count - 1] != row) {
      r.rows[r.count] = row;
      r.start[r.count] = q;
      ++r.count;
    }
    r.cols[q] = static_cast<int>(keys[q] & 0xFFFFFFFFu);
  }
  r.start[r.count] = n;
  return r;
}

// The first of [from, end) that is at least target, searched from the
// front with doubling steps: the rows of a column are met in order, and
// the next one is usually close.
const int *gallop(const int *from, const int *end, int target) {
  if (from == end || *from >= target) return from;
  ptrdiff_t low = 0, high = 1, n = end - from;
  while (high < n && from[high] < target) {
    low = high;
    high *= 2;
  }
  if (high > n) high = n;
  return std::lower_bound(from + low, from + high, target);
}

// The columns c of a (c <= j when upper) that share a row with column j of
// b, written to out unsorted; marker[c] == j marks those already met. The
// rows of column j are increasing, so each is looked up from the last.
R_xlen_t overlapping(const row_index &rows, const csc &b, R_xlen_t j, bool upper, int *marker,
                     int *out) {
  R_xlen_t count = 0;
  const int *from = rows.rows;
  const int *end = rows.rows + rows.count;
  for (int l = b.p[j]; l < b.p[j + 1]; ++l) {
    if (l > b.p[j] && b.i[l] == b.i[l - 1]) continue;
    from = gallop(from, end, b.i[l]);
    if (from == end) break;
    if (*from != b.i[l]) continue;
    R_xlen_t k = from - rows.rows;
    for (R_xlen_t q = rows.start[k]; q < rows.start[k + 1]; ++q) {
      int c = rows.cols[q];
      if (upper && c > j) break;  // the columns of a row are increasing
      if (marker[c] == j) continue;
      marker[c] = static_cast<int>(j);
      if (out != nullptr) out[count] = c;
      ++count;
    }
  }
  return count;
}

// The outcome of pairs of which one at least has a non-finite product: an NA
// in either factor gives NA, then the products decide, as in exact_dot().
double nonfinite_sparse_dot(const sparse_column *x, const sparse_column *y, double v) {
  double a[512], b[512];
  sparse_pairs cursor;
  sparse_pairs_init(&cursor);
  nonfinite_seen seen = {0, 0, 0, 0};
  for (;;) {
    int64_t k = sparse_pairs_next(&cursor, x, y, a, b, 512);
    if (k == 0) break;
    for (int64_t q = 0; q < k; ++q) {
      if (R_IsNA(a[q]) || R_IsNA(b[q])) return NA_REAL;
      classify_nonfinite(&seen, a[q] * b[q]);
    }
  }
  if (seen.saw_na) return NA_REAL;
  if (seen.saw_nan || (seen.saw_pos_inf && seen.saw_neg_inf)) return R_NaN;
  return is_nan_value(v) ? R_NaN : v;
}

double sparse_dot(const sparse_column *x, const sparse_column *y, sacc_large_accumulator *large) {
  double v;
  mrv::tiny_products tiny;
  mrv::tiny_start(&tiny);
  if (std::min(x->n, y->n) >= LARGE_PAIRS) {
    sacc_large_init(large);
    sacc_large_add_sparse_dot(large, &tiny, x, y);
    v = sacc_large_round_tiny(large, &tiny);
  } else {
    sacc_small_accumulator small;
    sacc_small_init(&small);
    sacc_small_add_sparse_dot(&small, &tiny, x, y);
    v = sacc_small_round_tiny(&small, &tiny);
  }
  return is_nonfinite_value(v) ? nonfinite_sparse_dot(x, y, v) : v;
}

}  // namespace

SEXP mrv_sparse_sums(SEXP x, SEXP order, SEXP bounds, SEXP full, SEXP na_rm) {
  const double *values = values_of(x, "x");
  R_xlen_t n = XLENGTH(x);
  const int *positions = nullptr;
  R_xlen_t length = n;
  if (!Rf_isNull(order)) {
    if (TYPEOF(order) != INTSXP) Rf_error("'order' must be an integer vector or NULL");
    positions = INTEGER_RO(order);
    length = XLENGTH(order);
    for (R_xlen_t q = 0; q < length; ++q)
      if (positions[q] < 1 || positions[q] > n)
        Rf_error("'order' has a position outside 1 to %.0f", static_cast<double>(n));
  }
  const double *b = bounds_of(bounds, length);
  double divisor = -1;  // sums
  if (!Rf_isNull(full)) {
    divisor = Rf_asReal(full);
    if (!(divisor >= 0)) Rf_error("'full' must be a count or NULL");
  }
  bool remove = Rf_asLogical(na_rm) == 1;
  R_xlen_t runs = XLENGTH(bounds) - 1;
  SEXP result = PROTECT(Rf_allocVector(REALSXP, runs));
  double *out = REAL(result);
  sacc_large_accumulator *large =
      reinterpret_cast<sacc_large_accumulator *>(R_alloc(1, LARGE_ACCUMULATOR_SIZE));
  bool overflow = false, count_exceeded = false;
  R_xlen_t work = 0;
  for (R_xlen_t k = 0; k < runs; ++k) {
    R_xlen_t start = static_cast<R_xlen_t>(b[k]), end = static_cast<R_xlen_t>(b[k + 1]);
    if (divisor >= 0 && static_cast<double>(end - start) > divisor)
      Rf_error("run %.0f has more values than 'full'", static_cast<double>(k + 1));
    run_sum r = sum_run(values, positions, start, end, remove, divisor, large, &count_exceeded);
    out[k] = resolve_result(r.flags, r.value, &overflow);
    check_interrupt(&work, end - start + 1);
  }
  if (overflow)
    set_status(result, "overflow");
  else if (count_exceeded)
    set_status(result, "count");
  UNPROTECT(1);
  return result;
}

// Row sums (or means, over ncol) of a column-compressed matrix: its row
// indices, column pointers and double, integer or logical values.
SEXP mrv_sparse_row_sums(SEXP x, SEXP i, SEXP p, SEXP nrow_arg, SEXP mean, SEXP na_rm) {
  int type = TYPEOF(x);
  if (type != REALSXP && type != INTSXP && type != LGLSXP)
    Rf_error("'x' must be a double, integer or logical vector, not of type '%s'",
             Rf_type2char(static_cast<SEXPTYPE>(type)));
  if (TYPEOF(i) != INTSXP || TYPEOF(p) != INTSXP)
    Rf_error("'x' must be given as integer row indices and column pointers");
  R_xlen_t nrow = dimension_arg(nrow_arg, "nrow", static_cast<double>(INT_MAX));
  R_xlen_t nnz = XLENGTH(i), np = XLENGTH(p);
  if (np < 1 || XLENGTH(x) != nnz)
    Rf_error("'x' has %.0f row indices and %.0f values", static_cast<double>(nnz),
             static_cast<double>(XLENGTH(x)));
  mrv::sparse_rows_shape a;
  a.nrow = nrow;
  a.ncol = np - 1;
  a.p = INTEGER_RO(p);
  a.i = INTEGER_RO(i);
  a.na_rm = Rf_asLogical(na_rm) == 1;
  a.mean = Rf_asLogical(mean) == 1;
  // The pointers index i: nondecreasing from 0 to nnz. (The row indices are
  // checked by the kernel as it reads them.)
  bool ok = a.p[0] == 0 && a.p[a.ncol] == nnz;
  for (R_xlen_t j = 0; ok && j < a.ncol; ++j) ok = a.p[j + 1] >= a.p[j];
  if (!ok)
    Rf_error("'x' has a damaged 'p' slot: its pointers must rise from 0 to the %.0f stored values",
             static_cast<double>(nnz));
  SEXP result = PROTECT(Rf_allocVector(REALSXP, nrow));
  double *out = REAL(result);
  auto alloc = transient_alloc;
  mrv::sparse_rows_state s = mrv::make_sparse_rows_state(a, nnz, alloc);
  interrupt_clock clock = {0};
  auto tick = [&clock](int64_t work) { interrupt_tick(&clock, static_cast<R_xlen_t>(work)); };
  bool overflow = false;
  int64_t bad = type == REALSXP
                    ? mrv::sparse_row_sums<mrv::double_values>(REAL_RO(x), a, s, alloc, out, &overflow, tick)
                    : mrv::sparse_row_sums<mrv::int_values>(INTEGER_RO(x), a, s, alloc, out, &overflow, tick);
  if (bad >= 0)
    Rf_error("'x' has a damaged 'i' slot: row index %d of entry %.0f is outside 0 to %.0f or out "
             "of order in its column", a.i[bad], static_cast<double>(bad + 1),
             static_cast<double>(nrow - 1));
  if (overflow) set_status(result, "overflow");
  UNPROTECT(1);
  return result;
}

SEXP mrv_sparse_crossprod(SEXP ai, SEXP ap, SEXP ax, SEXP bi, SEXP bp, SEXP bx, SEXP nrow_arg,
                          SEXP upper_arg) {
  R_xlen_t nrow = dimension_arg(nrow_arg, "nrow", static_cast<double>(INT_MAX));
  csc a = csc_of(ai, ap, ax, nrow, "x");
  bool same = Rf_isNull(bi);
  csc b = same ? a : csc_of(bi, bp, bx, nrow, "y");
  bool upper = same && Rf_asLogical(upper_arg) == 1;

  row_index rows = index_rows(a);
  size_t na = static_cast<size_t>(a.ncol > 0 ? a.ncol : 1);
  int *marker = reinterpret_cast<int *>(R_alloc(na, sizeof(int)));
  int *found = reinterpret_cast<int *>(R_alloc(na, sizeof(int)));

  // First the pattern's size, so that the result is allocated once.
  std::fill(marker, marker + na, -1);
  SEXP p = PROTECT(Rf_allocVector(INTSXP, b.ncol + 1));
  int *pointer = INTEGER(p);
  pointer[0] = 0;
  R_xlen_t total = 0, work = 0;
  for (R_xlen_t j = 0; j < b.ncol; ++j) {
    total += overlapping(rows, b, j, upper, marker, nullptr);
    if (total > INT_MAX) Rf_error("the cross-product has more than %d nonzero entries", INT_MAX);
    pointer[j + 1] = static_cast<int>(total);
    check_interrupt(&work, b.p[j + 1] - b.p[j] + 1);
  }

  SEXP i = PROTECT(Rf_allocVector(INTSXP, total));
  SEXP x = PROTECT(Rf_allocVector(REALSXP, total));
  int *row_out = INTEGER(i);
  double *value_out = REAL(x);
  sacc_large_accumulator *large =
      reinterpret_cast<sacc_large_accumulator *>(R_alloc(1, LARGE_ACCUMULATOR_SIZE));
  std::fill(marker, marker + na, -1);
  for (R_xlen_t j = 0; j < b.ncol; ++j) {
    R_xlen_t count = overlapping(rows, b, j, upper, marker, found);
    std::sort(found, found + count);
    sparse_column y = column_of(b, j);
    for (R_xlen_t q = 0; q < count; ++q) {
      sparse_column c = column_of(a, found[q]);
      R_xlen_t at = pointer[j] + q;
      row_out[at] = found[q];
      value_out[at] = sparse_dot(&c, &y, large);
      check_interrupt(&work, c.n + y.n + 1);
    }
  }

  SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
  SET_VECTOR_ELT(out, 0, i);
  SET_VECTOR_ELT(out, 1, p);
  SET_VECTOR_ELT(out, 2, x);
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
  SET_STRING_ELT(names, 0, Rf_mkChar("i"));
  SET_STRING_ELT(names, 1, Rf_mkChar("p"));
  SET_STRING_ELT(names, 2, Rf_mkChar("x"));
  Rf_setAttrib(out, R_NamesSymbol, names);
  UNPROTECT(5);
  return out;
}
