// Correctly rounded moments (core/moments.h) against the oracle's
// quotients, variances, roots and correlations of the records' exact values
// (tests/oracle), and the fixed-size natural numbers under them
// (core/bigint.h) against GMP's integer arithmetic. GMP integers also build
// the random records.
#include <gmp.h>

#include <cfenv>
#include <climits>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "core/moments/bigint.h"
#include "core/moments/moments.h"
#include "test_support.h"
#include "core/exact_product/two_product.h"

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace {

using t::bits_of;
using t::double_of;

constexpr long kUnitExponent = -1075;  // a record's chunk 0 counts 2^-1075
constexpr int kRecordBits = SMALL_CHUNKS * 32;  // normal-form records hold values below 2^2144 units

// ---------------------------------------------------------------------------
// GMP values with a destructor (the tests are not unwound by R).
struct Z {
  mpz_t v;
  Z() { mpz_init(v); }
  explicit Z(long x) { mpz_init_set_si(v, x); }
  Z(const Z &o) { mpz_init_set(v, o.v); }
  Z &operator=(const Z &o) {
    mpz_set(v, o.v);
    return *this;
  }
  ~Z() { mpz_clear(v); }
};

Z u64(uint64_t x) {
  Z z;
  mpz_import(z.v, 1, -1, sizeof x, 0, 0, &x);
  return z;
}
Z operator*(const Z &a, const Z &b) {
  Z r;
  mpz_mul(r.v, a.v, b.v);
  return r;
}
Z operator+(const Z &a, const Z &b) {
  Z r;
  mpz_add(r.v, a.v, b.v);
  return r;
}
Z operator-(const Z &a, const Z &b) {
  Z r;
  mpz_sub(r.v, a.v, b.v);
  return r;
}
Z shifted(const Z &a, long bits) {  // a * 2^bits, bits >= 0
  Z r;
  mpz_mul_2exp(r.v, a.v, static_cast<mp_bitcnt_t>(bits));
  return r;
}
int sign(const Z &a) { return mpz_sgn(a.v); }

// The exact value of a record's chunks.
oracle::Exact exact_of(const sacc_small_accumulator &a) {
  return oracle::Exact::from_chunks(a.chunk, SMALL_CHUNKS);
}

// A record holding `units` * 2^-1075 (|units| < 2^2144) in normal form but
// with the sign on every chunk; `spread` then moves random amounts between
// neighbouring chunks, as pending carries would.
sacc_small_accumulator record_of(const Z &units, std::mt19937_64 *spread = nullptr) {
  sacc_small_accumulator a = t::fresh_small();
  uint32_t digits[SMALL_CHUNKS + 8] = {};
  size_t count = 0;
  mpz_export(digits, &count, -1, sizeof digits[0], 0, 0, units.v);
  EXPECT_LE(count, static_cast<size_t>(SMALL_CHUNKS));
  for (size_t k = 0; k < count && k < static_cast<size_t>(SMALL_CHUNKS); ++k)
    a.chunk[k] = sign(units) < 0 ? -static_cast<int64_t>(digits[k]) : static_cast<int64_t>(digits[k]);
  if (spread != nullptr) {
    for (int k = 0; k + 1 < SMALL_CHUNKS; ++k) {
      int64_t r = static_cast<int64_t>((*spread)() % (uint64_t{1} << 29)) - (int64_t{1} << 28);
      a.chunk[k] += r * (int64_t{1} << 32);
      a.chunk[k + 1] -= r;
    }
  }
  return a;
}

struct Sums {
  sacc_small_accumulator x, y, xx, yy, xy;
  uint64_t n;
};

struct Want {
  uint64_t var_x, sd_x, cov, cor;
};

// The defined results of the moments, from the records' exact values.
Want want_of(const Sums &s) {
  oracle::Exact x = exact_of(s.x), y = exact_of(s.y), xy = exact_of(s.xy);
  oracle::Exact xx = exact_of(s.xx), yy = exact_of(s.yy);
  Want w;
  w.var_x = oracle::variance(x, xx, s.n).bits;
  w.sd_x = oracle::standard_deviation(x, xx, s.n).bits;
  w.cov = s.n < 2 ? t::kQNan : oracle::covariance(x, y, xy, s.n).bits;
  w.cor = oracle::correlation(x, y, xx, yy, xy, s.n).bits;
  return w;
}

void expect_moments(const Sums &s, const std::string &what) {
  SCOPED_TRACE(what);
  Want w = want_of(s);
  EXPECT_BITS(sacc_variance(&s.x, &s.xx, s.n), w.var_x);
  EXPECT_BITS(sacc_sd(&s.x, &s.xx, s.n), w.sd_x);
  EXPECT_BITS(sacc_covariance(&s.x, &s.y, &s.xy, s.n), w.cov);
  EXPECT_BITS(sacc_correlation(&s.x, &s.y, &s.xx, &s.yy, &s.xy, s.n), w.cor);
}

// Exact sums of data: values, and both parts of every exact product.
void add_product(sacc_small_accumulator *a, double u, double v) {
  mrv::TwoProduct p = mrv::two_product(u, v);
  sacc_small_add1(a, p.product);
  sacc_small_add1(a, p.error);
}

Sums sums_of(const std::vector<double> &x, const std::vector<double> &y) {
  Sums s;
  for (auto *a : {&s.x, &s.y, &s.xx, &s.yy, &s.xy}) *a = t::fresh_small();
  for (size_t i = 0; i < x.size(); ++i) {
    sacc_small_add1(&s.x, x[i]);
    sacc_small_add1(&s.y, y[i]);
    add_product(&s.xx, x[i], x[i]);
    add_product(&s.yy, y[i], y[i]);
    add_product(&s.xy, x[i], y[i]);
  }
  s.n = x.size();
  return s;
}

// Records for prescribed exact results. With sum_x = n dx 2^538 units of
// 2^-1075 (likewise for y) and a sum of squares or products of
// t (n - 1) + 2 n d d' units, the moment numerator is n (n - 1) t 2^1075
// units of 2^-2150: the variance or covariance is exactly t 2^-1075, for any
// integer t.
Sums sums_for(uint64_t n, const Z &dx, const Z &dy, const Z &txx, const Z &tyy, const Z &txy) {
  Z nn = u64(n), n1 = u64(n - 1);
  Sums s;
  s.n = n;
  s.x = record_of(shifted(nn * dx, 538));
  s.y = record_of(shifted(nn * dy, 538));
  s.xx = record_of(txx * n1 + shifted(nn * dx * dx, 1));
  s.yy = record_of(tyy * n1 + shifted(nn * dy * dy, 1));
  s.xy = record_of(txy * n1 + shifted(nn * dx * dy, 1));
  return s;
}

Z random_z(gmp_randstate_t state, unsigned long max_bits, bool allow_negative) {
  Z z;
  unsigned long bits = gmp_urandomm_ui(state, max_bits + 1);
  mpz_rrandomb(z.v, state, bits);  // long runs of ones and zeros
  if (gmp_urandomm_ui(state, 2) == 0) mpz_urandomb(z.v, state, bits);
  if (allow_negative && gmp_urandomm_ui(state, 2) == 0) mpz_neg(z.v, z.v);
  return z;
}

struct RandomState {
  gmp_randstate_t state;
  explicit RandomState(unsigned long seed) {
    gmp_randinit_mt(state);
    gmp_randseed_ui(state, seed);
  }
  ~RandomState() { gmp_randclear(state); }
};

// ---------------------------------------------------------------------------
// The natural numbers, against mpz.
using mrv::big::Natural;

Z z_of(const Natural &a) {
  Z z;
  mpz_import(z.v, static_cast<size_t>(a.size), -1, sizeof a.limb[0], 0, 0, a.limb);
  return z;
}

void set_natural(Natural &a, const Z &z) {
  size_t count = 0;
  ASSERT_LE(mpz_sizeinbase(z.v, 2), static_cast<size_t>(mrv::big::kCapacityBits));
  mpz_export(a.limb, &count, -1, sizeof a.limb[0], 0, 0, z.v);
  a.size = static_cast<int>(count);
}

TEST(Natural, ArithmeticAgainstGmp) {
  RandomState rs(20);
  static Natural a, b, r;
  const unsigned long half = mrv::big::kCapacityBits / 2 - 1;
  for (int i = 0; i < 3000; ++i) {
    Z za = random_z(rs.state, i % 10 == 0 ? half : 300, false);
    Z zb = random_z(rs.state, i % 10 == 0 ? half : 300, false);
    set_natural(a, za);
    set_natural(b, zb);
    ASSERT_EQ(mrv::big::bit_length(a), static_cast<int64_t>(sign(za) == 0 ? 0 : mpz_sizeinbase(za.v, 2)));
    mrv::big::multiply(r, a, b);
    ASSERT_EQ(mpz_cmp(z_of(r).v, (za * zb).v), 0) << i;
    ASSERT_EQ(mrv::big::compare(a, b), (mpz_cmp(za.v, zb.v) > 0) - (mpz_cmp(za.v, zb.v) < 0));
    mrv::big::add(r, a, b);
    ASSERT_EQ(mpz_cmp(z_of(r).v, (za + zb).v), 0) << i;
    if (mpz_cmp(za.v, zb.v) >= 0) {
      mrv::big::subtract(r, a, b);
      ASSERT_EQ(mpz_cmp(z_of(r).v, (za - zb).v), 0) << i;
    }
    long bits = static_cast<long>(gmp_urandomm_ui(rs.state, 200));
    mrv::big::shift_left(a, bits);
    ASSERT_EQ(mpz_cmp(z_of(a).v, shifted(za, bits).v), 0) << i;
  }
}

TEST(Natural, DivisionAgainstGmp) {
  RandomState rs(21);
  static Natural u, v, q;
  auto check = [&](const Z &zu, const Z &zv, const char *what, int i) {
    set_natural(u, zu);
    set_natural(v, zv);
    bool inexact = mrv::big::divide(q, u, v);
    Z zq, zr;
    mpz_tdiv_qr(zq.v, zr.v, zu.v, zv.v);
    ASSERT_EQ(mpz_cmp(z_of(q).v, zq.v), 0) << what << " " << i;
    ASSERT_EQ(inexact, sign(zr) != 0) << what << " " << i;
  };
  for (int i = 0; i < 4000; ++i) {
    unsigned long top = i % 8 == 0 ? mrv::big::kCapacityBits - 40 : 600;
    Z zu = random_z(rs.state, top, false);
    Z zv = random_z(rs.state, top, false);
    if (sign(zv) == 0) zv = Z(1);
    check(zu, zv, "random", i);
    if (mpz_sizeinbase(zu.v, 2) + mpz_sizeinbase(zv.v, 2) < mrv::big::kCapacityBits - 32) {
      check(zu * zv, zv, "exact", i);  // remainder zero
      check(zu * zv + zu, zv, "exact plus", i);
    }
  }
  // The rare steps of the long division, found by search over limb
  // patterns: an estimate corrected twice, and one still too large after the
  // corrections (the add-back). Shifts by whole limbs keep the pattern.
  const char *hard[][2] = {
      {"7eba03520000000040000000fffffffe", "80000001fffffffe40000000"},
      {"7fffffff000000000000000200000001", "800000000000000040000000"},
  };
  for (auto &h : hard) {
    Z zu, zv;
    mpz_set_str(zu.v, h[0], 16);
    mpz_set_str(zv.v, h[1], 16);
    for (long s : {0L, 32L, 64L, 320L}) check(shifted(zu, s), zv, h[0], static_cast<int>(s));
  }
}

// ---------------------------------------------------------------------------
// Quotients and 64-bit means.

const double kSub = t::kMinSub;

struct QuotientCase {
  const char *name;
  std::vector<double> numerator, denominator;
  uint64_t want;
};

const QuotientCase kQuotientCases[] = {
    {"0 / 0", {}, {}, t::kQNan},
    {"1 / 0", {1.0}, {}, t::kPosInf},
    {"-2^-1074 / 0", {-kSub}, {1.0, -1.0}, t::kNegInf},
    {"0 / 5", {}, {5.0}, 0},
    {"0 / -5: a zero of the quotient's sign", {2.0, -2.0}, {-5.0}, t::kSign},
    {"1 / 3", {1.0}, {3.0}, 0x3FD5555555555555ULL},
    {"-1 / 3", {-1.0}, {3.0}, 0xBFD5555555555555ULL},
    {"(1e20 + 1 - 1e20) / 3: cancelling numerator", {1e20, 1.0, -1e20}, {1.0, 1.0, 1.0}, 0x3FD5555555555555ULL},
    {"2^-1074 / 2: tie, to even zero", {kSub}, {2.0}, 0},
    {"3 * 2^-1074 / 2: tie, to even 2^-1073", {3 * kSub}, {2.0}, 2},
    {"-2^-1074 / 3: underflow to -0", {-kSub}, {3.0}, t::kSign},
    {"2^-1074 / (2 - 2^-52): just above the tie", {kSub}, {2.0 - 0x1p-52}, 1},
    {"2^-1022 / (1 + 2^-52): just below DBL_MIN", {t::kMinNormal}, {1.0 + 0x1p-52}, 0x000FFFFFFFFFFFFFULL},
    {"max / 0.5: overflow", {t::kMaxDouble}, {0.5}, t::kPosInf},
    {"-max / (1 - 2^-53): overflow", {-t::kMaxDouble}, {1.0 - 0x1p-53}, t::kNegInf},
    {"2^1023 / 2^-1074: far beyond", {0x1p1023}, {kSub}, t::kPosInf},
    {"2^-1074 / 2^1023: far below", {kSub}, {0x1p1023}, 0},
    {"max / -1", {t::kMaxDouble}, {-1.0}, 0xFFEFFFFFFFFFFFFFULL},
};

TEST(Quotient, Cases) {
  for (const QuotientCase &c : kQuotientCases) {
    SCOPED_TRACE(c.name);
    sacc_small_accumulator p = t::small_of(c.numerator), q = t::small_of(c.denominator);
    sacc_small_accumulator p0 = p, q0 = q;
    EXPECT_BITS(sacc_quotient(&p, &q), c.want);
    EXPECT_BITS(double_of(oracle::quotient(exact_of(p), exact_of(q)).bits), c.want);  // the oracle agrees
    EXPECT_TRUE(t::same_bytes(p, p0) && t::same_bytes(q, q0)) << "an argument was modified";
  }
}

TEST(Quotient, RandomRecordsAgainstTheOracle) {
  RandomState rs(22);
  std::mt19937_64 spread(22);
  int infinite = 0, subnormal = 0, zero = 0;
  for (int i = 0; i < 20000; ++i) {
    Z p = random_z(rs.state, kRecordBits - 1, true);
    Z q = random_z(rs.state, i % 2 ? 200 : kRecordBits - 1, true);
    sacc_small_accumulator rp = record_of(p, i % 3 == 0 ? &spread : nullptr);
    sacc_small_accumulator rq = record_of(q, i % 5 == 0 ? &spread : nullptr);
    uint64_t want = oracle::quotient(p.v, q.v, 0).bits;
    ASSERT_BITS(sacc_quotient(&rp, &rq), want) << i;
    uint64_t magnitude = want & ~t::kSign;
    infinite += magnitude == t::kPosInf;
    subnormal += magnitude != 0 && magnitude < 0x0010000000000000ULL;
    zero += magnitude == 0;
  }
  EXPECT_GT(infinite, 100);
  EXPECT_GT(subnormal, 20);
  EXPECT_GT(zero, 100);
}

// Exact halfway quotients (2m + 1) 2^j: normal, subnormal, at DBL_MIN and
// at the overflow threshold, then one unit of the numerator either side.
TEST(Quotient, TiesAndNearTies) {
  RandomState rs(23);
  for (int i = 0; i < 4000; ++i) {
    Z odd;
    long j;
    switch (i % 4) {
      case 0:  // 54-bit odd: a normal tie anywhere
        mpz_urandomb(odd.v, rs.state, 53);
        mpz_setbit(odd.v, 53);
        j = static_cast<long>(gmp_urandomm_ui(rs.state, 1900)) - 1075;
        break;
      case 1:  // a subnormal tie
        mpz_urandomb(odd.v, rs.state, 1 + gmp_urandomm_ui(rs.state, 53));
        j = -1075;
        break;
      case 2:  // halfway between the largest subnormal and DBL_MIN, or just above
        mpz_set_ui(odd.v, 1);
        mpz_mul_2exp(odd.v, odd.v, 53);
        mpz_sub_ui(odd.v, odd.v, 1 + 2 * gmp_urandomm_ui(rs.state, 3));
        j = -1075;
        break;
      default:  // the largest double plus half an ulp: to infinity
        mpz_set_ui(odd.v, 1);
        mpz_mul_2exp(odd.v, odd.v, 54);
        mpz_sub_ui(odd.v, odd.v, 1 + 2 * gmp_urandomm_ui(rs.state, 2));
        j = 970;
        break;
    }
    mpz_setbit(odd.v, 0);
    // p / q = odd 2^j with p = odd q 2^(j + 1075) in units: q as long as
    // the record of p allows.
    long room = kRecordBits - 2 - static_cast<long>(mpz_sizeinbase(odd.v, 2)) - (j - kUnitExponent);
    Z q = random_z(rs.state, static_cast<unsigned long>(room < 700 ? room : 700), false);
    if (sign(q) == 0) q = Z(1);
    Z p = shifted(odd * q, j - kUnitExponent);
    if (gmp_urandomm_ui(rs.state, 2) == 0) mpz_neg(p.v, p.v);
    for (long delta : {0L, 1L, -1L}) {
      Z pd = p + Z(delta);
      if (mpz_sizeinbase(pd.v, 2) >= static_cast<size_t>(kRecordBits)) continue;
      sacc_small_accumulator rp = record_of(pd), rq = record_of(q);
      ASSERT_BITS(sacc_quotient(&rp, &rq), oracle::quotient(pd.v, q.v, 0).bits) << i << " delta " << delta;
    }
  }
}

TEST(Mean, U64AgainstTheOracleAndTheIntegerDivision) {
  RandomState rs(24);
  std::mt19937_64 rng(24);
  const uint64_t counts[] = {1, 2, 3, 0xFFFFFFFFULL, 0x100000000ULL, 0x100000001ULL,
                             uint64_t{1} << 63, (uint64_t{1} << 63) + 1, ~uint64_t{0} - 1, ~uint64_t{0}};
  for (int i = 0; i < 6000; ++i) {
    Z s = random_z(rs.state, kRecordBits - 1, true);
    if (i % 2) mpz_mul_2exp(s.v, s.v, 1);  // even: a sum of doubles
    sacc_small_accumulator rec = record_of(s);
    uint64_t n = i % 3 == 0 ? counts[i / 3 % (sizeof counts / sizeof counts[0])]
                 : i % 3 == 1 ? rng() : rng() >> (rng() % 64);
    if (n == 0) n = 1;
    ASSERT_BITS(sacc_mean_u64(&rec, n), oracle::quotient(s.v, u64(n).v, kUnitExponent).bits) << i << " n " << n;
    if (n <= 0xFFFFFFFFULL && mpz_even_p(s.v) && mpz_sizeinbase(s.v, 2) < 2140) {
      double by_int = sacc_small_div_unsigned(&rec, static_cast<uint32_t>(n));
      ASSERT_BITS(sacc_mean_u64(&rec, n), bits_of(by_int)) << i;
    }
  }
  sacc_small_accumulator zero = t::fresh_small(), one = t::small_of({-1.0});
  EXPECT_BITS(sacc_mean_u64(&zero, 0), t::kQNan);
  EXPECT_BITS(sacc_mean_u64(&one, 0), t::kNegInf);
  EXPECT_BITS(sacc_mean_u64(&one, ~uint64_t{0}), 0xBBF0000000000000ULL);  // -2^-64, rounded
}

// ---------------------------------------------------------------------------
// Variances, standard deviations, covariances, correlations.

std::vector<double> offset_normal(std::mt19937_64 &rng, size_t n, double offset, double scale) {
  std::normal_distribution<double> normal(0.0, scale);
  std::vector<double> v(n);
  for (double &x : v) x = offset + normal(rng);
  return v;
}

TEST(Moments, DataAgainstTheOracle) {
  std::mt19937_64 rng(25);
  struct DataCase {
    const char *name;
    std::vector<double> x, y;
  };
  std::vector<DataCase> cases = {
      {"n = 2", {1.0, 2.0}, {3.0, 5.0}},
      {"n = 1: NaN", {1.0}, {2.0}},
      {"n = 0: NaN", {}, {}},
      {"constant x: zero variance, no correlation", {0.1, 0.1, 0.1}, {1.0, 2.0, 4.0}},
      {"y = -2x: correlation -1 exactly", {1.0, 2.0, 7.0}, {-2.0, -4.0, -14.0}},
      {"y = x + 1e15: correlation 1", {1.0, 2.0, 7.5}, {1e15 + 1.0, 1e15 + 2.0, 1e15 + 7.5}},
      {"offset 1e15, three values", {1e15 + 1, 1e15 + 2, 1e15 + 4}, {1.0, 2.0, 3.0}},
      {"cancelling", {1e20, 1.0, -1e20, 3.0}, {1.0, -1e20, 2.0, 1e20}},
      {"zero covariance", {1.0, -1.0, 1.0, -1.0}, {1.0, 1.0, -1.0, -1.0}},
      {"wide range", {0x1p500, 0x1p-400, -0x1p300, 1.0}, {0x1p-450, 3.0, 0x1p200, -0x1p490}},
      {"tiny values", {0x1p-480, 0.0, 0x1p-481}, {0.0, 0x1p-470, 0.0}},
      {"huge values", {0x1.fffffffffffffp510, -0x1.8p510, 0x1p509}, {0x1p511, 0x1p-300, -0x1.3p511}},
  };
  cases.push_back({"1e15 + rnorm(1000)", offset_normal(rng, 1000, 1e15, 1.0), offset_normal(rng, 1000, -3.0, 1e-3)});
  cases.push_back({"1e8 + rnorm(64) * 1e-8", offset_normal(rng, 64, 1e8, 1e-8), offset_normal(rng, 64, 1e8, 1e-8)});
  for (int i = 0; i < 300; ++i) {
    std::uniform_int_distribution<int> exponent(-300, 300);
    size_t n = 2 + rng() % 20;
    std::vector<double> x(n), y(n);
    for (size_t k = 0; k < n; ++k) {
      x[k] = std::ldexp(static_cast<double>(rng() >> 11) - 0x1p52, exponent(rng));
      y[k] = i % 2 ? x[k] * 0.75 + std::ldexp(1.0, exponent(rng)) : std::ldexp(static_cast<double>(rng() >> 11), exponent(rng));
    }
    cases.push_back({"random wide", x, y});
  }
  for (const DataCase &c : cases) expect_moments(sums_of(c.x, c.y), c.name);

  Sums s = sums_of({1.0, 2.0, 7.0}, {-2.0, -4.0, -14.0});
  EXPECT_BITS(sacc_correlation(&s.x, &s.y, &s.xx, &s.yy, &s.xy, s.n), bits_of(-1.0));
  EXPECT_BITS(sacc_variance(&s.x, &s.xx, s.n), bits_of(31.0 / 3.0));  // one IEEE division
}

// Random records, any consistency: negative variance numerators (NaN),
// results beyond the doubles either way, unnormalised chunks.
TEST(Moments, RandomRecordsAgainstTheOracle) {
  RandomState rs(26);
  std::mt19937_64 rng(26);
  for (int i = 0; i < 3000; ++i) {
    Sums s;
    unsigned long top = i % 4 == 0 ? 1071 : 600;  // sums so that squares stay in the records
    Z x = random_z(rs.state, top, true), y = random_z(rs.state, top, true);
    s.x = record_of(x, i % 2 ? &rng : nullptr);
    s.y = record_of(y);
    s.xx = record_of(random_z(rs.state, kRecordBits - 1, i % 8 == 0), i % 3 ? &rng : nullptr);
    s.yy = record_of(random_z(rs.state, kRecordBits - 1, false));
    s.xy = record_of(random_z(rs.state, kRecordBits - 1, true));
    s.n = i % 5 == 0 ? ~uint64_t{0} - rng() % 3 : 2 + rng() % 1000;
    expect_moments(s, "random records " + std::to_string(i));
    if (HasFatalFailure() || HasNonfatalFailure()) return;
  }
}

// Every chunk near +-2^62, in every argument: the largest operands the fixed
// size must hold, at n = 2^64 - 1.
TEST(Moments, LargestOperands) {
  std::mt19937_64 rng(27);
  for (int i = 0; i < 40; ++i) {
    Sums s;
    for (auto *a : {&s.x, &s.y, &s.xx, &s.yy, &s.xy}) {
      *a = t::fresh_small();
      for (int64_t &c : a->chunk) {
        int64_t m = (int64_t{1} << 62) - static_cast<int64_t>(rng() % 1000);
        c = (rng() & 1) != 0 || a == &s.xx || a == &s.yy ? m : -m;
      }
    }
    s.n = ~uint64_t{0} - static_cast<uint64_t>(i);
    expect_moments(s, "largest " + std::to_string(i));
    sacc_small_accumulator tiny = t::small_of({kSub});
    EXPECT_BITS(sacc_quotient(&s.xx, &tiny), oracle::quotient(exact_of(s.xx), exact_of(tiny)).bits);
    EXPECT_BITS(sacc_quotient(&tiny, &s.xy), oracle::quotient(exact_of(tiny), exact_of(s.xy)).bits);
  }
}

TEST(Moments, CountsBelowTwoAndNegativeNumerators) {
  Sums s = sums_of({1.0, 2.0, 4.0}, {1.0, 0.0, 1.0});
  for (uint64_t n : {uint64_t{0}, uint64_t{1}}) {
    EXPECT_BITS(sacc_variance(&s.x, &s.xx, n), t::kQNan);
    EXPECT_BITS(sacc_sd(&s.x, &s.xx, n), t::kQNan);
    EXPECT_BITS(sacc_covariance(&s.x, &s.y, &s.xy, n), t::kQNan);
    EXPECT_BITS(sacc_correlation(&s.x, &s.y, &s.xx, &s.yy, &s.xy, n), t::kQNan);
  }
  // n sum_squares < sum^2: impossible for exact squares, NaN by contract;
  // the covariance of the same sums is simply negative.
  sacc_small_accumulator sum = t::small_of({3.0}), squares = t::small_of({1.0});
  EXPECT_BITS(sacc_variance(&sum, &squares, 2), t::kQNan);
  EXPECT_BITS(sacc_sd(&sum, &squares, 2), t::kQNan);
  EXPECT_BITS(sacc_covariance(&sum, &sum, &squares, 2), bits_of(-7.0 / 2.0));
  sacc_small_accumulator y = t::small_of({1.0}), yy = t::small_of({1.0}), xy = t::small_of({0.5});
  EXPECT_BITS(sacc_correlation(&sum, &y, &squares, &yy, &xy, 2), t::kQNan);
  EXPECT_BITS(sacc_correlation(&y, &sum, &yy, &squares, &xy, 2), t::kQNan);
  // Zero variance by exact cancellation: +0, its root +0.
  Sums c = sums_of({0.1, 0.1}, {1.0, 2.0});
  EXPECT_BITS(sacc_variance(&c.x, &c.xx, 2), 0);
  EXPECT_BITS(sacc_sd(&c.x, &c.xx, 2), 0);
  EXPECT_BITS(sacc_covariance(&c.x, &c.y, &c.xy, 2), 0);
}

// Prescribed exact results: ties and their neighbours for the variance and
// covariance (linear), the standard deviation and the correlation (roots),
// normal and subnormal, at n = 2, small n and n near 2^64.
TEST(Moments, TiesAndNearTies) {
  RandomState rs(28);
  std::mt19937_64 rng(28);
  int checked = 0;
  for (int i = 0; i < 3000; ++i) {
    uint64_t n = i % 3 == 0 ? 2 : i % 3 == 1 ? 2 + rng() % 5000 : ~uint64_t{0} - rng() % 7;
    bool huge_n = n > (uint64_t{1} << 40);
    Z dx = huge_n ? Z(static_cast<long>(rng() % 3)) : random_z(rs.state, 60, true);
    Z dy = huge_n ? Z(static_cast<long>(rng() % 3)) : random_z(rs.state, 60, true);
    Z odd;  // 54 bits: (2m + 1) 2^j is halfway between two doubles
    mpz_urandomb(odd.v, rs.state, 53);
    mpz_setbit(odd.v, 53);
    mpz_setbit(odd.v, 0);
    long delta = static_cast<long>(i % 3) - 1;  // below, at, above the tie
    long room = huge_n ? 1900 : 1980;
    Z var_t, cov_t, sd_t;
    if (i % 2 == 0) {
      // A normal tie, 2^j scaled anywhere the sums can hold.
      long j = static_cast<long>(gmp_urandomm_ui(rs.state, static_cast<unsigned long>(room - 60)));
      var_t = shifted(odd, j);
    } else {
      // A subnormal tie: (2m + 1) 2^-1075 with 2m + 1 < 2^53.
      mpz_tdiv_q_2exp(odd.v, odd.v, 1 + gmp_urandomm_ui(rs.state, 52));
      mpz_setbit(odd.v, 0);
      var_t = odd;
    }
    cov_t = var_t;
    if (rng() & 1) mpz_neg(cov_t.v, cov_t.v);
    // Variance and covariance t 2^-1075 exactly, then off by one unit.
    Sums s = sums_for(n, dx, dy, var_t + Z(delta), var_t, cov_t + Z(delta));
    expect_moments(s, "linear tie " + std::to_string(i));

    // A root tie: variance r^2 2^-2150 with r = odd 2^k, k >= 538 so that it
    // is a whole number of units 2^-1075.
    long k = 538 + static_cast<long>(gmp_urandomm_ui(rs.state, huge_n ? 250 : 290));
    Z r = shifted(odd, k);
    sd_t = shifted(r * r, 0);
    mpz_tdiv_q_2exp(sd_t.v, sd_t.v, 1075);
    Sums q = sums_for(n, dx, dy, sd_t + Z(delta), sd_t, Z(0));
    {
      SCOPED_TRACE("root tie " + std::to_string(i));
      Want w = want_of(q);
      EXPECT_BITS(sacc_sd(&q.x, &q.xx, q.n), w.sd_x);
    }

    // A correlation tie: equal variances v and covariance mu v with mu =
    // odd 2^-54 in [1/2, 1) halfway between two doubles.
    Z w = random_z(rs.state, huge_n ? 900 : 1000, false);
    if (sign(w) == 0) w = Z(1);
    Z v = shifted(w, 54);
    Z cv = odd * w;
    if (rng() & 1) mpz_neg(cv.v, cv.v);
    Z vy = v;
    if (rng() & 1) {  // variances in ratio 4: the root of their product is 2 v
      vy = shifted(v, 2);
      cv = shifted(cv, 1);
    }
    Sums c = sums_for(n, dx, dy, v, vy, cv + Z(delta));
    expect_moments(c, "correlation tie " + std::to_string(i));
    ++checked;
    if (HasFatalFailure() || HasNonfatalFailure()) return;
  }
  EXPECT_EQ(checked, 3000);
}

// A variance beyond the largest double (its root is finite), and one of
// 2^-1075: halfway between 0 and the smallest subnormal.
TEST(Moments, OverflowAndUnderflow) {
  Z big = Z(1);
  mpz_mul_2exp(big.v, big.v, 2140);  // 2^1065 as a sum of squares
  Z zero;
  Sums s = sums_for(2, zero, zero, big, big, big);
  expect_moments(s, "variance 2^1065");
  EXPECT_BITS(sacc_variance(&s.x, &s.xx, 2), t::kPosInf);
  Z tiny = Z(1);
  Sums u = sums_for(3, zero, zero, tiny, tiny, Z(-1));
  expect_moments(u, "variance 2^-1075");
  EXPECT_BITS(sacc_variance(&u.x, &u.xx, 3), 0);  // 2^-1075: the tie to even zero
  EXPECT_BITS(sacc_covariance(&u.x, &u.y, &u.xy, 3), t::kSign);
}

// The finish is integer arithmetic: the same bits under every rounding
// direction and with subnormals flushed (x86's FTZ and DAZ).
TEST(Moments, SameBitsInEveryFloatingPointMode) {
  RandomState rs(29);
  std::vector<Sums> all;
  Z zero, one(1), odd;
  mpz_set_ui(odd.v, 12345679);
  all.push_back(sums_for(3, zero, zero, one, odd, Z(-1)));  // subnormal ties and -0
  all.push_back(sums_for(2, one, Z(-2), odd, one, odd));
  std::mt19937_64 rng(29);
  for (int i = 0; i < 20; ++i) all.push_back(sums_of(offset_normal(rng, 50, 1e15, 1.0), offset_normal(rng, 50, 0.0, 1e-300)));
  auto results = [&all] {
    std::vector<uint64_t> r;
    for (const Sums &s : all) {
      r.push_back(bits_of(sacc_variance(&s.x, &s.xx, s.n)));
      r.push_back(bits_of(sacc_sd(&s.x, &s.xx, s.n)));
      r.push_back(bits_of(sacc_covariance(&s.x, &s.y, &s.xy, s.n)));
      r.push_back(bits_of(sacc_correlation(&s.x, &s.y, &s.xx, &s.yy, &s.xy, s.n)));
      r.push_back(bits_of(sacc_quotient(&s.xy, &s.x)));
      r.push_back(bits_of(sacc_mean_u64(&s.y, s.n)));
    }
    return r;
  };
  const std::vector<uint64_t> want = results();
  for (int mode : {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
    std::fesetround(mode);
    std::vector<uint64_t> got = results();
    std::fesetround(FE_TONEAREST);
    EXPECT_EQ(got, want) << "rounding mode " << mode;
  }
#if defined(__SSE2__)
  unsigned int csr = _mm_getcsr();
  _mm_setcsr(csr | 0x8040);  // FTZ | DAZ
  std::vector<uint64_t> got = results();
  _mm_setcsr(csr);
  EXPECT_EQ(got, want) << "flush to zero";
#endif
}

}  // namespace
