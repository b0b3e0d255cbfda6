// The running sum that cumsum uses: every prefix must round exactly as the
// oracle's exact prefix sum does, across the fast rounding from the top
// chunks and the paths it hands to the full rounding (ties, small tops,
// subnormal range, overflow).
#include <random>

#include "core/running/running.h"
#include "test_support.h"

namespace {

using namespace t::names;

struct Reached {
  long ties = 0, negative = 0, subnormal = 0, overflow = 0, came_back = 0;
};

double draw(std::mt19937_64 &g, int kind, int i, double base) {
  std::normal_distribution<double> normal;
  double sign = (g() & 1) ? -1.0 : 1.0;
  switch (kind) {
    case 0: return normal(g);
    case 1: return std::ldexp(normal(g), static_cast<int>(g() % 2094) - 1074);
    case 2: return i == 0 ? 1.0 : sign * pow2(-53 - static_cast<int>(g() % 3));  // ties
    case 3: return sign * t::kMaxDouble * (0.5 + 0.5 * std::ldexp(static_cast<double>(g() % 1024), -10));
    case 4: return sign * t::kMinSub * static_cast<double>(g() % 4096);
    case 5: return (i % 2) ? -base : base + std::ldexp(normal(g), -70);  // cancellation
    case 6: return std::ldexp(sign, static_cast<int>(g() % 200) - 100) * (1.0 + std::ldexp(1.0, -52));
    // A top chunk of few bits, so that rounding reads three chunks: a first
    // term just above a chunk boundary (base is then 2^(32 m + 1) or so),
    // then terms at its rounding point (ties and near-ties) and in the
    // third chunk and below.
    case 8:
      if (i == 0) return base;
      if (g() % 2) return sign * std::ldexp(base, -53 - static_cast<int>(g() % 3));
      return std::ldexp(normal(g), std::ilogb(base) - 60 - static_cast<int>(g() % 60));
    // Uniform [0, 1) terms, whose sum grows past 2^32 bit by bit.
    case 9: return std::ldexp(static_cast<double>(g() >> 11), -53) * (i % 7 == 6 ? -1.0 : 1.0);
    default: return std::ldexp(sign, static_cast<int>(g() % 160) - 120);  // powers of two
  }
}

TEST(RunningSum, EveryPrefixMatchesTheOracle) {
  std::mt19937_64 g(20261218);
  Reached reached;
  for (int rep = 0; rep < 10000; ++rep) {
    int kind = rep % 10;
    int n = 1 + static_cast<int>(g() % (kind == 9 ? 3000 : 120));
    sacc_running_sum sum;
    sacc_running_init(&sum);
    Exact exact;
    bool was_beyond = false;
    double base = std::ldexp(1.0, static_cast<int>(g() % 100));
    if (kind == 8) {
      // Just above a chunk boundary, positive or negative, at any height.
      int m = 3 + static_cast<int>(g() % 60);
      base = std::ldexp((g() & 1) ? -1.0 : 1.0, 32 * m - 1075 + static_cast<int>(g() % 6)) *
             (1.0 + std::ldexp(static_cast<double>(g() % 1024), -10));
    }
    for (int i = 0; i < n; ++i) {
      double x = draw(g, kind, i, base);
      exact.add(x);
      oracle::Rounded want = exact.round();
      double got = sacc_running_add(&sum, x);
      ASSERT_BITS(got, want.bits) << "seed 20261218, rep " << rep << ", term " << i << ": "
                                  << oracle::hex(x);
      reached.ties += want.tie;
      reached.negative += exact.sign() < 0;
      reached.subnormal += want.subnormal;
      reached.overflow += want.overflow;
      reached.came_back += was_beyond && !want.overflow;
      was_beyond = want.overflow;
    }
  }
  EXPECT_GT(reached.ties, 0);
  EXPECT_GT(reached.negative, 0);
  EXPECT_GT(reached.subnormal, 0);
  EXPECT_GT(reached.overflow, 0);
  EXPECT_GT(reached.came_back, 0);
}

TEST(RunningSum, NegativeSumJustBelowAPowerOfTwo) {
  // -2^34 + 2^-19 - 2^-100: the top two chunks alone read as -2^34, but the
  // chunks below pull the magnitude under 2^34, into the finer binade.
  sacc_running_sum sum;
  sacc_running_init(&sum);
  sacc_running_add(&sum, -pow2(34));
  sacc_running_add(&sum, pow2(-19));
  Exact exact = Exact::of({-pow2(34), pow2(-19), -pow2(-100)});
  EXPECT_BITS(sacc_running_add(&sum, -pow2(-100)), exact.round().bits);
}

TEST(RunningSum, NonFiniteTermsTakePrecedence) {
  sacc_running_sum sum;
  sacc_running_init(&sum);
  EXPECT_BITS(sacc_running_add(&sum, -0.0), t::bits_of(0.0));
  EXPECT_BITS(sacc_running_add(&sum, 1.0), t::bits_of(1.0));
  EXPECT_BITS(sacc_running_add(&sum, t::kInf), t::bits_of(t::kInf));
  EXPECT_BITS(sacc_running_add(&sum, -3.0), t::bits_of(t::kInf));
}

}  // namespace
