// Validates the oracle itself against two independent references: the
// hardware (one IEEE addition or division of doubles is correctly rounded,
// subnormals and overflow included) and MPFR (exact sums at 2300 bits,
// rounded with a 53-bit target, the double exponent range and
// mpfr_subnormalize); and its dot products, ratios and integers against
// MPFR, its own validated division and 128-bit hardware integers.
#include <mpfr.h>

#include <cmath>
#include <random>

#include "test_support.h"

namespace {

using namespace t::names;

// Random doubles from several adversarial families (finite only).
double random_double(std::mt19937_64 &rng) {
  uint64_t r = rng();
  int family = static_cast<int>(rng() % 6);
  int sign = static_cast<int>(r >> 63);
  uint64_t frac = r & t::kFracMask;
  switch (family) {
    case 0: {  // any finite pattern
      int e = static_cast<int>(rng() % 2047);
      return ieee(sign, e, frac);
    }
    case 1:  // subnormal or tiny normal
      return ieee(sign, static_cast<int>(rng() % 3), frac);
    case 2:  // near the overflow threshold
      return ieee(sign, 2040 + static_cast<int>(rng() % 7), frac);
    case 3:  // around 1, few fraction bits
      return ieee(sign, 1000 + static_cast<int>(rng() % 48), frac & 0xFFFF000000000ULL);
    case 4:  // fraction all ones or all zeros
      return ieee(sign, static_cast<int>(rng() % 2047), (rng() & 1) ? t::kFracMask : 0);
    default: {  // exponent from a narrow band around a random centre
      int e = 1 + static_cast<int>(rng() % 2046);
      return ieee(sign, e, frac);
    }
  }
}

// A second operand close to the first, so that sums cancel or tie.
double partner(std::mt19937_64 &rng, double a) {
  uint64_t b = bits_of(a);
  int e = static_cast<int>((b >> 52) & 2047);
  switch (rng() % 4) {
    case 0:
      return -a;
    case 1: {  // -a nudged by a few last places
      uint64_t nb = (b ^ t::kSign) + (rng() % 5) - 2;
      if (((nb >> 52) & 2047) == 2047) return -a;
      return double_of(nb);
    }
    case 2: {  // 54 to 60 binades below: ties and near ties
      int e2 = e - 53 - static_cast<int>(rng() % 8);
      if (e2 < 0) e2 = 0;
      return ieee(static_cast<int>(rng() & 1), e2, (rng() & 1) ? 0 : rng() & t::kFracMask);
    }
    default:
      return random_double(rng);
  }
}

TEST(Oracle, TwoTermSumsMatchHardware) {
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 200000; ++i) {
    double a = random_double(rng);
    double b = (i & 1) ? partner(rng, a) : random_double(rng);
    double hw = a + b;
    Exact s = Exact::of(a);
    s.add(b);
    oracle::Rounded r = s.round();
    uint64_t want = bits_of(hw);
    if (hw == 0) want = 0;  // the oracle (and the core) give +0.0 for a zero value
    ASSERT_EQ(r.bits, want) << oracle::hex(a) << " + " << oracle::hex(b);
    if (!r.overflow) {
      ASSERT_EQ(r.exact, Exact::of(hw) == s) << oracle::hex(a) << " + " << oracle::hex(b);
    }
  }
}

TEST(Oracle, SingleValueQuotientsMatchHardware) {
  std::mt19937_64 rng(777);
  for (int i = 0; i < 200000; ++i) {
    double a = random_double(rng);
    if (a == 0) continue;
    uint64_t d;
    switch (i % 4) {
      case 0: d = 1 + rng() % 16; break;
      case 1: d = 1 + (rng() >> 32); break;  // up to 2^32
      case 2: d = 1ULL << (rng() % 33); break;
      default: d = 0xFFFFFFFFULL - rng() % 3; break;
    }
    double hw = a / static_cast<double>(d);  // d < 2^53: converted exactly
    oracle::Rounded r = Exact::of(a).divide(d);
    ASSERT_EQ(r.bits, bits_of(hw)) << oracle::hex(a) << " / " << d;
  }
}

