// Exact products: Dekker's TwoProduct with Veltkamp splitting, rescaled by
// 2^-53 where the split could overflow, and for blocks of pairs, where the
// processor has it, the cheaper fused multiply-add e = fma(x, y, -p) (see
// two_product_fma.h), which gives the same bits.
#ifndef MORVANE_CORE_TWO_PRODUCT_H
#define MORVANE_CORE_TWO_PRODUCT_H

#include <cmath>
#include <cstdint>

#include "core/base/build.h"
#include "core/base/bits.h"
#include "core/base/float_modes.h"
#include "core/exact_product/product.h"

namespace mrv {

constexpr double kSplitConstant = 134217729.0;  // 2^27 + 1
constexpr double kOperandLimit = 0x1p995;       // larger operands are scaled before splitting
constexpr double kProductLimit = 0x1p1000;      // larger products scale the larger operand
constexpr double kScaleDown = 0x1p-53;
constexpr double kScaleUp = 0x1p53;
// Products below this, of nonzero operands, may have bits below 2^-1074:
// tiny_products.h forms them anew. The blocks below say whether they met one.
constexpr double kTinyProductLimit = 0x1p-960;
constexpr uint64_t kTinyProductBits = 0x03F0000000000000ULL;

// Every product and split step must be rounded to double on its own. A build
// that allows contraction (-ffp-contract=fast with FMA hardware) could fuse a
// product into the next addition and change the bits; the empty asm makes
// the value opaque to the optimiser, so it must exist as a rounded double.
inline double rounded(double x) {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  __asm__("" : "+x"(x));
#elif defined(__GNUC__) && defined(__aarch64__)
  __asm__("" : "+w"(x));
#else
  volatile double opaque = x;
  x = opaque;
#endif
  return x;
}

struct TwoProduct {
  double product;  // x * y rounded to nearest
  double error;    // x * y - product, exact unless a partial product underflows
};

// Keeps x, one double or each lane of a vector of them (defined with the
// lanes below), a rounded double.
[[gnu::always_inline]] inline void opaque(double &x) { x = rounded(x); }
template <typename V>
inline void opaque(V &x);

// The Veltkamp split x = high + low, high holding the leading 26 bits, and
// the error e = x * y - p of the rounded product p from the splits of x and
// y: one double or a GCC vector of them (see the lanes below), each step
// rounded on its own.
template <typename V>
[[gnu::always_inline]] inline void veltkamp_split(const V &x, V &high, V &low) {
  V t = x * kSplitConstant;
  opaque(t);
  V d = t - x;
  opaque(d);
  high = t - d;
  low = x - high;
}

template <typename V>
[[gnu::always_inline]] inline void product_error(const V &x, const V &y, const V &p, V &e) {
  V xh, xl, yh, yl;
  veltkamp_split(x, xh, xl);
  veltkamp_split(y, yh, yl);
  V hh = xh * yh, hl = xh * yl, lh = xl * yh, ll = xl * yl;
  opaque(hh);
  opaque(hl);
  opaque(lh);
  opaque(ll);
  e = hh - p;
  e = e + hl;
  e = e + lh;
  e = e + ll;
}

inline void veltkamp_split(double x, double &high, double &low) {
  veltkamp_split<double>(x, high, low);
}

// two_product in the modes the caller has: for the loops that have set the
// default modes for a whole block.
inline TwoProduct two_product_unguarded(double x, double y) {
  double p = rounded(x * y);
  if (is_nonfinite_bits(bits_of(p))) {
    // A NaN by the rule of product.h, not by the hardware's.
    if (is_nan_bits(bits_of(p))) p = double_of(product_bits_by_rule(bits_of(x), bits_of(y)));
    return {p, 0.0};
  }

  double a = x, b = y, q = p, scale = 1.0;
  if (std::fabs(x) > kOperandLimit) {
    a = x * kScaleDown;
    scale = kScaleUp;
  } else if (std::fabs(y) > kOperandLimit) {
    b = y * kScaleDown;
    scale = kScaleUp;
  } else if (std::fabs(p) > kProductLimit) {
    if (std::fabs(x) >= std::fabs(y))
      a = x * kScaleDown;
    else
      b = y * kScaleDown;
    scale = kScaleUp;
  }
  if (scale != 1.0) q = rounded(a * b);

  double e;
  product_error<double>(a, b, q, e);
  return {p, rounded(e * scale)};
}

// Whether the pair (x, y) with rounded product p is a tiny one (patterns
// only, so in any mode).
inline bool is_tiny_pair(double x, double y, double p) {
  return (bits_of(p) & ~kSignMask) < kTinyProductBits && (bits_of(x) & ~kSignMask) != 0 &&
         (bits_of(y) & ~kSignMask) != 0;
}

// One exact product in the default modes whatever the caller's:
// flush-to-zero would drop a subnormal error or partial product, and
// denormals-are-zero a subnormal operand.
inline TwoProduct two_product(double x, double y) {
  DefaultFloatingModes modes;
  return two_product_unguarded(x, y);
}

// Several pairs at a time, for the common pairs that need no scaling:
// operands at most 2^995 and a finite product at most 2^1000. Each lane takes
// exactly the steps of two_product's unscaled case, so it gives the same
// bits; every other pair goes through two_product. V is a GCC vector of
// doubles: two lanes (SSE2, the x86-64 baseline) or four (AVX2, chosen at run
// time). Vectors are passed by reference only, so no function's calling
// convention depends on the instruction set.
#ifdef MRV_HAVE_LANE_SPLIT

typedef double v2d __attribute__((vector_size(16)));
#ifdef MRV_HAVE_AVX2_LANES
typedef double v4d __attribute__((vector_size(32)));
#endif

// The comparison result of V: all ones in a true lane.
template <typename V>
using LaneMask = decltype(V{} <= V{});

// Like rounded(): each lane must exist as a rounded double. On a mask it
// also keeps GCC from treating the lanes as truth values, which it would
// combine one by one in scalar registers.
template <typename V>
[[gnu::always_inline]] inline void opaque(V &x) {
#if defined(__x86_64__)
  __asm__("" : "+x"(x));
#else
  __asm__("" : "+w"(x));
#endif
}

// ok keeps only the lanes where x, y and p = x * y need no scaling; a NaN
// fails the comparisons.
template <typename V>
[[gnu::always_inline]] inline void keep_unscaled(const V &x, const V &y, const V &p,
                                                 LaneMask<V> &ok) {
  constexpr int64_t magnitude = static_cast<int64_t>(~kSignMask);
  LaneMask<V> in_x = (V)((LaneMask<V>)x & magnitude) <= kOperandLimit;
  LaneMask<V> in_y = (V)((LaneMask<V>)y & magnitude) <= kOperandLimit;
  LaneMask<V> in_p = (V)((LaneMask<V>)p & magnitude) <= kProductLimit;
  opaque(in_x);
  opaque(in_y);
  opaque(in_p);
  ok &= in_x & in_y & in_p;
}

// low gains the lanes whose product lies below kTinyProductLimit with both
// operands nonzero (compared in the block's default modes).
template <typename V>
[[gnu::always_inline]] inline void mark_tiny(const V &x, const V &y, const V &p,
                                             LaneMask<V> &low) {
  constexpr int64_t magnitude = static_cast<int64_t>(~kSignMask);
  LaneMask<V> below = (V)((LaneMask<V>)p & magnitude) < kTinyProductLimit;
  LaneMask<V> nonzero = (x != 0.0) & (y != 0.0);
  opaque(below);
  opaque(nonzero);
  low |= below & nonzero;
}

// The splits of the first n - n % lanes pairs; false when one of those pairs
// needs scaling or has a non-finite product (then what was written is of no
// use). *tiny is set when one of them is a tiny pair.
template <typename V>
[[gnu::always_inline]] inline bool two_product_lanes(const double *x, const double *y, int64_t n,
                                                     double *products, double *errors,
                                                     bool *tiny) {
  constexpr int64_t lanes = sizeof(V) / sizeof(double);
  LaneMask<V> ok = ~LaneMask<V>{};
  LaneMask<V> low = LaneMask<V>{};
  for (int64_t i = 0; i + lanes <= n; i += lanes) {
    V a, b, p, e;
    __builtin_memcpy(&a, x + i, sizeof a);
    __builtin_memcpy(&b, y + i, sizeof b);
    p = a * b;
    opaque(p);
    keep_unscaled(a, b, p, ok);
    mark_tiny(a, b, p, low);
    product_error(a, b, p, e);
    __builtin_memcpy(products + i, &p, sizeof p);
    __builtin_memcpy(errors + i, &e, sizeof e);
  }
  int64_t all = -1, any = 0;
  for (int64_t k = 0; k < lanes; ++k) {
    all &= ok[k];
    any |= low[k];
  }
  if (any != 0) *tiny = true;
  return all == -1;
}

#ifdef MRV_HAVE_AVX2_LANES
[[gnu::target("avx2")]] inline bool two_product_lanes_avx2(const double *x, const double *y,
                                                           int64_t n, double *products,
                                                           double *errors, bool *tiny) {
  return two_product_lanes<v4d>(x, y, n, products, errors, tiny);
}
#endif

// How many leading pairs the lanes split: a multiple of the lane count, or 0
// when they met a pair they cannot take.
inline int64_t two_product_leading(const double *x, const double *y, int64_t n, double *products,
                                   double *errors, bool *tiny) {
#ifdef MRV_HAVE_AVX2_LANES
  if (__builtin_cpu_supports("avx2"))
    return two_product_lanes_avx2(x, y, n, products, errors, tiny) ? n - n % 4 : 0;
#endif
  return two_product_lanes<v2d>(x, y, n, products, errors, tiny) ? n - n % 2 : 0;
}

#endif

}  // namespace mrv

#include "core/exact_product/two_product_fma.h"

namespace mrv {

// products[i] and errors[i] are two_product(x[i], y[i]) for i below n, in
// the default floating-point modes whatever the caller's, by the path of
// product_path(). True when the block may hold a tiny pair (is_tiny_pair),
// whose split may have lost bits: never false when it holds one.
inline bool two_product_block(const double *x, const double *y, int64_t n, double *products,
                              double *errors) {
  DefaultFloatingModes modes;
#ifdef MRV_HAVE_FMA_LANES
  if (product_path() == ProductPath::fma) return two_product_fma_block(x, y, n, products, errors);
#endif
  bool tiny = false;
  int64_t i = 0;
#ifdef MRV_HAVE_LANE_SPLIT
  i = two_product_leading(x, y, n, products, errors, &tiny);
#endif
  for (; i < n; ++i) {
    TwoProduct t = two_product_unguarded(x[i], y[i]);
    products[i] = t.product;
    errors[i] = t.error;
    tiny = tiny || is_tiny_pair(x[i], y[i], t.product);
  }
  return tiny;
}

}  // namespace mrv

#endif  // MORVANE_CORE_TWO_PRODUCT_H
