// Exact products without fused multiply-add: Dekker's TwoProduct with
// Veltkamp splitting, rescaled by 2^-53 where the split could overflow.
#ifndef MORVANE_CORE_TWO_PRODUCT_H
#define MORVANE_CORE_TWO_PRODUCT_H

#include <cmath>

#include "bits.h"

namespace mrv {

constexpr double kSplitConstant = 134217729.0;  // 2^27 + 1
constexpr double kOperandLimit = 0x1p995;       // larger operands are scaled before splitting
constexpr double kProductLimit = 0x1p1000;      // larger products scale the larger operand
constexpr double kScaleDown = 0x1p-53;
constexpr double kScaleUp = 0x1p53;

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

inline void veltkamp_split(double x, double &high, double &low) {
  double t = rounded(x * kSplitConstant);
  high = t - rounded(t - x);
  low = x - high;
}

inline TwoProduct two_product(double x, double y) {
  double p = rounded(x * y);
  if (is_nonfinite_bits(bits_of(p))) return {p, 0.0};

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

  double a_high, a_low, b_high, b_low;
  veltkamp_split(a, a_high, a_low);
  veltkamp_split(b, b_high, b_low);
  double e = rounded(a_high * b_high) - q;
  e = e + rounded(a_high * b_low);
  e = e + rounded(a_low * b_high);
  e = e + rounded(a_low * b_low);
  return {p, rounded(e * scale)};
}

}  // namespace mrv

#endif  // MORVANE_CORE_TWO_PRODUCT_H
