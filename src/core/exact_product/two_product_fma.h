// The exact product by fused multiply-add: p = x * y rounded, and
// e = fma(x, y, -p), the exact x * y - p rounded once. Two or four
// multiplications and an FMA per lane replace the ten operations of the
// split, and give the same bits wherever they are used:
//  - When |p| >= 2^-960, every partial product of the split is a multiple of
//    ulp(x) * ulp(y) >= |x * y| * 2^-106 > 2^-1067, so the split is exact
//    (scaled or not) and so is the FMA: both are x * y - p itself.
//  - When x or y is zero and p is a zero, both errors are +0.
//  - Every other pair (a tiny product, whose split may lose its lowest bits;
//    an infinity or a NaN) is redone by two_product, the split.
// R builds with its default flags, so the FMA code is compiled for its own
// target and chosen at run time; aarch64 always has FMA. Included by
// two_product.h only, after two_product.
#ifndef MORVANE_CORE_TWO_PRODUCT_FMA_H
#define MORVANE_CORE_TWO_PRODUCT_FMA_H

#include <atomic>
#include <cstdint>

#include "core/base/build.h"

#if defined(MRV_HAVE_FMA_LANES) && defined(__x86_64__)
#include <immintrin.h>
#elif defined(MRV_HAVE_FMA_LANES)
#include <arm_neon.h>
#endif

namespace mrv {

// Products at least this large (in magnitude) take the FMA's error: every
// smaller one of nonzero operands is a tiny pair, redone by the split.
constexpr double kFmaLowest = kTinyProductLimit;
constexpr double kLargestFinite = 0x1.fffffffffffffp1023;

enum class ProductPath : int { split = 0, fma = 1 };

// Whether this processor has FMA and this build has code for it (on x86-64
// with AVX2 too, which every FMA processor but the first few has).
inline bool fma_hardware() {
#if defined(MRV_HAVE_FMA_LANES) && defined(__x86_64__)
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#elif defined(MRV_HAVE_FMA_LANES)
  return true;
#else
  return false;
#endif
}

// The split when asked for, else FMA where the hardware has it. Set on the
// main thread only, never while threads run products; read by them.
inline std::atomic<int> split_requested{0};

inline ProductPath product_path() {
  if (split_requested.load(std::memory_order_relaxed) != 0 || !fma_hardware())
    return ProductPath::split;
  return ProductPath::fma;
}

// Asks for a path (FMA falls back to the split without the hardware), for
// tests and comparisons; returns the path in use before.
inline ProductPath set_product_path(ProductPath path) {
  ProductPath before = product_path();
  split_requested.store(path == ProductPath::split ? 1 : 0, std::memory_order_relaxed);
  return before;
}

#ifdef MRV_HAVE_FMA_LANES

// Lanes whose bit in `ok` is clear, redone by the split (in the block's
// default modes); on_tiny(index) is called for each tiny pair among them,
// after its split is written.
template <typename OnTiny>
inline void redo_by_split(const double *x, const double *y, int64_t i, unsigned ok, int lanes,
                          double *products, double *errors, OnTiny &on_tiny) {
  for (int k = 0; k < lanes; ++k) {
    if ((ok >> k) & 1) continue;
    TwoProduct t = two_product_unguarded(x[i + k], y[i + k]);
    products[i + k] = t.product;
    errors[i + k] = t.error;
    if (is_tiny_pair(x[i + k], y[i + k], t.product)) on_tiny(i + k);
  }
}

#if defined(__x86_64__)

// Four lanes, but two on Windows, where GCC may spill a 32-byte vector to a
// stack slot aligned to 16 only.
#if defined(_WIN32)
typedef __m128d fma_lanes;
#define MRV_FMA_OP(op) _mm_##op
#define MRV_FMA_ALL 0x3u
#else
typedef __m256d fma_lanes;
#define MRV_FMA_OP(op) _mm256_##op
#define MRV_FMA_ALL 0xFu
#endif

// Every tiny pair is among the lanes redone by the split: on_tiny(index)
// is called for each.
template <typename OnTiny>
[[gnu::target("avx2,fma")]] inline void two_product_fma_lanes(const double *x, const double *y,
                                                              int64_t n, double *products,
                                                              double *errors, OnTiny on_tiny) {
  constexpr int lanes = sizeof(fma_lanes) / sizeof(double);
  const fma_lanes sign = MRV_FMA_OP(set1_pd)(-0.0);
  const fma_lanes lowest = MRV_FMA_OP(set1_pd)(kFmaLowest);
  const fma_lanes highest = MRV_FMA_OP(set1_pd)(kLargestFinite);
  const fma_lanes zero = MRV_FMA_OP(setzero_pd)();
  int64_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    fma_lanes a = MRV_FMA_OP(loadu_pd)(x + i), b = MRV_FMA_OP(loadu_pd)(y + i);
    fma_lanes p = MRV_FMA_OP(mul_pd)(a, b);
    fma_lanes e = MRV_FMA_OP(fmsub_pd)(a, b, p);
    fma_lanes m = MRV_FMA_OP(andnot_pd)(sign, p);  // |p|
    fma_lanes in_range = MRV_FMA_OP(and_pd)(MRV_FMA_OP(cmp_pd)(m, lowest, _CMP_GE_OQ),
                                            MRV_FMA_OP(cmp_pd)(m, highest, _CMP_LE_OQ));
    fma_lanes zero_operand = MRV_FMA_OP(or_pd)(MRV_FMA_OP(cmp_pd)(a, zero, _CMP_EQ_OQ),
                                               MRV_FMA_OP(cmp_pd)(b, zero, _CMP_EQ_OQ));
    fma_lanes exact_zero =
        MRV_FMA_OP(and_pd)(zero_operand, MRV_FMA_OP(cmp_pd)(p, zero, _CMP_EQ_OQ));
    MRV_FMA_OP(storeu_pd)(products + i, p);
    MRV_FMA_OP(storeu_pd)(errors + i, e);
    unsigned ok = static_cast<unsigned>(MRV_FMA_OP(movemask_pd)(MRV_FMA_OP(or_pd)(in_range, exact_zero)));
    if (ok != MRV_FMA_ALL) [[unlikely]]
      redo_by_split(x, y, i, ok, lanes, products, errors, on_tiny);
  }
  if (i < n) redo_by_split(x, y, i, 0, static_cast<int>(n - i), products, errors, on_tiny);
}

