// Spreads about given centers and Kendall's tau: R's side of
// core/moments/rank_moments.h. The R functions have checked the shapes;
// these routines check what they read and call the kernels.
#include "core/moments/rank_moments.h"

#include "rapi/routines.h"

namespace {

R_xlen_t dimension(SEXP v, const char *name) {
  if (TYPEOF(v) != REALSXP && TYPEOF(v) != INTSXP) Rf_error("'%s' must be a number", name);
  double d = Rf_asReal(v);
  if (!(d >= 0) || d > static_cast<double>(R_XLEN_T_MAX)) Rf_error("'%s' is out of range", name);
  return static_cast<R_xlen_t>(d);
}

}  // namespace

// x: a double nrow x ncol matrix; center: one double per column (by_rows
// FALSE) or per row. The variance (or sd) of each about its center.
SEXP mrv_centered_spreads(SEXP x, SEXP nrow, SEXP ncol, SEXP center, SEXP by_rows, SEXP na_rm,
                          SEXP sd) {
  R_xlen_t n = dimension(nrow, "nrow"), p = dimension(ncol, "ncol");
  bool rows = Rf_asLogical(by_rows) == TRUE;
  if (TYPEOF(x) != REALSXP || (n != 0 && XLENGTH(x) / n != p) || XLENGTH(x) != n * p)
    Rf_error("'x' must be a double matrix of %.0f x %.0f values", static_cast<double>(n),
             static_cast<double>(p));
  R_xlen_t m = rows ? n : p;
  if (TYPEOF(center) != REALSXP || XLENGTH(center) != m)
    Rf_error("'center' must hold %.0f doubles", static_cast<double>(m));
  bool drop = Rf_asLogical(na_rm) == TRUE, root = Rf_asLogical(sd) == TRUE;
  SEXP out = PROTECT(Rf_allocVector(REALSXP, m));
  const double *data = REAL(x), *c = REAL(center);
  double *values = REAL(out);
  for (R_xlen_t k = 0; k < m; ++k) {
    if (k % 256 == 0) R_CheckUserInterrupt();
    values[k] = rows ? mrv::centered_spread(data + k, p, n, c[k], drop, root)
                     : mrv::centered_spread(data + k * n, n, 1, c[k], drop, root);
  }
  UNPROTECT(1);
  return out;
}

// x, y: double vectors of one length, no NaN. list(tau, score, x_pairs,
// y_pairs): tau_b rounded once (NaN for a constant vector), and the counts
// as doubles, each rounded once.
SEXP mrv_kendall(SEXP x, SEXP y) {
  if (TYPEOF(x) != REALSXP || TYPEOF(y) != REALSXP || XLENGTH(x) != XLENGTH(y))
    Rf_error("'x' and 'y' must be double vectors of one length");
  R_xlen_t n = XLENGTH(x);
  if (n >= (static_cast<R_xlen_t>(1) << 32)) Rf_error("Kendall's tau takes fewer than 2^32 pairs");
  size_t m = static_cast<size_t>(n);
  auto *pairs = n == 0
                    ? nullptr
                    : reinterpret_cast<mrv::kendall_pair *>(R_alloc(m, sizeof(mrv::kendall_pair)));
  double *ys = n == 0 ? nullptr : reinterpret_cast<double *>(R_alloc(m, sizeof(double)));
  double *spare = n == 0 ? nullptr : reinterpret_cast<double *>(R_alloc(m, sizeof(double)));
  mrv::kendall_counts c = mrv::kendall_count(REAL(x), REAL(y), n, pairs, ys, spare);
  SEXP out = PROTECT(Rf_allocVector(REALSXP, 4));
  REAL(out)[0] = mrv::kendall_tau(c);
  REAL(out)[1] = static_cast<double>(c.score);
  REAL(out)[2] = static_cast<double>(c.x_pairs);
  REAL(out)[3] = static_cast<double>(c.y_pairs);
  UNPROTECT(1);
  return out;
}
