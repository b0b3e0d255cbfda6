// The exact product split (core/exact_product/two_product.h): Dekker's TwoProduct with
// Veltkamp splitting and power-of-two rescaling, no FMA.
// Built with -O3 -march=native -ffp-contract=fast this test proves that the
// split keeps every step rounded on its own: p + e must equal the exact
// product, and e must be bit-identical to the reference formula evaluated with
// every step forced through memory.
#include <cmath>
#include <iterator>
#include <random>
#include <vector>

#include "product_paths.h"
#include "test_support.h"
#include "core/exact_product/two_product.h"

namespace {

using namespace t::names;

// The reference formula with every operation's result forced into a volatile
// double, so that no contraction into a fused multiply-add is possible here.
double rounded(double x) {
  volatile double v = x;
  return v;
}

struct Split {
  double p, e;
  int scaled_case;  // 0: none, 1: |x| > 2^995, 2: |y| > 2^995, 3: |p| > 2^1000
};

Split reference_split(double x, double y) {
  Split r{};
  r.p = rounded(x * y);
  if (oracle::is_nonfinite(bits_of(r.p))) {
    r.e = 0.0;
    return r;
  }
  double a = x, b = y, q = r.p, s = 1.0;
  const double limit = pow2(995), plimit = pow2(1000);
  if (std::fabs(x) > limit) {
    a = rounded(x * 0x1p-53);
    r.scaled_case = 1;
  } else if (std::fabs(y) > limit) {
    b = rounded(y * 0x1p-53);
    r.scaled_case = 2;
  } else if (std::fabs(r.p) > plimit) {
    if (std::fabs(x) >= std::fabs(y))
      a = rounded(x * 0x1p-53);
    else
      b = rounded(y * 0x1p-53);
    r.scaled_case = 3;
  }
  if (r.scaled_case != 0) {
    s = 0x1p53;
    q = rounded(a * b);
  }
  const double c = 134217729.0;
  double ta = rounded(a * c);
  double ah = rounded(ta - rounded(ta - a));
  double al = rounded(a - ah);
  double tb = rounded(b * c);
  double bh = rounded(tb - rounded(tb - b));
  double bl = rounded(b - bh);
  double e = rounded(rounded(ah * bh) - q);
  e = rounded(e + rounded(ah * bl));
  e = rounded(e + rounded(al * bh));
  e = rounded(e + rounded(al * bl));
  r.e = rounded(e * s);
  return r;
}

TEST(TwoProduct, DocumentedCases) {
  struct Case {
    const char *name;
    double x, y;
    uint64_t want_p, want_e;
  };
  const double a996 = ieee(0, 996 + 1023, 1);  // (1 + 2^-52) * 2^996
  const double b1 = ieee(0, 1023, 1);          // 1 + 2^-52
  const Case cases[] = {
      {"3 x 0.3333333333333333", 3.0, 0.3333333333333333, bits_of(1.0), 0xBC90000000000000ULL},
      {"(1e300, 0.1): |x| > 2^995", 1e300, 0.1, bits_of(1e299), bits_of(5.551115123125783e282)},
      {"(0.1, 1e300): |y| > 2^995", 0.1, 1e300, bits_of(1e299), bits_of(5.551115123125783e282)},
      {"(1 + 2^-52) 2^996 x (1 + 2^-52): error 2^892", a996, b1, 0x7E30000000000002ULL, 0x77B0000000000000ULL},
      {"(1 + 2^-52)^2: unscaled, error 2^-104", b1, b1, 0x3FF0000000000002ULL, 0x3970000000000000ULL},
      {"|p| > 2^1000, |x| >= |y|: tie in the product", 1.5 * pow2(510), ieee(0, 500 + 1023, 1),
       0x7F18000000000002ULL, 0xFBC0000000000000ULL},
      {"|p| > 2^1000, |x| < |y|", ieee(0, 500 + 1023, 1), 1.5 * pow2(510), 0x7F18000000000002ULL,
       0xFBC0000000000000ULL},
      {"((2 - 2^-52) 2^511)^2: unscaled, a partial product would overflow", ieee(0, 511 + 1023, t::kFracMask),
       ieee(0, 511 + 1023, t::kFracMask), 0x7FEFFFFFFFFFFFFEULL, 0x7950000000000000ULL},
      {"(2^-600, 2^-600): below the subnormal range", pow2(-600), pow2(-600), 0, 0},
      {"(+Inf, 2)", t::kInf, 2.0, t::kPosInf, 0},
      {"(-Inf, 3)", -t::kInf, 3.0, t::kNegInf, 0},
      {"(2, NaN)", 2.0, double_of(t::kQNan), t::kQNan, 0},
      {"(1e200, 1e200) overflows", 1e200, 1e200, t::kPosInf, 0},
      {"(-1e200, 1e200) overflows", -1e200, 1e200, t::kNegInf, 0},
      {"exact product: e = +0", 3.0, 0.5, bits_of(1.5), 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    mrv::TwoProduct r = mrv::two_product(c.x, c.y);
    EXPECT_BITS(r.product, c.want_p);
    EXPECT_BITS(r.error, c.want_e);
    Split ref = reference_split(c.x, c.y);
    EXPECT_BITS(ref.p, c.want_p) << "reference";
    EXPECT_BITS(ref.e, c.want_e) << "reference";
    if (!oracle::is_nonfinite(c.want_p) && oracle::product_clear_of_underflow(c.x, c.y)) {
      EXPECT_TRUE(oracle::product_split_is_exact(c.x, c.y, r.product, r.error));
    }
  }
  // Infinity times zero: a NaN product and error 0.
  mrv::TwoProduct z = mrv::two_product(t::kInf, 0.0);
  EXPECT_TRUE(std::isnan(z.product));
  EXPECT_BITS(z.error, 0);
}

double random_operand(std::mt19937_64 &rng, int family) {
  int sign = static_cast<int>(rng() & 1);
  uint64_t f = rng();
  switch (family) {
    case 0: return ieee(sign, 1 + static_cast<int>(rng() % 2046), f);             // any normal
    case 1: return ieee(sign, 1023 + 960 + static_cast<int>(rng() % 64), f);      // near the top
    case 2: return ieee(sign, 1023 + static_cast<int>(rng() % 120) - 60, f);      // ordinary
    case 3: return ieee(sign, 1023 + 480 + static_cast<int>(rng() % 40), f);      // product near 2^1000
    case 4: return ieee(sign, static_cast<int>(rng() % 3), f);                    // subnormal, tiny
    case 5: return ieee(sign, 1023 - 470 + static_cast<int>(rng() % 40), f);      // product near underflow
    case 6: return ieee(sign, 1023 - 540 + static_cast<int>(rng() % 40), f);      // product in the subnormal range
    case 7: return ieee(sign, 1023 + 505 + static_cast<int>(rng() % 8), t::kFracMask - (f & 0xFF));  // product near max
    default: return ieee(sign, 1 + static_cast<int>(rng() % 2046), f & 0xFFFFFFF800000ULL);  // few bits
  }
}

TEST(TwoProduct, RandomPairsAreExactAndBitIdentical) {
  std::mt19937_64 rng(314159);
  int counts[4] = {0, 0, 0, 0};
  int exact_checked = 0, underflowing = 0, nonfinite = 0;
  for (int i = 0; i < 300000; ++i) {
    int fx = static_cast<int>(rng() % 9), fy = static_cast<int>(rng() % 9);
    if (fx == 7 || fy == 7) fx = fy = 7;  // both operands near 2^511: products near the top
    double x = random_operand(rng, fx), y = random_operand(rng, fy);
    if (i % 2) std::swap(x, y);
    mrv::TwoProduct r = mrv::two_product(x, y);
    Split ref = reference_split(x, y);
    ASSERT_EQ(bits_of(r.product), bits_of(ref.p)) << oracle::hex(x) << " * " << oracle::hex(y);
    ASSERT_EQ(bits_of(r.error), bits_of(ref.e))
        << oracle::hex(x) << " * " << oracle::hex(y) << ": error " << oracle::hex(r.error) << ", formula gives "
        << oracle::hex(ref.e);
    ASSERT_EQ(bits_of(r.product), oracle::rounded_product_bits(x, y)) << oracle::hex(x) << " * " << oracle::hex(y);
    if (oracle::is_nonfinite(bits_of(r.product))) {
      ++nonfinite;
      continue;
    }
    ++counts[ref.scaled_case];
    bool normal_operands = std::isnormal(x) && std::isnormal(y);
    if (normal_operands && oracle::product_clear_of_underflow(x, y)) {
      ++exact_checked;
      ASSERT_TRUE(oracle::product_split_is_exact(x, y, r.product, r.error))
          << oracle::hex(x) << " * " << oracle::hex(y) << " = " << oracle::hex(r.product) << " + "
          << oracle::hex(r.error);
    } else {
      ++underflowing;
    }
  }
  std::printf("[ split ] unscaled %d, case1 %d, case2 %d, case3 %d, exact-checked %d, underflowing %d, "
              "non-finite %d\n",
              counts[0], counts[1], counts[2], counts[3], exact_checked, underflowing, nonfinite);
  EXPECT_GT(counts[0], 1000);
  EXPECT_GT(counts[1], 1000);
  EXPECT_GT(counts[2], 1000);
  EXPECT_GT(counts[3], 100);
  EXPECT_GT(exact_checked, 100000);
  EXPECT_GT(underflowing, 1000);
  EXPECT_GT(nonfinite, 1000);
}

// Summing p and e of each pair in an accumulator gives the exact dot product
// (the use the dot products and the C table make of the split).
TEST(TwoProduct, ExactDotThroughTheAccumulator) {
  std::mt19937_64 rng(27);
  for (int iter = 0; iter < 500; ++iter) {
    int n = 1 + static_cast<int>(rng() % 300);
    std::vector<double> ps, es;
    oracle::Exact want;  // exact dot product, units of 2^-1075: products kept clear of underflow
    bool representable = true;
    for (int i = 0; i < n; ++i) {
      double x = random_operand(rng, 2), y = random_operand(rng, 2);
      mrv::TwoProduct r = mrv::two_product(x, y);
      ps.push_back(r.product);
      es.push_back(r.error);
      representable = representable && oracle::product_split_is_exact(x, y, r.product, r.error);
      want.add(r.product);
      want.add(r.error);
    }
    ASSERT_TRUE(representable);
    sacc_small_accumulator s = t::fresh_small();
    t::add_all(&s, ps);
    t::add_all(&s, es);
    t::LargePtr l = t::fresh_large();
    t::add_all(l.get(), ps);
    t::add_all(l.get(), es);
    uint64_t w = want.round().bits;
    ASSERT_BITS(sacc_small_round(&s), w);
    ASSERT_BITS(sacc_large_round(l.get()), w);
  }
  // The classic example: 3 * fl(1/3) - 1 = -2^-54 exactly.
  mrv::TwoProduct a = mrv::two_product(3.0, 1.0 / 3.0), b = mrv::two_product(1.0, -1.0);
  sacc_small_accumulator s = t::small_of({a.product, b.product, a.error, b.error});
  EXPECT_BITS(sacc_small_round(&s), 0xBC90000000000000ULL);
  // With a = (1 + 2^-52) 2^996, b = 1 + 2^-52: a*b - fl(a*b) = 2^892.
  double x = ieee(0, 2019, 1), y = ieee(0, 1023, 1);
  mrv::TwoProduct c = mrv::two_product(x, y), d = mrv::two_product(c.product, -1.0);
  sacc_small_accumulator s2 = t::small_of({c.product, c.error, d.product, d.error});
  EXPECT_BITS(sacc_small_round(&s2), bits_of(pow2(892)));
}

}  // namespace

namespace {

// Whether two_product takes its unscaled steps for the pair (x, y).
bool takes_unscaled_steps(double x, double y) {
  double p = x * y;
  return !oracle::is_nonfinite(bits_of(p)) && std::fabs(x) <= pow2(995) && std::fabs(y) <= pow2(995) &&
         std::fabs(p) <= pow2(1000);
}

void expect_pair_by_pair(const std::vector<double> &x, const std::vector<double> &y,
                         const std::vector<double> &p, const std::vector<double> &e, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    mrv::TwoProduct r = mrv::two_product(x[i], y[i]);
    ASSERT_EQ(bits_of(p[i]), bits_of(r.product)) << "pair " << i << ": " << oracle::hex(x[i]) << " * " << oracle::hex(y[i]);
    ASSERT_EQ(bits_of(e[i]), bits_of(r.error)) << "pair " << i << ": " << oracle::hex(x[i]) << " * " << oracle::hex(y[i]);
  }
}

// Families whose pairs never need scaling, underflowing products included.
double unscaled_operand(std::mt19937_64 &rng) {
  static const int families[] = {2, 2, 2, 4, 5, 6, 8};
  double v;
  do {
    v = random_operand(rng, families[rng() % 7]);
  } while (std::fabs(v) > pow2(500));
  return v;
}

}  // namespace

