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

#include "core/accumulator/acc_slot.h"
#include "core/base/bits.h"
#include "core/base/float_modes.h"
#include "core/exact_product/two_product.h"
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

// Whether some product of a block lies outside the middle band. Most
// blocks have none: a pass over |p| alone (the doubles' own comparisons,
// under the default modes, two or four lanes at a time) clears them, and
// only a block with a product out of range, a zero among them, is looked
// at pair by pair.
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

inline bool block_outside_middle(const double *x, const double *y, const double *p, int64_t n) {
  {
    DefaultFloatingModes modes;
    if (products_in_range(p, n)) return false;
  }
  for (int64_t i = 0; i < n; ++i)
    if (!in_middle_band(x[i], y[i], p[i])) return true;
  return false;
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

// A block with products outside the middle band: their operands scaled and
// gathered for their band, their (p, e) replaced by zeros, which add
// nothing to the middle band.
inline void move_outer_products(product_bands *b, const double *x, const double *y, int64_t n,
                                double *products, double *errors) {
  double low_u[kThreadBlock], low_v[kThreadBlock], high_u[kThreadBlock], high_v[kThreadBlock];
  int64_t low = 0, high = 0;
  {
    // Under default modes: DAZ would zero a subnormal operand.
    DefaultFloatingModes modes;
    for (int64_t i = 0; i < n; ++i) {
      // Most products lie within the bounds: one test clears them.
      uint64_t ap = bits_of(products[i]) & ~kSignMask;
      if (ap - kBandLowestBits <= kBandHighestBits - kBandLowestBits) continue;
      if (in_middle_band(x[i], y[i], products[i])) continue;
      if (ap < kBandLowestBits) {
        low_u[low] = rounded(x[i] * kBandOperandUp);
        low_v[low++] = rounded(y[i] * kBandOperandUp);
      } else {
        high_u[high] = rounded(x[i] * kBandOperandDown);
        high_v[high++] = rounded(y[i] * kBandOperandDown);
      }
      products[i] = 0.0;
      errors[i] = 0.0;
    }
  }
  add_to_band(b, kBandLow, low_u, low_v, low);
  add_to_band(b, kBandHigh, high_u, high_v, high);
}

// Adds the exact products x[i] y[i], i below n.
inline void bands_add(product_bands *b, const double *x, const double *y, int64_t n) {
  double products[kThreadBlock], errors[kThreadBlock];
  for (int64_t start = 0; start < n; start += kThreadBlock) {
    int64_t length = n - start < kThreadBlock ? n - start : kThreadBlock;
    two_product_block(x + start, y + start, length, products, errors);
    if (block_outside_middle(x + start, y + start, products, length))
      move_outer_products(b, x + start, y + start, length, products, errors);
    acc_slot_addv(&b->middle, products, length);
    acc_slot_addv(&b->middle, errors, length);
  }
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
