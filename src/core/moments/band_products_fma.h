// The products of a block and their bands by fused multiply-add (x86-64
// with AVX2 and FMA): the lanes form every x y = p + e, and only the pairs
// outside the middle band then form the products of their scaled operands,
// as the split path's second pass would. So no product outside the middle
// band is split twice, nor by the scalar split.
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
// block. One spare entry: a pair writes to both bands before it counts.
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

// The pairs marked in mask[0, words), in the order of the block, each left
// out by the lanes: one with a zero or non-finite operand is split as it
// is, every other one lies outside the middle band and has its scaled parts
// appended to its band (no branch on which), its own entries +0.
[[gnu::target("fma")]] inline void move_marked_pairs(const double *x, const double *y,
                                                     const uint64_t *mask, int64_t words,
                                                     double *products, double *errors,
                                                     band_parts *low, band_parts *high,
                                                     uint64_t lowest, double up, double down) {
  for (int64_t w = 0; w < words; ++w) {
    for (uint64_t word = mask[w]; word != 0; word &= word - 1) {
      int64_t i = w * 64 + std::countr_zero(word);
      uint64_t ax = bits_of(x[i]) & ~kSignMask, ay = bits_of(y[i]) & ~kSignMask;
      if ((ax == 0) | (ay == 0) | (ax >= kExponentMask) | (ay >= kExponentMask)) [[unlikely]] {
        TwoProduct t = two_product_unguarded(x[i], y[i]);
        products[i] = t.product;
        errors[i] = t.error;
        continue;
      }
      bool is_low = (bits_of(products[i]) & ~kSignMask) < lowest;
      double scale = is_low ? up : down;
      double u = rounded(x[i] * scale), v = rounded(y[i] * scale);
      double q = rounded(u * v), f = __builtin_fma(u, v, -q);
      low->product[low->count] = q;
      low->error[low->count] = f;
      low->count += is_low ? 1 : 0;
      high->product[high->count] = q;
      high->error[high->count] = f;
      high->count += is_low ? 0 : 1;
      products[i] = 0.0;
      errors[i] = 0.0;
    }
  }
}

// products[i], errors[i] the middle band's parts of x[i] y[i] (+0 for a
// product that moved), i below n (at most kThreadBlock); each other
// product's scaled parts appended to `low` (operands times `up`) or `high`
// (times `down`). The lanes form every product as the FMA path does and
// only mark, without a branch, the pairs whose parts are not final; a
// second pass visits those alone, so blocks with a few outer products pay
// for little more than those.
[[gnu::target("avx2,fma")]] inline void band_products_fma(
    const double *x, const double *y, int64_t n, double *products, double *errors,
    band_parts *low, band_parts *high, uint64_t lowest_bits, uint64_t highest_bits, double up,
    double down) {
  const __m256d sign = _mm256_set1_pd(-0.0);
  const __m256d lowest = _mm256_set1_pd(std::bit_cast<double>(lowest_bits));
  const __m256d highest = _mm256_set1_pd(std::bit_cast<double>(highest_bits));
  const __m256d zero = _mm256_setzero_pd();
  uint64_t marked[(kThreadBlock + 63) / 64];
  uint64_t any = 0;
  int64_t lanes = n - n % 4, words = (lanes + 63) / 64;
  for (int64_t w = 0; w < words; ++w) {
    uint64_t word = 0;
    int64_t end = lanes - w * 64 < 64 ? lanes - w * 64 : 64;
    for (int64_t k = 0; k < end; k += 4) {
      int64_t i = w * 64 + k;
      __m256d a = _mm256_loadu_pd(x + i), b = _mm256_loadu_pd(y + i);
      __m256d p = _mm256_mul_pd(a, b);
      __m256d e = _mm256_fmsub_pd(a, b, p);
      __m256d m = _mm256_andnot_pd(sign, p);
      __m256d in_range = _mm256_and_pd(_mm256_cmp_pd(m, lowest, _CMP_GE_OQ),
                                       _mm256_cmp_pd(m, highest, _CMP_LE_OQ));
      __m256d zero_operand =
          _mm256_or_pd(_mm256_cmp_pd(a, zero, _CMP_EQ_OQ), _mm256_cmp_pd(b, zero, _CMP_EQ_OQ));
      __m256d exact_zero = _mm256_and_pd(zero_operand, _mm256_cmp_pd(p, zero, _CMP_EQ_OQ));
      _mm256_storeu_pd(products + i, p);
      _mm256_storeu_pd(errors + i, e);
      unsigned ok = static_cast<unsigned>(_mm256_movemask_pd(_mm256_or_pd(in_range, exact_zero)));
      word |= static_cast<uint64_t>(ok ^ 0xFu) << k;
    }
    marked[w] = word;
    any |= word;
  }
  if (any != 0)
    move_marked_pairs(x, y, marked, words, products, errors, low, high, lowest_bits, up, down);
  for (int64_t i = lanes; i < n; ++i)
    band_pair(x[i], y[i], i, products, errors, low, high, lowest_bits, highest_bits, up, down);
}

#endif  // MRV_HAVE_BAND_FMA

}  // namespace mrv

#endif  // MORVANE_CORE_MOMENTS_BAND_PRODUCTS_FMA_H
