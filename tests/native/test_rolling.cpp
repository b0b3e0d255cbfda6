// Sliding windows and running sums: every window of adversarial series must
// be the oracle's rounding of its exact sum (or its exact mean), across both
// forms of the sum and the switches between them, with infinities and NaNs
// counted in and out.
#include <cmath>
#include <random>

#include "rolling.h"
#include "test_support.h"

namespace {

using namespace t::names;

constexpr uint64_t kNaBits = 0x7FF00000000007A2ULL;  // R's NA
const double kNa = double_of(kNaBits);
const double kNaN = double_of(t::kQNan);

std::vector<double> series(std::mt19937_64 &g, int kind, int n) {
  std::normal_distribution<double> normal;
  std::vector<double> x(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    double sign = (g() & 1) ? -1.0 : 1.0;
    double &v = x[static_cast<size_t>(i)];
    switch (kind) {
      case 0: v = normal(g); break;
      case 1: v = i % 3 == 0 ? 1e20 : (i % 3 == 1 ? 1.0 : -1e20); break;  // cancellation
      case 2: v = (i == n / 3) ? 1e20 : (i == n / 3 + 1 ? -1e20 : normal(g)); break;  // a spike pair
      case 3: v = sign * t::kMinSub * static_cast<double>(g() % 5000); break;       // subnormals
      case 4: v = sign * t::kMaxDouble * (0.5 + std::ldexp(static_cast<double>(g() % 512), -10)); break;
      case 5: v = i % 5 == 0 ? 1.0 : sign * pow2(-53 - static_cast<int>(g() % 2)); break;  // ties
      case 6: v = std::ldexp(normal(g), static_cast<int>(g() % 2094) - 1074); break;  // anywhere
      case 7: v = static_cast<double>(static_cast<int>(g() % 2001) - 1000); break;    // integers
      case 8:  // large values that overflow the double range, then leave
        v = (i / 7) % 2 ? t::kMaxDouble : normal(g);
        break;
      default: {  // non-finite values among ordinary ones
        double pick[] = {kNa, kNaN, t::kInf, -t::kInf, 0.0, -0.0};
        v = g() % 5 == 0 ? pick[g() % 6] : normal(g) * 1e10;
        break;
      }
    }
  }
  return x;
}

bool missing(double v) { return std::isnan(v) && static_cast<uint32_t>(bits_of(v)) == 1954; }

// What a window [lo, hi) must give, from the oracle and a plain count.
uint64_t want(const std::vector<double> &x, int64_t lo, int64_t hi, int flags) {
  bool skip = (flags & SACC_ROLL_SKIP_NAN) != 0;
  long na = 0, nan = 0, pinf = 0, ninf = 0, held = 0;
  Exact sum;
  for (int64_t i = lo; i < hi; ++i) {
    double v = x[static_cast<size_t>(i)];
    if (std::isnan(v)) {
      if (skip) continue;
      (missing(v) ? na : nan) += 1;
    } else if (std::isinf(v)) {
      (v > 0 ? pinf : ninf) += 1;
    } else {
      sum.add(v);
    }
    ++held;
  }
  if (na) return kNaBits;
  if (nan || (pinf && ninf)) return t::kQNan;
  if (pinf) return t::kPosInf;
  if (ninf) return t::kNegInf;
  if (flags & SACC_ROLL_MEAN) {
    if (held == 0) return t::kQNan;
    return sum.divide(static_cast<uint64_t>(held)).bits;
  }
  return sum.round().bits;
}

constexpr int kKinds = 10;

TEST(Rolling, EverySlidingWindowMatchesTheOracle) {
  std::mt19937_64 g(20261219);
  long ties = 0;
  for (int kind = 0; kind < kKinds; ++kind) {
    for (int rep = 0; rep < 6; ++rep) {
      int n = 1 + static_cast<int>(g() % 300);
      std::vector<double> x = series(g, kind, n);
      int widths[] = {1, 2, 3, 7, 50, n};
      for (int width : widths) {
        if (width > n) continue;
        for (int flags = 0; flags < 4; ++flags) {
          sacc_window w;
          sacc_window_init(&w, x.data(), n, width, flags);
          std::vector<double> out(static_cast<size_t>(n - width + 1));
          out[0] = sacc_window_move(&w, 0, width);
          sacc_window_slide(&w, n - width, out.data() + 1);
          for (int lo = 0; lo + width <= n; ++lo) {
            ASSERT_BITS(out[static_cast<size_t>(lo)], want(x, lo, lo + width, flags))
                << "kind " << kind << ", rep " << rep << ", width " << width << ", flags " << flags
                << ", window at " << lo;
            if (flags == 0 && kind == 5) {
              Exact e;
              for (int i = lo; i < lo + width; ++i) e.add(x[static_cast<size_t>(i)]);
              ties += e.round().tie;
            }
          }
        }
      }
    }
  }
  EXPECT_GT(ties, 0);
}

TEST(Rolling, WindowsThatMoveAnyWayMatchTheOracle) {
  std::mt19937_64 g(7);
  for (int kind = 0; kind < kKinds; ++kind) {
    int n = 200;
    std::vector<double> x = series(g, kind, n);
    for (int flags = 0; flags < 4; ++flags) {
      sacc_window w;
      sacc_window_init(&w, x.data(), n, n, flags);
      for (int step = 0; step < 400; ++step) {
        int64_t hi = static_cast<int64_t>(g() % static_cast<uint64_t>(n + 1));
        int64_t lo = hi - static_cast<int64_t>(g() % static_cast<uint64_t>(std::min<int64_t>(hi, 40) + 1));
        if (step % 50 == 0) lo = 0;
        ASSERT_BITS(sacc_window_move(&w, lo, hi), want(x, lo, hi, flags))
            << "kind " << kind << ", flags " << flags << ", [" << lo << ", " << hi << ")";
      }
    }
  }
}

// Long enough for the slow form to be left again once a spike has gone.
TEST(Rolling, ASpikeLeavesAndTheFastFormComesBack) {
  std::mt19937_64 g(11);
  std::normal_distribution<double> normal;
  int n = 20000, width = 100;
  std::vector<double> x(static_cast<size_t>(n));
  for (double &v : x) v = normal(g);
  x[50] = 1e300;
  x[51] = -1e300;
  x[9000] = 1e-300;
  sacc_window w;
  sacc_window_init(&w, x.data(), n, width, 0);
  std::vector<double> out(static_cast<size_t>(n - width + 1));
  out[0] = sacc_window_move(&w, 0, width);
  sacc_window_slide(&w, n - width, out.data() + 1);
  for (int lo = 0; lo + width <= n; lo += 1 + lo % 7)
    ASSERT_BITS(out[static_cast<size_t>(lo)], want(x, lo, lo + width, 0)) << "window at " << lo;
  EXPECT_EQ(w.run.slow, 0);
}

TEST(Rolling, RunningSumsAlongAndAcrossMatchTheOracle) {
  std::mt19937_64 g(13);
  for (int kind = 0; kind < kKinds; ++kind) {
    for (int planned = 0; planned < 2; ++planned) {
      int n = 1 + static_cast<int>(g() % 400);
      std::vector<double> x = series(g, kind, n);
      // Along: the values in two calls; across: each value its own sum,
      // fed twice (so every output is the exact double of one value).
      sacc_cumulative c;
      sacc_cumulative_init(&c, n);
      if (planned) sacc_cumulative_expect(&c, x.data(), n, 1);
      std::vector<double> out(static_cast<size_t>(n));
      sacc_cumulative_along(&c, x.data(), n / 2, 1, out.data(), 1);
      sacc_cumulative_along(&c, x.data() + n / 2, n - n / 2, 1, out.data() + n / 2, 1);
      std::vector<sacc_cumulative> each(static_cast<size_t>(n));
      for (auto &e : each) sacc_cumulative_init(&e, 2);
      if (planned) sacc_cumulative_expect_across(each.data(), n, x.data());
      std::vector<double> first(static_cast<size_t>(n)), second(static_cast<size_t>(n));
      sacc_cumulative_across(each.data(), n, x.data(), first.data());
      sacc_cumulative_across(each.data(), n, x.data(), second.data());
      for (int i = 0; i < n; ++i) {
        ASSERT_BITS(out[static_cast<size_t>(i)], want(x, 0, i + 1, 0)) << "kind " << kind << ", prefix " << i;
        std::vector<double> twice = {x[static_cast<size_t>(i)], x[static_cast<size_t>(i)]};
        ASSERT_BITS(first[static_cast<size_t>(i)], want(x, i, i + 1, 0)) << "kind " << kind << ", " << i;
        ASSERT_BITS(second[static_cast<size_t>(i)], want(twice, 0, 2, 0)) << "kind " << kind << ", " << i;
      }
    }
  }
}

TEST(Rolling, EdgeCases) {
  // An empty window: sum +0, mean NaN.
  double x[] = {1.0, -1.0, 2.0};
  sacc_window w;
  sacc_window_init(&w, x, 3, 3, 0);
  EXPECT_BITS(sacc_window_move(&w, 1, 1), t::bits_of(0.0));
  sacc_window_init(&w, x, 3, 3, SACC_ROLL_MEAN);
  EXPECT_BITS(sacc_window_move(&w, 2, 2), t::kQNan);
  // Exact cancellation gives +0, not -0.
  sacc_window_init(&w, x, 3, 3, 0);
  EXPECT_BITS(sacc_window_move(&w, 0, 2), t::bits_of(0.0));
  // NA wins over NaN whatever the order; both infinities give NaN.
  double y[] = {kNaN, kNa, t::kInf, -t::kInf, 5.0};
  sacc_window_init(&w, y, 5, 5, 0);
  EXPECT_BITS(sacc_window_move(&w, 0, 2), kNaBits);
  EXPECT_BITS(sacc_window_move(&w, 2, 4), t::kQNan);
  EXPECT_BITS(sacc_window_move(&w, 3, 5), t::kNegInf);
  EXPECT_BITS(sacc_window_move(&w, 4, 5), t::bits_of(5.0));
  // Under NaN skipping, the mean divides by the values kept.
  double z[] = {1.0, kNa, 2.0, kNaN};
  sacc_window_init(&w, z, 4, 4, SACC_ROLL_MEAN | SACC_ROLL_SKIP_NAN);
  EXPECT_BITS(sacc_window_move(&w, 0, 4), t::bits_of(1.5));
  EXPECT_BITS(sacc_window_move(&w, 3, 4), t::kQNan);
  // The mean of the largest doubles is finite though their sum is not.
  double big[] = {t::kMaxDouble, t::kMaxDouble};
  sacc_window_init(&w, big, 2, 2, SACC_ROLL_MEAN);
  EXPECT_BITS(sacc_window_move(&w, 0, 2), t::bits_of(t::kMaxDouble));
}

}  // namespace