// MPFR reference: the exact sum of xs rounded to a double, optionally divided by d.
uint64_t mpfr_reference(const std::vector<double> &xs, unsigned long d) {
  mpfr_t sum, y;
  mpfr_init2(sum, 2300);
  mpfr_init2(y, 53);
  mpfr_set_zero(sum, 1);
  for (double x : xs) {
    int inex = mpfr_add_d(sum, sum, x, MPFR_RNDN);
    if (inex != 0) std::abort();  // 2300 bits hold every such sum exactly
  }
  uint64_t out;
  if (mpfr_zero_p(sum)) {
    out = 0;
  } else if (d == 1 && mpfr_get_exp(sum) > 1024) {
    out = mpfr_sgn(sum) > 0 ? t::kPosInf : t::kNegInf;
  } else {
    if (mpfr_get_exp(sum) > 1024) std::abort();  // quotients: callers keep the sum in range
    mpfr_exp_t emin = mpfr_get_emin(), emax = mpfr_get_emax();
    mpfr_set_emin(-1073);
    mpfr_set_emax(1024);
    int inex = mpfr_div_ui(y, sum, d, MPFR_RNDN);
    inex = mpfr_check_range(y, inex, MPFR_RNDN);
    inex = mpfr_subnormalize(y, inex, MPFR_RNDN);
    (void)inex;
    double r = mpfr_get_d(y, MPFR_RNDN);
    mpfr_set_emin(emin);
    mpfr_set_emax(emax);
    out = bits_of(r);
  }
  mpfr_clears(sum, y, static_cast<mpfr_ptr>(nullptr));
  return out;
}

TEST(Oracle, MultiTermSumsAndQuotientsMatchMpfr) {
  std::mt19937_64 rng(4242);
  int checked_div = 0;
  for (int i = 0; i < 30000; ++i) {
    size_t n = 1 + rng() % 12;
    std::vector<double> xs;
    for (size_t j = 0; j < n; ++j)
      xs.push_back(j > 0 && (rng() & 1) ? partner(rng, xs[rng() % j]) : random_double(rng));
    Exact s = Exact::of(xs);
    ASSERT_EQ(s.round().bits, mpfr_reference(xs, 1)) << oracle::hex_list(xs);
    // Quotients: only where the reference's single rounding is exact in MPFR,
    // that is where the sum is inside the double range (no pre-scaling).
    if (!s.beyond_double_range()) {
      unsigned long d = (i & 1) ? 1 + (rng() >> 32) : 1 + rng() % 10;
      oracle::Rounded q = s.divide(d);
      uint64_t want = mpfr_reference(xs, d);
      if (s.sign() == 0) want = 0;
      ASSERT_EQ(q.bits, want) << oracle::hex_list(xs) << " / " << d;
      ++checked_div;
    }
  }
  EXPECT_GT(checked_div, 10000);
}

