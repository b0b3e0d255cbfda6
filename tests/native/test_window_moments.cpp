// Sliding variances and standard deviations: every window of adversarial
// series must be the oracle's rounding of its exact variance (or of its
// root), in both forms of the sums, with NAs, NaNs and infinities counted
// in and out, over blocks and threads, for fixed and adaptive widths and
// for 64-bit integers.
#include <cmath>
#include <random>

#include "core/running/window_moments.h"
#include "test_support.h"

namespace {

using namespace t::names;

// Results are compared bit by bit, so this NaN payload is what tells a window that must give NA
// from one that must give the quiet NaN.
constexpr uint64_t kNaBits = 0x7FF00000000007A2ULL;  // R's NA
const double kNa = double_of(kNaBits);
const double kNaN = double_of(t::kQNan);


// The kind picks which numerical difficulty the values pose. The draws come from g, so the seed
// and the order of the calls fix the data, and adding a draw anywhere changes every later series
// of the same test.
std::vector<double> series(std::mt19937_64 &g, int kind, int n) {
  std::normal_distribution<double> normal;
  return t::series(g, n, [&](int i, double sign) {
    double v = 0;
    switch (kind) {
      case 0: v = normal(g); break;
      // Three neighbours add up to exactly 1.0 while their squares reach 1e40; adding 1.0 to 1e20
      // in doubles would lose it.
      case 1: v = i % 3 == 0 ? 1e20 : (i % 3 == 1 ? 1.0 : -1e20); break;  // cancellation
      case 2: v = 1e8 + normal(g); break;                                   // a large mean
      // At most 4999 * 2^-1074 in magnitude, so the squares lie far below the least subnormal: the
      // variance rounds to zero while the standard deviation need not.
      case 3: v = sign * t::kMinSub * static_cast<double>(g() % 5000); break;  // subnormals
      // Magnitudes from 1e300 to just under 1.5e300 are finite, but their squares, near 1e600, are
      // beyond any double.
      case 4: v = sign * 1e300 * (1 + std::ldexp(static_cast<double>(g() % 512), -10)); break;
      // The small values square to 2^-54 or 2^-56, below the last place of 1.0, which is 2^-52.
      case 5: v = i % 5 == 0 ? 1.0 : sign * pow2(-27 - static_cast<int>(g() % 2)); break;
      case 6: v = static_cast<double>(g() % 7) * 0.5; break;  // repeats: zero variances, ties
      case 7: v = std::ldexp(normal(g), static_cast<int>(g() % 990) - 480); break;  // wide
      // The exponent runs from -1074 to 1019, so subnormal and very large values can meet in one
      // window.
      case 8: v = std::ldexp(normal(g), static_cast<int>(g() % 2094) - 1074); break;  // anywhere
      case 9: v = g() % 4 == 0 ? 1e300 * normal(g) : 1e-300 * normal(g); break;
      default: {  // non-finite values among ordinary ones
        double pick[] = {kNa, kNaN, t::kInf, -t::kInf, 0.0, -0.0};
        v = g() % 5 == 0 ? pick[g() % 6] : normal(g) * 1e10;
        break;
      }
    }
    return v;
  });
}
// Cases 0 to 9 plus the default, which is kind 10. A new case must raise this count, or the loops
// over the kinds will not reach the default.
constexpr int kKinds = 11;

// What a window [lo, hi) must give: var()'s rules for the values that are
// not finite, else the oracle's moment.
uint64_t want(const std::vector<double> &x, int64_t lo, int64_t hi, int32_t flags) {
  bool skip = (flags & mrv::kWindowSkipNan) != 0;
  long nan = 0, inf = 0;
  std::vector<double> finite;
  // Counts infinities, and NaNs that are not skipped, as well as finite values, so it can exceed
  // finite.size().
  int64_t held = 0;
  for (int64_t i = lo; i < hi; ++i) {
    double v = x[static_cast<size_t>(i)];
    if (std::isnan(v)) {
      // A skipped NaN must not count as held: {1, NA} then holds one value and gives NA for being
      // too short.
      if (skip) continue;
      ++nan;
    } else if (std::isinf(v)) {
      ++inf;
    } else {
      finite.push_back(v);
    }
    ++held;
  }
  // The count is tested before the infinities, so a lone infinity gives NA, while {1, Inf} holds
  // two values and gives the quiet NaN.
  if (nan || held < 2) return kNaBits;
  if (inf) return t::kQNan;
  return ((flags & mrv::kWindowSd) ? oracle::standard_deviation(finite) : oracle::variance(finite)).bits;
}

// Runs the fixed-width form over the whole series; out[i] belongs to the window [i, i + width).
// The width must not exceed the length of x, or the output size would not be positive.
std::vector<double> roll(const std::vector<double> &x, int64_t width, int32_t flags, int nthreads) {
  int64_t n = static_cast<int64_t>(x.size());
  std::vector<double> out(static_cast<size_t>(n - width + 1));
  int64_t outputs = n - width + 1;
  // Rounds up so that a partial last block is counted: 10 outputs in blocks of 4 give (10 + 3) / 4
  // = 3.
  int64_t blocks = (outputs + mrv::window_moments_block(width) - 1) / mrv::window_moments_block(width);
  mrv::window_moments_blocks(x.data(), width, flags, 0, outputs, 0, 0, blocks, nthreads, out.data());
  return out;
}

TEST(WindowMoments, EverySlidingWindowMatchesTheOracle) {
  std::mt19937_64 g(20270103);
  for (int kind = 0; kind < kKinds; ++kind) {
    for (int rep = 0; rep < 4; ++rep) {
      int n = 1 + static_cast<int>(g() % 200);
      // One series serves all widths and flags below, so a failure that shows up under one flag
      // only points at that path and not at the data.
      std::vector<double> x = series(g, kind, n);
      for (int width : {1, 2, 3, 7, 50, n}) {
        if (width > n) continue;
        for (int32_t flags = 0; flags < 4; ++flags) {
          std::vector<double> out = roll(x, width, flags, 1);
          for (int lo = 0; lo + width <= n; ++lo)
            ASSERT_BITS(out[static_cast<size_t>(lo)], want(x, lo, lo + width, flags))
                << "kind " << kind << ", rep " << rep << ", width " << width << ", flags "
                << flags << ", window at " << lo << ": " << oracle::hex_list(x);
        }
      }
    }
  }
}

// A case table of windows whose moments are known or sit on an edge.
TEST(WindowMoments, EdgeCases) {
  // The expected value is held as bits because NaNs never compare equal as doubles and NA must
  // differ from the quiet NaN.
  struct Case {
    const char *name;
    std::vector<double> x;
    int32_t flags;
    uint64_t want;
  };
  double huge = t::kMaxDouble;
  // Simple results are written out: {1, 2} has mean 1.5 and variance (0.25 + 0.25) / 1 = 0.5. For
  // {2^-1074, 0} the variance 2^-2149 rounds to zero, but its root, about 0.707 * 2^-1074, rounds
  // up to 2^-1074.
  std::vector<Case> cases = {
      {"constant", {3, 3, 3}, 0, bits_of(0.0)},
      {"two values", {1, 2}, 0, bits_of(0.5)},
      {"one value", {1}, 0, kNaBits},
      {"NaN gives NA", {1, kNaN}, 0, kNaBits},
      {"infinity gives NaN", {1, t::kInf}, 0, t::kQNan},
      {"one infinity alone is too few", {t::kInf}, 0, kNaBits},
      {"skipped NA leaves too few", {1, kNa}, mrv::kWindowSkipNan, kNaBits},
      {"skipped NaN", {1, kNaN, 3}, mrv::kWindowSkipNan, bits_of(2.0)},
      {"the largest doubles: the variance overflows", {huge, -huge}, 0, t::kPosInf},
      {"their sd does not", {huge, -huge}, mrv::kWindowSd, oracle::standard_deviation({huge, -huge}).bits},
      {"least subnormals", {t::kMinSub, 0}, 0, bits_of(0.0)},
      {"their sd", {t::kMinSub, 0}, mrv::kWindowSd, oracle::standard_deviation({t::kMinSub, 0}).bits},
      {"a tiny spread on 1e20", {1e20, 1e20 + 16384, 1e20}, 0, oracle::variance({1e20, 1e20 + 16384, 1e20}).bits},
      // Wide spans: squares scaled up and down, combined exactly.
      {"2^600 and 2^-600", {pow2(600), pow2(-600)}, 0, oracle::variance({pow2(600), pow2(-600)}).bits},
      {"1e300 beside subnormals", {1e300, t::kMinSub, -1e300, 3 * t::kMinSub}, mrv::kWindowSd,
       oracle::standard_deviation({1e300, t::kMinSub, -1e300, 3 * t::kMinSub}).bits},
      {"a spike that overflows the variance", {2, 1e300}, 0, t::kPosInf},
      {"huge values that cancel", {1e300, -1e300}, 0, t::kPosInf},
      {"2^-1074 beside 1", {1, t::kMinSub, 1}, 0, oracle::variance({1, t::kMinSub, 1}).bits},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The width is the whole case, so there is exactly one output and back() is it.
    std::vector<double> out = roll(c.x, static_cast<int64_t>(c.x.size()), c.flags, 1);
    ASSERT_BITS(out.back(), c.want);
  }
}

// The largest and smallest magnitudes in the fixed form: values near 2^1023
// or 2^-1074 whose span is narrow are exact whatever their squares.
TEST(WindowMoments, NarrowSpansAreExactAtEveryScale) {
  std::mt19937_64 g(5);
  for (int scale : {-1074, -1060, -600, -486, 0, 511, 600, 970}) {
    std::vector<double> x(300);
    // An integer from -524288 to 524287 times 2^scale: it needs at most 20 bits, so ldexp is exact
    // even at -1074, and at 970 the values stay finite though their squares do not.
    for (double &v : x) v = std::ldexp(static_cast<double>(g() % (1u << 20)) - 524288.0, scale);
    // The braces make both elements int32_t, since a braced list in a range-for must have a single
    // element type.
    for (int32_t flags : {0, int32_t{mrv::kWindowSd}}) {
      std::vector<double> out = roll(x, 20, flags, 1);
      for (int lo = 0; lo + 20 <= 300; ++lo)
        ASSERT_BITS(out[static_cast<size_t>(lo)], want(x, lo, lo + 20, flags)) << "scale " << scale;
    }
  }
}

// Blocks start over from their own first window: the bits do not depend on
// the thread count, and each still matches the oracle.
TEST(WindowMoments, BlocksAndThreadsGiveTheSameBits) {
  std::mt19937_64 g(3);
  // Leaves 3 blocks plus 73 outputs at width 5, so there are at least four blocks to share among
  // the threads.
  int n = 3 * static_cast<int>(mrv::window_moments_block(5)) + 77;
  for (int kind : {0, 1, 8, 10}) {
    std::vector<double> x = series(g, kind, n);
    for (int32_t flags : {0, int32_t{mrv::kWindowSd | mrv::kWindowSkipNan}}) {
      std::vector<double> one = roll(x, 5, flags, 1);
      for (int threads : {2, 3, 7}) {
        std::vector<double> many = roll(x, 5, flags, threads);
        // Compares bytes and not doubles, because kind 10 yields NaNs, which would be unequal to
        // themselves.
        ASSERT_EQ(0, std::memcmp(one.data(), many.data(), one.size() * sizeof(double)))
            << "kind " << kind << ", " << threads << " threads";
      }
      // Only every 97th window goes to the oracle. The threaded runs need no check of their own,
      // being byte for byte equal to this one.
      for (int lo = 0; lo + 5 <= n; lo += 97)
        ASSERT_BITS(one[static_cast<size_t>(lo)], want(x, lo, lo + 5, flags)) << "kind " << kind;
    }
  }
}

TEST(WindowMoments, AdaptiveWidthsMatchTheOracle) {
  std::mt19937_64 g(17);
  for (int kind = 0; kind < kKinds; ++kind) {
    int n = 150;
    std::vector<double> x = series(g, kind, n);
    std::vector<int> widths(static_cast<size_t>(n));
    // Widths run from 0 to 39, within the 40 passed to window_moments_start() below. Widths 0 and
    // 1 hold too few values and must give NA.
    for (int &w : widths) w = static_cast<int>(g() % 40);
    for (int32_t flags = 0; flags < 4; ++flags) {
      mrv::window_plan plan;
      mrv::plan_values(&plan, x.data(), 0, n);
      mrv::window_moments w;
      mrv::window_moments_start(&w, plan, 40, flags);
      // The window starts out empty, and the call takes both ends by pointer.
      int64_t lo = 0, hi = 0;
      std::vector<double> out(static_cast<size_t>(n));
      mrv::window_moments_adaptive(x.data(), widths.data(), -7.0, 0, n, &w, &lo, &hi, out.data());
      for (int i = 0; i < n; ++i) {
        int width = widths[static_cast<size_t>(i)];
        // A window that would start before the series gives the fill value: at i = 4, width 6
        // gives -7.0 and width 5 covers [0, 5).
        uint64_t expected = width > i + 1 ? bits_of(-7.0) : want(x, i + 1 - width, i + 1, flags);
        ASSERT_BITS(out[static_cast<size_t>(i)], expected) << "kind " << kind << ", at " << i;
      }
    }
  }
}

// 64-bit integers, every one exact (no double holds most of them).
TEST(WindowMoments, Int64WindowsMatchTheOracle) {
  std::mt19937_64 g(23);
  const int64_t kNa64 = INT64_MIN;
  for (int kind = 0; kind < 3; ++kind) {
    int n = 120;
    std::vector<int64_t> x(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      int64_t v = static_cast<int64_t>(g());
      int64_t r = static_cast<int64_t>(g() % 3);
      if (kind == 1) v = i % 2 ? INT64_MAX - r : -INT64_MAX + r;  // the extremes, NA not among them
      if (kind == 2 && g() % 7 == 0) v = kNa64;
      // INT64_MIN stands for NA, so a random draw that happens to hit it is replaced by 0 unless
      // the kind is meant to contain NAs.
      x[static_cast<size_t>(i)] = v == kNa64 && kind != 2 ? 0 : v;
    }
    for (int32_t flags : {0, int32_t{mrv::kWindowSd}, int32_t{mrv::kWindowSkipNan}}) {
      int64_t width = 9;
      std::vector<double> out(static_cast<size_t>(n - width + 1));
      mrv::window_moments_blocks(x.data(), width, flags, 0, n - width + 1, 0, 0, 1, 1, out.data());
      for (int64_t lo = 0; lo + width <= n; ++lo) {
        Exact sum;
        oracle::ProductSum squares;
        uint64_t held = 0;
        bool na = false;
        for (int64_t i = lo; i < lo + width; ++i) {
          int64_t v = x[static_cast<size_t>(i)];
          if (v == kNa64) {
            // An NA that is not skipped decides the result by itself; a skipped one leaves both
            // sums and the count alone.
            if (!(flags & mrv::kWindowSkipNan)) na = true, ++held;
            continue;
          }
          sum.add_integer(v);
          // A square can reach nearly 2^126, beyond 64-bit integers, so it is formed inside the
          // oracle from the two factors.
          squares.add_integers(v, v);
          ++held;
        }
        uint64_t expected = na || held < 2 ? kNaBits
                            : (flags & mrv::kWindowSd) ? oracle::standard_deviation(sum, squares, held).bits
                                                       : oracle::variance(sum, squares, held).bits;
        ASSERT_BITS(out[static_cast<size_t>(lo)], expected) << "kind " << kind << ", at " << lo;
      }
    }
  }
}

}  // namespace
