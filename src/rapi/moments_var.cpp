// Variances and standard deviations of columns and rows, and covariance
// and correlation matrices: each entry the exact value rounded once.
#include <climits>

#include "core/moments.h"
#include "rapi/moment_sums.h"
#include "rapi/routines.h"

namespace {

constexpr double MAX_LENGTH = static_cast<double>(R_XLEN_T_MAX);
// Rf_allocMatrix takes int dimensions, so mrv_cov holds p and q to this; the row count n may be
// longer.
constexpr double MAX_DIMENSION = static_cast<double>(INT_MAX);

void check_holds(SEXP x, const char *name, R_xlen_t rows, R_xlen_t cols) {
  // An empty shape needs no values, and leaving here keeps zero rows out of the division below.
  if (rows == 0 || cols == 0) return;
  // Dividing avoids the overflow that rows * cols could meet. With 10 values and 3 rows, 10 / 3 is
  // 3, so 3 columns pass and 4 raise the error. Once this passes, callers can form n * p freely. A
  // longer x is accepted.
  if (XLENGTH(x) / rows < cols)
    Rf_error("'%s' holds %.0f values, fewer than the %.0f x %.0f needed", name,
             static_cast<double>(XLENGTH(x)), static_cast<double>(rows), static_cast<double>(cols));
}

// The spread of source[start, start + n).
double stretch_spread(const double_source *source, R_xlen_t start, R_xlen_t n, bool na_rm,
                      bool sd) {
  value_moments m;
  value_moments_of(&m, source, start, n, na_rm);
  return value_moments_spread(&m, sd);
}

// The exact sums of one pair of columns over the rows kept.
struct pair_sums {
  // xx and yy receive products only for a correlation, but they are initialised and finished in
  // both cases so that the later checks can read them.
  moment_sum x, y, xy, xx, yy;
  uint64_t count;
  nonfinite_seen seen;
};

void add_pair_block(pair_sums *s, const double *u, const double *v, int64_t n, bool cor) {
  // The scan comes first so that note_nonfinite runs only over blocks that hold something to
  // record.
  if (any_nonfinite(u, n)) note_nonfinite(&s->seen, u, n);
  if (any_nonfinite(v, n)) note_nonfinite(&s->seen, v, n);
  moment_sum_addv(&s->x, u, n);
  moment_sum_addv(&s->y, v, n);
  moment_sum_add_products(&s->xy, u, v, n);
  if (cor) {
    moment_sum_add_products(&s->xx, u, u, n);
    moment_sum_add_products(&s->yy, v, v, n);
  }
  // Counts rows, not values: a pair (u, v) adds one.
  s->count += static_cast<uint64_t>(n);
}

// Entry (i, j) of cov or cor: NA for NA or NaN met and for fewer than two
// rows, NaN for infinities; *sd_zero is set for a correlation with a
// constant column.
double pair_entry(const double_source *a, R_xlen_t a_start, const double_source *b,
                  R_xlen_t b_start, R_xlen_t n, bool pairwise, bool cor, bool *sd_zero,
                  uint64_t *rows_kept) {
  double u_buffer[REGION_SIZE];
  double v_buffer[REGION_SIZE];
  double u_kept[REGION_SIZE];
  double v_kept[REGION_SIZE];
  // Chosen from n before any pairwise dropping, so few rows may be kept even when it is true.
  bool large = n >= LARGE_THRESHOLD;
  pair_sums s;
  moment_sum_init(&s.x, large);
  moment_sum_init(&s.y, large);
  moment_sum_init(&s.xy, large);
  moment_sum_init(&s.xx, large && cor);
  moment_sum_init(&s.yy, large && cor);
  s.count = 0;
  s.seen = {0, 0, 0, 0};
  // Working in blocks of REGION_SIZE lets fixed stack buffers serve any n.
  for (R_xlen_t offset = 0; offset < n; offset += REGION_SIZE) {
    check_interrupt_at(offset);
    R_xlen_t length = n - offset < REGION_SIZE ? n - offset : REGION_SIZE;
    const double *u = doubles_at(a, a_start + offset, length, u_buffer);
    const double *v = doubles_at(b, b_start + offset, length, v_buffer);
    if (pairwise) {
      // A row survives only if both sides are present, which keeps the two columns aligned. From u
      // = {1, NA, 3} and v = {4, 5, NaN} only the first row stays, so kept is 1. Infinities are
      // not dropped. The kept values go to separate arrays because u and v are read-only views.
      R_xlen_t kept = 0;
      for (R_xlen_t i = 0; i < length; ++i) {
        if (is_nan_value(u[i]) || is_nan_value(v[i])) continue;
        u_kept[kept] = u[i];
        v_kept[kept] = v[i];
        ++kept;
      }
      u = u_kept;
      v = v_kept;
      length = kept;
    }
    // length may have shrunk, even to 0, but the loop steps by REGION_SIZE, so no source row is
    // skipped or read twice.
    add_pair_block(&s, u, v, length, cor);
  }
  // Finishing has to precede the non-finite checks and the reads of the small accumulators below.
  moment_sum_finish(&s.x);
  moment_sum_finish(&s.y);
  moment_sum_finish(&s.xy);
  moment_sum_finish(&s.xx);
  moment_sum_finish(&s.yy);
  *rows_kept = s.count;
  // Tested ahead of infinities, so NA wins when a pair of columns holds both. The count is of rows
  // left after pairwise dropping.
  if (s.seen.saw_na || s.seen.saw_nan || s.count < 2) return NA_REAL;
  if (moment_sum_nonfinite(&s.x) || moment_sum_nonfinite(&s.y) || moment_sum_nonfinite(&s.xy) ||
      moment_sum_nonfinite(&s.xx) || moment_sum_nonfinite(&s.yy))
    return R_NaN;
  if (!cor) return sacc_covariance(&s.x.small, &s.y.small, &s.xy.small, s.count);
  double r =
      sacc_correlation(&s.x.small, &s.y.small, &s.xx.small, &s.yy.small, &s.xy.small, s.count);
  // Missing and infinite input has already returned, so a NaN here is taken as a constant column:
  // NA for the entry, and a flag the caller gathers.
  if (is_nan_value(r)) {
    *sd_zero = true;
    return NA_REAL;
  }
  return r;
}

}  // namespace

