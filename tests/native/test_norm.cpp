// The Frobenius and Euclidean norms: the root of the exact sum of exact
// squares against the oracle, over the whole finite range (squares that
// the moments' products cannot hold among them), with NA, NaN and
// infinities.
#include <cmath>
#include <random>

#include "core/moments/norm.h"
#include "test_support.h"

namespace {

using namespace t::names;

constexpr uint64_t kNaBits = 0x7FF00000000007A2ULL;  // R's NA

uint64_t norm_bits(const std::vector<double> &x) {
  mrv::square_sums s;
  std::vector<sacc_large_accumulator> large(1);
  mrv::squares_start(&s, x.size() >= 128 ? large.data() : nullptr);
  // In two calls: the sums go on across them.
  size_t half = x.size() / 2;
  mrv::squares_add(&s, x.data(), static_cast<int64_t>(half));
  mrv::squares_add(&s, x.data() + half, static_cast<int64_t>(x.size() - half));
  return bits_of(mrv::squares_root(&s));
}

uint64_t want(const std::vector<double> &x) {
  Exact zero;
  oracle::ProductSum squares;
  for (double v : x) squares.add(v, v);
  return oracle::standard_deviation(zero, squares, 2).bits;  // sqrt((2 S2 - 0) / 2)
}

TEST(Norm, RandomSeriesMatchTheOracle) {
  std::mt19937_64 g(31);
  std::normal_distribution<double> normal;
  for (int kind = 0; kind < 5; ++kind) {
    for (int n : {1, 2, 5, 127, 128, 3000, 5000}) {
      std::vector<double> x = t::series(g, n, [&](int i, double sign) {
        switch (kind) {
          case 0: return normal(g);
          case 1: return std::ldexp(normal(g), static_cast<int>(g() % 2094) - 1074);  // anywhere
          case 2: return sign * t::kMinSub * static_cast<double>(g() % 100);          // subnormals
          case 3: return sign * t::kMaxDouble * (0.5 + std::ldexp(static_cast<double>(g() % 512), -10));
          default: return i % 100 == 7 ? 1e300 : normal(g) * 1e-200;  // one far value per block
        }
      });
      ASSERT_BITS(double_of(norm_bits(x)), want(x)) << "kind " << kind << ", n " << n;
    }
  }
}

TEST(Norm, EdgeCases) {
  struct Case {
    const char *name;
    std::vector<double> x;
    uint64_t want;
  };
  const double kNa = double_of(kNaBits);
  const double kNaN = double_of(t::kQNan);
  std::vector<Case> cases = {
      {"empty", {}, bits_of(0.0)},
      {"3, 4", {3, 4}, bits_of(5.0)},
      {"-0", {-0.0}, bits_of(0.0)},
      {"3, 4 least subnormals", {3 * t::kMinSub, 4 * t::kMinSub}, bits_of(5 * t::kMinSub)},
      {"2^511 and 2^-485 edges", {pow2(511), pow2(-486), pow2(510)}, want({pow2(511), pow2(-486), pow2(510)})},
      {"largest doubles", {t::kMaxDouble, t::kMaxDouble}, t::kPosInf},
      {"largest double alone", {-t::kMaxDouble}, bits_of(t::kMaxDouble)},
      {"NA wins", {1, kNaN, kNa, t::kInf}, kNaBits},
      {"NaN over infinity", {1, t::kInf, kNaN}, t::kQNan},
      {"infinity", {1, -t::kInf}, t::kPosInf},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_BITS(double_of(norm_bits(c.x)), c.want);
  }
}

}  // namespace