// The lane split (two or four pairs at a time) must give two_product's bits
// for every pair it takes, and must refuse a run holding any pair that
// two_product would scale or whose product is not finite; the limits
// themselves (2^995, 2^1000) still take the unscaled steps.
TEST(TwoProductLanes, AcceptExactlyTheUnscaledPairsAndMatchTheirBits) {
#ifndef MRV_HAVE_LANE_SPLIT
  GTEST_SKIP() << "no lane split on this target";
#else
  using Lanes = bool (*)(const double *, const double *, int64_t, double *, double *, bool *);
  struct Kernel {
    const char *name;
    Lanes run;
    size_t lanes;
  };
  std::vector<Kernel> kernels = {{"two lanes", mrv::two_product_lanes<mrv::v2d>, 2}};
#ifdef MRV_HAVE_AVX2_LANES
  if (__builtin_cpu_supports("avx2")) kernels.push_back({"four lanes (AVX2)", mrv::two_product_lanes_avx2, 4});
#endif
  const double below = std::nextafter(pow2(995), 0.0), above = std::nextafter(pow2(995), 1e308);
  struct Special {
    const char *name;
    double x, y;
  };
  const Special specials[] = {
      {"operand 2^995", pow2(995), 0.75},
      {"operand just below 2^995", below, -0.75},
      {"operand just above 2^995", above, 0.5},
      {"second operand just above 2^995", 0.5, -above},
      {"product 2^1000", pow2(500), -pow2(500)},
      {"product just above 2^1000", pow2(500), std::nextafter(pow2(500), 1e308)},
      {"product overflows", 1e200, 1e200},
      {"NaN operand", double_of(t::kQNan), 1.0},
      {"infinite operand", 2.0, -t::kInf},
      {"infinity times zero", t::kInf, 0.0},
      {"zero times 2^1023", 0.0, pow2(1023)},
      {"subnormal times subnormal", t::kMinSub, -t::kMinSub},
      {"a tiny product of normal operands", pow2(-500), 1.5 * pow2(-470)},
      {"just above the tiny products", pow2(-480), pow2(-480)},
  };
  std::mt19937_64 rng(2718);
  for (const Kernel &k : kernels) {
    SCOPED_TRACE(k.name);
    for (int iter = 0; iter < 3000; ++iter) {
      size_t n = iter % 10 == 0 ? 2048 : rng() % 40;
      std::vector<double> x(n), y(n), p(n), e(n);
      for (size_t i = 0; i < n; ++i) {
        x[i] = unscaled_operand(rng);
        y[i] = unscaled_operand(rng);
      }
      if (n > 0 && iter % 2 == 1) {  // one special pair somewhere
        const Special &s = specials[rng() % std::size(specials)];
        size_t at = rng() % n;
        x[at] = s.x;
        y[at] = s.y;
      }
      size_t covered = n - n % k.lanes;
      bool want = true;
      for (size_t i = 0; i < covered; ++i) want = want && takes_unscaled_steps(x[i], y[i]);
      bool tiny = false;
      bool got = k.run(x.data(), y.data(), static_cast<int64_t>(n), p.data(), e.data(), &tiny);
      ASSERT_EQ(got, want) << "n = " << n;
      if (got) {
        ASSERT_NO_FATAL_FAILURE(expect_pair_by_pair(x, y, p, e, covered));
        // The tiny pairs among those it took are reported, and only they.
        bool want_tiny = false;
        for (size_t i = 0; i < covered; ++i) want_tiny = want_tiny || mrv::is_tiny_pair(x[i], y[i], p[i]);
        ASSERT_EQ(tiny, want_tiny) << "n = " << n;
      }
    }
  }
#endif
}

