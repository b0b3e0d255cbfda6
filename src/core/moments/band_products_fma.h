// The products of a block and their bands in one pass, by fused
// multiply-add (x86-64 with AVX2 and FMA): each lane forms x y = p + e, and
// the pairs outside the middle band then form the products of their scaled
// operands, as the split path's second pass would. So no product outside
// the middle band is split twice, nor by the scalar split.
//
// Why the lanes' parts are the split's bits: a middle-band product has
// |p| >= 2^-916 > 2^-960, where the FMA error is the split's
// (two_product_fma.h); a scaled product lies between 2^-908 and 2^808
// (product_bands.h), so the same holds. A zero operand with a zero product
// gives +0 errors, as the split does. Only a lane with an infinite or NaN
// operand is left to the split, which gives the NaN by the rule of
// product.h. The caller sets the default modes.
#ifndef MORVANE_CORE_MOMENTS_BAND_PRODUCTS_FMA_H
#define MORVANE_CORE_MOMENTS_BAND_PRODUCTS_FMA_H

#include <bit>
#include <cstdint>

#include "core/base/build.h"
#include "core/exact_product/two_product.h"
#include "core/threads/threaded.h"

#if defined(MRV_HAVE_FMA_LANES) && defined(__x86_64__) && !defined(_WIN32)
#define MRV_HAVE_BAND_FMA 1
#include <immintrin.h>
#endif

