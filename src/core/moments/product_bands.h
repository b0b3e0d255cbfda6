// Exact sums of exact products of doubles, whatever their magnitude: the
// one kernel under every sum of squares and products of the moments.
//
// A product x y of finite doubles lies between 2^-2148 and 2^2048 in
// magnitude; one accumulator holds only multiples of 2^-1075 below about
// 2^1069, and the split x y = p + e (two_product.h) is exact only while no
// partial product underflows. So each product goes to one of three bands:
//   middle  2^-916 <= |p| <= 2^1000 (or an operand zero or not finite):
//           p and e added as they are;
//   low     |p| < 2^-916: both operands scaled by 2^620 first, so the band
//           holds x y 2^1240, between 2^-908 and 2^324;
//   high    |p| > 2^1000: both scaled by 2^-620, the band holds x y 2^-1240,
//           between 2^-240 and 2^808.
// Every scaling is exact: a low product has no operand above 2^158, a high
// one none below 2^-24. 2^-916 = 2^(-1022 + 106) keeps every partial product
// of the split clear of underflow, and in each band a sum of up to 2^64
// products stays far inside the accumulator's range. The sum is
// low 2^-1240 + middle + high 2^1240, which the finish (moments.h) takes
// exactly. The rare bands live on small accumulators, set up on first use.
#ifndef MORVANE_CORE_MOMENTS_PRODUCT_BANDS_H
#define MORVANE_CORE_MOMENTS_PRODUCT_BANDS_H

#include <bit>
#include <cstdint>
#include <initializer_list>

#ifdef __x86_64__
#include <immintrin.h>
#endif

#include "core/accumulator/acc_slot.h"
#include "core/base/bits.h"
#include "core/base/float_modes.h"
#include "core/exact_product/two_product.h"
#include "core/moments/band_products_fma.h"
#include "core/moments/moments.h"
#include "core/threads/threaded.h"

