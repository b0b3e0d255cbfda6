// Matrix products read in place: entry (i, j) is the exact dot product of
// x[i * x_entry + k * x_term] and y[j * y_entry + k * y_term] over k, so
// x %*% t(y) and x %*% y read rows of column-major operands by strides
// (core/strided_product.h) instead of a transposed copy.
#include <climits>

#include "core/matrix_product/threaded_products.h"
#include "rapi/acc_slot.h"
#include "rapi/conventions.h"
#include "rapi/interrupt.h"
#include "rapi/routines.h"
#include "rapi/threads.h"

namespace {

constexpr double MAX_LENGTH = static_cast<double>(R_XLEN_T_MAX);
constexpr R_xlen_t TILE = mrv::kTileRows;
// Terms of a tile between two checks for an interrupt.
constexpr R_xlen_t TILE_STRETCH = INTERRUPT_CHECK_WORK / (TILE * TILE);

// The outcome of products of which one at least is not finite, as for the
// other products: an NA in either operand gives NA, then the flags of the
// products (Inf·0 is a NaN) decide.
double nonfinite_entry(const mrv::strided_rows &x, R_xlen_t i, const mrv::strided_rows &y,
                       R_xlen_t j, R_xlen_t n, double v, interrupt_clock *clock) {
  const double *u = x.data + i * x.entry_step;
  const double *w = y.data + j * y.entry_step;
  uint8_t flags = 0;
  for (R_xlen_t k = 0; k < n; ++k) {
    double a = u[k * x.term_step], b = w[k * y.term_step];
    if (R_IsNA(a) || R_IsNA(b)) return NA_REAL;
    flags |= nonfinite_flag(a * b);
    interrupt_tick(clock, 1);
  }
  bool overflow = false;
  return resolve_result(flags, v, &overflow);
}

// Raises an R error unless every index that `count` entries of n terms
// reach lies inside x. Doubles hold the bound: beyond 2^53 it is far past
// any R vector's length whatever the rounding.
mrv::strided_rows operand_of(SEXP x, const char *name, R_xlen_t count, R_xlen_t n,
                             double entry_step, double term_step) {
  if (entry_step < 0 || entry_step > MAX_LENGTH || term_step < 0 || term_step > MAX_LENGTH)
    Rf_error("'%s' has steps out of range", name);
  double last = static_cast<double>(count - 1) * entry_step + static_cast<double>(n - 1) * term_step;
  if (last >= static_cast<double>(XLENGTH(x)))
    Rf_error("'%s' holds %.0f values, fewer than its shape needs", name,
             static_cast<double>(XLENGTH(x)));
  return {coerce_to_doubles(x, XLENGTH(x)), static_cast<R_xlen_t>(entry_step),
          static_cast<R_xlen_t>(term_step)};
}

// steps: x's entry and term steps, then y's. A NULL y is x itself, and the
// result is symmetric. The tiles of the result go a batch at a time to the
// threads, one tile each (core/threaded_products.h).
SEXP strided_product(SEXP x, SEXP y, SEXP n_arg, SEXP p_arg, SEXP q_arg, SEXP steps,
                     int nthreads) {
  const product_shape shape = product_shape_arg(y, n_arg, p_arg, q_arg);
  const R_xlen_t n = shape.n, p = shape.p, q = shape.q;
  const bool sym = shape.symmetric;
  if (TYPEOF(steps) != REALSXP || XLENGTH(steps) != 4)
    Rf_error("'steps' must be a double vector of four steps");
  const double *s = REAL_RO(steps);

  SEXP m = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(p), static_cast<int>(q)));
  double *out = REAL(m);
  if (p == 0 || q == 0) {
    UNPROTECT(1);
    return m;
  }
  if (n == 0) {
    for (R_xlen_t k = 0; k < p * q; ++k) out[k] = 0.0;
    UNPROTECT(1);
    return m;
  }
  mrv::strided_rows a = operand_of(x, "x", p, n, s[0], s[1]);
  mrv::strided_rows b = sym ? a : operand_of(y, "y", q, n, s[2], s[3]);
  const mrv::product_tiling tiling = {p, q, sym, n};
  const int64_t tiles = mrv::tile_count(tiling);
  // Threads only where the products are many enough to pay for them.
  double products = static_cast<double>(p) * static_cast<double>(q) * static_cast<double>(n);
  int use = threads_for(products < 0x1p62 ? static_cast<int64_t>(products) : INT64_MAX, nthreads);
  if (tiles < use) use = static_cast<int>(tiles);

  // Each thread's accumulators and scratch, in R's transient memory; the
  // threads set them up, so that their pages are first touched there.
  auto *work = reinterpret_cast<mrv::tile_workspace *>(R_alloc(use, sizeof(mrv::tile_workspace)));
  for (int t = 0; t < use; ++t) {
    work[t].slots = reinterpret_cast<acc_slot *>(R_alloc(TILE * TILE, sizeof(acc_slot)));
    work[t].large = nullptr;
    if (2 * n >= LARGE_THRESHOLD)
      work[t].large = reinterpret_cast<sacc_large_accumulator *>(
          R_alloc(TILE * TILE, LARGE_ACCUMULATOR_SIZE));
    work[t].tiny = reinterpret_cast<mrv::tiny_products *>(
        R_alloc(TILE * TILE, sizeof(mrv::tiny_products)));
    work[t].scratch = reinterpret_cast<double *>(R_alloc(mrv::kTileScratch, sizeof(double)));
    work[t].started = 0;
    work[t].skip = 0;
    work[t].penalty = 1;
  }
  // Short entries: tiles whole, about INTERRUPT_CHECK_WORK products per
  // thread between checks; long ones: one tile per thread, a stretch of
  // terms at a time.
  const bool whole = n <= TILE_STRETCH;
  const int64_t batch = whole ? use * (TILE_STRETCH / n) : use;
  interrupt_clock clock = {0};
  for (int64_t first = 0; first < tiles; first += batch) {
    int64_t last = tiles - first < batch ? tiles : first + batch;
    if (whole) {
      mrv::threads_whole_tiles(a, b, tiling, first, last - first, use, work, out);
      R_CheckUserInterrupt();
    }
    for (R_xlen_t from = 0; !whole && from < n; from += TILE_STRETCH) {
      R_xlen_t to = n - from < TILE_STRETCH ? n : from + TILE_STRETCH;
      mrv::threads_tile_stretch(a, b, tiling, first, use, from, to, from == 0, to == n, work, out);
      R_CheckUserInterrupt();
    }
    // The entries that met an infinity or a NaN, resolved here: the rules
    // read R's NA, which only the main thread may.
    for (int64_t k = first; k < last; ++k) {
      int64_t i0, j0;
      mrv::tile_origin(tiling, k, i0, j0);
      for (R_xlen_t j = j0; j < q && j < j0 + TILE; ++j) {
        for (R_xlen_t i = i0; i < p && i < i0 + TILE; ++i) {
          double v = out[i + j * p];
          if (!is_nonfinite_value(v)) continue;
          v = nonfinite_entry(a, i, b, j, n, v, &clock);
          out[i + j * p] = v;
          if (sym) out[j + i * p] = v;
        }
      }
    }
  }
  UNPROTECT(1);
  return m;
}

}  // namespace

