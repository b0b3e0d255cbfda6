// Correctly rounded moments: each result is a rational function of exact
// sums and counts, evaluated exactly on fixed-size integers and rounded once.
//
// Sizes. A record's value is sum chunk[k] 2^(32k - 1075) with |chunk[k]| <
// 2^63, so its magnitude is below 2^1101 and a multiple of 2^-1075: an
// integer of at most 2176 bits in units of 2^-1075. A banded sum of
// products (bands scaled by 2^-1240, 1, 2^1240) is below 2^2342 and a
// multiple of 2^-2315: at most 4657 bits. With n < 2^64, a numerator
// n S2 - S1 S1' is below 2^2407 and a multiple of 2^-2315: at most 4722
// bits. A correlation squares one such numerator and multiplies two:
// below 2^9444. A division scales its numerator to at most 115 bits more
// than the denominator (or the denominator to less than the numerator). All of
// it fits big::kCapacityBits; trailing zero limbs are dropped into the
// exponent, so typical values use a few limbs only.
#include "core/moments/moments.h"

#include <bit>

#include "core/moments/bigint.h"
#include "core/base/bits.h"

namespace {

using mrv::big::Natural;

static_assert(2 * 4722 + 117 + mrv::big::kLimbBits <= mrv::big::kCapacityBits,
              "the largest correlation operand fits the fixed-size integers");

// (-1)^negative * magnitude * 2^exponent; zero is never negative.
struct Scaled {
  Natural magnitude;
  int64_t exponent;
  bool negative;
};

constexpr int kSumLimbs = SMALL_CHUNKS + 1;  // 2176 bits: any chunk vector's magnitude
constexpr int64_t kChunkZeroExponent = -1075;
constexpr uint64_t kLimbMask = 0xFFFFFFFFULL;

double nan_value() { return mrv::double_of(mrv::kQuietNanBits); }

double infinity(bool negative) { return mrv::double_of(negative ? mrv::kNegInfBits : mrv::kPosInfBits); }

double zero(bool negative) { return mrv::double_of(negative ? mrv::kSignMask : 0); }

// The exact value of the chunks, whatever their carries: first as a two's
// complement integer of kSumLimbs limbs, then as sign and magnitude.
void from_accumulator(Scaled &out, const sacc_small_accumulator *acc) {
  uint32_t *limb = out.magnitude.limb;
  int64_t carry = 0;  // |carry| < 2^31 + 2 throughout
  for (int k = 0; k < SMALL_CHUNKS; ++k) {
    int64_t c = acc->chunk[k];
    int64_t x = static_cast<int64_t>(static_cast<uint64_t>(c) & kLimbMask) + carry;
    limb[k] = static_cast<uint32_t>(static_cast<uint64_t>(x) & kLimbMask);
    carry = (x >> 32) + (c >> 32);
  }
  limb[SMALL_CHUNKS] = static_cast<uint32_t>(static_cast<uint64_t>(carry) & kLimbMask);
  // The limbs below are nonnegative, so the final carry has the value's sign;
  // the magnitude is below 2^2176, so 68 limbs take its negation.
  out.negative = carry < 0;
  if (out.negative) {
    uint64_t borrow = 1;  // magnitude = ~limbs + 1
    for (int k = 0; k < kSumLimbs; ++k) {
      uint64_t t = uint64_t{static_cast<uint32_t>(~limb[k])} + borrow;
      limb[k] = static_cast<uint32_t>(t & kLimbMask);
      borrow = t >> 32;
    }
  }
  int low = 0;
  while (low < kSumLimbs && limb[low] == 0) ++low;
  int high = kSumLimbs;
  while (high > low && limb[high - 1] == 0) --high;
  for (int k = low; k < high; ++k) limb[k - low] = limb[k];
  out.magnitude.size = high - low;
  out.exponent = kChunkZeroExponent + int64_t{low} * mrv::big::kLimbBits;
  if (out.magnitude.size == 0) out.negative = false;
}

void product(Scaled &out, const Scaled &a, const Scaled &b) {
  mrv::big::multiply(out.magnitude, a.magnitude, b.magnitude);
  out.exponent = a.exponent + b.exponent;
  out.negative = !mrv::big::is_zero(out.magnitude) && (a.negative != b.negative);
}

void times_count(Scaled &out, const Scaled &a, uint64_t n) {
  Natural count;
  mrv::big::set_u64(count, n);
  mrv::big::multiply(out.magnitude, a.magnitude, count);
  out.exponent = a.exponent;
  out.negative = !mrv::big::is_zero(out.magnitude) && a.negative;
}

// a = a - b; b is consumed (aligned in place).
void subtract_from(Scaled &a, Scaled &b) {
  if (mrv::big::is_zero(b.magnitude)) return;
  if (mrv::big::is_zero(a.magnitude)) {
    mrv::big::assign(a.magnitude, b.magnitude);
    a.exponent = b.exponent;
    a.negative = !b.negative;
    return;
  }
  // Align both on the lower exponent.
  if (a.exponent > b.exponent) {
    mrv::big::shift_left(a.magnitude, a.exponent - b.exponent);
    a.exponent = b.exponent;
  } else {
    mrv::big::shift_left(b.magnitude, b.exponent - a.exponent);
  }
  if (a.negative != b.negative) {
    mrv::big::add(a.magnitude, a.magnitude, b.magnitude);
    return;
  }
  if (mrv::big::compare(a.magnitude, b.magnitude) >= 0) {
    mrv::big::subtract(a.magnitude, a.magnitude, b.magnitude);
  } else {
    mrv::big::subtract(a.magnitude, b.magnitude, a.magnitude);
    a.negative = !a.negative;
  }
  if (mrv::big::is_zero(a.magnitude)) a.negative = false;
}

// The exact value of a banded sum of products: each band's chunks, its
// exponent moved by the band's scale, added exactly.
void from_bands(Scaled &out, const sacc_product_sum *sum) {
  from_accumulator(out, sum->middle);
  const sacc_small_accumulator *outer[2] = {sum->low, sum->high};
  const int64_t shift[2] = {-SACC_BAND_SHIFT, SACC_BAND_SHIFT};
  for (int k = 0; k < 2; ++k) {
    if (outer[k] == nullptr) continue;
    Scaled band;
    from_accumulator(band, outer[k]);
    if (mrv::big::is_zero(band.magnitude)) continue;
    band.exponent += shift[k];
    band.negative = !band.negative;  // out - (-band)
    subtract_from(out, band);
  }
}

// n * s2 - a * b, the numerator shared by the variance and the covariance.
void moment_numerator(Scaled &out, const Scaled &a, const Scaled &b, const Scaled &s2, uint64_t n) {
  times_count(out, s2, n);
  Scaled ab;
  product(ab, a, b);
  subtract_from(out, ab);
}

// The same, straight from the records.
void moment_numerator(Scaled &out, const sacc_small_accumulator *a,
                      const sacc_small_accumulator *b, const sacc_product_sum *s2, uint64_t n) {
  Scaled sa, sb, ss;
  from_accumulator(sa, a);
  from_bands(ss, s2);
  if (b == a) {
    moment_numerator(out, sa, sa, ss, n);
  } else {
    from_accumulator(sb, b);
    moment_numerator(out, sa, sb, ss, n);
  }
}

// n (n - 1), below 2^128.
void pair_count(Natural &out, uint64_t n) {
  Natural a, b;
  mrv::big::set_u64(a, n);
  mrv::big::set_u64(b, n - 1);
  mrv::big::multiply(out, a, b);
}

// Rounds (q + delta) 2^exponent to nearest even, 0 <= delta < 1 and delta > 0
// exactly when `inexact`. q has 54 to 63 bits, so that a rounding bit lies
// within q even for the largest normal results.
double round_scaled(uint64_t q, bool inexact, int64_t exponent, bool negative) {
  int64_t lead = exponent + static_cast<int64_t>(std::bit_width(q)) - 1;  // of the leading bit
  if (lead > mrv::kExponentBias) return infinity(negative);
  constexpr int64_t kLowestUlp = -1074;  // of the subnormals and the lowest binade
  int64_t ulp = lead - mrv::kFractionBits > kLowestUlp ? lead - mrv::kFractionBits : kLowestUlp;
  int64_t shift = ulp - exponent;  // >= 1
  uint64_t kept = 0;
  bool up = false;  // from 64 bits below the ulp, q is less than half of it
  if (shift < 64) {
    kept = q >> shift;
    uint64_t rest = q & ((uint64_t{1} << shift) - 1);
    uint64_t half = uint64_t{1} << (shift - 1);
    up = rest > half || (rest == half && (inexact || (kept & 1) != 0));
  }
  kept += up ? 1 : 0;
  // kept holds the implicit bit of a normal result, which adds one to the
  // exponent field: so the field starts at ulp + 1074, and a carry out of
  // the significand moves into the next binade, or from the largest finite
  // magnitude to the pattern of infinity, by itself.
  uint64_t magnitude = (static_cast<uint64_t>(ulp - kLowestUlp) << mrv::kFractionBits) + kept;
  return mrv::double_of(magnitude | (negative ? mrv::kSignMask : 0));
}

// floor(p 2^s / d) in `quotient` for any integer s, scaling d when s < 0.
// Returns whether the division was inexact.
bool scaled_quotient(Natural &quotient, const Natural &p, const Natural &d, int64_t s) {
  Natural numerator, denominator;
  mrv::big::assign(numerator, p);
  mrv::big::assign(denominator, d);
  if (s >= 0)
    mrv::big::shift_left(numerator, s);
  else
    mrv::big::shift_left(denominator, -s);
  return mrv::big::divide(quotient, numerator, denominator);
}

// p 2^ep / (d 2^ed) rounded once, for nonzero p and d.
double divide_rounded(const Natural &p, int64_t ep, const Natural &d, int64_t ed, bool negative) {
  // p / d lies in [2^(bp - bd - 1), 2^(bp - bd + 1)): scaled by 2^s the
  // quotient has 57 or 58 bits.
  int64_t s = 57 - (mrv::big::bit_length(p) - mrv::big::bit_length(d));
  Natural quotient;
  bool inexact = scaled_quotient(quotient, p, d, s);
  return round_scaled(mrv::big::low_u64(quotient), inexact, ep - ed - s, negative);
}

// floor(sqrt(x)) and whether x is not its square. (unsigned __int128: a
// GCC and Clang extension, as elsewhere in the package.)
uint64_t integer_sqrt(unsigned __int128 x, bool &inexact) {
  unsigned __int128 root = 0;
  unsigned __int128 bit = static_cast<unsigned __int128>(1) << 126;
  while (bit > x) bit >>= 2;
  while (bit != 0) {
    if (x >= root + bit) {
      x -= root + bit;
      root = (root >> 1) + bit;
    } else {
      root >>= 1;
    }
    bit >>= 2;
  }
  inexact = x != 0;
  return static_cast<uint64_t>(root);
}

// sqrt(p 2^ep / (d 2^ed)) rounded once, for nonzero p and d:
// floor(sqrt(floor(p 2^s / d))) with an even exponent left over, exact only
// when both the division and the root are.
double sqrt_rounded(const Natural &p, int64_t ep, const Natural &d, int64_t ed, bool negative) {
  int64_t exponent = ep - ed;
  int64_t s = 113 - (mrv::big::bit_length(p) - mrv::big::bit_length(d));  // 113 or 114 bits
  if (((exponent - s) & 1) != 0) ++s;                                       // up to 115
  Natural quotient;
  bool inexact = scaled_quotient(quotient, p, d, s);
  unsigned __int128 radicand = 0;
  for (int k = quotient.size - 1; k >= 0; --k)
    radicand = (radicand << mrv::big::kLimbBits) | quotient.limb[k];
  bool root_inexact;
  uint64_t root = integer_sqrt(radicand, root_inexact);  // 57 or 58 bits
  return round_scaled(root, inexact || root_inexact, (exponent - s) / 2, negative);
}

double divide_or_infinity(const Scaled &numerator, const Scaled &denominator) {
  if (mrv::big::is_zero(denominator.magnitude))
    return mrv::big::is_zero(numerator.magnitude) ? nan_value() : infinity(numerator.negative);
  bool negative = numerator.negative != denominator.negative;
  if (mrv::big::is_zero(numerator.magnitude)) return zero(negative);
  return divide_rounded(numerator.magnitude, numerator.exponent, denominator.magnitude,
                        denominator.exponent, negative);
}

// The variance's exact value v / (n (n - 1)) finished by `finish`, the
// division or the square root, rounded once.
template <typename Finish>
double finish_variance(const sacc_small_accumulator *sum, const sacc_product_sum *sum_squares,
                       uint64_t n, Finish finish) {
  if (n < 2) return nan_value();
  Scaled v;
  moment_numerator(v, sum, sum, sum_squares, n);
  if (v.negative) return nan_value();
  if (mrv::big::is_zero(v.magnitude)) return 0.0;
  Natural pairs;
  pair_count(pairs, n);
  return finish(v.magnitude, v.exponent, pairs, 0, false);
}

}  // namespace

