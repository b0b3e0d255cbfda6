// The exact sums of exact products in bands (core/moments/product_bands.h)
// and the moments finished from them: products of every pair of binades,
// 2^-1074 x 2^-1074 to 2^1023 x 2^1023, are the oracle's exact sums; the
// band edges and the extremes are; and variances, standard deviations,
// covariances, correlations and weighted means of data at every scale are
// the oracle's bits, in every floating-point mode.
#include <algorithm>
#include <cfenv>
#include <iterator>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "core/accumulator/invariant.h"
#include "core/moments/threaded_moments.h"
#include "fp_modes.h"
#include "product_paths.h"
#include "test_support.h"

namespace {

using t::bits_of;
using t::double_of;

constexpr int kLowestBinade = -1074;
constexpr int kHighestBinade = 1023;

// A double of binade e (leading bit 2^e) with random lower bits and sign.
double in_binade(int e, std::mt19937_64 &rng) {
  uint64_t r = rng();
  uint64_t sign = (r >> 63) << 63;
  if (e >= -1022)
    return double_of(sign | (static_cast<uint64_t>(e + 1023) << 52) | (r & mrv::kFractionMask));
  int bits = e + 1074;  // a subnormal: bit `bits` leads
  uint64_t below = bits == 0 ? 0 : r & ((uint64_t{1} << bits) - 1);
  return double_of(sign | (uint64_t{1} << bits) | below);
}

sacc_product_sum view(const mrv::product_bands &b) { return mrv::bands_view(&b); }

::testing::AssertionResult HoldsSum(const char *expr, const char *, mrv::product_bands &bands,
                                    const oracle::ProductSum &want) {
  if (mrv::bands_finish(&bands))
    return ::testing::AssertionFailure() << expr << " met an infinity or a NaN";
  if (t::bands_hold(view(bands), want)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << expr << " does not hold the oracle's exact sum";
}
#define EXPECT_HOLDS(bands, want) EXPECT_PRED_FORMAT2(HoldsSum, bands, want)

// Row ex: x of binade ex times y of every binade, summed; every row, so
// every pair of binades meets. The sums are exact, so a single product off
// by one unit of its lowest bit would show.
TEST(ProductBands, EveryPairOfBinadesAgainstTheOracle) {
  std::mt19937_64 rng(20270103);
  int reached[3] = {0, 0, 0};  // rows that reached the low, middle and high band
  std::vector<double> x, y;
  for (int ex = kLowestBinade; ex <= kHighestBinade; ++ex) {
    x.clear();
    y.clear();
    oracle::ProductSum want;
    for (int ey = kLowestBinade; ey <= kHighestBinade; ++ey) {
      x.push_back(in_binade(ex, rng));
      y.push_back(in_binade(ey, rng));
      want.add(x.back(), y.back());
    }
    oracle::ProductSum want_squares;
    for (double v : x) want_squares.add(v, v);
    SCOPED_TRACE("x of binade " + std::to_string(ex));
    for (const t::ProductPathCase &path : t::product_paths()) {
      SCOPED_TRACE(path.name);
      t::UsingProductPath using_path(path.path);
      mrv::product_bands b;
      mrv::bands_start(&b, nullptr);
      mrv::bands_add(&b, x.data(), y.data(), t::size_of(x));
      reached[0] += (b.used & mrv::kBandLow) != 0;
      reached[2] += (b.used & mrv::kBandHigh) != 0;
      reached[1] += !mrv::small_chunks_are_zero(&b.middle.small);
      EXPECT_HOLDS(b, want);
      // And the squares of the row's binade, on a large middle band.
      std::vector<sacc_large_accumulator> large(1);
      mrv::product_bands squares;
      mrv::bands_start(&squares, large.data());
      mrv::bands_add(&squares, x.data(), x.data(), t::size_of(x));
      EXPECT_HOLDS(squares, want_squares);
    }
  }
  const int paths = static_cast<int>(t::product_paths().size());
  EXPECT_GT(reached[0], 1000 * paths);
  EXPECT_GT(reached[1], 2000 * paths);
  EXPECT_GT(reached[2], 1000 * paths);
}

// Products at the bands' edges and at the ends of the range, alone (each in
// its own sum) and together, with zeros and signs.
TEST(ProductBands, EdgesAndExtremes) {
  const double tiny = 0x1p-1074, huge = 0x1.fffffffffffffp1023;
  struct Case {
    const char *name;
    double x, y;
  };
  const Case cases[] = {
      {"smallest square", tiny, tiny},
      {"largest square", huge, huge},
      {"largest times smallest", huge, -tiny},
      {"at the low edge", 0x1p-458, 0x1p-458},
      {"just below the low edge", 0x1.fffffffffffffp-459, 0x1.fffffffffffffp-459},
      {"just above the low edge", 0x1.0000000000001p-458, 0x1p-458},
      {"at the high edge", 0x1p500, 0x1p500},
      {"just above the high edge", 0x1.0000000000001p500, -0x1p500},
      {"a subnormal times a large value", 0x1.23456789abcdp-1030, 0x1.fedcba9876543p100},
      {"underflowing to zero", 0x1p-600, 0x1.8p-600},
      {"overflowing to infinity", 0x1.8p600, 0x1.8p600},
      {"zero times the largest", 0.0, huge},
      {"minus zero times the smallest", -0.0, tiny},
  };
  for (const t::ProductPathCase &path : t::product_paths()) {
    SCOPED_TRACE(path.name);
    t::UsingProductPath using_path(path.path);
    oracle::ProductSum all;
    mrv::product_bands together;
    mrv::bands_start(&together, nullptr);
    std::vector<double> xs, ys;
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      oracle::ProductSum want;
      want.add(c.x, c.y);
      all.add(c.x, c.y);
      mrv::product_bands b;
      mrv::bands_start(&b, nullptr);
      mrv::bands_add(&b, &c.x, &c.y, 1);
      mrv::bands_add(&together, &c.x, &c.y, 1);
      EXPECT_HOLDS(b, want);
      xs.push_back(c.x);
      ys.push_back(c.y);
    }
    EXPECT_HOLDS(together, all);
    // And in one block, four lanes at a time.
    mrv::product_bands block;
    mrv::bands_start(&block, nullptr);
    mrv::bands_add(&block, xs.data(), ys.data(), t::size_of(xs));
    EXPECT_HOLDS(block, all);
  }
}

// Blocks whose products leave the middle band everywhere, at every 63rd
// pair or in runs across the words of the block's mask, with zeros (marked
// by their range, kept in the middle band) among them: the oracle's sums,
// on small and large middle bands, over whole blocks and a short tail.
TEST(ProductBands, BlocksOfOuterProducts) {
  struct Case {
    const char *name;
    int64_t n;
    double (*value)(int64_t i, std::mt19937_64 &rng);
    bool middle_zero;  // the middle band's sum zero: every product outer, or 0
  };
  const Case cases[] = {
      {"every product high", 2 * mrv::kThreadBlock + 37,
       [](int64_t, std::mt19937_64 &rng) { return in_binade(501 + static_cast<int>(rng() % 200), rng); },
       true},
      {"every product low", mrv::kThreadBlock + 5,
       [](int64_t, std::mt19937_64 &rng) { return in_binade(-459 - static_cast<int>(rng() % 300), rng); },
       true},
      {"every 63rd product outside", mrv::kThreadBlock + 65,
       [](int64_t i, std::mt19937_64 &rng) {
         return i % 63 == 0 ? in_binade(-470, rng) : in_binade(static_cast<int>(rng() % 100) - 50, rng);
       },
       false},
      {"runs across mask words, both bands", 3 * mrv::kThreadBlock,
       [](int64_t i, std::mt19937_64 &rng) {
         int64_t run = (i / 50) % 3;
         return in_binade(run == 0 ? 505 : run == 1 ? -470 : 3, rng);
       },
       false},
      {"zeros among low products", mrv::kThreadBlock,
       [](int64_t i, std::mt19937_64 &rng) { return i % 7 == 0 ? 0.0 : in_binade(-470, rng); },
       true},
  };
  std::mt19937_64 rng(20270104);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> x(static_cast<size_t>(c.n)), y(static_cast<size_t>(c.n));
    oracle::ProductSum want;
    for (int64_t i = 0; i < c.n; ++i) {
      x[static_cast<size_t>(i)] = c.value(i, rng);
      y[static_cast<size_t>(i)] = c.value(i, rng);
      want.add(x[static_cast<size_t>(i)], y[static_cast<size_t>(i)]);
    }
    for (const t::ProductPathCase &path : t::product_paths())
    for (bool large : {false, true}) {
      SCOPED_TRACE(std::string(path.name) + (large ? ", large" : ", small"));
      t::UsingProductPath using_path(path.path);
      std::vector<sacc_large_accumulator> memory(1);
      mrv::product_bands b;
      mrv::bands_start(&b, large ? memory.data() : nullptr);
      mrv::bands_add(&b, x.data(), y.data(), c.n);
      EXPECT_HOLDS(b, want);
      EXPECT_EQ(mrv::small_chunks_are_zero(&b.middle.small), c.middle_zero);
      EXPECT_NE(b.used, 0);
    }
  }
}

