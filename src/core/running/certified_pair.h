// The arithmetic shared by the certified running and rolling sums: a
// double-double (high, low) whose distance to the exact sum is at most a
// tracked spread, and the test that proves r = RN(high + low) the correctly
// rounded exact sum (the proof is in certified_running.cpp).
#ifndef MORVANE_CORE_CERTIFIED_PAIR_H
#define MORVANE_CORE_CERTIFIED_PAIR_H

#include <cmath>
#include <cstdint>

#include "core/accumulator/sacc.h"
#include "core/base/bits.h"
#include "core/exact_product/two_product.h"

namespace mrv::certified {

constexpr double kBoundScale = 0x1p-52;
constexpr double kLeastSubnormal = 0x1p-1074;
// Biased exponents of r that can be certified, as exponent fields.
constexpr uint64_t kLowestCertified = uint64_t{55} << kFractionBits;
constexpr uint64_t kCertifiedSpan = (kMaxFiniteExponent << kFractionBits) - kLowestCertified;
constexpr uint64_t kHalfUlpBelow = uint64_t{53} << kFractionBits;  // h = 2^(E - 53)
constexpr uint64_t kOneBinade = uint64_t{1} << kFractionBits;

// The error of s = RN(a + b): a + b - s exactly, for any order of a and b
// (rounding to nearest, which the caller has set).
inline double sum_error(double a, double b, double s) {
  double bv = s - a;
  return (a - (s - bv)) + (b - bv);
}

// Whether r = RN(s + low) is proven the correctly rounded exact sum, when
// s + low is within `bound` of it: |s + low - r| + bound stays below half
// an ulp of r (a quarter at a power of two), with r in the range where
// that half ulp is a normal double.
inline bool proven(double s, double low, double r, double bound) {
  if (bound == 0.0) return true;
  double margin = std::fabs(sum_error(s, low, r)) + bound;
  uint64_t bits = bits_of(r);
  uint64_t field = bits & kExponentMask;
  uint64_t half = field - kHalfUlpBelow - ((bits & kFractionMask) == 0 ? kOneBinade : 0);
  return field - kLowestCertified <= kCertifiedSpan && margin < double_of(half);
}

// The spread of a pair (high, low) set from an exact sum, `rest` holding
// that sum less high: 0 when low is the rest exactly, else at least u |low|
// (the product is exact from 2^-1022 on; below, the sum with 2^-1074 is
// exact and covers the product's rounding). Leaves rest less low.
inline double pair_spread(sacc_small_accumulator *rest, double low) {
  sacc_small_add1(rest, -low);
  bool residual_exact = sacc_small_round(rest) == 0.0;
  return residual_exact ? 0.0 : rounded(std::fabs(low) * kBoundScale) + kLeastSubnormal;
}

}  // namespace mrv::certified

#endif  // MORVANE_CORE_CERTIFIED_PAIR_H
