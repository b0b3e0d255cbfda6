// The rounded product x * y as a bit pattern that is the same on every
// platform, with or without flush-to-zero and denormals-are-zero (rounding
// is to nearest, as R keeps it). The hardware's product is kept
// whenever it is a normal number or an infinity: flush-to-zero and
// denormals-are-zero can only turn a result into a zero, a subnormal or (for
// a subnormal times an infinity) a NaN, and NaN results follow each
// architecture's own rules (x86-64 takes the first NaN operand and gives a
// negative default NaN, aarch64 takes a signalling operand first and gives
// a positive one). Those results are recomputed here by one rule.
#ifndef MORVANE_CORE_PRODUCT_H
#define MORVANE_CORE_PRODUCT_H

#include <cstdint>

#include "core/base/bits.h"

namespace mrv {

// x * y rounded to nearest (ties to even), subnormals kept, overflow to an
// infinity. A NaN product is the NaN operand of greater fraction (the one
// the accumulator would keep of the two), quieted and positive, or
// kQuietNanBits for an infinity times zero.
uint64_t product_bits_by_rule(uint64_t x, uint64_t y);

inline uint64_t product_bits(double x, double y) {
  uint64_t b = bits_of(x * y);
  uint64_t exponent = biased_exponent(b);
  if (exponent == 0 || (exponent == kExponentAllOnes && (b & kFractionMask) != 0)) [[unlikely]]
    return product_bits_by_rule(bits_of(x), bits_of(y));
  return b;
}

}  // namespace mrv

#endif  // MORVANE_CORE_PRODUCT_H