extern "C" {

double sacc_product_quotient(const sacc_product_sum *numerator,
                             const sacc_small_accumulator *denominator) {
  Scaled p, d;
  from_bands(p, numerator);
  from_accumulator(d, denominator);
  return divide_or_infinity(p, d);
}

double sacc_quotient(const sacc_small_accumulator *numerator,
                     const sacc_small_accumulator *denominator) {
  sacc_product_sum p = {nullptr, numerator, nullptr};
  return sacc_product_quotient(&p, denominator);
}

double sacc_mean_u64(const sacc_small_accumulator *sum, uint64_t n) {
  Scaled p, d;
  from_accumulator(p, sum);
  mrv::big::set_u64(d.magnitude, n);
  d.exponent = 0;
  d.negative = false;
  return divide_or_infinity(p, d);
}

double sacc_product_variance(const sacc_small_accumulator *sum, const sacc_product_sum *squares,
                             uint64_t n) {
  return finish_variance(sum, squares, n, divide_rounded);
}

double sacc_product_sd(const sacc_small_accumulator *sum, const sacc_product_sum *squares,
                       uint64_t n) {
  return finish_variance(sum, squares, n, sqrt_rounded);
}

double sacc_product_covariance(const sacc_small_accumulator *sum_x,
                               const sacc_small_accumulator *sum_y,
                               const sacc_product_sum *sum_xy, uint64_t n) {
  if (n < 2) return nan_value();
  Scaled c;
  moment_numerator(c, sum_x, sum_y, sum_xy, n);
  if (mrv::big::is_zero(c.magnitude)) return 0.0;
  Natural pairs;
  pair_count(pairs, n);
  return divide_rounded(c.magnitude, c.exponent, pairs, 0, c.negative);
}

double sacc_product_correlation(const sacc_small_accumulator *sum_x,
                                const sacc_small_accumulator *sum_y,
                                const sacc_product_sum *sum_xx, const sacc_product_sum *sum_yy,
                                const sacc_product_sum *sum_xy, uint64_t n) {
  if (n < 2) return nan_value();
  Scaled x, y, vx, vy, c;
  from_accumulator(x, sum_x);
  from_accumulator(y, sum_y);
  from_bands(c, sum_xx);
  moment_numerator(vx, x, x, c, n);
  from_bands(c, sum_yy);
  moment_numerator(vy, y, y, c, n);
  if (vx.negative || vy.negative || mrv::big::is_zero(vx.magnitude) ||
      mrv::big::is_zero(vy.magnitude))
    return nan_value();
  Scaled xy;
  from_bands(xy, sum_xy);
  moment_numerator(c, x, y, xy, n);
  if (mrv::big::is_zero(c.magnitude)) return 0.0;
  // sign(c) sqrt(c^2 / (vx vy)): one root of one exact quotient, at most 1
  // in magnitude by Cauchy-Schwarz for exact sums (so its rounding too).
  Natural c_squared, variances;
  mrv::big::multiply(c_squared, c.magnitude, c.magnitude);
  mrv::big::multiply(variances, vx.magnitude, vy.magnitude);
  return sqrt_rounded(c_squared, 2 * c.exponent, variances, vx.exponent + vy.exponent, c.negative);
}

int sacc_variance_numerator_sign(const sacc_small_accumulator *sum,
                                 const sacc_product_sum *squares, uint64_t n) {
  Scaled v;
  moment_numerator(v, sum, sum, squares, n);
  if (mrv::big::is_zero(v.magnitude)) return 0;
  return v.negative ? -1 : 1;
}

double sacc_variance(const sacc_small_accumulator *sum,
                     const sacc_small_accumulator *sum_squares, uint64_t n) {
  sacc_product_sum s = {nullptr, sum_squares, nullptr};
  return sacc_product_variance(sum, &s, n);
}

double sacc_sd(const sacc_small_accumulator *sum, const sacc_small_accumulator *sum_squares,
               uint64_t n) {
  sacc_product_sum s = {nullptr, sum_squares, nullptr};
  return sacc_product_sd(sum, &s, n);
}

double sacc_covariance(const sacc_small_accumulator *sum_x, const sacc_small_accumulator *sum_y,
                       const sacc_small_accumulator *sum_xy, uint64_t n) {
  sacc_product_sum s = {nullptr, sum_xy, nullptr};
  return sacc_product_covariance(sum_x, sum_y, &s, n);
}

double sacc_correlation(const sacc_small_accumulator *sum_x, const sacc_small_accumulator *sum_y,
                        const sacc_small_accumulator *sum_xx, const sacc_small_accumulator *sum_yy,
                        const sacc_small_accumulator *sum_xy, uint64_t n) {
  sacc_product_sum xx = {nullptr, sum_xx, nullptr};
  sacc_product_sum yy = {nullptr, sum_yy, nullptr};
  sacc_product_sum xy = {nullptr, sum_xy, nullptr};
  return sacc_product_correlation(sum_x, sum_y, &xx, &yy, &xy, n);
}

}  // extern "C"