// The block split gives two_product's bits pair by pair whatever the block
// holds: the lanes where they can, two_product for the rest.
// On either path: the FMA path redoes by the split every pair it cannot
// take, and gives the split's bits for the others.
TEST(TwoProductLanes, BlockMatchesPairByPair) {
  for (const t::ProductPathCase &path : t::product_paths()) {
    SCOPED_TRACE(path.name);
    t::UsingProductPath using_path(path.path);
    ASSERT_EQ(mrv::product_path(), path.path);
    std::mt19937_64 rng(16180);
    for (int iter = 0; iter < 2000; ++iter) {
      size_t n = iter % 20 == 0 ? 2048 : rng() % 70;
      bool mixed = iter % 3 == 0;  // every family, so scaling and non-finite products
      std::vector<double> x(n), y(n), p(n), e(n);
      for (size_t i = 0; i < n; ++i) {
        x[i] = mixed ? random_operand(rng, static_cast<int>(rng() % 9)) : unscaled_operand(rng);
        y[i] = mixed ? random_operand(rng, static_cast<int>(rng() % 9)) : unscaled_operand(rng);
      }
      bool flagged = mrv::two_product_block(x.data(), y.data(), static_cast<int64_t>(n), p.data(), e.data());
      ASSERT_NO_FATAL_FAILURE(expect_pair_by_pair(x, y, p, e, n));
      // A block holding a tiny pair says so (tiny_products.h relies on it).
      bool tiny = false;
      for (size_t i = 0; i < n; ++i) tiny = tiny || mrv::is_tiny_pair(x[i], y[i], p[i]);
      if (tiny) {
        ASSERT_TRUE(flagged) << "n = " << n;
      }
    }
  }
}