// A small accumulator's state, padding aside.
bool same_state(const sacc_small_accumulator &a, const sacc_small_accumulator &b) {
  return std::equal(std::begin(a.chunk), std::end(a.chunk), std::begin(b.chunk)) &&
         a.inf == b.inf && a.nan == b.nan && a.carry_counter == b.carry_counter;
}

// The bands after adding x y in blocks of `step` on the given path.
mrv::product_bands bands_on(mrv::ProductPath path, const std::vector<double> &x,
                            const std::vector<double> &y, int64_t step) {
  t::UsingProductPath using_path(path);
  mrv::product_bands b;
  mrv::bands_start(&b, nullptr);
  for (int64_t i = 0; i < t::size_of(x); i += step)
    mrv::bands_add(&b, x.data() + i, y.data() + i, std::min(step, t::size_of(x) - i));
  return b;
}

// The FMA pass leaves the bands in the very state of the split path, chunk
// for chunk and counter for counter (so a moments record is the same bytes),
// with infinities, NaNs, zeros and subnormals among the lanes, every tail
// length, and in every floating-point mode.
void expect_fma_bands_as_split(const char *mode) {
  const double specials[] = {0.0, -0.0, HUGE_VAL, -HUGE_VAL, std::nan(""), 0x1p-1074,
                             0x1p-458, 0x1.fffffffffffffp-459, 0x1p500, 0x1.0000000000001p500};
  std::mt19937_64 rng(20270104);
  std::uniform_int_distribution<int> binade(kLowestBinade, kHighestBinade);
  for (int64_t n : {int64_t{1}, int64_t{3}, int64_t{4}, int64_t{7}, int64_t{9},
                    mrv::kThreadBlock - 1, 2 * mrv::kThreadBlock + 3}) {
    std::vector<double> x(static_cast<size_t>(n)), y(static_cast<size_t>(n));
    for (size_t i = 0; i < x.size(); ++i) {
      // Specials on either side, so that zeros meet infinities too.
      x[i] = rng() % 16 == 0 ? specials[rng() % std::size(specials)] : in_binade(binade(rng), rng);
      y[i] = rng() % 16 == 0 ? specials[rng() % std::size(specials)] : in_binade(binade(rng), rng);
    }
    for (int64_t step : {n, int64_t{5}}) {
      SCOPED_TRACE(std::string(mode) + ", " + std::to_string(n) + " pairs in blocks of " +
                   std::to_string(step));
      mrv::product_bands split = bands_on(mrv::ProductPath::split, x, y, step);
      mrv::product_bands fma = bands_on(mrv::ProductPath::fma, x, y, step);
      ASSERT_EQ(fma.used, split.used);
      EXPECT_TRUE(same_state(fma.middle.small, split.middle.small));
      if ((split.used & mrv::kBandLow) != 0) {
        EXPECT_TRUE(same_state(fma.low, split.low));
      }
      if ((split.used & mrv::kBandHigh) != 0) {
        EXPECT_TRUE(same_state(fma.high, split.high));
      }
    }
  }
}

