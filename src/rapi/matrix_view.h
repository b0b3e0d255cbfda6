// A numeric matrix held column by column in an R vector, read in place, and
// the one rule by which each of its elements reaches the accumulator and the
// flags byte of its result cell. Column, row and grouped sums share both, so
// they agree on every non-finite case. Also shared: the inline small
// accumulator add of their loops, and the exact splitting that sums short
// runs of finite values without an accumulator.
#ifndef MORVANE_RAPI_MATRIX_VIEW_H
#define MORVANE_RAPI_MATRIX_VIEW_H

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>

#include "core/small_internal.h"
#include "rapi/conventions.h"

// Exactly one pointer is not null. Element (i, j) of an nrow-row matrix lies
// at index i + j * nrow.
struct matrix_view {
  const double *doubles;  // a double vector's data
  const int *integers;    // an integer or logical vector's data
};

// Raises an R error unless x is a double, integer or logical vector with at
// least nrow * ncol elements: the routines index x without further checks,
// so this is what keeps every read inside it.
inline void check_matrix_arg(SEXP x, R_xlen_t nrow, R_xlen_t ncol) {
  int type = TYPEOF(x);
  if (type != REALSXP && type != INTSXP && type != LGLSXP)
    Rf_error("'x' must be a double, integer or logical vector, not of type '%s'",
             Rf_type2char(static_cast<SEXPTYPE>(type)));
  R_xlen_t length = XLENGTH(x);
  // Divided rather than multiplied, so that huge dimensions cannot overflow.
  if (ncol > 0 && nrow > length / ncol)
    Rf_error("'x' has %lld elements, fewer than nrow * ncol = %lld * %lld",
             static_cast<long long>(length), static_cast<long long>(nrow),
             static_cast<long long>(ncol));
}

// x has passed check_matrix_arg.
inline matrix_view make_matrix_view(SEXP x) {
  if (TYPEOF(x) == REALSXP) return {REAL_RO(x), nullptr};
  if (TYPEOF(x) == LGLSXP) return {nullptr, LOGICAL_RO(x)};
  return {nullptr, INTEGER_RO(x)};
}

// Runs kernel(data) on the view's typed pointer, so that each loop is
// compiled once per element type instead of testing the type per element.
template <typename Kernel>
void with_matrix_data(const matrix_view &view, Kernel kernel) {
  if (view.doubles)
    kernel(view.doubles);
  else
    kernel(view.integers);
}

inline double element_value(double v) { return v; }
inline double element_value(int v) { return v == NA_INTEGER ? NA_REAL : static_cast<double>(v); }

// Returns whether v goes to the cell's accumulator. Finite values do, and so
// do infinities, which also raise their flag whatever na_rm is. A NaN (R's NA
// is one) never does: it raises NF_NA or NF_NAN, or nothing under NA removal.
// The flags thus decide every NaN outcome, and a NaN read back from the
// accumulator can only mean overflow.
inline bool feed_element(double v, bool na_rm, uint8_t *flags) {
  if (!is_nonfinite_value(v)) return true;
  uint8_t flag = nonfinite_flag(v);
  if (flag & (NF_NA | NF_NAN)) {
    if (!na_rm) *flags |= flag;
    return false;
  }
  *flags |= flag;
  return true;
}

// Adds v to a small accumulator with the core's inline add. `*left` stands in
// for the record's carry_counter while a loop adds to many records: it is
// kept where the loop finds it (next to its other per-cell state) and stored
// back with store_counter before any core function reads the record. A spent
// counter takes the value through sacc_small_add1, which propagates the
// carries first, so the schedule is that of sacc_small_add1 on every value.
inline void small_add(sacc_small_accumulator *acc, int32_t *left, double v) {
  if (*left == 0) {
    acc->carry_counter = 0;
    sacc_small_add1(acc, v);
    *left = acc->carry_counter;
    return;
  }
  sacc_small_add_pattern(acc, mrv::bits_of(v));
  *left -= 1;
}

inline void store_counter(sacc_small_accumulator *acc, int32_t left) { acc->carry_counter = left; }

