// The rounded products of add_sqnorm and add_dot (core/exact_product/product.h): the
// same bits in every floating-point mode and whatever the hardware's NaN
// rules, checked against the GMP oracle, also under flush-to-zero and
// denormals-are-zero; and the block split of two_product.h, which runs in
// the default modes whatever the caller's.
#include <cmath>
#include <vector>

#include "fp_modes.h"
#include "product_paths.h"
#include "core/exact_product/product.h"
#include "test_support.h"
#include "core/exact_product/two_product.h"

namespace {

using namespace t::names;

constexpr uint64_t kNA = 0x7FF00000000007A2ULL;  // R's NA: a signalling pattern
constexpr uint64_t kQuietNA = kNA | (1ULL << 51);

uint64_t splitmix(uint64_t &state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Pairs whose products lie around the subnormal range, cross it, or are
// normal with a subnormal operand: what the modes could change.
std::vector<std::pair<double, double>> finite_pairs() {
  std::vector<std::pair<double, double>> pairs = {
      {pow2(-537), pow2(-537)},                // 2^-1074 exactly
      {pow2(-537), pow2(-538)},                // half the smallest subnormal: ties to 0
      {1.5 * pow2(-537), pow2(-538)},          // 0.75 of it: rounds up
      {t::kMinSub, pow2(1000)},                // subnormal operand, normal product
      {t::kMinSub, -t::kMaxDouble},            // about -2^-50
      {t::kMinNormal, 1.0 - 0x1p-53},          // just below the smallest normal
      {ieee(0, 0, t::kFracMask), 1.0 + 0x1p-52},  // the largest subnormal, times a bit more
      {-3.0, t::kMinSub},
      {0x1.fffffffffffffp-1, pow2(-1022)},     // rounds to the smallest normal
      {0.1, 0.3},
      {t::kMaxDouble, 2.0},                    // overflow
      {0.0, -5.0},
  };
  uint64_t state = 20261218;
  for (int i = 0; i < 20000; ++i) {
    uint64_t a = splitmix(state), b = splitmix(state);
    // Exponents chosen so that the product's lands within 60 of the
    // subnormal boundary, either operand possibly subnormal.
    int ea = static_cast<int>(splitmix(state) % 1100);
    int eb = static_cast<int>(1023 + 1023 - 1022 - 60 + splitmix(state) % 120) - ea;
    if (eb < 0) eb = 0;
    if (eb > 2046) eb = 2046;
    pairs.push_back({ieee(static_cast<int>(a >> 63), ea, a), ieee(static_cast<int>(b >> 63), eb, b)});
  }
  return pairs;
}

void expect_rounded_products(const std::vector<std::pair<double, double>> &pairs) {
  for (auto [x, y] : pairs) {
    uint64_t want = oracle::rounded_product_bits(x, y);
    ASSERT_EQ(t::hexbits(mrv::product_bits(x, y)), t::hexbits(want))
        << oracle::hex(x) << " * " << oracle::hex(y);
    ASSERT_EQ(t::hexbits(mrv::product_bits_by_rule(bits_of(x), bits_of(y))), t::hexbits(want))
        << "by rule: " << oracle::hex(x) << " * " << oracle::hex(y);
  }
}

TEST(RoundedProduct, FiniteProductsAreCorrectlyRounded) { expect_rounded_products(finite_pairs()); }

#ifdef MORVANE_HAVE_FLUSH_MODES
TEST(RoundedProduct, FiniteProductsIgnoreFlushToZero) {
  std::vector<std::pair<double, double>> pairs = finite_pairs();
  t::FlushToZero modes;
  ASSERT_TRUE(t::flushing_subnormals());
  expect_rounded_products(pairs);
}
#endif

struct NanCase {
  const char *name;
  uint64_t x, y, want;
};

const NanCase kNanCases[] = {
    {"infinity times zero", t::kPosInf, 0, t::kQNan},
    {"zero times negative infinity", 0x8000000000000000ULL, t::kNegInf, t::kQNan},
    {"NA times a number is NA, quieted", kNA, 0x3FF0000000000000ULL, kQuietNA},
    {"a number times NA", 0x4000000000000000ULL, kNA, kQuietNA},
    {"NaN times NA: NA has the greater fraction", t::kQNan, kNA, kQuietNA},
    {"NA times NaN: the same in either order", kNA, t::kQNan, kQuietNA},
    {"a negative NaN is made positive", 0xFFF8000000000001ULL, 0x3FF0000000000000ULL,
     0x7FF8000000000001ULL},
    {"NaN times infinity", t::kQNan, t::kNegInf, t::kQNan},
    {"smallest subnormal times infinity is an infinity", 1, t::kNegInf, t::kNegInf},
};

void expect_nan_rule() {
  for (const NanCase &c : kNanCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(t::hexbits(mrv::product_bits(double_of(c.x), double_of(c.y))), t::hexbits(c.want));
  }
}

TEST(RoundedProduct, NanProductsFollowOneRule) { expect_nan_rule(); }

#ifdef MORVANE_HAVE_FLUSH_MODES
TEST(RoundedProduct, NanProductsIgnoreFlushToZero) {
  t::FlushToZero modes;
  expect_nan_rule();
}
#endif

#ifdef MORVANE_HAVE_FLUSH_MODES
// Subnormal operands and tiny products are what flush-to-zero would change:
// the block, on either path, must give the bits of the default modes, exact where the pair
// is clear of underflow, and leave the caller's modes as they were.
TEST(RoundedProduct, SplitBlockIgnoresFlushToZero) {
  for (const t::ProductPathCase &path : t::product_paths()) {
    SCOPED_TRACE(path.name);
    t::UsingProductPath using_path(path.path);
    std::vector<std::pair<double, double>> pairs = finite_pairs();
    std::vector<double> x, y;
    for (auto [a, b] : pairs) {
      x.push_back(a);
      y.push_back(b);
    }
    uint64_t state = 7;
    for (int i = 0; i < 2000; ++i) {  // a subnormal times a large number
      uint64_t f = splitmix(state);
      x.push_back(ieee(static_cast<int>(f >> 63), 0, f));
      y.push_back(ieee(0, 1023 + 100 + static_cast<int>(splitmix(state) % 900), splitmix(state)));
    }
    const int64_t n = t::size_of(x);
    std::vector<double> p(x.size()), e(x.size()), p_flushed(x.size()), e_flushed(x.size());
    mrv::two_product_block(x.data(), y.data(), n, p.data(), e.data());
    {
      t::FlushToZero modes;
      mrv::two_product_block(x.data(), y.data(), n, p_flushed.data(), e_flushed.data());
      EXPECT_TRUE(t::flushing_subnormals()) << "the caller's modes are back";
    }
    int exact = 0;
    for (size_t i = 0; i < x.size(); ++i) {
      SCOPED_TRACE(oracle::hex(x[i]) + " * " + oracle::hex(y[i]));
      ASSERT_EQ(t::hexbits(bits_of(p_flushed[i])), t::hexbits(bits_of(p[i])));
      ASSERT_EQ(t::hexbits(bits_of(e_flushed[i])), t::hexbits(bits_of(e[i])));
      ASSERT_EQ(t::hexbits(bits_of(p[i])), t::hexbits(oracle::rounded_product_bits(x[i], y[i])));
      if (oracle::product_clear_of_underflow(x[i], y[i]) && !oracle::is_nonfinite(bits_of(p[i]))) {
        ASSERT_TRUE(oracle::product_split_is_exact(x[i], y[i], p[i], e[i]));
        ++exact;
      }
    }
    EXPECT_GT(exact, 1500);  // most of the subnormal operands
  }
}
#endif

#ifdef MORVANE_HAVE_FLUSH_MODES
// The scalar two_product, as the means' settling calls it outside any
// block: the same bits under flush-to-zero and denormals-are-zero as in the
// default modes, which the oracle checks where the split is exact. Beside
// the pairs around the subnormal range, products that are normal while
// their errors or partial products are not.
TEST(RoundedProduct, ScalarSplitIgnoresFlushToZero) {
  std::vector<std::pair<double, double>> pairs = finite_pairs();
  for (double y : {pow2(-1000), pow2(-1021), 0x1.fffffffffffffp-971, pow2(-960)})
    pairs.push_back({1.0 + 0x1p-52, y});
  pairs.push_back({0x1.0000001p-500, -0x1.0000001p-500});
  pairs.push_back({t::kMaxDouble, 0x1p-1000});  // an operand scaled before the split
  int subnormal_errors = 0;
  for (auto [x, y] : pairs) {
    SCOPED_TRACE(oracle::hex(x) + " * " + oracle::hex(y));
    mrv::TwoProduct want = mrv::two_product(x, y);
    mrv::TwoProduct got;
    {
      t::FlushToZero modes;
      got = mrv::two_product(x, y);
      ASSERT_TRUE(t::flushing_subnormals()) << "the caller's modes are back";
    }
    ASSERT_BITS(got.product, bits_of(want.product));
    ASSERT_BITS(got.error, bits_of(want.error));
    ASSERT_EQ(t::hexbits(bits_of(want.product)), t::hexbits(oracle::rounded_product_bits(x, y)));
    if (oracle::product_clear_of_underflow(x, y) && !oracle::is_nonfinite(bits_of(want.product))) {
      ASSERT_TRUE(oracle::product_split_is_exact(x, y, want.product, want.error));
    }
    subnormal_errors += want.error != 0 && std::fabs(want.error) < t::kMinNormal ? 1 : 0;
  }
  EXPECT_GT(subnormal_errors, 100);  // the flushes the modes would have made
}
#endif

TEST(RoundedProduct, SplitNanProductsFollowTheRule) {
  for (const t::ProductPathCase &path : t::product_paths()) {
    SCOPED_TRACE(path.name);
    t::UsingProductPath using_path(path.path);
    for (const NanCase &c : kNanCases) {
      if (!std::isnan(double_of(c.want))) continue;
      SCOPED_TRACE(c.name);
      // Four pairs, so that both the lanes and the single pairs see it.
      double x[4] = {1.0, 2.0, 3.0, double_of(c.x)}, y[4] = {1.0, 2.0, 3.0, double_of(c.y)};
      double p[4], e[4];
      mrv::two_product_block(x, y, 4, p, e);
      EXPECT_EQ(t::hexbits(bits_of(p[3])), t::hexbits(c.want));
      EXPECT_BITS(e[3], 0);
      std::swap(x[0], x[3]);
      std::swap(y[0], y[3]);
      mrv::two_product_block(x, y, 4, p, e);
      EXPECT_EQ(t::hexbits(bits_of(p[0])), t::hexbits(c.want));
    }
  }
}

}  // namespace