SEXP mrv_colvars(SEXP x, SEXP nrow, SEXP ncol, SEXP na_rm, SEXP sd) {
  R_xlen_t n = dimension_arg(nrow, "nrow", MAX_LENGTH);
  R_xlen_t p = dimension_arg(ncol, "ncol", MAX_LENGTH);
  check_holds(x, "x", n, p);
  bool drop = Rf_asLogical(na_rm) == 1;
  bool root = Rf_asLogical(sd) == 1;
  double_source source = double_source_of(x, n * p);
  SEXP out = PROTECT(Rf_allocVector(REALSXP, p));
  double *values = REAL(out);
  for (R_xlen_t j = 0; j < p; ++j) {
    // Long columns check every time; short ones only every 64th, so that the check does not
    // outweigh the work.
    if (n >= REGION_SIZE || j % 64 == 0) R_CheckUserInterrupt();
    // Transient memory taken for one column is released before the next, so use does not grow with
    // p.
    const void *mark = vmaxget();
    values[j] = stretch_spread(&source, j * n, n, drop, root);
    vmaxset(mark);
  }
  UNPROTECT(1);
  return out;
}

SEXP mrv_rowvars(SEXP x, SEXP nrow, SEXP ncol, SEXP na_rm, SEXP sd) {
  R_xlen_t n = dimension_arg(nrow, "nrow", MAX_LENGTH);
  R_xlen_t p = dimension_arg(ncol, "ncol", MAX_LENGTH);
  check_holds(x, "x", n, p);
  bool drop = Rf_asLogical(na_rm) == 1;
  bool root = Rf_asLogical(sd) == 1;
  SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
  double *values = REAL(out);
  if (n == 0) {
    UNPROTECT(1);
    return out;
  }
  // Converted once for the whole matrix, since each row touches every column. With p == 0 the
  // pointer stays null and is never read, as the inner loop does not run.
  const double *data = p == 0 ? nullptr : coerce_to_doubles(x, n * p);
  double buffer[REGION_SIZE];
  for (R_xlen_t i = 0; i < n; ++i) {
    if (i % 1024 == 0) R_CheckUserInterrupt();
    const void *mark = vmaxget();
    value_moments m;
    value_moments_init(&m, p >= LARGE_THRESHOLD);
    for (R_xlen_t offset = 0; offset < p; offset += REGION_SIZE) {
      check_interrupt_at(offset);
      R_xlen_t length = p - offset < REGION_SIZE ? p - offset : REGION_SIZE;
      // Gathers row i from column-major storage, stepping n cells at a time: with n = 3 and i = 1
      // it reads cells 1, 4, 7.
      for (R_xlen_t k = 0; k < length; ++k) buffer[k] = data[i + (offset + k) * n];
      // The buffer is both the input and the last argument; its contents may be lost, because the
      // next block refills it.
      value_moments_add(&m, buffer, length, drop, buffer);
    }
    value_moments_finish(&m);
    values[i] = value_moments_spread(&m, root);
    vmaxset(mark);
  }
  UNPROTECT(1);
  return out;
}

