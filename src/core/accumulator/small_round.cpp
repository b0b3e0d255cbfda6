// Small accumulator: correct rounding (to nearest, ties to even) and exact
// division by a 32-bit integer, each rounded once.
#include <cstring>

#include "core/accumulator/small_internal.h"
#include "core/exact_product/tiny_products.h"

namespace {

constexpr int kWindowLead = 54;       // bit of W holding the result's leading bit
constexpr int kSubnormalBits = 52;    // a subnormal's fraction field
constexpr uint64_t kUlp = 4;          // one unit in the last place of W
constexpr int64_t kLargeQuotientChunk1 = 1 << 22;  // chunk[1] from here on: quotient >= 2^54

double with_sign(uint64_t magnitude_bits, bool negative) {
  return mrv::double_of(magnitude_bits | (negative ? mrv::kSignMask : 0));
}

double flip_sign(double x) { return mrv::double_of(mrv::bits_of(x) ^ mrv::kSignMask); }

// Any nonzero chunk from index `from` down to 0. Read only to break an
// apparent tie, from the highest downward.
bool sticky_nonzero(const sacc_small_accumulator *acc, int from) {
  for (int k = from; k >= 0; --k)
    if (acc->chunk[k] != 0) return true;
  return false;
}

int leading_bit(int64_t c) {  // floor(log2 |c|), |c| in [1, 2^32]
  uint64_t magnitude = c < 0 ? static_cast<uint64_t>(-c) : static_cast<uint64_t>(c);
  return 63 - std::countl_zero(magnitude);
}

// Rounds up one unit of W; a carry out of bit 54 moves the window one bit.
void round_up(uint64_t &w, int64_t &exponent) {
  if (((w + kUlp) >> (kWindowLead + 1)) != 0) {
    w = (w >> 1) + 2;
    exponent += 1;
  } else {
    w += kUlp;
  }
}

double assemble(uint64_t w, int64_t exponent, bool negative) {
  if (exponent > static_cast<int64_t>(mrv::kMaxFiniteExponent))
    return with_sign(mrv::kPosInfBits, negative);
  uint64_t fraction = (w >> 2) & mrv::kFractionMask;
  return with_sign((static_cast<uint64_t>(exponent) << mrv::kFractionBits) | fraction, negative);
}

}  // namespace

double sacc_small_round_chunks(sacc_small_accumulator *acc) {
  int t = sacc_small_propagate_carries(acc);
  if (acc->nan != 0) return mrv::double_of(static_cast<uint64_t>(acc->nan));
  return sacc_small_round_normal(acc, t);
}

double sacc_small_round_normal(const sacc_small_accumulator *acc, int t) {
  return sacc_small_round_normal_below(acc, t, false);
}

double sacc_small_round_normal_below(const sacc_small_accumulator *acc, int t, bool under) {
  int64_t c = acc->chunk[t];

  // Subnormal results: the value is w + h/2 + r units of 2^-1074, h bit 0 of
  // chunk[0] (zero in any sum of doubles and in a prepared quotient, set
  // only by the tiny products' fold) and 0 <= r < 1/2, r > 0 when `under`.
  if (t <= 1) {
    int64_t w = t == 0 ? (c >> 1) : c * (int64_t{1} << 31) + (acc->chunk[0] >> 1);
    bool h = (acc->chunk[0] & 1) != 0;
    if (w >= 0 && w < (int64_t{1} << kSubnormalBits)) {
      // Up when h/2 + r is more than half a unit, or a tie on an odd w.
      if (h && (under || (w & 1))) ++w;
      return mrv::double_of(static_cast<uint64_t>(w));
    }
    // With h, |w| = 2^52 is also a magnitude just below 2^-1022, which the
    // window below would take one bit too low.
    if (w < 0 && (w >= -((int64_t{1} << kSubnormalBits) - 1) ||
                  (h && w == -(int64_t{1} << kSubnormalBits)))) {
      // Magnitude |w| - h/2 - r: down when more than half a unit comes off,
      // or on a tie at an odd |w| (2^52 is the pattern of 2^-1022).
      uint64_t m = static_cast<uint64_t>(-w);
      if (h && (under || (m & 1))) --m;
      return with_sign(m, true);
    }
  }

  // Fill the 55-bit window W with the leading bit of c on bit 54. rb holds
  // the bits of the lowest chunk taken in that fell below the window
  // (rb_bits of them); `sticky_from` is the highest chunk below those.
  int p = leading_bit(c);
  int64_t window;
  uint64_t rb;
  int rb_bits;
  int sticky_from;
  uint64_t below = static_cast<uint64_t>(acc->chunk[t - 1]);
  if (p >= 23) {
    rb_bits = p - 22;
    window = c * (int64_t{1} << (kWindowLead - p)) + static_cast<int64_t>(below >> rb_bits);
    rb = below & ((uint64_t{1} << rb_bits) - 1);
    sticky_from = t - 2;
  } else if (t >= 2) {
    uint64_t below2 = static_cast<uint64_t>(acc->chunk[t - 2]);
    rb_bits = p + 10;
    window = c * (int64_t{1} << (kWindowLead - p)) + static_cast<int64_t>(below << (22 - p)) +
             static_cast<int64_t>(below2 >> rb_bits);
    rb = below2 & ((uint64_t{1} << rb_bits) - 1);
    sticky_from = t - 3;
  } else {
    rb_bits = 0;
    window = c * (int64_t{1} << (kWindowLead - p)) + static_cast<int64_t>(below << (22 - p));
    rb = 0;
    sticky_from = -1;
  }
  int64_t exponent = p + 32 * t - 52;

  if (window >= 0) {
    uint64_t w = static_cast<uint64_t>(window);
    bool round_bit = (w & 2) != 0;
    if (round_bit &&
        ((w & 1) || (w & 4) || rb != 0 || under || sticky_nonzero(acc, sticky_from)))
      round_up(w, exponent);
    return assemble(w, exponent, false);
  }

  // A negative value: the chunks below the top are nonnegative, so the
  // magnitude is A - delta with A = -W and 0 <= delta < 1.
  uint64_t a = static_cast<uint64_t>(-window);
  if ((a >> kWindowLead) == 0) {
    // One bit short (|c| a power of two with nonzero bits below): take the
    // top bit of rb into the window.
    uint64_t next = rb_bits > 0 ? (rb >> (rb_bits - 1)) & 1 : 0;
    if (rb_bits > 0) rb &= (uint64_t{1} << (rb_bits - 1)) - 1;
    window = 2 * window + static_cast<int64_t>(next);
    exponent -= 1;
    a = static_cast<uint64_t>(-window);
  }
  // Nearest even of A - delta: strictly between A - 1 and A when delta > 0.
  if ((a & 3) == 3 ||
      ((a & 7) == 6 && rb == 0 && !under && !sticky_nonzero(acc, sticky_from)))
    round_up(a, exponent);
  return assemble(a, exponent, true);
}