#undef MRV_FMA_OP
#undef MRV_FMA_ALL

#else  // aarch64

template <typename OnTiny>
inline void two_product_fma_lanes(const double *x, const double *y, int64_t n, double *products,
                                  double *errors, OnTiny on_tiny) {
  const float64x2_t lowest = vdupq_n_f64(kFmaLowest);
  const float64x2_t highest = vdupq_n_f64(kLargestFinite);
  int64_t i = 0;
  for (; i + 2 <= n; i += 2) {
    float64x2_t a = vld1q_f64(x + i), b = vld1q_f64(y + i);
    float64x2_t p = vmulq_f64(a, b);
    // The rounded product, not a value the compiler may fuse further.
    __asm__("" : "+w"(p));
    float64x2_t e = vfmaq_f64(vnegq_f64(p), a, b);
    uint64x2_t in_range = vandq_u64(vcageq_f64(p, lowest), vcaleq_f64(p, highest));
    uint64x2_t exact_zero = vandq_u64(vorrq_u64(vceqzq_f64(a), vceqzq_f64(b)), vceqzq_f64(p));
    uint64x2_t good = vorrq_u64(in_range, exact_zero);
    vst1q_f64(products + i, p);
    vst1q_f64(errors + i, e);
    unsigned ok = static_cast<unsigned>(vgetq_lane_u64(good, 0) & 1) |
                  static_cast<unsigned>((vgetq_lane_u64(good, 1) & 1) << 1);
    if (ok != 0x3u) [[unlikely]]
      redo_by_split(x, y, i, ok, 2, products, errors, on_tiny);
  }
  if (i < n) redo_by_split(x, y, i, 0, static_cast<int>(n - i), products, errors, on_tiny);
}

#endif

// The FMA block; true when it met a tiny pair.
inline bool two_product_fma_block(const double *x, const double *y, int64_t n, double *products,
                                  double *errors) {
  bool tiny = false;
  two_product_fma_lanes(x, y, n, products, errors, [&tiny](int64_t) { tiny = true; });
  return tiny;
}
#endif  // MRV_HAVE_FMA_LANES

}  // namespace mrv

#endif  // MORVANE_CORE_TWO_PRODUCT_FMA_H