namespace mrv {

static_assert(SACC_BAND_SHIFT == 1240, "the band scale of moments.h");
constexpr double kBandOperandUp = 0x1p620;     // low band: each operand times 2^620
constexpr double kBandOperandDown = 0x1p-620;  // high band: each operand times 2^-620
constexpr uint64_t kBandLowestBits = 0x06B0000000000000ULL;   // 2^-916
constexpr uint64_t kBandHighestBits = 0x7E70000000000000ULL;  // 2^1000
static_assert((kBandLowestBits >> kFractionBits) == 1023 - 916);
static_assert((kBandHighestBits >> kFractionBits) == 1023 + 1000);

constexpr uint8_t kBandLow = 1;
constexpr uint8_t kBandHigh = 2;

struct product_bands {
  acc_slot middle;
  sacc_small_accumulator low, high;  // set up only once `used` says so
  uint8_t used;                      // kBandLow | kBandHigh
};

// Sets the bands up, the middle one on `large` when it is not null.
inline void bands_start(product_bands *b, sacc_large_accumulator *large) {
  acc_slot_start(&b->middle, large);
  b->used = 0;
}

// Whether the product p of x and y belongs to the middle band: |p| within
// its bounds, or an operand zero or not finite (then p is exact, or the
// infinity or NaN that the middle band records). Bitwise operators only:
// no branch per pair.
inline bool in_middle_band(double x, double y, double p) {
  uint64_t ax = bits_of(x) & ~kSignMask, ay = bits_of(y) & ~kSignMask;
  uint64_t ap = bits_of(p) & ~kSignMask;
  bool in_range = ap - kBandLowestBits <= kBandHighestBits - kBandLowestBits;
  bool plain = (ax == 0) | (ay == 0) | (ax >= kExponentMask) | (ay >= kExponentMask);
  return in_range | plain;
}

// Whether every product of a block lies within the middle band's bounds.
// Most blocks' do: a pass over |p| alone (the doubles' own comparisons,
// under the default modes, two or four lanes at a time) clears them, and
// only the other blocks are marked pair by pair (mark_outside).
constexpr double kBandLowest = 0x1p-916;
constexpr double kBandHighest = 0x1p1000;
static_assert(std::bit_cast<uint64_t>(kBandLowest) == kBandLowestBits);
static_assert(std::bit_cast<uint64_t>(kBandHighest) == kBandHighestBits);

#ifdef MRV_HAVE_LANE_SPLIT
// Whether every |p[i]|, i below n - n % lanes, lies within the middle band.
template <typename V>
[[gnu::always_inline]] inline bool products_in_range_lanes(const double *p, int64_t n) {
  constexpr int64_t lanes = sizeof(V) / sizeof(double);
  constexpr int64_t magnitude = static_cast<int64_t>(~kSignMask);
  LaneMask<V> ok = ~LaneMask<V>{};
  for (int64_t i = 0; i + lanes <= n; i += lanes) {
    V q;
    __builtin_memcpy(&q, p + i, sizeof q);
    q = (V)((LaneMask<V>)q & magnitude);
    ok &= (q >= kBandLowest) & (q <= kBandHighest);
  }
  int64_t all = -1;
  for (int64_t k = 0; k < lanes; ++k) all &= ok[k];
  return all == -1;
}

#ifdef MRV_HAVE_AVX2_LANES
[[gnu::target("avx2")]] inline bool products_in_range_avx2(const double *p, int64_t n) {
  return products_in_range_lanes<v4d>(p, n);
}
#endif
#endif

inline bool products_in_range(const double *p, int64_t n) {
  int64_t i = 0;
#ifdef MRV_HAVE_LANE_SPLIT
#ifdef MRV_HAVE_AVX2_LANES
  if (__builtin_cpu_supports("avx2")) {
    if (!products_in_range_avx2(p, n)) return false;
    i = n - n % 4;
  } else
#endif
  {
    if (!products_in_range_lanes<v2d>(p, n)) return false;
    i = n - n % 2;
  }
#endif
  bool all = true;
  for (; i < n; ++i) {
    uint64_t ap = bits_of(p[i]) & ~kSignMask;
    all &= ap - kBandLowestBits <= kBandHighestBits - kBandLowestBits;
  }
  return all;
}

// Bit i % 64 of out[i / 64] set for each |p[i]|, i below n, outside the
// middle band's bounds; whether any is. Compares the bits as integers, so
// no floating-point mode matters.
constexpr int64_t kBandMaskWords = (kThreadBlock + 63) / 64;

#ifdef MRV_HAVE_AVX2_LANES
[[gnu::target("avx2")]] inline bool mark_outside_avx2(const double *p, int64_t n, uint64_t *out) {
  const __m256i magnitude = _mm256_set1_epi64x(static_cast<int64_t>(~kSignMask));
  const __m256i lowest = _mm256_set1_epi64x(static_cast<int64_t>(kBandLowestBits));
  const __m256i highest = _mm256_set1_epi64x(static_cast<int64_t>(kBandHighestBits));
  uint64_t any = 0;
  for (int64_t w = 0; w * 64 < n; ++w) {
    int64_t base = w * 64, end = n - base < 64 ? n - base : 64;
    uint64_t word = 0;
    int64_t k = 0;
    for (; k + 4 <= end; k += 4) {
      __m256i a = _mm256_and_si256(
          _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p + base + k)), magnitude);
      __m256i outside = _mm256_or_si256(_mm256_cmpgt_epi64(lowest, a), _mm256_cmpgt_epi64(a, highest));
      word |= static_cast<uint64_t>(_mm256_movemask_pd(_mm256_castsi256_pd(outside))) << k;
    }
    for (; k < end; ++k) {
      uint64_t ap = bits_of(p[base + k]) & ~kSignMask;
      word |= static_cast<uint64_t>(ap - kBandLowestBits > kBandHighestBits - kBandLowestBits) << k;
    }
    out[w] = word;
    any |= word;
  }
  return any != 0;
}
#endif