// The pairs at the edges of what the FMA lanes take: products on either side
// of 2^-960, zeros of both signs against every kind of operand, and the
// largest products. Each pair sits in every lane of a block, among ordinary
// pairs; on each path the block must give the split's bits and, clear of
// underflow, the exact product (the oracle).
TEST(TwoProductLanes, FmaEdgesGiveTheSplitsBits) {
  struct Case {
    const char *name;
    double x, y;
  };
  const double edge = 0x1p-480;
  const Case cases[] = {
      {"product 2^-960", edge, -edge},
      {"product just below 2^-960", std::nextafter(edge, 0.0), edge * (1 + 0x1p-52)},
      {"product just above 2^-960, inexact", edge * (1 + 0x1p-52), edge * (1 + 0x1p-51)},
      {"product near 2^-961, inexact", 0x1.fffffffffffffp-481, -0x1.0000000000001p-481},
      {"product near 2^-1000, inexact", 0x1.3456789abcdefp-500, 0x1.fedcba9876543p-500},
      {"subnormal product", 0x1.3456789abcdefp-530, 0x1.fedcba9876543p-530},
      {"product underflows to zero", 0x1p-600, -0x1p-600},
      {"subnormal times 2^100", 0x0.123456789abcdp-1022, 0x1.fedcba9876543p100},
      {"subnormal times 2^970", -0x0.123456789abcdp-1022, 0x1.fedcba9876543p970},
      {"+0 times 3", 0.0, 3.0},
      {"-0 times 3", -0.0, 3.0},
      {"3 times -0", 3.0, -0.0},
      {"-0 times -0", -0.0, -0.0},
      {"0 times 2^1023", 0.0, pow2(1023)},
      {"-0 times the smallest subnormal", -0.0, t::kMinSub},
      {"0 times infinity", 0.0, t::kInf},
      {"-0 times NaN", -0.0, double_of(t::kQNan)},
      {"largest product", 0x1.fffffffffffffp511, 0x1.fffffffffffffp511},
      {"operand above 2^995", 0x1.23456789abcdep1000, 0x1.fedcba9876543p-3},
      {"product above 2^1000", 0x1.23456789abcdep600, 0x1.fedcba9876543p450},
      {"product overflows", 1e200, -1e200},
  };
  for (const t::ProductPathCase &path : t::product_paths()) {
    t::UsingProductPath using_path(path.path);
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(path.name) + ": " + c.name);
      mrv::TwoProduct want = mrv::two_product(c.x, c.y);
      for (int lane = 0; lane < 7; ++lane) {
        double x[7] = {1.5, -2.25, 3.0, 0.1, 7.0, -0.3, 5.5}, y[7] = {0.7, 1.1, -0.9, 3.3, 0.2, 9.0, 0.4};
        x[lane] = c.x;
        y[lane] = c.y;
        double p[7], e[7];
        mrv::two_product_block(x, y, 7, p, e);
        ASSERT_BITS(p[lane], bits_of(want.product)) << "lane " << lane;
        ASSERT_BITS(e[lane], bits_of(want.error)) << "lane " << lane;
        ASSERT_NO_FATAL_FAILURE(expect_pair_by_pair({x, x + 7}, {y, y + 7}, {p, p + 7}, {e, e + 7}, 7));
      }
      if (!oracle::is_nonfinite(bits_of(want.product)) && oracle::product_clear_of_underflow(c.x, c.y)) {
        EXPECT_TRUE(oracle::product_split_is_exact(c.x, c.y, want.product, want.error));
      }
    }
  }
}