TEST(ProductBands, TheFmaPassLeavesTheSplitPathsState) {
  if (!mrv::fma_hardware()) GTEST_SKIP() << "no FMA on this processor";
  expect_fma_bands_as_split("default modes");
  for (int mode : {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
    std::fesetround(mode);
    expect_fma_bands_as_split("a directed rounding");
    std::fesetround(FE_TONEAREST);
  }
#ifdef MORVANE_HAVE_FLUSH_MODES
  t::FlushToZero flush;
  expect_fma_bands_as_split("flush-to-zero and denormals-are-zero");
#endif
}

// Merges of parts of every band give the whole's sum, on large and small
// middle bands.
TEST(ProductBands, MergesHoldTheWholeSum) {
  std::mt19937_64 rng(5);
  std::uniform_int_distribution<int> binade(kLowestBinade, kHighestBinade);
  std::vector<double> x(3000), y(3000);
  oracle::ProductSum want;
  for (size_t i = 0; i < x.size(); ++i) {
    x[i] = in_binade(binade(rng), rng);
    y[i] = in_binade(binade(rng), rng);
    want.add(x[i], y[i]);
  }
  for (bool large : {false, true}) {
    SCOPED_TRACE(large ? "large" : "small");
    std::vector<sacc_large_accumulator> memory(3);
    mrv::product_bands parts[3];
    for (int k = 0; k < 3; ++k) mrv::bands_start(&parts[k], large ? &memory[k] : nullptr);
    mrv::bands_add(&parts[0], x.data(), y.data(), 1000);
    mrv::bands_add(&parts[1], x.data() + 1000, y.data() + 1000, 1);
    mrv::bands_add(&parts[2], x.data() + 1001, y.data() + 1001, 1999);
    mrv::bands_merge(&parts[0], &parts[1]);
    mrv::bands_merge(&parts[0], &parts[2]);
    EXPECT_HOLDS(parts[0], want);
  }
}

// Data of one scale: rnorm-like values times 2^e, and a second stream
// correlated with it times 2^f.
struct Scaled {
  std::vector<double> x, y, w;
};

Scaled data_at(int e, int f, std::mt19937_64 &rng) {
  std::normal_distribution<double> normal;
  Scaled d;
  for (int i = 0; i < 9; ++i) {
    double a = normal(rng), b = a + normal(rng);
    // At the bottom of the range the values have fewer bits (subnormals).
    d.x.push_back(std::ldexp(a, e));
    d.y.push_back(std::ldexp(b, f));
    d.w.push_back(std::ldexp(std::fabs(normal(rng)) + 0.5, f));
  }
  return d;
}

double spread_of(const std::vector<double> &x, bool sd) {
  mrv::spread_sums s;
  mrv::spread_start(&s, nullptr);
  mrv::spread_add<mrv::double_values>(&s, x.data(), t::size_of(x), 1, false);
  return mrv::spread_value(&s, sd);
}

double pair_of(const std::vector<double> &x, const std::vector<double> &y, bool cor) {
  mrv::pair_sums s;
  mrv::pair_start(&s, nullptr, cor);
  mrv::pair_add<mrv::double_values, mrv::double_values>(&s, x.data(), y.data(), t::size_of(x),
                                                        false, cor);
  bool sd_zero = false;
  return mrv::pair_value(&s, cor, &sd_zero);
}

double weighted_of(const std::vector<double> &x, const std::vector<double> &w) {
  mrv::weighted_sums s;
  mrv::weighted_start(&s, nullptr);
  mrv::weighted_add<mrv::double_values, mrv::double_values>(&s, x.data(), w.data(),
                                                            t::size_of(x), false);
  return mrv::weighted_mean_value(&s);
}

// Every moment of data at scales 2^-1074 to 2^1023 (in steps, with the
// extremes), x and y of different scales: the oracle's bits, and a
// correlation within [-1, 1].
void expect_moments_at_every_scale(const char *mode) {
  std::mt19937_64 rng(99);
  std::vector<int> scales;
  for (int e = -1074; e <= 1020; e += 23) scales.push_back(e);
  scales.push_back(1020);
  // Variances beyond the doubles and below them, and sds finite throughout.
  int infinite_vars = 0, zero_vars = 0, finite_sds = 0;
  for (int e : scales) {
    int f = (e * 7919 + 311) % 2040 - 1040;  // another scale, spread over the range
    if (f > 1020) f = 1020;
    Scaled d = data_at(e, f, rng);
    SCOPED_TRACE(std::string(mode) + ", scales 2^" + std::to_string(e) + " and 2^" +
                 std::to_string(f));
    oracle::Rounded var = oracle::variance(d.x), sd = oracle::standard_deviation(d.x);
    infinite_vars += std::isinf(double_of(var.bits));
    zero_vars += double_of(var.bits) == 0.0;
    finite_sds += std::isfinite(double_of(sd.bits)) && double_of(sd.bits) != 0.0;
    EXPECT_BITS(spread_of(d.x, false), var.bits);
    EXPECT_BITS(spread_of(d.x, true), sd.bits);
    EXPECT_BITS(pair_of(d.x, d.y, false), oracle::covariance(d.x, d.y).bits);
    oracle::Rounded cor = oracle::correlation(d.x, d.y);
    double r = pair_of(d.x, d.y, true);
    if (!std::isnan(double_of(cor.bits))) {
      EXPECT_BITS(r, cor.bits);
      EXPECT_LE(std::fabs(r), 1.0);
    }
    EXPECT_BITS(weighted_of(d.x, d.w), oracle::weighted_mean(d.x, d.w).bits);
  }
  EXPECT_GT(infinite_vars, 15);
  EXPECT_GT(zero_vars, 15);
  EXPECT_GT(finite_sds, 85);
}

TEST(ProductBands, MomentsAtEveryScaleInEveryFloatingPointMode) {
  for (const t::ProductPathCase &path : t::product_paths()) {
    SCOPED_TRACE(path.name);
    t::UsingProductPath using_path(path.path);
    expect_moments_at_every_scale("default modes");
    for (int mode : {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
      std::fesetround(mode);
      expect_moments_at_every_scale("a directed rounding");
      std::fesetround(FE_TONEAREST);
    }
#ifdef MORVANE_HAVE_FLUSH_MODES
    t::FlushToZero flush;
    ASSERT_TRUE(t::flushing_subnormals());
    expect_moments_at_every_scale("flush-to-zero and denormals-are-zero");
#endif
  }
}

// The cases that were wrong while squares and products left the double
// range, each against the oracle.
TEST(ProductBands, MomentsOnceLostToUnderflowOrOverflow) {
  struct Case {
    const char *name;
    std::vector<double> x, y;
  };
  const Case cases[] = {
      {"squares beyond the doubles", {2e154, 1e154}, {1, 2}},
      {"squares below the subnormals", {1e-170, 3e-170}, {3e-170, 1e-170}},
      {"a square of 2^-1200", {0x1p-600, 0}, {0, 0x1p-600}},
      {"squares losing bits to underflow", {1e-160, 0}, {1e-160, 1}},
      {"a correlation at 1e-200", {1, 2, 3, 4}, {1e-200, 3e-200, 2e-200, 5e-200}},
      {"a correlation at 1e200", {1, 2, 3, 4}, {1e200, 3e200, 2e200, 5e200}},
      {"a correlation of tiny values", {1e-160, 3.3e-161}, {1e-155, -2e-157}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_BITS(spread_of(c.x, false), oracle::variance(c.x).bits);
    EXPECT_BITS(spread_of(c.x, true), oracle::standard_deviation(c.x).bits);
    EXPECT_BITS(pair_of(c.x, c.y, false), oracle::covariance(c.x, c.y).bits);
    EXPECT_BITS(pair_of(c.x, c.y, true), oracle::correlation(c.x, c.y).bits);
  }
  EXPECT_BITS(spread_of({2e154, 1e154}, false), bits_of(5e307));
  EXPECT_BITS(weighted_of({3e-200, 5e-200}, {1e-200, 3e-200}),
              oracle::weighted_mean({3e-200, 5e-200}, {1e-200, 3e-200}).bits);
  EXPECT_BITS(weighted_of({1e300, 1e300}, {1e300, 1e300}), bits_of(1e300));
}

}  // namespace