TEST(Oracle, FlagsOnKnownValues) {
  struct Case {
    const char *name;
    std::vector<double> xs;
    bool tie, subnormal, overflow, short_window;
  };
  const Case cases[] = {
      {"1 + 2^-53 is a tie", {1.0, pow2(-53)}, true, false, false, false},
      {"-1 + 2^-54: one-bit-short window, tie", {-1.0, pow2(-54)}, true, false, false, true},
      {"-1 alone: full window", {-1.0}, false, false, false, false},
      {"-(1+2^-52) - 2^-53", {-ieee(0, 1023, 1), -pow2(-53)}, true, false, false, false},
      {"-2^24 + 2^-30 (top chunk 2^23)", {-pow2(24), pow2(-30)}, true, false, false, true},
      {"-2^-1021 + 2^-1074 (t = 1)", {-pow2(-1021), t::kMinSub}, false, false, false, true},
      {"2^-1022 - 2^-1074", {t::kMinNormal, -t::kMinSub}, false, true, false, false},
      {"max + 2^970", {t::kMaxDouble, pow2(970)}, true, false, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    oracle::Rounded r = Exact::of(c.xs).round();
    EXPECT_EQ(r.tie, c.tie);
    EXPECT_EQ(r.subnormal, c.subnormal);
    EXPECT_EQ(r.overflow, c.overflow);
    EXPECT_EQ(r.negative_short_window, c.short_window);
  }
}

TEST(Oracle, ChunksRoundTrip) {
  int64_t chunk[67] = {};
  chunk[32] = t::p2(51);  // 1.0
  EXPECT_TRUE(Exact::from_chunks(chunk, 67) == Exact::of(1.0));
  chunk[33] = -1;  // 1.0 - 2^(33*32 - 1075) = 1 - 2^-19
  Exact want = Exact::of(1.0);
  want.add(-pow2(-19));
  EXPECT_TRUE(Exact::from_chunks(chunk, 67) == want);
}

TEST(Oracle, ProductsMatchHardware) {
  std::mt19937_64 rng(99);
  for (int i = 0; i < 100000; ++i) {
    double x = random_double(rng), y = random_double(rng);
    if (x == 0 || y == 0) continue;
    double hw = x * y;
    ASSERT_EQ(oracle::rounded_product_bits(x, y), bits_of(hw)) << oracle::hex(x) << " * " << oracle::hex(y);
  }
  EXPECT_TRUE(oracle::product_split_is_exact(3.0, 0x1.5555555555555p-2, 1.0, -pow2(-54)));
  EXPECT_FALSE(oracle::product_split_is_exact(3.0, 0x1.5555555555555p-2, 1.0, 0.0));
}

// The exact sum of exact products at 4400 bits (products of doubles span
// 2^-2148 to 2^2048), rounded once; the cases keep it clear of subnormals.
uint64_t mpfr_dot_bits(const std::vector<std::pair<double, double>> &pairs) {
  mpfr_t sum, product;
  mpfr_init2(sum, 4400);
  mpfr_init2(product, 106);
  mpfr_set_zero(sum, 1);
  for (auto [a, b] : pairs) {
    mpfr_set_d(product, a, MPFR_RNDN);
    mpfr_mul_d(product, product, b, MPFR_RNDN);  // exact in 106 bits
    mpfr_add(sum, sum, product, MPFR_RNDN);      // exact in 4400 bits
  }
  double d = mpfr_get_d(sum, MPFR_RNDN);
  mpfr_clears(sum, product, static_cast<mpfr_ptr>(nullptr));
  return bits_of(d == 0 ? 0.0 : d);
}

TEST(Oracle, DotProductsMatchMpfrAndTheRoundedProduct) {
  std::mt19937_64 rng(2027);
  for (int rep = 0; rep < 3000; ++rep) {
    size_t n = 1 + rng() % 40;
    std::vector<double> a, b;
    std::vector<std::pair<double, double>> pairs;
    for (size_t k = 0; k < n; ++k) {
      double x = std::ldexp(1.0 + static_cast<double>(rng() >> 12) * 0x1p-52, static_cast<int>(rng() % 400) - 200);
      double y = (rng() % 4 == 0 && k > 0) ? -a[k - 1] * b[k - 1] / x : std::ldexp(1.0, static_cast<int>(rng() % 60) - 30);
      if (!std::isfinite(y) || y == 0) y = 1.0;
      a.push_back(rng() % 2 ? x : -x);
      b.push_back(y);
      pairs.emplace_back(a.back(), y);
    }
    uint64_t want = mpfr_dot_bits(pairs);
    ASSERT_EQ(oracle::dot(pairs).bits, want) << oracle::hex_list(a) << " . " << oracle::hex_list(b);
    ASSERT_EQ(oracle::dot(a, b).bits, want);
  }
  // One product, subnormal and overflowing results included: the rounded
  // product, itself checked against the hardware above.
  for (int i = 0; i < 20000; ++i) {
    double x = random_double(rng), y = random_double(rng);
    if (x == 0 || y == 0) continue;
    ASSERT_EQ(oracle::dot({{x, y}}).bits, oracle::rounded_product_bits(x, y)) << oracle::hex(x) << " * " << oracle::hex(y);
  }
  EXPECT_EQ(oracle::dot({}).bits, 0u);
  EXPECT_EQ(oracle::dot({{1.0, 3.0}, {-3.0, 1.0}}).bits, 0u);  // an exact zero is +0
}

TEST(Oracle, RatiosAgreeWithTheDivisionAtAnyScale) {
  std::mt19937_64 rng(2028);
  mpz_t q;
  mpz_init(q);
  for (int rep = 0; rep < 20000; ++rep) {
    std::vector<double> xs;
    for (int k = 0; k < 3; ++k) xs.push_back(std::ldexp(random_double(rng), -static_cast<int>(rng() % 40)));
    Exact v = Exact::of(xs);
    if (v.beyond_double_range()) continue;
    uint64_t d = 1 + (rng() >> (rng() % 64));
    uint64_t want = v.divide(d).bits;
    // p / q 2^e for the same value: q = d, e = -1075; q = d 2^m, e = m - 1075;
    // and p scaled up by 2^1075, e = -2150.
    mpz_import(q, 1, -1, sizeof d, 0, 0, &d);
    ASSERT_EQ(oracle::round_ratio(v.units(), q, -1075).bits, want) << oracle::hex_list(xs) << " / " << d;
    unsigned long m = static_cast<unsigned long>(rng() % 90);
    mpz_mul_2exp(q, q, m);
    ASSERT_EQ(oracle::round_ratio(v.units(), q, static_cast<long>(m) - 1075).bits, want);
    mpz_import(q, 1, -1, sizeof d, 0, 0, &d);
    Exact scaled = v;
    for (int k = 0; k < 1075; ++k) scaled.twice();
    ASSERT_EQ(oracle::round_ratio(scaled.units(), q, -2150).bits, want);
  }
  mpz_set_ui(q, 3);
  EXPECT_EQ(oracle::round_ratio(Exact().units(), q, 0).bits, 0u);
  mpz_clear(q);
}

TEST(Oracle, IntegersMatchHardware128BitArithmetic) {
  std::mt19937_64 rng(2029);
  const int64_t kMin = INT64_MIN, kMax = INT64_MAX;
  for (int rep = 0; rep < 20000; ++rep) {
    int64_t a = static_cast<int64_t>(rng()), b = rep % 3 == 0 ? kMax - static_cast<int64_t>(rng() % 3) : static_cast<int64_t>(rng() >> (rng() % 64));
    __int128 sum = static_cast<__int128>(a) + b;
    Exact e = Exact::of_integer(a);
    e.add_integer(b);
    auto hi = static_cast<int64_t>(sum >> 64);
    auto lo = static_cast<uint64_t>(sum);
    ASSERT_TRUE(e == Exact::of_int128(hi, lo)) << a << " + " << b;
    int64_t back = 0;
    bool fits = sum >= kMin && sum <= kMax;
    ASSERT_EQ(e.to_int64(&back), fits);
    if (fits) {
      ASSERT_EQ(back, static_cast<int64_t>(sum));
    }
    ASSERT_EQ(e.round().bits, bits_of(static_cast<double>(sum))) << a << " + " << b;
  }
  int64_t back = 1;
  EXPECT_TRUE(Exact().to_int64(&back));
  EXPECT_EQ(back, 0);
  EXPECT_FALSE(Exact::of(0.5).to_int64(&back));   // not a whole number
  EXPECT_FALSE(Exact::of(0x1p63).to_int64(&back));  // one past the range
  EXPECT_TRUE(Exact::of(-0x1p63).to_int64(&back));
  EXPECT_EQ(back, kMin);
}

// (n sum(x y) - sum(x) sum(y)) / (n (n - 1)) in rationals, rounded once by
// MPFR (the cases keep it normal or zero).
uint64_t mpq_covariance_bits(const std::vector<double> &x, const std::vector<double> &y) {
  mpq_t sx, sy, sxy, term, num, den;
  mpq_inits(sx, sy, sxy, term, num, den, static_cast<mpq_ptr>(nullptr));
  for (size_t i = 0; i < x.size(); ++i) {
    mpq_set_d(term, x[i]);
    mpq_add(sx, sx, term);
    mpq_set_d(num, y[i]);
    mpq_add(sy, sy, num);
    mpq_mul(term, term, num);
    mpq_add(sxy, sxy, term);
  }
  unsigned long n = x.size();
  mpq_set_ui(term, n, 1);
  mpq_mul(num, sxy, term);
  mpq_mul(sx, sx, sy);
  mpq_sub(num, num, sx);
  mpq_set_ui(den, n * (n - 1), 1);
  mpq_div(num, num, den);
  mpfr_t r;
  mpfr_init2(r, 53);
  mpfr_set_q(r, num, MPFR_RNDN);
  double d = mpfr_get_d(r, MPFR_RNDN);
  mpfr_clear(r);
  mpq_clears(sx, sy, sxy, term, num, den, static_cast<mpq_ptr>(nullptr));
  return bits_of(d == 0 ? 0.0 : d);
}

TEST(Oracle, CovariancesMatchRationalsAndProductSumsHoldTheirValue) {
  std::mt19937_64 rng(2030);
  for (int rep = 0; rep < 3000; ++rep) {
    size_t n = 2 + rng() % 30;
    std::vector<double> x, y;
    for (size_t k = 0; k < n; ++k) {
      x.push_back(std::ldexp(static_cast<double>(static_cast<int64_t>(rng() >> 11) - (int64_t{1} << 52)), static_cast<int>(rng() % 200) - 150));
      y.push_back(rep % 3 == 0 ? x.back() : std::ldexp(static_cast<double>(static_cast<int64_t>(rng() >> 11) - (int64_t{1} << 52)), static_cast<int>(rng() % 200) - 150));
    }
    oracle::ProductSum sxy;
    for (size_t k = 0; k < n; ++k) sxy.add(x[k], y[k]);
    uint64_t got = oracle::covariance(Exact::of(x), Exact::of(y), sxy, n).bits;
    ASSERT_EQ(got == t::kSign ? 0 : got, mpq_covariance_bits(x, y)) << oracle::hex_list(x) << " ~ " << oracle::hex_list(y);
    ASSERT_EQ(sxy.round().bits, oracle::dot(x, y).bits);
  }
  // A sum of doubles taken as products: the value kept, the covariance of
  // records (n s2 - s1^2) / (n (n - 1)) for the values 1, 2, 3: 1.
  oracle::ProductSum held;
  held.add(Exact::of({0.5, 0x1p-1074}));
  EXPECT_TRUE(held == Exact::of({0.5, 0x1p-1074}));
  EXPECT_FALSE(held == Exact::of(0.5));
  EXPECT_EQ(oracle::covariance(Exact::of({1, 2, 3}), Exact::of({1, 2, 3}), Exact::of({1, 4, 9}), 3).bits, bits_of(1.0));
  EXPECT_EQ(oracle::covariance(Exact::of(1.0), Exact::of(1.0), Exact::of(0.0), 2).bits, bits_of(-0.5));
}

// --- Quotients, roots, variances, correlations and weighted means, against
// GMP rationals and MPFR at 4000 bits with the double exponent range.

// q (or its root) rounded once by MPFR: wide first, which only an exact
// midpoint could mislead (the tests below build their midpoints by hand).
uint64_t mpfr_bits(const mpq_t q, bool root) {
  mpfr_exp_t emin = mpfr_get_emin(), emax = mpfr_get_emax();
  mpfr_t wide, r;
  mpfr_init2(wide, 4000);
  mpfr_init2(r, 53);
  mpfr_set_q(wide, q, MPFR_RNDN);
  if (root) mpfr_sqrt(wide, wide, MPFR_RNDN);
  mpfr_set_emin(-1073);
  mpfr_set_emax(1024);
  int inexact = mpfr_set(r, wide, MPFR_RNDN);
  inexact = mpfr_check_range(r, inexact, MPFR_RNDN);
  mpfr_subnormalize(r, inexact, MPFR_RNDN);
  double d = mpfr_get_d(r, MPFR_RNDN);
  mpfr_set_emin(emin);
  mpfr_set_emax(emax);
  mpfr_clear(wide);
  mpfr_clear(r);
  return bits_of(d);
}

// The value of a nonnegative double pattern, or 2^1024 for +Inf, in mpq.
void value_of_bits(mpq_t out, uint64_t b) {
  if (b == t::kPosInf) {
    mpq_set_ui(out, 1, 1);
    mpq_mul_2exp(out, out, 1024);
  } else {
    mpq_set_d(out, double_of(b));
  }
}

// Is the nonnegative pattern d the rounding to nearest even of sqrt(x)?
// Exactly: x against the squares of the midpoints to d's neighbours.
bool rounds_root(uint64_t d, const mpq_t x) {
  bool even = (d & 1) == 0;
  mpq_t mid, neighbour;
  mpq_inits(mid, neighbour, static_cast<mpq_ptr>(nullptr));
  bool ok = true;
  for (int side = -1; side <= 1 && ok; side += 2) {
    if ((side < 0 && d == 0) || (side > 0 && d == t::kPosInf)) continue;
    value_of_bits(mid, d);
    value_of_bits(neighbour, side < 0 ? d - 1 : d + 1);
    mpq_add(mid, mid, neighbour);
    mpq_div_2exp(mid, mid, 1);
    mpq_mul(mid, mid, mid);
    int c = mpq_cmp(x, mid) * side;  // > 0: x beyond this midpoint
    if (c > 0 || (c == 0 && !even)) ok = false;
  }
  mpq_clears(mid, neighbour, static_cast<mpq_ptr>(nullptr));
  return ok;
}

void ratio_q(mpq_t out, mpz_srcptr p, mpz_srcptr q, long e) {
  mpz_set(mpq_numref(out), p);
  mpz_set(mpq_denref(out), q);
  mpq_canonicalize(out);
  if (e >= 0)
    mpq_mul_2exp(out, out, static_cast<mp_bitcnt_t>(e));
  else
    mpq_div_2exp(out, out, static_cast<mp_bitcnt_t>(-e));
}

void random_mpz(mpz_t z, gmp_randstate_t state, unsigned long max_bits) {
  unsigned long bits = gmp_urandomm_ui(state, max_bits + 1);
  if (gmp_urandomm_ui(state, 2) == 0)
    mpz_rrandomb(z, state, bits);
  else
    mpz_urandomb(z, state, bits);
}

TEST(Oracle, QuotientsMatchMpfrAndIeeeZeroDivisors) {
  gmp_randstate_t state;
  gmp_randinit_mt(state);
  gmp_randseed_ui(state, 2031);
  mpz_t p, q;
  mpq_t x;
  mpz_inits(p, q, static_cast<mpz_ptr>(nullptr));
  mpq_init(x);
  for (int i = 0; i < 4000; ++i) {
    random_mpz(p, state, 2200);
    random_mpz(q, state, i % 2 ? 200 : 2200);
    if (mpz_sgn(q) == 0) mpz_set_ui(q, 3);
    if (i % 3 == 0) mpz_neg(p, p);
    if (i % 5 == 0) mpz_neg(q, q);
    long e = static_cast<long>(gmp_urandomm_ui(state, 4000)) - 2000;
    ratio_q(x, p, q, e);
    uint64_t want = mpfr_bits(x, false);
    if (mpz_sgn(p) == 0 && mpz_sgn(q) < 0) want = t::kSign;  // IEEE: +0 / -q
    ASSERT_EQ(oracle::quotient(p, q, e).bits, want) << i;
  }
  mpz_clears(p, q, static_cast<mpz_ptr>(nullptr));
  mpq_clear(x);
  gmp_randclear(state);
  EXPECT_EQ(oracle::quotient(Exact::of(1.0), Exact::of(0.0)).bits, t::kPosInf);
  EXPECT_EQ(oracle::quotient(Exact::of(-0x1p-1074), Exact()).bits, t::kNegInf);
  EXPECT_EQ(oracle::quotient(Exact(), Exact()).bits, oracle::kQuietNan);
  EXPECT_EQ(oracle::quotient(Exact(), Exact::of(-5.0)).bits, t::kSign);
  EXPECT_EQ(oracle::quotient(Exact::of(1.0), Exact::of(-3.0)).bits, bits_of(1.0 / -3.0));
  EXPECT_EQ(oracle::quotient(Exact::of(-0x1p-1074), Exact::of(3.0)).bits, t::kSign);
}

TEST(Oracle, RootsOfRatiosAreExactRoundings) {
  gmp_randstate_t state;
  gmp_randinit_mt(state);
  gmp_randseed_ui(state, 2032);
  mpz_t p, q, odd;
  mpq_t x;
  mpz_inits(p, q, odd, static_cast<mpz_ptr>(nullptr));
  mpq_init(x);
  int ties = 0;
  for (int i = 0; i < 6000; ++i) {
    long e;
    if (i % 3 != 2) {
      // Random ratios, the roots of any size the doubles hold and beyond.
      random_mpz(p, state, 2400);
      random_mpz(q, state, i % 2 ? 100 : 2400);
      if (mpz_sgn(p) == 0) mpz_set_ui(p, 1);
      if (mpz_sgn(q) == 0) mpz_set_ui(q, 1);
      e = static_cast<long>(gmp_urandomm_ui(state, 6000)) - 3000;
    } else {
      // A midpoint m = (2k + 1) 2^j between two doubles (54 bits, or a
      // subnormal one), p / q = m^2, then one part in 2^200 either side.
      mpz_urandomb(odd, state, 53);
      long j;
      if (i % 2) {
        mpz_setbit(odd, 53);
        j = static_cast<long>(gmp_urandomm_ui(state, 2000)) - 1075;
      } else {
        mpz_tdiv_q_2exp(odd, odd, gmp_urandomm_ui(state, 52));
        j = -1075;
      }
      mpz_setbit(odd, 0);
      mpz_mul(p, odd, odd);
      mpz_set_ui(q, 1);
      e = 2 * j;
      long side = static_cast<long>(i / 3 % 3) - 1;
      mpz_mul_2exp(p, p, 200);
      mpz_mul_2exp(q, q, 200);
      if (side < 0) mpz_sub_ui(p, p, 1);
      if (side > 0) mpz_add_ui(p, p, 1);
    }
    ratio_q(x, p, q, e);
    oracle::Rounded r = oracle::sqrt_ratio(p, q, e);
    ASSERT_TRUE(rounds_root(r.bits, x)) << i << " " << oracle::hex(double_of(r.bits));
    ties += r.tie;
    if (!r.tie) {
      ASSERT_EQ(r.bits, mpfr_bits(x, true)) << i;
    }
  }
  EXPECT_GT(ties, 300);
  mpz_clears(p, q, odd, static_cast<mpz_ptr>(nullptr));
  mpq_clear(x);
  gmp_randclear(state);
  // Exact roots: sqrt(9 / 4) = 1.5; sqrt(2^-2148) = 2^-1074; sqrt(0) = +0.
  mpz_t a, b;
  mpz_init_set_ui(a, 9);
  mpz_init_set_ui(b, 4);
  EXPECT_EQ(oracle::sqrt_ratio(a, b, 0).bits, bits_of(1.5));
  EXPECT_TRUE(oracle::sqrt_ratio(a, b, 0).exact);
  mpz_set_ui(a, 1);
  mpz_set_ui(b, 1);
  EXPECT_EQ(oracle::sqrt_ratio(a, b, -2148).bits, 1u);
  EXPECT_EQ(oracle::sqrt_ratio(a, b, 2048).bits, t::kPosInf);
  mpz_set_ui(a, 0);
  EXPECT_EQ(oracle::sqrt_ratio(a, b, 0).bits, 0u);
  mpz_clears(a, b, static_cast<mpz_ptr>(nullptr));
}

// The moments of data in GMP rationals: (n sxy - sx sy) / (n (n - 1)).
void mpq_moment(mpq_t out, const std::vector<double> &x, const std::vector<double> &y) {
  mpq_t sx, sy, sxy, a, b;
  mpq_inits(sx, sy, sxy, a, b, static_cast<mpq_ptr>(nullptr));
  for (size_t k = 0; k < x.size(); ++k) {
    mpq_set_d(a, x[k]);
    mpq_set_d(b, y[k]);
    mpq_add(sx, sx, a);
    mpq_add(sy, sy, b);
    mpq_mul(a, a, b);
    mpq_add(sxy, sxy, a);
  }
  mpq_set_ui(a, static_cast<unsigned long>(x.size()), 1);
  mpq_mul(out, a, sxy);
  mpq_mul(b, sx, sy);
  mpq_sub(out, out, b);
  mpq_set_ui(a, static_cast<unsigned long>(x.size() * (x.size() - 1)), 1);
  mpq_div(out, out, a);
  mpq_clears(sx, sy, sxy, a, b, static_cast<mpq_ptr>(nullptr));
}

TEST(Oracle, MomentsAndWeightedMeansMatchRationals) {
  std::mt19937_64 rng(2033);
  mpq_t var, vy, cov, r2;
  mpq_inits(var, vy, cov, r2, static_cast<mpq_ptr>(nullptr));
  for (int rep = 0; rep < 2000; ++rep) {
    size_t n = 2 + rng() % 30;
    std::vector<double> x, y;
    for (size_t k = 0; k < n; ++k) {
      x.push_back(std::ldexp(static_cast<double>(static_cast<int64_t>(rng() >> 11) - (int64_t{1} << 52)), static_cast<int>(rng() % 1000) - 600));
      y.push_back(rep % 4 == 0 ? x.back() * -3 : std::ldexp(static_cast<double>(static_cast<int64_t>(rng() >> 11) - (int64_t{1} << 52)), static_cast<int>(rng() % 1000) - 600));
    }
    if (rep % 7 == 0) x.assign(n, x[0]);  // a constant: zero variance
    mpq_moment(var, x, x);
    mpq_moment(vy, y, y);
    mpq_moment(cov, x, y);
    SCOPED_TRACE(oracle::hex_list(x) + " ~ " + oracle::hex_list(y));
    ASSERT_EQ(oracle::variance(x).bits, mpfr_bits(var, false));
    ASSERT_EQ(oracle::standard_deviation(x).bits, mpfr_bits(var, true));
    uint64_t c = oracle::covariance(x, y).bits;
    ASSERT_EQ(c == t::kSign ? 0 : c, mpfr_bits(cov, false));
    // The correlation from its square cov^2 / (var vy), with cov's sign.
    uint64_t want = oracle::kQuietNan;
    if (mpq_sgn(var) > 0 && mpq_sgn(vy) > 0) {
      mpq_mul(r2, cov, cov);
      mpq_div(r2, r2, var);
      mpq_div(r2, r2, vy);
      want = mpfr_bits(r2, true) | (mpq_sgn(cov) < 0 ? t::kSign : 0);
    }
    ASSERT_EQ(oracle::correlation(x, y).bits, want);
    // The same from exact sums, and from sums of doubles taken as records.
    oracle::ProductSum sxx;
    for (double v : x) sxx.add(v, v);
    ASSERT_EQ(oracle::variance(Exact::of(x), sxx, n).bits, mpfr_bits(var, false));
    // The weighted mean sum(x w) / sum(w), zero weights left out.
    std::vector<double> w = y;
    for (size_t k = 0; k < n; k += 3) w[k] = 0.0;
    mpq_t num, den, a;
    mpq_inits(num, den, a, static_cast<mpq_ptr>(nullptr));
    for (size_t k = 0; k < n; ++k) {
      mpq_set_d(a, w[k]);
      mpq_add(den, den, a);
      mpq_set_d(a, x[k]);
      mpq_set_d(r2, w[k]);
      mpq_mul(a, a, r2);
      mpq_add(num, num, a);
    }
    if (mpq_sgn(den) != 0) {
      mpq_div(num, num, den);
      ASSERT_EQ(oracle::weighted_mean(x, w).bits, mpfr_bits(num, false));
    }
    mpq_clears(num, den, a, static_cast<mpq_ptr>(nullptr));
  }
  mpq_clears(var, vy, cov, r2, static_cast<mpq_ptr>(nullptr));
  // Known values: 1, 2, 3 (variance 1, sd 1), y = -2x (correlation -1), a
  // negative numerator (NaN), fewer than two values, weights summing to 0.
  EXPECT_EQ(oracle::variance({1, 2, 3}).bits, bits_of(1.0));
  EXPECT_EQ(oracle::standard_deviation({1, 2, 3}).bits, bits_of(1.0));
  EXPECT_EQ(oracle::standard_deviation({0, 2, 4, 6, 8}).bits, bits_of(std::sqrt(10.0)));  // one root of a double
  EXPECT_EQ(oracle::correlation({1, 2, 7}, {-2, -4, -14}).bits, bits_of(-1.0));
  EXPECT_EQ(oracle::correlation({1, -1, 1, -1}, {1, 1, -1, -1}).bits, 0u);
  EXPECT_EQ(oracle::correlation({0.1, 0.1, 0.1}, {1, 2, 4}).bits, oracle::kQuietNan);
  EXPECT_EQ(oracle::variance(Exact::of(3.0), Exact::of(1.0), 2).bits, oracle::kQuietNan);
  EXPECT_EQ(oracle::standard_deviation(Exact::of(3.0), Exact::of(1.0), 2).bits, oracle::kQuietNan);
  EXPECT_EQ(oracle::variance({5.0}).bits, oracle::kQuietNan);
  EXPECT_EQ(oracle::weighted_mean({1, 2}, {1, -1}).bits, t::kNegInf);
  EXPECT_EQ(oracle::weighted_mean({1, 2, 3}, {1, 0, 1}).bits, bits_of(2.0));
  oracle::ProductSum squares;
  squares.add_integers(INT64_MAX, INT64_MIN);
  oracle::ProductSum same;
  same.add(static_cast<double>(INT64_MIN), static_cast<double>(INT64_MAX - 1023));  // -2^63 (2^63 - 1024)
  same.add(static_cast<double>(INT64_MIN), 1023.0);
  EXPECT_EQ(mpz_cmp(squares.units(), same.units()), 0);
}

}  // namespace
