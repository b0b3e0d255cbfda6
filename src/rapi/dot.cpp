// Exact dot products and cross-products: every product is split into its
// rounded value and its rounding error; a certified cascade settles most dot
// products from them, and the others take both into one accumulator, whose
// sum is rounded once.
#include <climits>

#include "core/cascade/cascade_dot.h"
#include "core/exact_product/two_product.h"
#include "rapi/acc_slot.h"
#include "rapi/conventions.h"
#include "rapi/interrupt.h"
#include "rapi/plain_input.h"
#include "rapi/routines.h"
#include "rapi/threads.h"

namespace {

// Products formed per block, so that the accumulator's bulk path adds them.
constexpr R_xlen_t PRODUCT_BLOCK = 2048;
// The longest vector R can hold, and the largest matrix dimension.

// One operand of a dot product: the n values of a vector from `start` on.
struct operand {
  const double_source *source;
  R_xlen_t start;
};

// Calls block(u, v, length) for the pairs of a and b a block at a time, so
// that an ALTREP sequence is never expanded, until it returns false (then
// false). The interrupt clock ticks after each block.
template <class Block>
bool for_each_pair_block(operand a, operand b, bool same, R_xlen_t n, interrupt_clock *clock,
                         Block block) {
  double a_values[PRODUCT_BLOCK];
  double b_values[PRODUCT_BLOCK];
  for (R_xlen_t offset = 0; offset < n; offset += PRODUCT_BLOCK) {
    R_xlen_t length = n - offset < PRODUCT_BLOCK ? n - offset : PRODUCT_BLOCK;
    const double *u = doubles_at(a.source, a.start + offset, length, a_values);
    const double *v = same ? u : doubles_at(b.source, b.start + offset, length, b_values);
    if (!block(u, v, length)) return false;
    interrupt_tick(clock, length);
  }
  return true;
}

// p + e is a[i]·b[i] exactly, unless a partial product of the split
// underflows; then e is what the split gives.
void add_exact_products(acc_slot *slot, operand a, operand b, bool same, R_xlen_t n,
                        interrupt_clock *clock) {
  double products[PRODUCT_BLOCK];
  double errors[PRODUCT_BLOCK];
  for_each_pair_block(a, b, same, n, clock, [&](const double *u, const double *v, R_xlen_t length) {
    mrv::two_product_block(u, v, length, products, errors);
    acc_slot_addv(slot, products, length);
    acc_slot_addv(slot, errors, length);
    return true;
  });
}

// The outcome of products of which one at least is not finite. The flags
// describe the products, so Inf·0 counts as a NaN; an NA in either vector
// decides the result at once. An overflow of the accumulator carries no
// status here.
double nonfinite_dot(operand a, operand b, bool same, R_xlen_t n, double v,
                     interrupt_clock *clock) {
  uint8_t flags = 0;
  auto add_flags = [&](const double *u, const double *w, R_xlen_t length) {
    for (R_xlen_t i = 0; i < length; ++i) {
      if (R_IsNA(u[i]) || R_IsNA(w[i])) return false;
      flags |= nonfinite_flag(u[i] * w[i]);
    }
    return true;
  };
  if (!for_each_pair_block(a, b, same, n, clock, add_flags)) return NA_REAL;
  bool overflow = false;
  return resolve_result(flags, v, &overflow);
}

// The certified cascade (core/cascade_dot.h) first: no accumulator to set up
// or round, and a few operations per pair where the accumulator adds two
// values. It gives up at the first block after an NA, a NaN, an infinity or
// a product too small to split exactly; a sum that cancels too much or lies
// at a tie is not settled, and the accumulator then takes the products from
// the start.
bool dot_by_cascade(operand a, operand b, bool same, R_xlen_t n, interrupt_clock *clock,
                    double *out) {
#ifdef MRV_CASCADE_DOTS
  if (n > mrv::kDotCascadeMaxPairs) return false;
  mrv::dot_cascade c = mrv::dot_cascade_start();
  auto add = [&](const double *u, const double *v, R_xlen_t length) {
    mrv::dot_cascade_add(&c, u, v, length);
    return mrv::dot_cascade_open(c);
  };
  return for_each_pair_block(a, b, same, n, clock, add) && mrv::dot_cascade_settle(c, out);
#else
  (void)a, (void)b, (void)same, (void)n, (void)clock, (void)out;
  return false;
#endif
}

double exact_dot(operand a, operand b, R_xlen_t n, interrupt_clock *clock) {
  bool same = a.source == b.source && a.start == b.start;
  double settled;
  if (dot_by_cascade(a, b, same, n, clock, &settled)) return settled;
  acc_slot slot;
  acc_slot_init(&slot, 2 * n >= LARGE_THRESHOLD);
  add_exact_products(&slot, a, b, same, n, clock);
  double v = acc_slot_value(&slot);
  if (!is_nonfinite_value(v)) return v;
  return nonfinite_dot(a, b, same, n, v, clock);
}

// Raises an R error unless `x` holds at least `rows`·`cols` values; the test
// divides so that it cannot overflow.
void check_holds(SEXP x, const char *name, R_xlen_t rows, R_xlen_t cols) {
  if (rows == 0 || cols == 0) return;
  if (XLENGTH(x) / rows < cols)
    Rf_error("'%s' holds %.0f values, fewer than the %.0f x %.0f needed", name,
             static_cast<double>(XLENGTH(x)), static_cast<double>(rows),
             static_cast<double>(cols));
}

// The products into the threads' certified cascades first; what they do
// not settle, into the threads' accumulators.
template <class XValues, class YValues>
bool threaded_dot_cascade(int nthreads, const typename XValues::element *x,
                          const typename YValues::element *y, int64_t n, double *out) {
#ifdef MRV_CASCADE_DOTS
  return threaded_cascade_products<XValues, YValues>(nthreads, x, y, n, out);
#else
  (void)nthreads, (void)x, (void)y, (void)n, (void)out;
  return false;
#endif
}

// The dot product of two plain vectors on threads, or false to leave it to
// the one-thread path, which resolves infinities and NaNs by its rules.
bool threaded_dot(const plain_input &a, const plain_input &b, int nthreads, double *out) {
  int64_t n = a.n;
  bool settled;
  if (a.doubles && b.doubles)
    settled = threaded_dot_cascade<mrv::double_values, mrv::double_values>(nthreads, a.doubles, b.doubles, n, out);
  else if (a.doubles)
    settled = threaded_dot_cascade<mrv::double_values, mrv::int_values>(nthreads, a.doubles, b.ints, n, out);
  else if (b.doubles)
    settled = threaded_dot_cascade<mrv::int_values, mrv::double_values>(nthreads, a.ints, b.doubles, n, out);
  else
    settled = threaded_dot_cascade<mrv::int_values, mrv::int_values>(nthreads, a.ints, b.ints, n, out);
  if (settled) return true;
  sacc_large_accumulator *accs = new_thread_accumulators(nthreads);
  if (a.doubles && b.doubles)
    threaded_add_products<mrv::double_values, mrv::double_values>(accs, nthreads, a.doubles, b.doubles, n);
  else if (a.doubles)
    threaded_add_products<mrv::double_values, mrv::int_values>(accs, nthreads, a.doubles, b.ints, n);
  else if (b.doubles)
    threaded_add_products<mrv::int_values, mrv::double_values>(accs, nthreads, a.ints, b.doubles, n);
  else
    threaded_add_products<mrv::int_values, mrv::int_values>(accs, nthreads, a.ints, b.ints, n);
  mrv::threads_merge(accs, nthreads);
  if (met_nonfinite(accs)) return false;
  double v = sacc_large_round(accs);
  if (is_nonfinite_value(v)) return false;
  *out = v;
  return true;
}

// The dot product of x and y on up to nthreads threads.
SEXP dot_on(SEXP x, SEXP y, int nthreads) {
  R_xlen_t n = XLENGTH(x);
  if (XLENGTH(y) < n)
    Rf_error("'y' holds %.0f values, fewer than the %.0f of 'x'",
             static_cast<double>(XLENGTH(y)), static_cast<double>(n));
  if (nthreads > 1) {
    plain_input a = plain_of(x), b = plain_of(y);
    int use = threads_for(a.n, nthreads);
    double v;
    if (is_plain(a) && is_plain(b) && a.n == b.n && use > 1 && threaded_dot(a, b, use, &v))
      return Rf_ScalarReal(v);
  }
  double_source a = double_source_of(x, n);
  double_source b = double_source_of(y, n);
  interrupt_clock clock = {0};
  return Rf_ScalarReal(exact_dot({&a, 0}, {y == x ? &a : &b, 0}, n, &clock));
}

}  // namespace

