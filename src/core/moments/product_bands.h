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
// infinity or NaN that the middle band records).
inline bool in_middle_band(double x, double y, double p) {
  uint64_t ax = bits_of(x) & ~kSignMask, ay = bits_of(y) & ~kSignMask;
  uint64_t ap = bits_of(p) & ~kSignMask;
  bool in_range = ap - kBandLowestBits <= kBandHighestBits - kBandLowestBits;
  bool plain = ax == 0 || ay == 0 || ax >= kExponentMask || ay >= kExponentMask;
  return in_range || plain;
}

// Whether every product of a block is the middle band's: one branch-free
// pass that the compiler vectorises.
inline bool block_in_middle(const double *x, const double *y, const double *p, int64_t n) {
  bool all = true;
  for (int64_t i = 0; i < n; ++i) all &= in_middle_band(x[i], y[i], p[i]);
  return all;
}

inline sacc_small_accumulator *band_of(product_bands *b, uint8_t band) {
  sacc_small_accumulator *acc = band == kBandLow ? &b->low : &b->high;
  if ((b->used & band) == 0) {
    sacc_small_init(acc);
    b->used = static_cast<uint8_t>(b->used | band);
  }
  return acc;
}

// A block with products outside the middle band: those of each outer band
// scaled, split and added there; the middle ones (p, e) kept in place and
// added to the middle band.
inline void bands_add_mixed(product_bands *b, const double *x, const double *y, int64_t n,
                            double *products, double *errors) {
  double u[kThreadBlock], v[kThreadBlock], p[kThreadBlock], e[kThreadBlock];
  for (uint8_t band : {kBandLow, kBandHigh}) {
    int64_t m = 0;
    {
      // Under default modes: DAZ would zero a subnormal operand.
      DefaultFloatingModes modes;
      double scale = band == kBandLow ? kBandOperandUp : kBandOperandDown;
      for (int64_t i = 0; i < n; ++i) {
        if (in_middle_band(x[i], y[i], products[i])) continue;
        bool low = (bits_of(products[i]) & ~kSignMask) < kBandLowestBits;
        if (low != (band == kBandLow)) continue;
        u[m] = rounded(x[i] * scale);
        v[m] = rounded(y[i] * scale);
        ++m;
      }
    }
    if (m == 0) continue;
    two_product_block(u, v, m, p, e);
    sacc_small_accumulator *acc = band_of(b, band);
    sacc_small_addv(acc, p, m);
    sacc_small_addv(acc, e, m);
  }
  int64_t m = 0;
  for (int64_t i = 0; i < n; ++i) {
    products[m] = products[i];
    errors[m] = errors[i];
    m += in_middle_band(x[i], y[i], products[i]) ? 1 : 0;
  }
  acc_slot_addv(&b->middle, products, m);
  acc_slot_addv(&b->middle, errors, m);
}

// Adds the exact products x[i] y[i], i below n.
inline void bands_add(product_bands *b, const double *x, const double *y, int64_t n) {
  double products[kThreadBlock], errors[kThreadBlock];
  for (int64_t start = 0; start < n; start += kThreadBlock) {
    int64_t length = n - start < kThreadBlock ? n - start : kThreadBlock;
    two_product_block(x + start, y + start, length, products, errors);
    if (block_in_middle(x + start, y + start, products, length)) {
      acc_slot_addv(&b->middle, products, length);
      acc_slot_addv(&b->middle, errors, length);
    } else {
      bands_add_mixed(b, x + start, y + start, length, products, errors);
    }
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