namespace mrv {

// The scaled parts of the products of one outer band, in the order of the
// block.
struct band_parts {
  int64_t count;
  double product[kThreadBlock], error[kThreadBlock];
};

// One pair by the split, scaled into `low` or `high` when it is outside the
// middle band (product_bands.h's bounds, passed here as patterns), else
// into products[i], errors[i] (+0 where it moved).
inline void band_pair(double x, double y, int64_t i, double *products, double *errors,
                      band_parts *low, band_parts *high, uint64_t lowest, uint64_t highest,
                      double up, double down) {
  double p = rounded(x * y);
  uint64_t ax = bits_of(x) & ~kSignMask, ay = bits_of(y) & ~kSignMask;
  uint64_t ap = bits_of(p) & ~kSignMask;
  bool plain = (ax == 0) | (ay == 0) | (ax >= kExponentMask) | (ay >= kExponentMask);
  if (plain || ap - lowest <= highest - lowest) {
    TwoProduct t = two_product_unguarded(x, y);
    products[i] = t.product;
    errors[i] = t.error;
    return;
  }
  band_parts *band = ap < lowest ? low : high;
  double scale = ap < lowest ? up : down;
  TwoProduct t = two_product_unguarded(rounded(x * scale), rounded(y * scale));
  band->product[band->count] = t.product;
  band->error[band->count] = t.error;
  ++band->count;
  products[i] = 0.0;
  errors[i] = 0.0;
}

#ifdef MRV_HAVE_BAND_FMA

// Appends the scaled parts of the pairs marked in mask[0, words) to `band`,
// in the order of the block.
[[gnu::target("fma")]] inline void scaled_parts(const double *x, const double *y,
                                                const uint64_t *mask, int64_t words, double scale,
                                                band_parts *band) {
  int64_t count = band->count;
  for (int64_t w = 0; w < words; ++w) {
    for (uint64_t word = mask[w]; word != 0; word &= word - 1) {
      int64_t i = w * 64 + std::countr_zero(word);
      double u = rounded(x[i] * scale), v = rounded(y[i] * scale);
      double q = rounded(u * v);
      band->product[count] = q;
      band->error[count] = __builtin_fma(u, v, -q);
      ++count;
    }
  }
  band->count = count;
}

// products[i], errors[i] the middle band's parts of x[i] y[i] (+0 for a
// product that moved), i below n (at most kThreadBlock); each other
// product's scaled parts appended to `low` (operands times `up`) or `high`
// (times `down`). The lanes only mark the pairs that move, without a branch,
// and a second pass visits those alone: blocks with a few outer products
// pay for little more than those.
[[gnu::target("avx2,fma")]] inline void band_products_fma(
    const double *x, const double *y, int64_t n, double *products, double *errors,
    band_parts *low, band_parts *high, uint64_t lowest_bits, uint64_t highest_bits, double up,
    double down) {
  const __m256d sign = _mm256_set1_pd(-0.0);
  const __m256d lowest = _mm256_set1_pd(std::bit_cast<double>(lowest_bits));
  const __m256d highest = _mm256_set1_pd(std::bit_cast<double>(highest_bits));
  const __m256d largest = _mm256_set1_pd(kLargestFinite);
  const __m256d zero = _mm256_setzero_pd();
  constexpr int64_t kWords = (kThreadBlock + 63) / 64;
  uint64_t below[kWords] = {}, above[kWords] = {};
  int64_t lanes = n - n % 4;
  for (int64_t i = 0; i < lanes; i += 4) {
    __m256d a = _mm256_loadu_pd(x + i), b = _mm256_loadu_pd(y + i);
    __m256d p = _mm256_mul_pd(a, b);
    __m256d e = _mm256_fmsub_pd(a, b, p);
    __m256d m = _mm256_andnot_pd(sign, p);
    __m256d in_range = _mm256_and_pd(_mm256_cmp_pd(m, lowest, _CMP_GE_OQ),
                                     _mm256_cmp_pd(m, highest, _CMP_LE_OQ));
    __m256d zero_operand =
        _mm256_or_pd(_mm256_cmp_pd(a, zero, _CMP_EQ_OQ), _mm256_cmp_pd(b, zero, _CMP_EQ_OQ));
    __m256d finite = _mm256_and_pd(_mm256_cmp_pd(_mm256_andnot_pd(sign, a), largest, _CMP_LE_OQ),
                                   _mm256_cmp_pd(_mm256_andnot_pd(sign, b), largest, _CMP_LE_OQ));
    __m256d exact_zero = _mm256_and_pd(zero_operand, _mm256_cmp_pd(p, zero, _CMP_EQ_OQ));
    __m256d outer = _mm256_andnot_pd(_mm256_or_pd(in_range, zero_operand), finite);
    // An outer product below the band (finite, so |p| compares): the low one.
    __m256d low_lane = _mm256_and_pd(outer, _mm256_cmp_pd(m, lowest, _CMP_LT_OQ));
    unsigned moved = static_cast<unsigned>(_mm256_movemask_pd(outer));
    unsigned to_low = static_cast<unsigned>(_mm256_movemask_pd(low_lane));
    below[i >> 6] |= static_cast<uint64_t>(to_low) << (i & 63);
    above[i >> 6] |= static_cast<uint64_t>(moved & ~to_low) << (i & 63);
    _mm256_storeu_pd(products + i, _mm256_andnot_pd(outer, p));
    _mm256_storeu_pd(errors + i, _mm256_andnot_pd(outer, e));
    unsigned ok = static_cast<unsigned>(_mm256_movemask_pd(_mm256_or_pd(in_range, exact_zero)));
    if ((ok | moved) != 0xFu) [[unlikely]] {
      // An infinite or NaN operand: the split's product by rule.
      for (int k = 0; k < 4; ++k) {
        if (((ok | moved) >> k) & 1) continue;
        TwoProduct t = two_product_unguarded(x[i + k], y[i + k]);
        products[i + k] = t.product;
        errors[i + k] = t.error;
      }
    }
  }
  int64_t words = (lanes + 63) / 64;
  scaled_parts(x, y, below, words, up, low);
  scaled_parts(x, y, above, words, down, high);
  for (int64_t i = lanes; i < n; ++i)
    band_pair(x[i], y[i], i, products, errors, low, high, lowest_bits, highest_bits, up, down);
}

#endif  // MRV_HAVE_BAND_FMA

}  // namespace mrv

#endif  // MORVANE_CORE_MOMENTS_BAND_PRODUCTS_FMA_H
