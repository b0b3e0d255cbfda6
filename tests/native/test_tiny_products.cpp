// Dot products whose products are too small for p + e
// (core/exact_product/tiny_products.h), through every dot kernel of the
// core: the threaded parts, the strided tiles, the sparse dots and the
// certified cascade, against the oracle's exact dot rounded once. Products
// of every exponent from 2^-2148 to 2^2046 are drawn, on each product path
// and under flush-to-zero and denormals-are-zero.
#include <algorithm>
#include <cfenv>
#include <iterator>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "core/cascade/cascade_dot.h"
#include "core/matrix_product/sparse_dot.h"
#include "core/matrix_product/strided_product.h"
#include "core/threads/threaded.h"
#include "fp_modes.h"
#include "product_paths.h"
#include "test_support.h"

namespace {

using namespace t::names;
using t::ieee;
using t::pow2;

struct Kernel {
  std::string name;
  double value;
};

// The threaded parts, cut into `parts` and merged.
double threaded_dot(const std::vector<double> &x, const std::vector<double> &y, int parts) {
  std::vector<sacc_large_accumulator> accs(static_cast<size_t>(parts));
  std::vector<mrv::tiny_products> tiny(accs.size());
  mrv::threads_init(accs.data(), parts);
  for (auto &r : tiny) mrv::tiny_start(&r);
  mrv::threads_add_products<mrv::double_values, mrv::double_values>(
      accs.data(), tiny.data(), parts, x.data(), y.data(), t::size_of(x));
  mrv::threads_merge(accs.data(), parts);
  mrv::threads_merge_tiny(tiny.data(), parts);
  return sacc_large_round_tiny(accs.data(), tiny.data());
}

// One entry of a strided tile, on a small or a large accumulator; the terms
// in two stretches.
double tile_dot(const std::vector<double> &x, const std::vector<double> &y, bool large) {
  const int64_t n = t::size_of(x);
  mrv::strided_rows a = {x.data(), n, 1}, b = {y.data(), n, 1};
  std::vector<acc_slot> slots(static_cast<size_t>(mrv::kTileRows * mrv::kTileRows));
  std::vector<mrv::tiny_products> tiny(slots.size());
  t::LargePtr big = t::fresh_large();
  acc_slot_start(&slots[0], large ? big.get() : nullptr);
  mrv::tiny_start(&tiny[0]);
  std::vector<double> scratch(static_cast<size_t>(mrv::kTileScratch));
  mrv::add_tile_products(a, 0, 1, b, 0, 1, 0, n / 2, slots.data(), tiny.data(), scratch.data());
  mrv::add_tile_products(a, 0, 1, b, 0, 1, n / 2, n, slots.data(), tiny.data(), scratch.data());
  return acc_slot_value_tiny(&slots[0], &tiny[0]);
}

// Two sparse columns holding every row.
double sparse_dot(const std::vector<double> &x, const std::vector<double> &y, bool large) {
  std::vector<int32_t> rows(x.size());
  for (size_t i = 0; i < rows.size(); ++i) rows[i] = static_cast<int32_t>(i);
  sparse_column a = {rows.data(), x.data(), t::size_of(x)}, b = {rows.data(), y.data(), t::size_of(y)};
  mrv::tiny_products tiny;
  mrv::tiny_start(&tiny);
  if (large) {
    t::LargePtr acc = t::fresh_large();
    sacc_large_add_sparse_dot(acc.get(), &tiny, &a, &b);
    return sacc_large_round_tiny(acc.get(), &tiny);
  }
  sacc_small_accumulator acc = t::fresh_small();
  sacc_small_add_sparse_dot(&acc, &tiny, &a, &b);
  return sacc_small_round_tiny(&acc, &tiny);
}

std::vector<Kernel> every_kernel(const std::vector<double> &x, const std::vector<double> &y) {
  std::vector<Kernel> out = {
      {"threads/1", threaded_dot(x, y, 1)},     {"threads/3", threaded_dot(x, y, 3)},
      {"tile/small", tile_dot(x, y, false)},    {"tile/large", tile_dot(x, y, true)},
      {"sparse/small", sparse_dot(x, y, false)}, {"sparse/large", sparse_dot(x, y, true)},
  };
#ifdef MRV_CASCADE_DOTS
  mrv::dot_cascade c = mrv::dot_cascade_start();
  mrv::dot_cascade_add(&c, x.data(), y.data(), t::size_of(x));
  double settled;
  if (mrv::dot_cascade_settle(c, &settled)) out.push_back({"cascade", settled});
#endif
  return out;
}

// Every kernel gives `want` on every product path, in the caller's modes.
void expect_every_kernel(const std::vector<double> &x, const std::vector<double> &y,
                         uint64_t want, const std::string &what) {
  for (const t::ProductPathCase &path : t::product_paths()) {
    t::UsingProductPath using_path(path.path);
    for (const Kernel &k : every_kernel(x, y))
      ASSERT_BITS(k.value, want) << what << " by " << k.name << " on the " << path.name << " path";
  }
}

// A random double of unbiased exponent e (-1074 to 1023; below -1022 a
// subnormal whose leading bit is that of 2^e) and sign.
double with_exponent(std::mt19937_64 &rng, int e) {
  uint64_t fraction = rng() & t::kFracMask;
  int sign = static_cast<int>(rng() & 1);
  if (e >= -1022) return ieee(sign, e + 1023, fraction);
  int lead = e + 1074;  // bit of the leading one in the fraction field
  uint64_t below = lead == 0 ? 0 : fraction & ((uint64_t{1} << lead) - 1);
  return ieee(sign, 0, (uint64_t{1} << lead) | below);
}

// The products of a block and its tiny record, formed on a path.
struct BlockProducts {
  std::vector<double> products, errors;
  mrv::tiny_products tiny;
};

BlockProducts block_on(mrv::ProductPath path, const std::vector<double> &x,
                       const std::vector<double> &y) {
  t::UsingProductPath using_path(path);
  BlockProducts b = {std::vector<double>(x.size()), std::vector<double>(x.size()), {}};
  mrv::tiny_start(&b.tiny);
  mrv::exact_products_block(x.data(), y.data(), t::size_of(x), b.products.data(),
                            b.errors.data(), &b.tiny);
  return b;
}

// The FMA lanes that form tiny pairs scaled give the split path's products,
// errors and tiny record, bit for bit, with infinities, NaNs, zeros,
// overflowing products and every tail length among them, in every mode.
void expect_fma_block_as_split(const std::string &mode) {
  const double specials[] = {0.0, -0.0, HUGE_VAL, -HUGE_VAL, std::nan(""), 0x1p-1074, 0x1p1023};
  std::mt19937_64 rng(42);
  for (int64_t n : {int64_t{1}, int64_t{4}, int64_t{6}, int64_t{511}, int64_t{1029}}) {
    std::vector<double> x(static_cast<size_t>(n)), y(static_cast<size_t>(n));
    for (size_t i = 0; i < x.size(); ++i) {
      // Specials on either side, so that zeros meet infinities too.
      for (std::vector<double> *z : {&x, &y})
        (*z)[i] = rng() % 16 == 0 ? specials[rng() % std::size(specials)]
                                  : with_exponent(rng, -1074 + static_cast<int>(rng() % 2098));
    }
    // A tiny pair in the first lane and in the last (of the tail, if any).
    x.front() = with_exponent(rng, -600);
    y.front() = with_exponent(rng, -500);
    x.back() = with_exponent(rng, -1074);
    y.back() = with_exponent(rng, 60);
    SCOPED_TRACE(mode + ", " + std::to_string(n) + " pairs");
    BlockProducts split = block_on(mrv::ProductPath::split, x, y);
    BlockProducts fma = block_on(mrv::ProductPath::fma, x, y);
    for (size_t i = 0; i < x.size(); ++i) {
      ASSERT_BITS(fma.products[i], t::bits_of(split.products[i])) << "pair " << i;
      ASSERT_BITS(fma.errors[i], t::bits_of(split.errors[i])) << "pair " << i;
    }
    ASSERT_EQ(fma.tiny.used, split.tiny.used);
    ASSERT_EQ(split.tiny.used, 1);
    const sacc_small_accumulator &a = fma.tiny.sum, &b = split.tiny.sum;
    EXPECT_TRUE(std::equal(std::begin(a.chunk), std::end(a.chunk), std::begin(b.chunk)));
    EXPECT_EQ(a.carry_counter, b.carry_counter);
  }
}

TEST(TinyProducts, TheFmaLanesGiveTheSplitPathsBlock) {
  if (!mrv::fma_hardware()) GTEST_SKIP() << "no FMA on this processor";
  expect_fma_block_as_split("default modes");
  for (int mode : {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
    std::fesetround(mode);
    expect_fma_block_as_split("a directed rounding");
    std::fesetround(FE_TONEAREST);
  }
#ifdef MORVANE_HAVE_FLUSH_MODES
  t::FlushToZero flush;
  expect_fma_block_as_split("flush-to-zero and denormals-are-zero");
#endif
}

struct DotCase {
  std::string name;
  std::vector<double> x, y;
};

// Around a product of exponent pe (x of exponent ex): the pair, its
// negation against the next y (leaving x times one ulp of y), another pair of
// that product exponent, and a partner that cancels its rounded product or
// sits at the smallest subnormal.
DotCase bucket_case(std::mt19937_64 &rng, int pe) {
  int lo = std::max(-1074, pe - 1023), hi = std::min(1023, pe + 1074);
  int ex = lo + static_cast<int>(rng() % static_cast<uint64_t>(hi - lo + 1));
  int ey = pe - ex;
  double x = with_exponent(rng, ex), y = with_exponent(rng, ey);
  double y_next = std::nextafter(y, 2 * y);
  int ex2 = lo + static_cast<int>(rng() % static_cast<uint64_t>(hi - lo + 1));
  double x2 = with_exponent(rng, ex2), y2 = with_exponent(rng, pe - ex2);
  DotCase c{"product exponent " + std::to_string(pe) + " (" + std::to_string(ex) + " + " +
                std::to_string(ey) + ")",
            {x, -x, x2}, {y, y_next, y2}};
  switch (rng() % 3) {
    case 0: {
      double p = x * y;  // default modes here: the rounded product
      if (std::isfinite(p)) {
        c.x.push_back(-p);
        c.y.push_back(1.0);
      }
      break;
    }
    case 1:
      c.x.push_back(t::kMinSub);
      c.y.push_back(rng() & 1 ? 0.5 : 1.0);
      break;
    default:
      c.x.push_back(1.0);
      c.y.push_back(0.0);
  }
  return c;
}

bool finite_products(const DotCase &c) {
  for (size_t i = 0; i < c.x.size(); ++i)
    if (!std::isfinite(c.x[i] * c.y[i])) return false;
  return true;
}

// The cases that the first design got wrong, and the ties that
// only the remainder below the accumulators' unit decides.
std::vector<DotCase> named_cases() {
  const double m = t::kMinSub;
  std::vector<DotCase> cases = {
      {"a tiny product beside 1 + 2^-53", {1, pow2(-53), pow2(-550)}, {1, 1, pow2(-550)}},
      {"a thousand halves of the smallest subnormal",
       std::vector<double>(1000, pow2(-537)), std::vector<double>(1000, pow2(-538))},
      {"the smallest subnormal squared", {m}, {m}},
      {"half the smallest subnormal: a tie to zero", {pow2(-537)}, {pow2(-538)}},
      {"just above half the smallest subnormal", {pow2(-537)}, {std::nextafter(pow2(-538), 1.0)}},
      {"half a subnormal unit and 2^-2148: up", {pow2(-537), m}, {pow2(-538), m}},
      {"minus half a subnormal unit and 2^-2148: down to -0", {-pow2(-537), m}, {pow2(-538), m}},
      {"minus half a subnormal unit less 2^-2148: -2^-1074", {-pow2(-537), -m}, {pow2(-538), m}},
      {"five halves of a unit: a tie to even, 2^-1073", {pow2(-537), m}, {3 * pow2(-538), 1}},
      {"five halves of a unit less 2^-2148", {pow2(-537), m, -m}, {3 * pow2(-538), 1, m}},
      {"a tie above 2^-1022 broken by a tiny product", {1, pow2(-537), m}, {pow2(-1022), pow2(-538), m}},
      {"a tie above -2^-1022 kept", {-1, pow2(-537)}, {pow2(-1022), pow2(-538)}},
      {"tiny products that cancel exactly", {pow2(-600), -pow2(-600)}, {pow2(-500), pow2(-500)}},
      {"a tiny sum that carries into the normal range",
       std::vector<double>(4096, 0x1.fffffffffffffp-500), std::vector<double>(4096, 0x1.fffffffffffffp-500)},
      {"the largest tiny product against 1", {0x1.fffffffffffffp-961, 1}, {1, 1}},
      {"a subnormal times a large number", {m, -1}, {0x1.123456789abcdp100, 0x1.123456789abcdp-974}},
  };
  return cases;
}

TEST(TinyProducts, NamedCasesAreTheOraclesThroughEveryKernel) {
  for (const DotCase &c : named_cases()) {
    SCOPED_TRACE(c.name);
    uint64_t want = oracle::dot(c.x, c.y).bits;
    expect_every_kernel(c.x, c.y, want, c.name);
  }
  // The first two, as the R examples state them.
  EXPECT_BITS(threaded_dot({1, pow2(-53), pow2(-550)}, {1, 1, pow2(-550)}, 1),
              bits_of(1 + pow2(-52)));
  EXPECT_BITS(threaded_dot(std::vector<double>(1000, pow2(-537)),
                           std::vector<double>(1000, pow2(-538)), 2),
              bits_of(500 * t::kMinSub));
}

// Every product exponent, each a few times with other operand exponents,
// in the default modes and under flush-to-zero and denormals-are-zero
// (inputs and the oracle's value made beforehand, in the default modes).
void every_bucket(bool flush) {
  std::mt19937_64 rng(20270103);
  int tiny_cases = 0;
  for (int round = 0; round < 2; ++round) {
    for (int pe = -2148; pe <= 2046; ++pe) {
      DotCase c = bucket_case(rng, pe);
      if (!finite_products(c)) {
        // A product beyond the doubles counts as an infinity of its sign.
        c.x.resize(1);
        c.y.resize(1);
        double want = std::signbit(c.x[0]) != std::signbit(c.y[0]) ? -t::kInf : t::kInf;
        if (!std::isfinite(c.x[0] * c.y[0])) {
#ifdef MORVANE_HAVE_FLUSH_MODES
          if (flush) {
            t::FlushToZero modes;
            expect_every_kernel(c.x, c.y, bits_of(want), c.name);
            continue;
          }
#endif
          expect_every_kernel(c.x, c.y, bits_of(want), c.name);
        }
        continue;
      }
      tiny_cases += pe < -960 ? 1 : 0;
      uint64_t want = oracle::dot(c.x, c.y).bits;
#ifdef MORVANE_HAVE_FLUSH_MODES
      if (flush) {
        t::FlushToZero modes;
        ASSERT_TRUE(t::flushing_subnormals());
        expect_every_kernel(c.x, c.y, want, c.name);
        if (::testing::Test::HasFatalFailure()) return;
        continue;
      }
#endif
      expect_every_kernel(c.x, c.y, want, c.name);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  // The corpus reached the tiny products: every exponent below 2^-960.
  EXPECT_EQ(tiny_cases, 2 * (2148 - 960));
}

TEST(TinyProducts, EveryProductExponentIsTheOraclesThroughEveryKernel) { every_bucket(false); }

#ifdef MORVANE_HAVE_FLUSH_MODES
TEST(TinyProducts, EveryProductExponentUnderFlushToZero) { every_bucket(true); }
#endif

// Long dots of wide range: many tiny products among ordinary ones, so that
// the tiny record takes thousands of adds and the threads' records merge.
TEST(TinyProducts, LongDotsOfWideRangeAreTheOracles) {
  std::mt19937_64 rng(7);
  for (int iter = 0; iter < 6; ++iter) {
    size_t n = 3000 + static_cast<size_t>(rng() % 5000);
    std::vector<double> x(n), y(n);
    for (size_t i = 0; i < n; ++i) {
      bool tiny = rng() % 3 == 0;
      x[i] = with_exponent(rng, tiny ? -1074 + static_cast<int>(rng() % 600) : -50 + static_cast<int>(rng() % 100));
      y[i] = with_exponent(rng, tiny ? -600 + static_cast<int>(rng() % 300) : -1074 + static_cast<int>(rng() % 2097));
      if (!std::isfinite(x[i] * y[i])) y[i] = 1;
    }
    uint64_t want = oracle::dot(x, y).bits;
    expect_every_kernel(x, y, want, "iteration " + std::to_string(iter));
    for (int parts : {2, 7}) EXPECT_BITS(threaded_dot(x, y, parts), want) << parts << " parts";
  }
}

}  // namespace
