// The spread about a given center and Kendall's tau (core/moments/
// rank_moments.h): the spreads against the oracle's exact sums of exact
// squares, the counts against the count of every pair, and tau against the
// oracle's correctly rounded root of the exact quotient.
#include <gmp.h>

#include <cmath>
#include <random>
#include <vector>

#include "core/base/nonfinite.h"
#include "core/moments/rank_moments.h"
#include "test_support.h"

namespace {

using t::bits_of;
using t::double_of;
using mrv::i128;
using mrv::u128;

// Owns one GMP integer for its scope: init in the constructor, clear in the destructor. Copying is
// deleted because two copies would share the same limbs and clear them twice.
struct Mpz {
  mpz_t v;
  Mpz() { mpz_init(v); }
  ~Mpz() { mpz_clear(v); }
  Mpz(const Mpz &) = delete;
  Mpz &operator=(const Mpz &) = delete;
};

// GMP has no setter for 128-bit values, so the value goes in as two 64-bit words, least
// significant first, which is what the -1 order argument tells mpz_import. 2^64 + 5 becomes {5,
// 1}.
void set_u128(mpz_t out, u128 value) {
  uint64_t words[2] = {static_cast<uint64_t>(value), static_cast<uint64_t>(value >> 64)};
  mpz_import(out, 2, -1, sizeof(uint64_t), 0, 0, words);
}

// sum((x - c)^2) as exact products: x x - 2 c x + c c (2 c is exact here).
oracle::Rounded oracle_spread(const std::vector<double> &x, double c, bool root) {
  oracle::ProductSum s;
  for (double v : x) {
    s.add(v, v);
    s.add(v, -2 * c);
    s.add(c, c);
  }
  Mpz d;
  // The divisor is n - 1, so x must hold at least two values: one value would give a zero divisor,
  // and none would wrap around.
  mpz_set_ui(d.v, static_cast<unsigned long>(x.size() - 1));
  return root ? oracle::sqrt_ratio(s.units(), d.v, -2150)
              : oracle::round_ratio(s.units(), d.v, -2150);
}

std::vector<double> draw(std::mt19937_64 &rng, int n, int kind) {
  std::vector<double> x(static_cast<size_t>(n));
  std::normal_distribution<double> normal;
  std::uniform_int_distribution<int> exponent(-200,
                                              200);  // squares in range, errors above the bound
  for (auto &v : x) {
    switch (kind) {
      case 0:
        // Doubles near 1e15 are 0.125 apart, so the normal part survives only in eighths and the
        // spread is tiny beside the values.
        v = 1e15 + normal(rng);
        break;  // offset data
      case 1:
        v = std::ldexp(normal(rng), exponent(rng));
        break;  // wide
      case 2:
        v = static_cast<double>(rng() % 7) * 0x1p-30;
        break;  // few values, ties
      default:
        // From 2^52 up to 2^53 doubles are exactly 1 apart, so these are three neighboring values.
        v = std::ldexp(1.0, 52) + static_cast<double>(rng() % 3);
        break;
    }
  }
  return x;
}

TEST(CenteredSpread, MatchesTheOracleOnSeededColumns) {
  const uint64_t seed = 20270103;
  std::mt19937_64 rng(seed);
  int inexact = 0;
  for (int trial = 0; trial < 400; ++trial) {
    // n is at least 2, which both x[1] in the centers and the n - 1 divisor of the oracle need.
    int kind = trial % 4, n = 2 + static_cast<int>(rng() % 60);
    std::vector<double> x = draw(rng, n, kind);
    // Centers near the data, off it by a fraction, and far away.
    double centers[] = {x[0], x[0] + 0.25, std::ldexp(x[1], 40), -x[1] * 3};
    // In the 2^52 columns the quarter is below half a step, so x[0] + 0.25 rounds back to x[0]; in
    // the 1e15 columns it is kept exactly.
    for (double c : centers) {
      for (bool root : {false, true}) {
        oracle::Rounded want = oracle_spread(x, c, root);
        double got = mrv::centered_spread(x.data(), n, 1, c, false, root);
        SCOPED_TRACE(testing::Message()
                     << "seed " << seed << " trial " << trial << " center " << oracle::hex(c)
                     << " root " << root << " x " << oracle::hex_list(x));
        // Comparing bits makes an error in the last place, or a zero of the wrong sign, a failure.
        ASSERT_EQ(bits_of(got), want.bits) << oracle::hex(got);
        inexact += want.exact ? 0 : 1;
      }
    }
  }
  // 400 trials with four centers and two root settings make 3200 checks; more than 1000 must have
  // a result that no double holds exactly, or the test would say little about rounding.
  EXPECT_GT(inexact, 1000);  // the roundings were really reached
}

TEST(CenteredSpread, MissingAndNonFiniteCases) {
  const double na = double_of(mrv::kRNaBits), nan = double_of(mrv::kRNanBits);
  const double inf = INFINITY;
  struct Case {
    const char *name;
    std::vector<double> x;
    double center;
    bool drop;
    // Held as bits because NA and NaN are both NaNs, which compare unequal to everything and
    // differ only in their bits.
    uint64_t want;
  };
  const Case cases[] = {
      {"NA kept", {1, na, 3}, 2, false, mrv::kRNaBits},
      {"NaN kept is NA", {1, nan, 3}, 2, false, mrv::kRNaBits},
      {"NA dropped", {1, na, 3}, 2, true, bits_of(2.0)},
      {"too few left", {na, 3}, 2, true, mrv::kRNaBits},
      {"one value", {3}, 2, false, mrv::kRNaBits},
      {"NA center", {1, 3}, na, false, mrv::kRNaBits},
      {"infinite center", {1, 3}, inf, false, mrv::kRNanBits},
      {"infinite value", {1, -inf}, 0, false, mrv::kRNanBits},
      {"NA beats infinity", {inf, na}, 0, false, mrv::kRNaBits},
      {"square beyond range", {1e300, 0}, -1e300, false, mrv::kRNanBits},
      {"difference beyond range", {1.7e308, 0}, -1.7e308, false, mrv::kRNanBits},
      {"zero spread about the center", {2, 2, 2}, 2, false, 0},
      {"exact where the squares cancel", {1e16, 1e16 + 4}, 1e16 + 2, false, bits_of(8.0)},
  };
  // With NA dropped, 1 and 3 about 2 give (1 + 1) / 1 = 2. Dropping may also leave too few values:
  // {NA, 3} keeps one, and the answer is NA as for a single value. A square or difference that
  // overflows is expected as NaN, not infinity.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    double got = mrv::centered_spread(c.x.data(), static_cast<int64_t>(c.x.size()), 1, c.center,
                                      c.drop, false);
    EXPECT_EQ(bits_of(got), c.want) << oracle::hex(got);
  }
  // A stride reads every third value: a row of a 3-row matrix.
  std::vector<double> m = {1, 100, 100, 2, 100, 100, 4, 100, 100};
  // The stride of 3 picks 1, 2 and 4, whose squares about 0 sum to 1 + 4 + 16 = 21, over n - 1 =
  // 2. Reading any of the 100s would change the result.
  EXPECT_EQ(mrv::centered_spread(m.data(), 3, 3, 0, false, false), 21.0 / 2);
}