SEXP mrv_dot(SEXP x, SEXP y) { return dot_on(x, y, 1); }

// The dot product of exact_dot(), on the threads the policy gives.
SEXP mrv_dot_product(SEXP x, SEXP y, SEXP nthreads) {
  return dot_on(x, y, thread_policy(nthreads, static_cast<double>(Rf_xlength(x))));
}

SEXP mrv_crossprod(SEXP x, SEXP y, SEXP n_arg, SEXP p_arg, SEXP q_arg) {
  const product_shape shape = product_shape_arg(y, n_arg, p_arg, q_arg);
  const R_xlen_t n = shape.n, p = shape.p, q = shape.q;
  const bool sym = shape.symmetric;
  check_holds(x, "x", n, p);
  if (!sym) check_holds(y, "y", n, q);

  SEXP m = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(p), static_cast<int>(q)));
  // An empty result needs no pass over its billions of (empty) columns.
  if (p == 0 || q == 0) {
    UNPROTECT(1);
    return m;
  }
  double_source A = operand_source(x);
  double_source B = sym || y == x ? A : operand_source(y);
  const double_source *b_source = sym || y == x ? &A : &B;
  double *out = REAL(m);
  interrupt_clock clock = {0};
  for (R_xlen_t j = 0; j < q; ++j) {
    R_CheckUserInterrupt();
    R_xlen_t rows = sym ? j + 1 : p;
    for (R_xlen_t i = 0; i < rows; ++i) {
      // Gives back the large accumulator of each entry at once.
      const void *mark = vmaxget();
      double v = exact_dot({&A, i * n}, {b_source, j * n}, n, &clock);
      vmaxset(mark);
      out[i + j * p] = v;
      if (sym) out[j + i * p] = v;
    }
  }
  UNPROTECT(1);
  return m;
}
