/*
 * Computes exact reference results for sums, products and statistics of doubles and 64-bit
 * integers, and rounds each once at the end. A double becomes a GMP integer in units of 2^-1075
 * and a product of two becomes one in units of 2^-2150, so adding loses nothing and the order of
 * the terms does not matter. Variances, covariances and correlations are built as ratios of such
 * integers, which pass through round_ratio() or sqrt_ratio() to round_scaled(), where the bits and
 * the flags describing the rounding are settled. Infinities and NaNs have no such integer: Model
 * keeps them apart, and elsewhere converting one aborts.
 */
#include "oracle.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <iomanip>
#include <sstream>

namespace oracle {
namespace {

constexpr long kUnitExponent = 1075;  // Exact counts units of 2^-1075
constexpr uint64_t kFractionMask = (1ULL << 52) - 1;

// RAII holder of one GMP integer.
struct Z {
  mpz_t v;
  Z() { mpz_init(v); }
  ~Z() { mpz_clear(v); }
  // A copied mpz_t would share its limbs with the source, and both destructors would free them.
  Z(const Z &) = delete;
  Z &operator=(const Z &) = delete;
};

// Aborts instead of returning, so that a broken precondition in the oracle cannot pass for an
// expected value.
[[noreturn]] void oracle_bug(const char *what) {
  std::fprintf(stderr, "oracle internal error: %s\n", what);
  std::abort();
}

// A finite double as m * 2^(shift - 1075) with m < 2^53 and shift >= 1.
struct Decomposed {
  bool negative;
  uint64_t m;
  unsigned long shift;
};

// The biased exponent serves directly as the shift: 1.0 has e = 1023 and m = 2^52, which makes
// 2^1075 units.
Decomposed decompose(double x) {
  uint64_t b = bits_of(x);
  uint64_t e = (b >> 52) & 2047;
  if (e == 2047) oracle_bug("decompose() of a non-finite value");
  Decomposed d;
  d.negative = (b >> 63) != 0;
  d.m = (b & kFractionMask) | (e != 0 ? (1ULL << 52) : 0);
  // Subnormals share the scale of the lowest normal exponent and only lack the implicit bit, so
  // 2^-1074 becomes m = 1, shift = 1, or two units.
  d.shift = e != 0 ? e : 1;
  return d;
}

// Sets z to the integer m * 2^shift with the given sign.
void set_scaled(mpz_t z, bool negative, uint64_t m, unsigned long shift) {
  // The value goes through an unsigned long, which must have 64 bits to hold a 53-bit m. A zero m
  // stays plain zero whatever the sign, as GMP has no negative zero.
  mpz_set_ui(z, m);
  mpz_mul_2exp(z, z, shift);
  if (negative) mpz_neg(z, z);
}

bool is_power_of_two(const mpz_t a) {  // a > 0
  // The lowest set bit is also the highest: for 8 the scan gives 3 and the length is 4, while for
  // 6 it gives 1 against a length of 3.
  return mpz_scan1(a, 0) == mpz_sizeinbase(a, 2) - 1;
}

// The one-bit-short negative window, decided from the exact magnitude U (units of 2^-1075)
// of a negative value with U >= 2^53: the normal form's top chunk index t is
// the least t with U <= 2^(32t + 32), its top chunk c = -ceil(U / 2^(32t)),
// and the window A = ceil(U / 2^g), g = 32t + p - 54, p = floor(log2 |c|).
bool negative_window_is_short(const mpz_t u) {
  long bn = static_cast<long>(mpz_sizeinbase(u, 2));
  bool pow2 = is_power_of_two(u);
  long t = 0;
  for (;; ++t) {
    long k = 32 * t + 32;
    // U <= 2^k holds when U has at most k bits, or is 2^k itself, which has k + 1. So U = 2^64
    // still gets t = 1.
    if (bn <= k || (bn == k + 1 && pow2)) break;
  }
  Z c;
  // Rounding up is what makes a short window possible. U = 2^54 - 1 gives t = 1 and c = 2^22, so p
  // = 22, g = 0 and A = 2^54 - 1, which has only 54 bits.
  mpz_cdiv_q_2exp(c.v, u, static_cast<mp_bitcnt_t>(32 * t));
  long p = static_cast<long>(mpz_sizeinbase(c.v, 2)) - 1;
  long g = 32 * t + p - 54;
  Z a;
  if (g >= 0)
    mpz_cdiv_q_2exp(a.v, u, static_cast<mp_bitcnt_t>(g));
  else
    mpz_mul_2exp(a.v, u, static_cast<mp_bitcnt_t>(-g));
  return mpz_sizeinbase(a.v, 2) <= 54;  // A < 2^54
}

// Rounds n / (d * 2^k) to the nearest double, ties to even; d >= 1 and
// k >= 1075 so that every last place (>= 2^-1074) is a whole number of units.
Rounded round_scaled(mpz_srcptr n, mpz_srcptr d, long k, bool check_window) {
  // Estimates the exponent from bit lengths, divides to get a truncated significand and a
  // remainder, then rounds by comparing the remainder with half a last place. The sign is put back
  // at the end, so everything between works on the magnitude.
  Rounded r;
  int sign = mpz_sgn(n);
  if (mpz_sgn(d) <= 0) oracle_bug("round_scaled() with d <= 0");
  if (sign == 0) {
    r.zero_value = true;
    r.exact = true;
    r.bits = 0;
    return r;
  }
  Z a;
  mpz_abs(a.v, n);
  long bn = static_cast<long>(mpz_sizeinbase(a.v, 2));
  long bd = static_cast<long>(mpz_sizeinbase(d, 2));
  // 2^(bn-1-bd) < |n|/d < 2^(bn-bd+1), so floor(log2 value) is e or e - 1.
  long e = bn - bd - k;
  // The floor of -1074 makes subnormal results come out with fewer bits on the fixed last place,
  // so they are rounded once and not twice.
  long q = e - 52 > -1074 ? e - 52 : -1074;  // exponent of the last place
  Z den, m, rem;
  // Leaves the significand in m, the remainder in rem and one last place in den. The shift cannot
  // be negative, given last_place >= -1074 and k >= 1075.
  auto divide_at = [&](long last_place) {
    mpz_mul_2exp(den.v, d, static_cast<mp_bitcnt_t>(last_place + k));
    mpz_tdiv_qr(m.v, rem.v, a.v, den.v);
  };
  divide_at(q);
  // The estimate e can be one too high. For 1/3 it is -1, so q = -53 gives 2^53 / 3, which is
  // below 2^52; dividing again at q = -54 gives the full 53 bits.
  if (mpz_cmp_ui(m.v, 1UL << 52) < 0 && q > -1074) {
    --q;
    divide_at(q);
  }
  // With the estimate corrected, normal results have exactly 53 bits, and fewer are allowed only
  // on the subnormal last place.
  if (mpz_sizeinbase(m.v, 2) > 53) oracle_bug("significand too wide");
  uint64_t mant = mpz_get_ui(m.v);
  if (mant < (1ULL << 52) && q != -1074) oracle_bug("significand too narrow");

  r.exact = mpz_sgn(rem.v) == 0;
  // Doubling the remainder allows a comparison with half a last place without a fraction. An exact
  // result has remainder zero, so c is negative and it is neither a tie nor rounded up.
  mpz_mul_2exp(rem.v, rem.v, 1);
  int c = mpz_cmp(rem.v, den.v);  // 2 * remainder against one last place
  r.tie = c == 0;
  if (!r.exact && c != 0) {
    Z diff;
    mpz_sub(diff.v, rem.v, den.v);
    mpz_abs(diff.v, diff.v);
    // Near a tie means |2 rem - den| < den / 2^40, that is, within 2^-41 of a last place from the
    // midpoint. Exact ties are excluded above.
    mpz_mul_2exp(diff.v, diff.v, 40);
    r.near_tie = mpz_cmp(diff.v, den.v) < 0;
  }
  // Taken before rounding: the truncated magnitude is the largest finite double, so rounding up
  // from here gives infinity.
  r.at_overflow_edge = q == 971 && mant == (1ULL << 53) - 1;

  // On a tie only an odd significand moves up, which leaves an even one.
  bool up = c > 0 || (c == 0 && (mant & 1) != 0);
  if (up) {
    r.rounded_up = true;
    ++mant;
    // A carry out of 53 bits is renormalised: 2^53 at q equals 2^52 at q + 1, which may push q
    // past 971 and into the overflow branch below.
    if (mant == (1ULL << 53)) {
      mant = 1ULL << 52;
      ++q;
      r.binade_carry = true;
    } else if (q == -1074 && mant == (1ULL << 52)) {
      r.binade_carry = true;  // the largest subnormal rounded up to 2^-1022
    }
  }
  uint64_t bits;
  if (q > 971) {
    r.overflow = true;
    bits = kPosInf;
  } else if (mant == 0) {
    r.underflow_to_zero = true;
    bits = 0;
  } else if (mant < (1ULL << 52)) {
    r.subnormal = true;  // q == -1074
    bits = mant;
  } else {
    // The exponent field is q + 1075 and the implicit bit is dropped: 1.0 has q = -52 and mant =
    // 2^52, giving field 1023 and fraction 0.
    bits = (static_cast<uint64_t>(q + 1075) << 52) | (mant - (1ULL << 52));
  }
  // A negative value that underflows therefore becomes -0, whereas an exact zero returned +0
  // earlier.
  if (sign < 0) bits |= kSignBit;
  r.bits = bits;

  // The window is defined in units of 2^-1075, so it is examined only for a plain negative sum
  // with no divisor, and only from 2^53 units up, as negative_window_is_short() requires.
  if (check_window && sign < 0 && k == kUnitExponent && mpz_cmp_ui(d, 1) == 0 && bn >= 54)
    r.negative_short_window = negative_window_is_short(a.v);
  return r;
}

Rounded round_scaled(mpz_srcptr n, uint64_t d, long k, bool check_window) {
  if (d == 0) oracle_bug("round_scaled() with d = 0");
  Z divisor;
  mpz_set_ui(divisor.v, d);
  return round_scaled(n, divisor.v, k, check_window);
}

}  // namespace

// ---------------------------------------------------------------------------
// Exact

Exact::Exact() { mpz_init(n_); }
Exact::Exact(const Exact &other) { mpz_init_set(n_, other.n_); }
Exact &Exact::operator=(const Exact &other) {
  if (this != &other) mpz_set(n_, other.n_);
  return *this;
}
Exact::~Exact() { mpz_clear(n_); }

Exact Exact::of(double x) {
  Exact r;
  r.add(x);
  return r;
}

Exact Exact::of(const std::vector<double> &xs) {
  Exact r;
  for (double x : xs) r.add(x);
  return r;
}

// Chunk k weighs 2^(32k) units. Chunks are signed and need not be normalised, as each is added in
// full: {-1, 1} gives 2^32 - 1 units.
Exact Exact::from_chunks(const int64_t *chunk, int n) {
  Exact r;
  Z term;
  for (int k = 0; k < n; ++k) {
    mpz_set_si(term.v, chunk[k]);
    mpz_mul_2exp(term.v, term.v, static_cast<mp_bitcnt_t>(32 * k));
    mpz_add(r.n_, r.n_, term.v);
  }
  return r;
}

Exact Exact::power_of_two(int e) {
  // One unit is 2^-1075, so a smaller power has no integer to represent it.
  if (e < -1075) oracle_bug("power_of_two() below the unit");
  Exact r;
  mpz_set_ui(r.n_, 1);
  mpz_mul_2exp(r.n_, r.n_, static_cast<mp_bitcnt_t>(e + 1075));
  return r;
}

void Exact::add(double x) {
  Decomposed d = decompose(x);
  if (d.m == 0) return;
  // n += +-(m << shift), without a temporary when shift is small enough.
  Z term;
  set_scaled(term.v, d.negative, d.m, d.shift);
  mpz_add(n_, n_, term.v);
}

// Gives the same total as count separate calls of add(), with a single multiplication. A zero x or
// a zero count changes nothing, but a non-finite x aborts even with count 0, since it is
// decomposed first.
void Exact::add_times(double x, uint64_t count) {
  Decomposed d = decompose(x);
  if (d.m == 0 || count == 0) return;
  Z term;
  set_scaled(term.v, d.negative, d.m, d.shift);
  mpz_mul_ui(term.v, term.v, count);
  mpz_add(n_, n_, term.v);
}

void Exact::add(const Exact &other) { mpz_add(n_, n_, other.n_); }

Exact Exact::of_integer(int64_t v) {
  Exact r;
  r.add_integer(v);
  return r;
}

// The value is hi * 2^64 + lo with only hi signed, as in two's complement: hi = -1 and lo = 2^64 -
// 1 give -1.
Exact Exact::of_int128(int64_t hi, uint64_t lo) {
  Exact r;
  mpz_set_si(r.n_, static_cast<long>(hi));
  mpz_mul_2exp(r.n_, r.n_, 64);
  mpz_add_ui(r.n_, r.n_, static_cast<unsigned long>(lo));
  mpz_mul_2exp(r.n_, r.n_, static_cast<mp_bitcnt_t>(kUnitExponent));
  return r;
}

void Exact::add_integer(int64_t v) {
  Z term;
  mpz_set_si(term.v, static_cast<long>(v));
  mpz_mul_2exp(term.v, term.v, static_cast<mp_bitcnt_t>(kUnitExponent));
  mpz_add(n_, n_, term.v);
}

// Returns false and leaves *out alone if the value has a fraction or does not fit. It is whole
// exactly when its lowest set bit is at or above the bit worth 1, number 1075.
bool Exact::to_int64(int64_t *out) const {
  if (mpz_sgn(n_) != 0 && mpz_scan1(n_, 0) < static_cast<mp_bitcnt_t>(kUnitExponent)) return false;
  Z whole;
  mpz_tdiv_q_2exp(whole.v, n_, static_cast<mp_bitcnt_t>(kUnitExponent));
  if (!mpz_fits_slong_p(whole.v)) return false;
  *out = static_cast<int64_t>(mpz_get_si(whole.v));
  return true;
}
void Exact::sub(const Exact &other) { mpz_sub(n_, n_, other.n_); }
void Exact::negate() { mpz_neg(n_, n_); }
void Exact::twice() { mpz_mul_2exp(n_, n_, 1); }
int Exact::sign() const { return mpz_sgn(n_); }
bool Exact::operator==(const Exact &other) const { return mpz_cmp(n_, other.n_) == 0; }

long Exact::magnitude_bits() const {
  // mpz_sizeinbase() reports 1 for zero, so zero needs its own answer.
  return mpz_sgn(n_) == 0 ? 0 : static_cast<long>(mpz_sizeinbase(n_, 2));
}

bool Exact::beyond_double_range() const {
  // |v| >= 2^1024  <=>  |n| >= 2^2099  <=>  bit length >= 2100
  return magnitude_bits() >= 1024 + kUnitExponent + 1;
}

bool Exact::in_accumulator_range() const {
  // -2^1069 <= v < 2^1069  <=>  -2^2144 <= n < 2^2144
  Z limit;
  mpz_set_ui(limit.v, 1);
  mpz_mul_2exp(limit.v, limit.v, 2144);
  if (mpz_cmp(n_, limit.v) >= 0) return false;
  mpz_neg(limit.v, limit.v);
  return mpz_cmp(n_, limit.v) >= 0;
}

// Plain rounding also reports on the short negative window; divide() does not, since that notion
// applies to the undivided sum.
Rounded Exact::round() const { return round_scaled(n_, 1, kUnitExponent, true); }

Rounded Exact::divide(uint64_t d) const { return round_scaled(n_, d, kUnitExponent, false); }

std::string Exact::to_string() const {
  // Given a null buffer, GMP allocates the string with its own allocator, so it must go back
  // through GMP's matching free function, with the size including the terminator.
  char *s = mpz_get_str(nullptr, 10, n_);
  std::string out = std::string(s) + " * 2^-1075";
  void (*free_fn)(void *, size_t);
  mp_get_memory_functions(nullptr, nullptr, &free_fn);
  free_fn(s, std::char_traits<char>::length(s) + 1);
  return out;
}

// ---------------------------------------------------------------------------
// NonFinite and Model

void NonFinite::record(uint64_t pattern) {
  // A zero fraction marks an infinity. Once both signs have been seen, inf holds kBothInfNan and
  // stays there, because every later infinity differs from it.
  uint64_t f = pattern & kFractionMask;
  if (f == 0) {
    if (inf == 0)
      inf = pattern;
    else if (inf != pattern)
      inf = kBothInfNan;
  } else if ((nan & kFractionMask) <= f) {
    // Keeps the NaN with the largest fraction, without its sign, so the outcome does not depend on
    // the order of arrival. The initial comparison is against fraction 0, so the first NaN is
    // taken.
    nan = pattern & ~kSignBit;
  }
}

void Model::add(double x) {
  uint64_t b = bits_of(x);
  if (is_nonfinite(b))
    nonfinite.record(b);
  else
    value.add(x);
}

void Model::merge_from(const Model &source) {
  value.add(source.value);
  nonfinite.merge_from(source.nonfinite);
}

uint64_t Model::round_bits() const {
  // A NaN outranks an infinity, and either outranks the finite sum, however large that is.
  if (nonfinite.nan != 0) return nonfinite.nan;
  if (nonfinite.inf != 0) return nonfinite.inf;
  return value.round().bits;
}

uint64_t Model::div_unsigned_bits(uint32_t d) const {
  if (nonfinite.nan != 0) return nonfinite.nan;
  if (nonfinite.inf != 0) return nonfinite.inf;
  // Zero cannot go to divide(), which would abort, so the sign of the sum picks the infinity and 0
  // / 0 gives a NaN.
  if (d == 0) {
    int s = value.sign();
    return s > 0 ? kPosInf : s < 0 ? kNegInf : kQuietNan;
  }
  return value.divide(d).bits;
}

uint64_t Model::div_int_bits(int32_t d) const {
  if (d >= 0) return div_unsigned_bits(static_cast<uint32_t>(d));
  // Negates in unsigned arithmetic, so INT32_MIN gives 2^31 without signed overflow.
  uint32_t magnitude = 0u - static_cast<uint32_t>(d);
  // The sign flip applies to whatever comes back, so zero divided by -5 gives -0 and a NaN changes
  // its sign bit too.
  return div_unsigned_bits(magnitude) ^ kSignBit;
}

// ---------------------------------------------------------------------------
// Products, in units of 2^-2150.

namespace {
void exact_product(mpz_t out, double x, double y) {
  Decomposed a = decompose(x), b = decompose(y);
  mpz_set_ui(out, a.m);
  mpz_mul_ui(out, out, b.m);
  // Each factor counts units of 2^-1075, so the product counts units of 2^-2150: 1.0 * 1.0 gives
  // 2^104 shifted by 2046, or 2^2150.
  mpz_mul_2exp(out, out, a.shift + b.shift);
  if (a.negative != b.negative) mpz_neg(out, out);
}
void add_double_wide(mpz_t acc, double x) {
  Decomposed a = decompose(x);
  Z term;
  // The extra 1075 takes a single double from units of 2^-1075 to those of a product.
  set_scaled(term.v, a.negative, a.m, a.shift + 1075);
  mpz_add(acc, acc, term.v);
}
}  // namespace

// The divisor q must be positive. For e = -2150 the shift s is 0 and k is 2150; for e = 0 both are
// 1075, which meets the lower bound round_scaled() sets on k.
Rounded round_ratio(mpz_srcptr p, mpz_srcptr q, long e) {
  // p / q * 2^e = p 2^s / (q 2^k) with k = max(-e, 1075), s = k + e >= 0.
  long k = -e > kUnitExponent ? -e : kUnitExponent;
  Z scaled;
  mpz_mul_2exp(scaled.v, p, static_cast<mp_bitcnt_t>(k + e));
  return round_scaled(scaled.v, q, k, false);
}

ProductSum::ProductSum() { mpz_init(n_); }
ProductSum::ProductSum(const ProductSum &other) { mpz_init_set(n_, other.n_); }
ProductSum &ProductSum::operator=(const ProductSum &other) {
  if (this != &other) mpz_set(n_, other.n_);
  return *this;
}
ProductSum::~ProductSum() { mpz_clear(n_); }

void ProductSum::add(double x, double y) {
  Z term;
  exact_product(term.v, x, y);
  mpz_add(n_, n_, term.v);
}

void ProductSum::add(const Exact &v) {
  Z term;
  mpz_mul_2exp(term.v, v.units(), static_cast<mp_bitcnt_t>(kUnitExponent));
  mpz_add(n_, n_, term.v);
}

Rounded ProductSum::round() const { return round_scaled(n_, 1, 2 * kUnitExponent, false); }

bool ProductSum::operator==(const Exact &v) const {
  Z scaled;
  mpz_mul_2exp(scaled.v, v.units(), static_cast<mp_bitcnt_t>(kUnitExponent));
  return mpz_cmp(n_, scaled.v) == 0;
}

Rounded dot(const std::vector<std::pair<double, double>> &pairs) {
  ProductSum sum;
  for (auto [x, y] : pairs) sum.add(x, y);
  return sum.round();
}

Rounded dot(const std::vector<double> &a, const std::vector<double> &b) {
  if (a.size() != b.size()) oracle_bug("dot() of vectors of different lengths");
  ProductSum sum;
  for (size_t k = 0; k < a.size(); ++k) sum.add(a[k], b[k]);
  return sum.round();
}

// Evaluates (n sxy - sx sy) / (n (n - 1)), which needs no rounded mean. Both terms of the
// numerator are in units of 2^-2150, so they subtract directly. With x = y = {1, 2} it is (2 * 5 -
// 3 * 3) / 2 = 0.5.
Rounded covariance(const Exact &sx, const Exact &sy, const ProductSum &sxy, uint64_t n) {
  if (n < 2) oracle_bug("covariance() of fewer than two values");
  Z count, pairs, num, cross;
  // Importing the bytes as one native word brings in all 64 bits of n, whatever the width of
  // unsigned long.
  mpz_import(count.v, 1, -1, sizeof n, 0, 0, &n);
  mpz_sub_ui(pairs.v, count.v, 1);
  mpz_mul(pairs.v, pairs.v, count.v);
  mpz_mul(num.v, count.v, sxy.units());
  mpz_mul(cross.v, sx.units(), sy.units());
  mpz_sub(num.v, num.v, cross.v);
  return round_ratio(num.v, pairs.v, -2 * kUnitExponent);
}

Rounded covariance(const Exact &sx, const Exact &sy, const Exact &sxy, uint64_t n) {
  ProductSum products;
  products.add(sxy);
  return covariance(sx, sy, products, n);
}

void ProductSum::add_integers(int64_t a, int64_t b) {
  Z term, other;
  mpz_set_si(term.v, static_cast<long>(a));
  mpz_set_si(other.v, static_cast<long>(b));
  mpz_mul(term.v, term.v, other.v);
  // An integer product is a whole number, so it is scaled by 2^2150 to join the sums of products
  // of doubles.
  mpz_mul_2exp(term.v, term.v, static_cast<mp_bitcnt_t>(2 * kUnitExponent));
  mpz_add(n_, n_, term.v);
}

Rounded quotient(mpz_srcptr p, mpz_srcptr q, long e) {
  Rounded r;
  int sp = mpz_sgn(p), sq = mpz_sgn(q);
  if (sq == 0) {
    // A zero divisor counts as +0: the sign of p picks the infinity, which is flagged as overflow,
    // and 0 / 0 gives a NaN.
    r.zero_value = sp == 0;
    r.overflow = sp != 0;
    r.bits = sp > 0 ? kPosInf : sp < 0 ? kNegInf : kQuietNan;
    return r;
  }
  Z num, den;
  mpz_set(num.v, p);
  mpz_abs(den.v, q);
  // The sign moves to the numerator because round_ratio() accepts only a positive divisor.
  if (sq < 0) mpz_neg(num.v, num.v);
  r = round_ratio(num.v, den.v, e);
  if (sp == 0 && sq < 0) r.bits = kSignBit;  // +0 / -q
  return r;
}

// Both sums share the same unit, so it cancels and the exponent is 0.
Rounded quotient(const Exact &p, const Exact &q) { return quotient(p.units(), q.units(), 0); }

Rounded sqrt_ratio(mpz_srcptr p, mpz_srcptr q, long e) {
  if (mpz_sgn(p) < 0 || mpz_sgn(q) <= 0) oracle_bug("sqrt_ratio() of a negative value");
  if (mpz_sgn(p) == 0) return round_ratio(p, q, 0);
  // r = floor(sqrt(p 2^(e + 2s) / q)) with s so large that r carries at
  // least 56 bits and every last place of the result (>= 2^-1074) is a
  // multiple of 4 * 2^-s: then 2r + (inexact) over 2^(s + 1) lies in the
  // same gap between midpoints as the root itself, and rounds like it.
  long bp = static_cast<long>(mpz_sizeinbase(p, 2));
  long bq = static_cast<long>(mpz_sizeinbase(q, 2));
  long low = (bp - bq - 1 + e) / 2 - 2;  // below floor(log2 root), roughly
  long s = 1076 + 4;
  // Small roots need more scaling to keep 56 bits. For p = 4, q = 2, e = -2150, low is -1077, so s
  // = 1137 and shift = 124; the integer root is floor(2^62.5), which has 63 bits.
  if (60 - low > s) s = 60 - low;
  long shift = e + 2 * s;
  Z num, den, whole, rem, root;
  mpz_set(num.v, p);
  mpz_set(den.v, q);
  // The scale goes to whichever side keeps it a whole power of two, so no bits are dropped before
  // the division.
  if (shift >= 0)
    mpz_mul_2exp(num.v, num.v, static_cast<mp_bitcnt_t>(shift));
  else
    mpz_mul_2exp(den.v, den.v, static_cast<mp_bitcnt_t>(-shift));
  mpz_tdiv_qr(whole.v, rem.v, num.v, den.v);
  bool inexact = mpz_sgn(rem.v) != 0;
  mpz_sqrtrem(root.v, rem.v, whole.v);
  inexact = inexact || mpz_sgn(rem.v) != 0;
  if (mpz_sizeinbase(root.v, 2) < 56) oracle_bug("sqrt_ratio() root too narrow");
  mpz_mul_2exp(root.v, root.v, 1);
  // The appended bit records that something was cut off, by the division or by the root, so a
  // value just above a midpoint is not taken for a tie.
  if (inexact) mpz_add_ui(root.v, root.v, 1);
  Z one;
  mpz_set_ui(one.v, 1);
  Rounded r = round_ratio(root.v, one.v, -(s + 1));
  if (inexact) {
    r.exact = false;
    r.tie = false;  // an irrational or inexact root is never halfway
  }
  return r;
}

namespace {

// n sxy - sx sy in units of 2^-2150, and n (n - 1).
void moment_numerator(mpz_t out, const Exact &sx, const Exact &sy, mpz_srcptr sxy, uint64_t n) {
  Z count, cross;
  mpz_import(count.v, 1, -1, sizeof n, 0, 0, &n);
  mpz_mul(out, count.v, sxy);
  mpz_mul(cross.v, sx.units(), sy.units());
  mpz_sub(out, out, cross.v);
}

void pair_count(mpz_t out, uint64_t n) {
  // Forms n (n - 1). Callers rule out n < 2 first, as the product would be zero and no valid
  // divisor.
  Z count;
  mpz_import(count.v, 1, -1, sizeof n, 0, 0, &n);
  mpz_sub_ui(out, count.v, 1);
  mpz_mul(out, out, count.v);
}

Rounded not_a_number() {
  Rounded r;
  r.bits = kQuietNan;
  return r;
}

Rounded spread(const Exact &sx, const ProductSum &sxx, uint64_t n, bool root) {
  if (n < 2) return not_a_number();
  Z num, pairs;
  moment_numerator(num.v, sx, sx, sxx.units(), n);
  // For sums taken from the same real data n sxx >= sx^2 holds, so a negative numerator means the
  // sums do not belong together. Equal values give exactly zero and a result of +0.
  if (mpz_sgn(num.v) < 0) return not_a_number();
  pair_count(pairs.v, n);
  return root ? sqrt_ratio(num.v, pairs.v, -2 * kUnitExponent)
              : round_ratio(num.v, pairs.v, -2 * kUnitExponent);
}

ProductSum as_products(const Exact &v) {
  ProductSum p;
  p.add(v);
  return p;
}

}  // namespace

Rounded variance(const Exact &sx, const ProductSum &sxx, uint64_t n) {
  return spread(sx, sxx, n, false);
}
Rounded variance(const Exact &sx, const Exact &sxx, uint64_t n) {
  return spread(sx, as_products(sxx), n, false);
}
Rounded standard_deviation(const Exact &sx, const ProductSum &sxx, uint64_t n) {
  return spread(sx, sxx, n, true);
}
Rounded standard_deviation(const Exact &sx, const Exact &sxx, uint64_t n) {
  return spread(sx, as_products(sxx), n, true);
}

Rounded correlation(const Exact &sx, const Exact &sy, const ProductSum &sxx,
                    const ProductSum &syy, const ProductSum &sxy, uint64_t n) {
  if (n < 2) return not_a_number();
  Z vx, vy, c;
  moment_numerator(vx.v, sx, sx, sxx.units(), n);
  moment_numerator(vy.v, sy, sy, syy.units(), n);
  moment_numerator(c.v, sx, sy, sxy.units(), n);
  // A series without spread has no correlation, and its zero would otherwise become the divisor.
  if (mpz_sgn(vx.v) <= 0 || mpz_sgn(vy.v) <= 0) return not_a_number();
  bool negative = mpz_sgn(c.v) < 0;
  // |r| = sqrt(c^2 / (vx vy)).
  mpz_mul(c.v, c.v, c.v);
  // The factor n (n - 1) and the units occur equally above and below the line, so they cancel and
  // the bare numerators suffice, with exponent 0. The sign was saved beforehand because squaring
  // removes it.
  mpz_mul(vx.v, vx.v, vy.v);
  Rounded r = sqrt_ratio(c.v, vx.v, 0);
  if (negative) r.bits |= kSignBit;
  return r;
}

Rounded correlation(const Exact &sx, const Exact &sy, const Exact &sxx, const Exact &syy,
                    const Exact &sxy, uint64_t n) {
  return correlation(sx, sy, as_products(sxx), as_products(syy), as_products(sxy), n);
}

namespace {
struct DataSums {
  Exact sx, sy;
  ProductSum sxx, syy, sxy;
  // Gathers all five sums in one pass. The values must be finite, since adding an infinity or a
  // NaN aborts.
  DataSums(const std::vector<double> &x, const std::vector<double> &y) {
    if (x.size() != y.size()) oracle_bug("moments of vectors of different lengths");
    for (size_t k = 0; k < x.size(); ++k) {
      sx.add(x[k]);
      sy.add(y[k]);
      sxx.add(x[k], x[k]);
      syy.add(y[k], y[k]);
      sxy.add(x[k], y[k]);
    }
  }
};
}  // namespace

Rounded variance(const std::vector<double> &x) {
  DataSums s(x, x);
  return variance(s.sx, s.sxx, x.size());
}
Rounded standard_deviation(const std::vector<double> &x) {
  DataSums s(x, x);
  return standard_deviation(s.sx, s.sxx, x.size());
}
Rounded covariance(const std::vector<double> &x, const std::vector<double> &y) {
  DataSums s(x, y);
  // The covariance of sums aborts below two values, unlike the variance, which returns a NaN, so
  // short input is caught here.
  if (x.size() < 2) return not_a_number();
  return covariance(s.sx, s.sy, s.sxy, x.size());
}
Rounded correlation(const std::vector<double> &x, const std::vector<double> &y) {
  DataSums s(x, y);
  return correlation(s.sx, s.sy, s.sxx, s.syy, s.sxy, x.size());
}

Rounded weighted_mean(const ProductSum &sxw, const Exact &sw) {
  // (N 2^-2150) / (W 2^-1075)
  return quotient(sxw.units(), sw.units(), -kUnitExponent);
}

Rounded weighted_mean(const std::vector<double> &x, const std::vector<double> &w) {
  if (x.size() != w.size()) oracle_bug("weighted_mean() of vectors of different lengths");
  ProductSum sxw;
  Exact sw;
  for (size_t k = 0; k < x.size(); ++k) {
    // An element of weight zero is passed over before its value is looked at, so that value may
    // even be infinite or NaN. If all weights are zero, the quotient is 0 / 0 and gives a NaN.
    if (w[k] == 0.0) continue;
    sxw.add(x[k], w[k]);
    sw.add(w[k]);
  }
  return weighted_mean(sxw, sw);
}

// Tells whether p + e equals x y with no error at all, by comparing both sides as integers in
// units of 2^-2150. The four values must be finite.
bool product_split_is_exact(double x, double y, double p, double e) {
  Z want, got;
  exact_product(want.v, x, y);
  add_double_wide(got.v, p);
  add_double_wide(got.v, e);
  return mpz_cmp(want.v, got.v) == 0;
}

uint64_t rounded_product_bits(double x, double y) {
  Z prod;
  exact_product(prod.v, x, y);
  if (mpz_sgn(prod.v) == 0) {
    bool negative = ((bits_of(x) ^ bits_of(y)) >> 63) != 0;
    return negative ? kSignBit : 0;  // IEEE: the sign of a zero product
  }
  return round_scaled(prod.v, 1, 2150, false).bits;
}

bool product_clear_of_underflow(double x, double y) {
  Z prod;
  exact_product(prod.v, x, y);
  // A zero product has no low-order bits to lose, so it passes.
  if (mpz_sgn(prod.v) == 0) return true;
  // |x y| >= 2^(-1022 + 106)  <=>  |prod| >= 2^(-916 + 2150)
  return mpz_sizeinbase(prod.v, 2) >= 2150 - 916 + 1;
}

// ---------------------------------------------------------------------------
// Printing

std::string hex(double x) {
  std::ostringstream s;
  char pattern[32];
  // The bit pattern is printed beside the hexadecimal value because the latter does not show a
  // NaN's payload.
  std::snprintf(pattern, sizeof pattern, "0x%016" PRIx64, bits_of(x));
  s << std::hexfloat << x << " [" << pattern << "]";
  return s.str();
}

std::string hex_list(const std::vector<double> &xs, size_t limit) {
  std::ostringstream s;
  // The count is that of the whole list, even when the limit cuts the printed values short.
  s << xs.size() << " values {";
  for (size_t i = 0; i < xs.size() && i < limit; ++i) s << (i ? ", " : "") << hex(xs[i]);
  if (xs.size() > limit) s << ", ...";
  s << "}";
  return s.str();
}

}  // namespace oracle