// The matrix products of exact_crossprod(), exact_tcrossprod() and
// exact_matmul() on the threads the policy gives for the number of
// products. steps: x's entry and term steps, then y's; NULL for t(x) %*% y,
// the columns of x and y read as rows of steps (n, 1). ALTREP operands of
// t(x) %*% y take mrv_crossprod, which reads them a block at a time
// instead of expanding them.
SEXP mrv_matrix_product(SEXP x, SEXP y, SEXP n_arg, SEXP p_arg, SEXP q_arg, SEXP steps,
                        SEXP nthreads) {
  double products = Rf_asReal(n_arg) * Rf_asReal(p_arg) * Rf_asReal(q_arg);
  int threads = thread_policy(nthreads, products);
  if (!Rf_isNull(steps)) return strided_product(x, y, n_arg, p_arg, q_arg, steps, threads);
  if (ALTREP(x) || (!Rf_isNull(y) && ALTREP(y))) return mrv_crossprod(x, y, n_arg, p_arg, q_arg);
  double n = Rf_asReal(n_arg);
  SEXP columns = PROTECT(Rf_allocVector(REALSXP, 4));
  double *s = REAL(columns);
  s[0] = n;
  s[1] = 1;
  s[2] = n;
  s[3] = 1;
  SEXP m = strided_product(x, y, n_arg, p_arg, q_arg, columns, threads);
  UNPROTECT(1);
  return m;
}