inline bool mark_outside(const double *p, int64_t n, uint64_t *out) {
#ifdef MRV_HAVE_AVX2_LANES
  if (__builtin_cpu_supports("avx2")) return mark_outside_avx2(p, n, out);
#endif
  uint64_t any = 0;
  for (int64_t w = 0; w * 64 < n; ++w) {
    int64_t base = w * 64, end = n - base < 64 ? n - base : 64;
    uint64_t word = 0;
    for (int64_t k = 0; k < end; ++k) {
      uint64_t ap = bits_of(p[base + k]) & ~kSignMask;
      word |= static_cast<uint64_t>(ap - kBandLowestBits > kBandHighestBits - kBandLowestBits) << k;
    }
    out[w] = word;
    any |= word;
  }
  return any != 0;
}

inline sacc_small_accumulator *band_of(product_bands *b, uint8_t band) {
  sacc_small_accumulator *acc = band == kBandLow ? &b->low : &b->high;
  if ((b->used & band) == 0) {
    sacc_small_init(acc);
    b->used = static_cast<uint8_t>(b->used | band);
  }
  return acc;
}

// Splits the scaled operands u, v (m pairs) and adds both parts to a band.
inline void add_to_band(product_bands *b, uint8_t band, const double *u, const double *v,
                        int64_t m) {
  if (m == 0) return;
  double p[kThreadBlock], e[kThreadBlock];
  two_product_block(u, v, m, p, e);
  sacc_small_accumulator *acc = band_of(b, band);
  sacc_small_addv(acc, p, m);
  sacc_small_addv(acc, e, m);
}

// The products of a block marked in `outside` (mark_outside) and not of
// the middle band: their operands scaled and gathered for their band, their
// (p, e) replaced by zeros, which add nothing to the middle band. Only the
// marked products are visited, and each without a branch on its band, so
// a block costs little more than the products it moves. Returns how many
// it moved, *high how many of them to the high band.
inline int64_t move_outer_products(product_bands *b, const double *x, const double *y,
                                   const uint64_t *outside, int64_t n, double *products,
                                   double *errors, int64_t *high) {
  // [0] the low band's operands, [1] the high band's.
  double u[2][kThreadBlock], v[2][kThreadBlock];
  int64_t count[2] = {0, 0};
  const double scale[2] = {kBandOperandUp, kBandOperandDown};
  {
    // Under default modes: DAZ would zero a subnormal operand.
    DefaultFloatingModes modes;
    for (int64_t w = 0; w * 64 < n; ++w) {
      for (uint64_t word = outside[w]; word != 0; word &= word - 1) {
        int64_t i = w * 64 + std::countr_zero(word);
        uint64_t ap = bits_of(products[i]) & ~kSignMask;
        int band = ap > kBandHighestBits ? 1 : 0;
        bool moved = !in_middle_band(x[i], y[i], products[i]);
        u[band][count[band]] = rounded(x[i] * scale[band]);
        v[band][count[band]] = rounded(y[i] * scale[band]);
        count[band] += moved ? 1 : 0;
        products[i] = moved ? 0.0 : products[i];
        errors[i] = moved ? 0.0 : errors[i];
      }
    }
  }
  add_to_band(b, kBandLow, u[0], v[0], count[0]);
  add_to_band(b, kBandHigh, u[1], v[1], count[1]);
  *high = count[1];
  return count[0] + count[1];
}

// The scaled parts of a block's products of one outer band, added as
// add_to_band adds them.
inline void add_band_parts(product_bands *b, uint8_t band, const band_parts *parts) {
  if (parts->count == 0) return;
  sacc_small_accumulator *acc = band_of(b, band);
  sacc_small_addv(acc, parts->product, parts->count);
  sacc_small_addv(acc, parts->error, parts->count);
}

