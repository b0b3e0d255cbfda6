// The products of a block and their bands in one pass, by fused
// multiply-add (x86-64 with AVX2 and FMA): each lane forms x y = p + e, and
// a lane outside the middle band forms at once the product of its scaled
// operands, which is what the split path's second pass would form. So no
// product outside the middle band is split twice, nor by the scalar split.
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
// block. One spare entry: a lane writes before it knows whether it counts.
struct band_parts {
  int64_t count;
  double product[kThreadBlock + 1], error[kThreadBlock + 1];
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

// products[i], errors[i] the middle band's parts of x[i] y[i] (+0 for a
// product that moved), i below n; each other product's scaled parts appended
// to `low` (operands times `up`) or `high` (times `down`).
[[gnu::target("avx2,fma")]] inline void band_products_fma(
    const double *x, const double *y, int64_t n, double *products, double *errors,
    band_parts *low, band_parts *high, uint64_t lowest_bits, uint64_t highest_bits, double up,
    double down) {
  const __m256d sign = _mm256_set1_pd(-0.0);
  const __m256d lowest = _mm256_set1_pd(std::bit_cast<double>(lowest_bits));
  const __m256d highest = _mm256_set1_pd(std::bit_cast<double>(highest_bits));
  const __m256d largest = _mm256_set1_pd(kLargestFinite);
  const __m256d zero = _mm256_setzero_pd();
  const __m256d scale_up = _mm256_set1_pd(up), scale_down = _mm256_set1_pd(down);
  int64_t i = 0;
  for (; i + 4 <= n; i += 4) {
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
    unsigned ok = static_cast<unsigned>(_mm256_movemask_pd(_mm256_or_pd(in_range, exact_zero)));
    unsigned moved = static_cast<unsigned>(_mm256_movemask_pd(outer));
    if (moved != 0) {
      // |p| below the band (a finite product): the low band, else the high.
      __m256d below = _mm256_cmp_pd(m, lowest, _CMP_LT_OQ);
      __m256d scale = _mm256_blendv_pd(scale_down, scale_up, below);
      __m256d u = _mm256_mul_pd(a, scale), v = _mm256_mul_pd(b, scale);
      __m256d q = _mm256_mul_pd(u, v);
      __m256d f = _mm256_fmsub_pd(u, v, q);
      alignas(32) double qs[4], fs[4];
      _mm256_store_pd(qs, q);
      _mm256_store_pd(fs, f);
      unsigned is_low = static_cast<unsigned>(_mm256_movemask_pd(below)) & moved;
      unsigned is_high = moved & ~is_low;
      for (int k = 0; k < 4; ++k) {
        low->product[low->count] = qs[k];
        low->error[low->count] = fs[k];
        low->count += (is_low >> k) & 1;
        high->product[high->count] = qs[k];
        high->error[high->count] = fs[k];
        high->count += (is_high >> k) & 1;
      }
      p = _mm256_andnot_pd(outer, p);
      e = _mm256_andnot_pd(outer, e);
      ok |= moved;
    }
    _mm256_storeu_pd(products + i, p);
    _mm256_storeu_pd(errors + i, e);
    if (ok != 0xFu) [[unlikely]] {
      // An infinite or NaN operand: the split's product by rule.
      for (int k = 0; k < 4; ++k) {
        if ((ok >> k) & 1) continue;
        TwoProduct t = two_product_unguarded(x[i + k], y[i + k]);
        products[i + k] = t.product;
        errors[i + k] = t.error;
      }
    }
  }
  for (; i < n; ++i)
    band_pair(x[i], y[i], i, products, errors, low, high, lowest_bits, highest_bits, up, down);
}

#endif  // MRV_HAVE_BAND_FMA

}  // namespace mrv

#endif  // MORVANE_CORE_MOMENTS_BAND_PRODUCTS_FMA_H