// Random pairs of every family, on each path: exact against the oracle
// wherever the product is clear of underflow, and the split's bits always.
// Counts that the corpus reached the pairs the FMA lanes hand back.
TEST(TwoProductLanes, BothPathsAreExactOnRandomBlocks) {
  for (const t::ProductPathCase &path : t::product_paths()) {
    SCOPED_TRACE(path.name);
    t::UsingProductPath using_path(path.path);
    std::mt19937_64 rng(4242);
    int exact = 0, handed_back = 0;
    for (int iter = 0; iter < 200; ++iter) {
      const size_t n = 1000;
      std::vector<double> x(n), y(n), p(n), e(n);
      for (size_t i = 0; i < n; ++i) {
        x[i] = random_operand(rng, static_cast<int>(rng() % 9));
        y[i] = random_operand(rng, static_cast<int>(rng() % 9));
      }
      mrv::two_product_block(x.data(), y.data(), static_cast<int64_t>(n), p.data(), e.data());
      ASSERT_NO_FATAL_FAILURE(expect_pair_by_pair(x, y, p, e, n));
      for (size_t i = 0; i < n; ++i) {
        double m = std::fabs(p[i]);
        if (!(m >= mrv::kFmaLowest && m <= mrv::kLargestFinite)) ++handed_back;
        if (oracle::is_nonfinite(bits_of(p[i])) || !oracle::product_clear_of_underflow(x[i], y[i])) continue;
        ++exact;
        ASSERT_TRUE(oracle::product_split_is_exact(x[i], y[i], p[i], e[i]))
            << oracle::hex(x[i]) << " * " << oracle::hex(y[i]);
      }
    }
    EXPECT_GT(exact, 100000);
    EXPECT_GT(handed_back, 10000);
  }
}
