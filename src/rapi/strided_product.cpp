// Matrix products read in place: entry (i, j) is the exact dot product of
// x[i * x_entry + k * x_term] and y[j * y_entry + k * y_term] over k, so
// x %*% t(y) and x %*% y read rows of column-major operands by strides
// (core/strided_product.h) instead of a transposed copy.
#include <climits>

#include "core/strided_product.h"
#include "rapi/acc_slot.h"
#include "rapi/conventions.h"
#include "rapi/interrupt.h"
#include "rapi/routines.h"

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

}  // namespace

// steps: x's entry and term steps, then y's. A NULL y is x itself, and the
// result is symmetric.
SEXP mrv_strided_product(SEXP x, SEXP y, SEXP n_arg, SEXP p_arg, SEXP q_arg, SEXP steps) {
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

  // One accumulator per entry of a tile, set up afresh for every tile.
  auto *slots = reinterpret_cast<acc_slot *>(R_alloc(TILE * TILE, sizeof(acc_slot)));
  sacc_large_accumulator *large = nullptr;
  if (2 * n >= LARGE_THRESHOLD)
    large = reinterpret_cast<sacc_large_accumulator *>(R_alloc(TILE * TILE, LARGE_ACCUMULATOR_SIZE));
  auto *scratch = reinterpret_cast<double *>(R_alloc(mrv::kTileScratch, sizeof(double)));
  interrupt_clock clock = {0};
  for (R_xlen_t j0 = 0; j0 < q; j0 += TILE) {
    R_xlen_t cols = q - j0 < TILE ? q - j0 : TILE;
    // A symmetric result needs the tiles on and above the diagonal only.
    R_xlen_t row_end = sym ? j0 + 1 : p;
    for (R_xlen_t i0 = 0; i0 < row_end; i0 += TILE) {
      R_xlen_t rows = p - i0 < TILE ? p - i0 : TILE;
      for (R_xlen_t k = 0; k < TILE * TILE; ++k)
        acc_slot_start(&slots[k], large != nullptr ? &large[k] : nullptr);
      for (R_xlen_t from = 0; from < n; from += TILE_STRETCH) {
        R_xlen_t to = n - from < TILE_STRETCH ? n : from + TILE_STRETCH;
        mrv::add_tile_products(a, i0, rows, b, j0, cols, from, to, slots, scratch);
        interrupt_tick(&clock, (to - from) * rows * cols);
      }
      for (R_xlen_t c = 0; c < cols; ++c) {
        for (R_xlen_t r = 0; r < rows; ++r) {
          R_xlen_t i = i0 + r, j = j0 + c;
          double v = acc_slot_value(&slots[r + c * TILE]);
          if (is_nonfinite_value(v)) v = nonfinite_entry(a, i, b, j, n, v, &clock);
          out[i + j * p] = v;
          if (sym) out[j + i * p] = v;
        }
      }
    }
  }
  UNPROTECT(1);
  return m;
}