// Every pair compared: the obvious count.
mrv::kendall_counts all_pairs(const std::vector<double> &x, const std::vector<double> &y) {
  mrv::kendall_counts c{0, 0, 0};
  for (size_t i = 0; i < x.size(); ++i) {
    for (size_t j = i + 1; j < x.size(); ++j) {
      // Each sign is 1 for a rise, -1 for a fall and 0 for a tie; -0.0 and 0.0 compare equal and
      // so tie. For x = (1, 2, 2) and y = (3, 1, 2) the products are -1, -1 and 0, giving score
      // -2, x_pairs 2 and y_pairs 3.
      int sx = (x[i] < x[j]) - (x[i] > x[j]), sy = (y[i] < y[j]) - (y[i] > y[j]);
      c.score += sx * sy;
      c.x_pairs += static_cast<unsigned>(sx * sx);
      c.y_pairs += static_cast<unsigned>(sy * sy);
    }
  }
  return c;
}

// Gets score / sqrt(x_pairs * y_pairs) as the root of score^2 / (x_pairs * y_pairs), so that only
// the final root is rounded. Squaring loses the sign, which is set again in the bits at the end.
// For {2, 3, 5} this is sqrt(4 / 15).
uint64_t oracle_tau(const mrv::kendall_counts &c) {
  if (c.score == 0) return 0;
  bool negative = c.score < 0;
  Mpz s, a, b;
  // The magnitude is taken in unsigned arithmetic, where negation wraps and is defined for every
  // score: -5 converts to 2^128 - 5, and negating that gives 5.
  set_u128(s.v, negative ? -static_cast<u128>(c.score)
                         : static_cast<u128>(c.score));
  mpz_mul(s.v, s.v, s.v);
  set_u128(a.v, c.x_pairs);
  set_u128(b.v, c.y_pairs);
  mpz_mul(a.v, a.v, b.v);
  uint64_t bits = oracle::sqrt_ratio(s.v, a.v, 0).bits;
  return negative ? bits | t::kSign : bits;
}

