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

}  // namespace
