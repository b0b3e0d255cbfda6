// Exact quotients of an accumulator by a count: the reciprocal long division
// of the row means (core/accumulator/reciprocal.h) against the oracle and against the
// core's own division, on ties, subnormal results, negative values, the
// record's extremes and every divisor width.
#include <random>

#include "core/accumulator/reciprocal.h"
#include "test_support.h"

namespace {

using namespace t::names;

struct Reached {
  long ties = 0, subnormal = 0, negative = 0, checked = 0;
};

// The reciprocal division of a copy of `a` by d: the oracle's quotient, and
// the bits of sacc_small_div_unsigned.
::testing::AssertionResult DividesExactly(const sacc_small_accumulator &a, uint32_t d,
                                          const Model &want, Reached *reached) {
  sacc_small_accumulator copy = a;
  double got = mrv::small_div_reciprocal(&copy, mrv::make_reciprocal(d));
  uint64_t want_bits = want.div_unsigned_bits(d);
  double core = sacc_small_div_unsigned(&a, d);
  if (bits_of(got) != want_bits || bits_of(core) != want_bits)
    return ::testing::AssertionFailure()
           << "divided by " << d << ": got " << oracle::hex(got) << ", the core "
           << oracle::hex(core) << ", want " << oracle::hex(double_of(want_bits));
  if (want.nonfinite.inf == 0 && want.nonfinite.nan == 0) {
    oracle::Rounded r = want.value.divide(d);
    reached->ties += r.tie;
    reached->subnormal += r.subnormal;
    reached->negative += want.value.sign() < 0;
    ++reached->checked;
  }
  return ::testing::AssertionSuccess();
}

TEST(Reciprocal, Table) {
  struct Case {
    const char *name;
    std::vector<double> values;
    uint32_t d;
  };
  const double third = 1.0 / 3;
  const std::vector<Case> cases = {
      {"zero", {}, 7},
      {"one by one", {1.0}, 1},
      {"a tie at 2^-53 divided by 2", {1.0, pow2(-52)}, 2},
      {"five odd half-units by ten", {5 * (1.0 + pow2(-52)), 5 * pow2(-53)}, 10},
      {"negative tie", {-3.0, -pow2(-51)}, 2},
      {"1e20 + 1 - 1e20 by 3", {1e20, 1.0, -1e20}, 3},
      {"thirds", {third, third, third}, 3},
      {"largest divisor", {t::kMaxDouble, t::kMaxDouble}, 4294967295u},
      {"power-of-two divisor", {1e300, 1e-300}, 65536},
      {"a subnormal quotient", {pow2(-1000)}, 4294967295u},
      {"a quotient at the subnormal edge", {pow2(-990), pow2(-1074)}, 1u << 31},
      {"tiny value, small divisor", {t::kMinSub * 6}, 4},
      {"the top of the record", {t::kMaxDouble, t::kMaxDouble, t::kMaxDouble}, 3},
      {"infinity recorded", {1.0, t::kInf}, 3},
      {"NaN recorded", {1.0, double_of(t::kQNan)}, 3},
      {"both infinities", {t::kInf, -t::kInf}, 5},
  };
  Reached reached;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Model want;
    want.add_all(c.values);
    EXPECT_TRUE(DividesExactly(t::small_of(c.values), c.d, want, &reached));
  }
  EXPECT_GT(reached.ties, 0);
  EXPECT_GT(reached.subnormal, 0);
}

// Sums of every scale and sign, divided by counts of every width; records
// with a counter in the middle (unpropagated carries) too.
TEST(Reciprocal, RandomAgainstOracle) {
  std::mt19937_64 g(20261219);
  std::normal_distribution<double> normal;
  Reached reached;
  for (int rep = 0; rep < 20000; ++rep) {
    int n = 1 + static_cast<int>(g() % 40);
    int scale = static_cast<int>(g() % 2000) - 1050;
    std::vector<double> v;
    for (int i = 0; i < n; ++i) {
      double x = std::ldexp(normal(g), scale + static_cast<int>(g() % 80) - 40);
      // Half-units and halves of odd numbers make exact ties after division.
      if (rep % 5 == 0) x = std::ldexp(static_cast<double>(static_cast<int64_t>(g() % 2001) - 1000), scale);
      if (rep % 10 == 0) x = std::ldexp(1.0, 53 + static_cast<int>(g() % 3)) + static_cast<double>(g() % 8);
      v.push_back(x);
    }
    uint32_t d;
    switch (rep % 4) {
      case 0: d = 1 + static_cast<uint32_t>(g() % 16); break;
      case 1: d = 1 + static_cast<uint32_t>(g() % 100000); break;
      case 2: d = static_cast<uint32_t>(g()) | 1u; break;
      default: d = 1u << (g() % 32); break;
    }
    // Integer sums of 54 bits and more by small even counts meet ties.
    if (rep % 5 == 0 && rep % 2 == 0) d = 2u << (g() % 3);
    Model want;
    want.add_all(v);
    if (!want.value.in_accumulator_range()) continue;
    SCOPED_TRACE(oracle::hex_list(v));
    ASSERT_TRUE(DividesExactly(t::small_of(v), d, want, &reached));
  }
  EXPECT_GT(reached.ties, 10);
  EXPECT_GT(reached.subnormal, 10);
  EXPECT_GT(reached.negative, 1000);
}

}  // namespace