// Exact sums by splitting, for sums of few values (a row, a grouped cell),
// where an accumulator's set-up and rounding would cost more than the adds.
// With sigma a power of two and |x| <= sigma / (2 n), hi = (sigma + x) -
// sigma and lo = x - hi are exact, hi is a multiple of g = sigma * 2^-53 and
// |lo| <= g; n such hi parts add up exactly in any order and grouping, their
// partial sums being multiples of g below sigma. The lo parts are split again
// against sigma2 = 2^c g >= 2 n g. n values are thus exactly t1 + t2 + r,
// where r is the sum of the second level's remainders, |r| <= n * sigma2 *
// 2^-53. With no remainder the sum is t1 + t2 rounded once, which is what
// one double addition gives; otherwise an answer is taken only where the
// bounds prove it, and everything else goes to an accumulator. A NaN or an
// infinity always leaves a remainder or a largest value out of range, so
// only finite values are ever settled here.
//
// Exactness needs every operation rounded on its own, to double: no
// reassociation, no extended precision.
#if defined(__GNUC__) && !defined(__FAST_MATH__) && FLT_EVAL_METHOD == 0
#define MRV_SPLIT_SUMS 1

typedef double split_lanes __attribute__((vector_size(16)));
typedef int64_t split_lane_bits __attribute__((vector_size(16)));
// Unsigned lanes for arithmetic on patterns that may wrap.
typedef uint64_t split_lane_ubits __attribute__((vector_size(16)));

