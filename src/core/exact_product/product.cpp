// The product rule of product.h, in integer arithmetic only, so that no
// floating-point mode reaches it.
#include "core/exact_product/product.h"

#include <bit>

namespace {

constexpr uint64_t kQuietBit = uint64_t{1} << 51;
constexpr int kLowestUnit = -1074;  // exponent of the last place of a subnormal

struct U128 {
  uint64_t hi, lo;
};

U128 multiply(uint64_t a, uint64_t b) {
  uint64_t a0 = a & mrv::kLow32, a1 = a >> 32, b0 = b & mrv::kLow32, b1 = b >> 32;
  uint64_t ll = a0 * b0, lh = a0 * b1, hl = a1 * b0, hh = a1 * b1;
  uint64_t mid = (ll >> 32) + (lh & mrv::kLow32) + (hl & mrv::kLow32);
  return {hh + (lh >> 32) + (hl >> 32) + (mid >> 32), (mid << 32) | (ll & mrv::kLow32)};
}

int bit_length(U128 m) {
  return m.hi != 0 ? 128 - std::countl_zero(m.hi) : 64 - std::countl_zero(m.lo);
}

// m >> s for 0 < s < 128, when the result fits 64 bits.
uint64_t shifted_right(U128 m, int s) {
  if (s < 64) return (m.lo >> s) | (m.hi << (64 - s));
  return m.hi >> (s - 64);
}

bool bit_at(U128 m, int k) { return ((k < 64 ? m.lo >> k : m.hi >> (k - 64)) & 1) != 0; }

// Any of the bits below position k set.
bool any_below(U128 m, int k) {
  if (k <= 0) return false;
  if (k < 64) return (m.lo & ((uint64_t{1} << k) - 1)) != 0;
  if (k == 64) return m.lo != 0;
  return m.lo != 0 || (m.hi & ((uint64_t{1} << (k - 64)) - 1)) != 0;
}

// A finite nonzero double as significand * 2^unit.
void decode(uint64_t b, uint64_t &significand, int &unit) {
  uint64_t exponent = mrv::biased_exponent(b);
  significand = b & mrv::kFractionMask;
  if (exponent == 0) {
    unit = kLowestUnit;
  } else {
    significand |= mrv::kImplicitBit;
    unit = static_cast<int>(exponent) - mrv::kExponentBias - mrv::kFractionBits;
  }
}

uint64_t finite_product(uint64_t x, uint64_t y) {
  uint64_t sign = (x ^ y) & mrv::kSignMask;
  if ((x & ~mrv::kSignMask) == 0 || (y & ~mrv::kSignMask) == 0) return sign;
  uint64_t mx, my;
  int ux, uy;
  decode(x, mx, ux);
  decode(y, my, uy);
  U128 m = multiply(mx, my);
  int unit = ux + uy;
  // Keep 53 bits, or fewer where the last place would fall below 2^-1074.
  int length = bit_length(m);
  int s = length - mrv::kSignificandBits;
  if (unit + s < kLowestUnit) s = kLowestUnit - unit;
  uint64_t q;
  if (s <= 0) {
    q = m.lo << -s;  // exact: m has at most 53 bits here
  } else if (s >= 107) {
    return sign;  // m < 2^106: below half the last place
  } else {
    q = shifted_right(m, s);
    if (bit_at(m, s - 1) && ((q & 1) != 0 || any_below(m, s - 1))) ++q;
  }
  int last = unit + s;  // exponent of q's last place
  if (q == (uint64_t{1} << mrv::kSignificandBits)) {
    q >>= 1;
    ++last;
  }
  // q below 2^52 only with last == -1074 (a subnormal); otherwise the
  // biased exponent is last + 1075 and the implicit bit adds one to it.
  int64_t field = static_cast<int64_t>(last) - kLowestUnit;
  if (q >= mrv::kImplicitBit && field + 1 > static_cast<int64_t>(mrv::kMaxFiniteExponent))
    return sign | mrv::kPosInfBits;
  return sign | ((static_cast<uint64_t>(field) << mrv::kFractionBits) + q);
}

}  // namespace

uint64_t mrv::product_bits_by_rule(uint64_t x, uint64_t y) {
  bool x_nan = is_nan_bits(x), y_nan = is_nan_bits(y);
  if (x_nan || y_nan) {
    uint64_t qx = x_nan ? (x | kQuietBit) & ~kSignMask : 0;
    uint64_t qy = y_nan ? (y | kQuietBit) & ~kSignMask : 0;
    return qx > qy ? qx : qy;
  }
  bool x_inf = is_nonfinite_bits(x), y_inf = is_nonfinite_bits(y);
  if (x_inf || y_inf) {
    if ((x & ~kSignMask) == 0 || (y & ~kSignMask) == 0) return kQuietNanBits;
    return ((x ^ y) & kSignMask) | kPosInfBits;
  }
  return finite_product(x, y);
}