#ifdef MRV_HAVE_BAND_FMA
// bands_add by fused multiply-add: each block's products and scaled outer
// parts formed together (band_products_fma.h), the parts then added in the
// order of the split path, so the accumulators end in the same state.
inline int64_t bands_add_fma(product_bands *b, const double *x, const double *y, int64_t n) {
  double products[kThreadBlock], errors[kThreadBlock];
  band_parts parts[2];  // low, high
  int64_t high = 0;
  for (int64_t start = 0; start < n; start += kThreadBlock) {
    int64_t length = n - start < kThreadBlock ? n - start : kThreadBlock;
    parts[0].count = 0;
    parts[1].count = 0;
    {
      DefaultFloatingModes modes;
      band_products_fma(x + start, y + start, length, products, errors, &parts[0], &parts[1],
                        kBandLowestBits, kBandHighestBits, kBandOperandUp, kBandOperandDown);
    }
    add_band_parts(b, kBandLow, &parts[0]);
    add_band_parts(b, kBandHigh, &parts[1]);
    high += parts[1].count;
    if (parts[0].count + parts[1].count == length) continue;
    acc_slot_addv(&b->middle, products, length);
    acc_slot_addv(&b->middle, errors, length);
  }
  return high;
}
#endif

// Adds the exact products x[i] y[i], i below n; returns how many went to
// the high band (only those can overflow as rounded products). Most blocks
// have no product outside the middle band: a pass over |p| alone clears
// them.
inline int64_t bands_add(product_bands *b, const double *x, const double *y, int64_t n) {
#ifdef MRV_HAVE_BAND_FMA
  if (product_path() == ProductPath::fma) return bands_add_fma(b, x, y, n);
#endif
  double products[kThreadBlock], errors[kThreadBlock];
  uint64_t outside[kBandMaskWords];
  int64_t high = 0;
  for (int64_t start = 0; start < n; start += kThreadBlock) {
    int64_t length = n - start < kThreadBlock ? n - start : kThreadBlock;
    two_product_block(x + start, y + start, length, products, errors);
    bool in_range;
    {
      DefaultFloatingModes modes;
      in_range = products_in_range(products, length);
    }
    int64_t moved = 0, to_high = 0;
    if (!in_range && mark_outside(products, length, outside))
      moved = move_outer_products(b, x + start, y + start, outside, length, products, errors,
                                  &to_high);
    high += to_high;
    if (moved == length) continue;  // every product went to an outer band
    acc_slot_addv(&b->middle, products, length);
    acc_slot_addv(&b->middle, errors, length);
  }
  return high;
}

// Adds `from` into `into`, whose middle bands are both large or both small.
// `from` is left in normal form.
inline void bands_merge(product_bands *into, product_bands *from) {
  if (into->middle.use_large)
    sacc_large_add_accumulator(into->middle.large, from->middle.large);
  else
    sacc_small_add_accumulator(&into->middle.small, &from->middle.small);
  for (uint8_t band : {kBandLow, kBandHigh})
    if ((from->used & band) != 0)
      sacc_small_add_accumulator(band_of(into, band), band == kBandLow ? &from->low : &from->high);
}

// Whether the middle band met an infinity or a NaN (the outer bands never
// do: their products are finite).
inline bool bands_met_nonfinite(const product_bands *b) { return acc_slot_met_nonfinite(&b->middle); }

// Moves a large middle band into its small accumulator; whether the bands
// met an infinity or a NaN.
inline bool bands_finish(product_bands *b) {
  if (b->middle.use_large) {
    sacc_large_to_small_accumulator(&b->middle.small, b->middle.large);
    b->middle.use_large = 0;
  }
  return b->middle.small.inf != 0 || b->middle.small.nan != 0;
}

// The finished bands as the finish reads them.
inline sacc_product_sum bands_view(const product_bands *b) {
  return {(b->used & kBandLow) != 0 ? &b->low : nullptr, &b->middle.small,
          (b->used & kBandHigh) != 0 ? &b->high : nullptr};
}

}  // namespace mrv

#endif  // MORVANE_CORE_MOMENTS_PRODUCT_BANDS_H