double sacc_small_divide_chunks(const sacc_small_accumulator *acc, uint32_t divisor) {
  sacc_small_accumulator copy;
  std::memcpy(&copy, acc, sizeof copy);
  int t = sacc_small_propagate_carries(&copy);
  if (copy.nan != 0) return mrv::double_of(static_cast<uint64_t>(copy.nan));

  if (divisor == 0) {
    if (copy.chunk[t] > 0) return mrv::double_of(mrv::kPosInfBits);
    if (copy.chunk[t] < 0) return mrv::double_of(mrv::kNegInfBits);
    return mrv::double_of(mrv::kQuietNanBits);
  }

  bool negative = copy.chunk[t] < 0;
  if (negative) {
    sacc_small_negate(&copy);
    t = sacc_small_propagate_carries(&copy);
  }

  // Long division by 32-bit digits from the top chunk down; every chunk is in
  // [0, 2^32) now, so x stays below divisor * 2^32.
  uint64_t remainder = 0;
  for (int k = t; k >= 0; --k) {
    uint64_t x = (remainder << mrv::kChunkBits) | static_cast<uint64_t>(copy.chunk[k]);
    copy.chunk[k] = static_cast<int64_t>(x / divisor);
    remainder = x % divisor;
  }

  // Bit 0 of chunk[0] lies below anything a double sets; let it carry the
  // remainder's information into the rounding.
  bool large_quotient = copy.chunk[1] >= kLargeQuotientChunk1;
  for (int k = 2; k <= t && !large_quotient; ++k) large_quotient = copy.chunk[k] != 0;
  if (large_quotient) {
    // The result's last place is at least 2^-1073: bit 0 is a sticky bit.
    if (remainder != 0) copy.chunk[0] |= 1;
  } else {
    // Last place 2^-1074 and bit 0 is the rounding bit itself, with nothing
    // below to hold the remainder: round here, ties to even.
    uint64_t q = static_cast<uint64_t>(copy.chunk[0]);
    if (q & 1) {
      if ((q & 2) || remainder != 0) q += 2;
      q &= ~uint64_t{1};
      copy.chunk[0] = static_cast<int64_t>(q);
    }
  }

  // An overflow found on negation comes back as the recorded NaN, unsigned.
  double result = sacc_small_round_chunks(&copy);
  if (negative && !mrv::is_nan_bits(mrv::bits_of(result))) result = flip_sign(result);
  return result;
}

double sacc_small_round(sacc_small_accumulator *acc) {
  if (acc->nan != 0) return mrv::double_of(static_cast<uint64_t>(acc->nan));
  if (acc->inf != 0) return mrv::double_of(static_cast<uint64_t>(acc->inf));
  return sacc_small_round_chunks(acc);
}

double sacc_small_div_unsigned(const sacc_small_accumulator *acc, uint32_t divisor) {
  if (acc->nan != 0) return mrv::double_of(static_cast<uint64_t>(acc->nan));
  if (acc->inf != 0) return mrv::double_of(static_cast<uint64_t>(acc->inf));
  return sacc_small_divide_chunks(acc, divisor);
}

double sacc_small_div_int(const sacc_small_accumulator *acc, int32_t divisor) {
  if (divisor >= 0) return sacc_small_div_unsigned(acc, static_cast<uint32_t>(divisor));
  // The magnitude as the 32-bit two's-complement negation read unsigned, so
  // -2147483648 divides by 2^31; the sign of whatever comes back flips.
  uint32_t magnitude = 0u - static_cast<uint32_t>(divisor);
  return flip_sign(sacc_small_div_unsigned(acc, magnitude));
}