TEST(KendallTau, CountsAndRootsMatchEveryPairAndTheOracle) {
  const uint64_t seed = 20270104;
  std::mt19937_64 rng(seed);
  int rounded = 0;
  for (int trial = 0; trial < 600; ++trial) {
    int n = 2 + static_cast<int>(rng() % 90);
    // With one level x is constant, so x_pairs is 0 and the undefined tau is reached too.
    int levels = 1 + static_cast<int>(rng() % 12);
    std::vector<double> x(static_cast<size_t>(n)), y(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      // Few levels make ties; a signed zero must tie with its opposite.
      x[static_cast<size_t>(i)] = static_cast<double>(rng() % static_cast<uint64_t>(levels)) - 2;
      y[static_cast<size_t>(i)] = trial % 3 == 0 ? x[static_cast<size_t>(i)] * -1.0
                                                 : static_cast<double>(rng() % 1000) * 0.5 - 200;
      // Done after y is set, so the zeros of x change sign independently of y. The counts must not
      // notice.
      if (x[static_cast<size_t>(i)] == 0 && rng() % 2) x[static_cast<size_t>(i)] = -0.0;
    }
    std::vector<mrv::kendall_pair> pairs(static_cast<size_t>(n));
    std::vector<double> ys(static_cast<size_t>(n)), spare(static_cast<size_t>(n));
    mrv::kendall_counts got =
        mrv::kendall_count(x.data(), y.data(), n, pairs.data(), ys.data(), spare.data());
    mrv::kendall_counts want = all_pairs(x, y);
    SCOPED_TRACE(testing::Message() << "seed " << seed << " trial " << trial << " x "
                                    << oracle::hex_list(x) << " y " << oracle::hex_list(y));
    ASSERT_TRUE(got.score == want.score && got.x_pairs == want.x_pairs &&
                got.y_pairs == want.y_pairs);
    double tau = mrv::kendall_tau(got);
    // If all x or all y are tied, the quotient has a zero denominator. Tau must be NaN, and the
    // oracle is skipped because it would divide by zero.
    if (want.x_pairs == 0 || want.y_pairs == 0) {
      EXPECT_TRUE(std::isnan(tau));
      continue;
    }
    ASSERT_EQ(bits_of(tau), oracle_tau(want)) << oracle::hex(tau);
    rounded += std::fabs(tau) != 1 && tau != 0 ? 1 : 0;
  }
  // Every third trial has y = -x, so its tau is -1 or NaN and is not counted. At most 400 of the
  // 600 trials can count here.
  EXPECT_GT(rounded, 300);
}

TEST(KendallTau, LargeCountsRoundOnce) {
  // Counts of some 2^31 values: squares of 2^120 and more, beyond 64 bits.
  struct Case {
    i128 score;
    u128 x_pairs, y_pairs;
  };
  // The product of two such counts is near 2^122, which still fits u128. The cases reach just
  // below 1, a negative third, a tiny quotient and exactly 1.
  const u128 big = (static_cast<u128>(1) << 61) - 12345;
  const Case cases[] = {
      {static_cast<i128>(big) - 7, big, big},
      {-static_cast<i128>(big / 3), big, big - 99},
      {1, big, big},
      {static_cast<i128>(big), big, big},
      {2, 3, 5},
  };
  for (const Case &c : cases) {
    mrv::kendall_counts k{c.score, c.x_pairs, c.y_pairs};
    double tau = mrv::kendall_tau(k);
    EXPECT_EQ(bits_of(tau), oracle_tau(k)) << oracle::hex(tau);
  }
}

}  // namespace