// The p x q matrix of cov(x, y) or cor(x, y) (y NULL: of x with itself,
// symmetric, computed once per pair). The status "sd_zero" reports a
// constant column in a correlation.
SEXP mrv_cov(SEXP x, SEXP y, SEXP n_arg, SEXP p_arg, SEXP q_arg, SEXP pairwise_arg, SEXP cor_arg) {
  R_xlen_t n = dimension_arg(n_arg, "n", MAX_LENGTH);
  R_xlen_t p = dimension_arg(p_arg, "p", MAX_DIMENSION);
  R_xlen_t q = dimension_arg(q_arg, "q", MAX_DIMENSION);
  bool sym = Rf_isNull(y);
  if (sym && q != p)
    Rf_error("'q' (%.0f) must equal 'p' (%.0f) when 'y' is NULL", static_cast<double>(q),
             static_cast<double>(p));
  check_holds(x, "x", n, p);
  if (!sym) check_holds(y, "y", n, q);
  bool pairwise = Rf_asLogical(pairwise_arg) == 1;
  bool cor = Rf_asLogical(cor_arg) == 1;

  SEXP m = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(p), static_cast<int>(q)));
  // Leaves before any operand source is built.
  if (p == 0 || q == 0) {
    UNPROTECT(1);
    return m;
  }
  double_source A = operand_source(x);
  double_source B = sym ? A : operand_source(y);
  double *out = REAL(m);
  bool sd_zero = false;
  for (R_xlen_t j = 0; j < q; ++j) {
    R_CheckUserInterrupt();
    // With y NULL only the upper triangle and the diagonal are computed: for p = 3 that is 1 + 2 +
    // 3 = 6 entries instead of 9.
    R_xlen_t rows = sym ? j + 1 : p;
    for (R_xlen_t i = 0; i < rows; ++i) {
      const void *mark = vmaxget();
      bool constant = false;
      uint64_t kept = 0;
      double v = pair_entry(&A, i * n, &B, j * n, n, pairwise, cor, &constant, &kept);
      vmaxset(mark);
      // A column's correlation with itself is 1 from two rows on, whatever
      // they hold, as in base R (a constant column still warns).
      if (cor && sym && i == j) v = kept >= 2 ? 1.0 : NA_REAL;
      // Sticky across entries, so one constant column anywhere gives the whole matrix a single
      // status.
      sd_zero = sd_zero || constant;
      out[i + j * p] = v;
      // Mirrors the entry below the diagonal; the index stays within the matrix because q equals p
      // here.
      if (sym) out[j + i * p] = v;
    }
  }
  if (sd_zero) set_status(m, "sd_zero");
  UNPROTECT(1);
  return m;
}
