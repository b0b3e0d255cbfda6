// Certified dot products: cascade_sum.h's cascade over the products. Each
// pair gives its rounded product p and its rounding error e, x y = p + e
// exactly (two_product.h: by FMA or by the split, exact whenever |p| >=
// 2^-960 or x or y is zero). The p enter the running partial sums by
// TwoSum, as the values of a sum do; each e goes straight into t and |e|
// into T, beside the TwoSum errors. So S = sum x_i y_i = s + E exactly, E
// the sum of m <= 2n + 8 error terms, and the proof of cascade_sum.h (steps
// 2 to 6, with that m) settles RN(S) or leaves it to an accumulator.
//
// A product that may not split exactly (0 < |p| < 2^-960 with x and y
// nonzero, where an underflowed p or e may have lost bits) marks the
// cascade inexact, and it settles nothing: the accumulators' path forms
// such products exactly (exact_product/tiny_products.h). An infinity or a NaN, read or
// made, leaves s non-finite, as in a sum.
//
// Partial cascades (of the blocks a caller reads, or of threads' parts)
// merge into one: their partial sums by TwoSum, their t and T added. t and
// T are then sums of the same error terms in another order, and the bounds
// of step 3 hold for any order of the additions, so the merged cascade
// settles the same RN(S) or nothing: the result never depends on the cut.
#ifndef MORVANE_CORE_SHORT_DOT_H
#define MORVANE_CORE_SHORT_DOT_H

#include <cmath>
#include <cstdint>

#include "core/base/build.h"
#include "core/cascade/cascade_sum.h"
#include "core/exact_product/two_product.h"

#ifdef MRV_CASCADE_DOTS

namespace mrv {

// Pairs multiplied per call of two_product_block, in the caller's buffers.
constexpr int64_t kDotCascadeBlock = 1024;
// Dot products of more pairs than this cannot settle (their error terms,
// about 2n, would pass step 3's 2^30): the caller leaves them to the
// accumulators without a pass of the cascade.
constexpr int64_t kDotCascadeMaxPairs = int64_t{1} << 28;

// A cascade over products: the partial sum, t and T of cascade_sum, the
// number of pairs, and whether every product split exactly.
struct dot_cascade {
  cascade_sum sum;
  bool exact;
};

inline dot_cascade dot_cascade_start() { return {{0, 0, 0, 0}, true}; }

// The cascade of products p[0, n) with errors e[0, n), four partial sums in
// two lanes, each e beside the TwoSum errors; *least gets the smallest
// magnitude among the products (the loop waits on its sums, so this costs
// nothing).
inline cascade_sum cascade_products(const double *p, const double *e, int64_t n, double *least) {
  lanes2 s0 = {0, 0}, s1 = {0, 0}, t0 = {0, 0}, t1 = {0, 0}, a0 = {0, 0}, a1 = {0, 0};
  lanes2 m0 = {kLargestFinite, kLargestFinite}, m1 = m0;
  const int64_t whole = n - n % 4;
  int64_t i = 0;
  for (; i < whole; i += 4) {
    const lanes2 p0 = double_values::two_at(p + i), p1 = double_values::two_at(p + i + 2);
    const lanes2 e0 = double_values::two_at(e + i), e1 = double_values::two_at(e + i + 2);
    const lanes2 q0 = lane_magnitude(p0), q1 = lane_magnitude(p1);
    m0 = q0 < m0 ? q0 : m0;
    m1 = q1 < m1 ? q1 : m1;
    t0 += e0;
    a0 += lane_magnitude(e0);
    t1 += e1;
    a1 += lane_magnitude(e1);
    cascade_step(s0, t0, a0, p0);
    cascade_step(s1, t1, a1, p1);
  }
  lanes2 s, t, a, carry;
  two_sum(s0, s1, &s, &carry);
  t = (t0 + t1) + carry;
  a = (a0 + a1) + lane_magnitude(carry);
  cascade_sum r = combine_lanes(s, t, a, 2 * n);
  const lanes2 m = m0 < m1 ? m0 : m1;
  double smallest = m[0] < m[1] ? m[0] : m[1];
  for (; i < n; ++i) {
    r.t += e[i];
    r.spread += std::fabs(e[i]);
    cascade_step(r.s, r.t, r.spread, p[i]);
    smallest = std::fabs(p[i]) < smallest ? std::fabs(p[i]) : smallest;
  }
  *least = smallest;
  return r;
}

// Adds one cascade into another (the TwoSum of their partial sums is one
// more error term).
inline void merge_cascade_sums(cascade_sum *into, const cascade_sum &part) {
  double s, e;
  two_sum(into->s, part.s, &s, &e);
  into->s = s;
  into->t = (into->t + part.t) + e;
  into->spread = (into->spread + part.spread) + std::fabs(e);
  into->terms += part.terms + 1;
}

// Whether every product of a block split exactly (see the top), given the
// smallest magnitude among them: only a block with a product below 2^-960
// (a zero among them) is looked at product by product.
inline bool products_exact(const double *x, const double *y, const double *p, int64_t n,
                           double least) {
  if (least >= kFmaLowest) return true;
  for (int64_t i = 0; i < n; ++i)
    if (std::fabs(p[i]) < kFmaLowest && x[i] != 0 && y[i] != 0) return false;
  return true;
}

// Adds the products x[i] y[i], i in [0, n), to the cascade, in the default
// floating-point modes whatever the caller's.
inline void dot_cascade_add(dot_cascade *c, const double *x, const double *y, int64_t n) {
  DefaultFloatingModes modes;
  double products[kDotCascadeBlock], errors[kDotCascadeBlock];
  for (int64_t start = 0; start < n; start += kDotCascadeBlock) {
    int64_t length = n - start < kDotCascadeBlock ? n - start : kDotCascadeBlock;
    two_product_block(x + start, y + start, length, products, errors);
    double least;
    merge_cascade_sums(&c->sum, cascade_products(products, errors, length, &least));
    c->exact = c->exact && products_exact(x + start, y + start, products, length, least);
  }
}

// Whether the cascade may still settle: every product split exactly and
// the partial sum finite (an infinity or a NaN stays).
inline bool dot_cascade_open(const dot_cascade &c) {
  return c.exact && !is_nonfinite_value(c.sum.s);
}

inline void dot_cascade_merge(dot_cascade *into, const dot_cascade &part) {
  DefaultFloatingModes modes;
  merge_cascade_sums(&into->sum, part.sum);
  into->exact = into->exact && part.exact;
}

// The correctly rounded dot product, or false to leave it to an
// accumulator.
inline bool dot_cascade_settle(const dot_cascade &c, double *out) {
  DefaultFloatingModes modes;
  return c.exact && settle_cascade_sum(c.sum, out);
}

}  // namespace mrv

#endif  // MRV_CASCADE_DOTS

#endif  // MORVANE_CORE_SHORT_DOT_H