inline split_lanes load_lanes(const double *p) {
  split_lanes v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Two elements of a matrix as doubles (NA_INTEGER as NA_real_).
inline split_lanes lanes_of(const double *x) { return load_lanes(x); }

inline split_lanes lanes_of(const int *x) {
  return split_lanes{element_value(x[0]), element_value(x[1])};
}

inline split_lanes lane_magnitude(split_lanes x) {
  return (split_lanes)((split_lane_bits)x & static_cast<int64_t>(~mrv::kSignMask));
}

// The largest magnitude must leave room for sigma and keep every part of
// both levels a normal number.
constexpr double kSplitLowest = 0x1p-800;
constexpr double kSplitHighest = 0x1p800;

struct split_scale {
  double twice_n;  // 2 n, exactly
  double lift;     // 2^(c - 53), with 2^c >= 2 n: sigma2 = sigma * lift
};

// n from 1 to 2^20.
inline split_scale make_split_scale(int64_t n) {
  int c = 64 - std::countl_zero(static_cast<uint64_t>(2 * n - 1));
  return {2.0 * static_cast<double>(n),
          mrv::double_of(static_cast<uint64_t>(1023 + c - 53) << mrv::kFractionBits)};
}

// The power of two above 2 n max|x|: the exponent field of that product,
// plus one. Meaningless for a largest value out of range, which is then
// not used.
inline split_lanes split_sigma(split_lanes largest, double twice_n) {
  return (split_lanes)((((split_lane_ubits)(largest * twice_n)) & mrv::kExponentMask) +
                       mrv::kImplicitBit);
}

// What splitting gives for one sum.
struct split_sum {
  double largest;  // max |x|, NaN ignored
  double t1, t2;   // the two levels' sums
  double sigma2;
  bool exact;      // no remainder: the values add up to t1 + t2 exactly
};

// h + e = a + b exactly, h rounded.
inline void two_sum(double a, double b, double *h, double *e) {
  double s = a + b;
  double bv = s - a;
  *e = (a - (s - bv)) + (b - bv);
  *h = s;
}

inline bool in_split_range(double v) {
  double m = std::fabs(v);
  return m >= kSplitLowest && m <= kSplitHighest;  // false for NaN
}

// Whether h + e + r, with |r| <= bound and h in the split range, rounds to
// h: |e| + bound below the smaller of the half-gaps around h. Every
// comparison is exact.
inline bool rounds_to(double h, double e, double bound) {
  uint64_t b = mrv::bits_of(h) & ~mrv::kSignMask;
  // Half of ulp(h), or a quarter below a power of two, whose lower gap is
  // half as wide.
  uint64_t shift = (b & mrv::kFractionMask) == 0 ? 54 : 53;
  double half = mrv::double_of(((b >> mrv::kFractionBits) - shift) << mrv::kFractionBits);
  double ae = std::fabs(e);
  if (ae <= half / 2) return bound < half / 2;
  // Exact: ae lies within a factor two of half (|e| <= ulp(h) / 2).
  return bound < half - ae;
}

// The bound on r: n g2 <= 2^c g2 = sigma2 * lift.
inline double split_remainder_bound(const split_sum &s, double lift) {
  return s.exact ? 0.0 : s.sigma2 * lift;
}

// The correctly rounded sum, or false to leave it to an accumulator. h and
// e are the two_sum of t1 and t2.
inline bool settle_split_sum(const split_sum &s, double lift, double h, double e, double *out) {
  if (s.largest == 0 && s.exact) {  // zeros only: +0 whatever their signs
    *out = 0.0;
    return true;
  }
  if (!(s.largest >= kSplitLowest && s.largest <= kSplitHighest)) return false;
  if (s.exact) {
    *out = h == 0 ? 0.0 : h;
    return true;
  }
  *out = h;
  return in_split_range(h) && rounds_to(h, e, split_remainder_bound(s, lift));
}

// Splits n contiguous values, n from 1 to 2^20.
inline split_sum split_values(const double *x, int64_t n, split_scale *scale_out) {
  const split_scale scale = make_split_scale(n);
  *scale_out = scale;
  split_lanes m0 = {0, 0}, m1 = {0, 0};
  int64_t i = 0;
  for (; i + 4 <= n; i += 4) {
    split_lanes a = lane_magnitude(load_lanes(x + i)), b = lane_magnitude(load_lanes(x + i + 2));
    m0 = a > m0 ? a : m0;
    m1 = b > m1 ? b : m1;
  }
  m0 = m1 > m0 ? m1 : m0;
  double largest = m0[1] > m0[0] ? m0[1] : m0[0];
  for (; i < n; ++i) {
    double a = std::fabs(x[i]);
    largest = a > largest ? a : largest;
  }
  split_lanes sigma = split_sigma(split_lanes{largest, largest}, scale.twice_n);
  split_lanes sigma2 = sigma * scale.lift;
  split_lanes a1 = {0, 0}, b1 = {0, 0}, a2 = {0, 0}, b2 = {0, 0};
  split_lane_bits rest = {0, 0};
  for (i = 0; i + 4 <= n; i += 4) {
    split_lanes x0 = load_lanes(x + i), x1 = load_lanes(x + i + 2);
    split_lanes h0 = (sigma + x0) - sigma, h1 = (sigma + x1) - sigma;
    split_lanes l0 = x0 - h0, l1 = x1 - h1;
    split_lanes k0 = (sigma2 + l0) - sigma2, k1 = (sigma2 + l1) - sigma2;
    a1 += h0;
    b1 += h1;
    a2 += k0;
    b2 += k1;
    rest |= (split_lane_bits)(l0 - k0) | (split_lane_bits)(l1 - k1);  // a NaN leaves bits too
  }
  split_lanes t1 = a1 + b1, t2 = a2 + b2;
  double s1 = t1[0] + t1[1], s2 = t2[0] + t2[1];
  int64_t left = rest[0] | rest[1];
  for (; i < n; ++i) {
    double h = (sigma[0] + x[i]) - sigma[0];
    double l = x[i] - h;
    double k = (sigma2[0] + l) - sigma2[0];
    s1 += h;
    s2 += k;
    left |= static_cast<int64_t>(mrv::bits_of(l - k));
  }
  // Remainders of either sign of zero only: none.
  return {largest, s1, s2, sigma2[0], (static_cast<uint64_t>(left) & ~mrv::kSignMask) == 0};
}
#endif

#endif  // MORVANE_RAPI_MATRIX_VIEW_H
