// The certified cascades of core/cascade/cascade_sum.h against the oracle: every sum
// and mean they settle, by the first cascade and by the second, on
// distributions that make them hard (ties, cancellation, exponents over the
// whole range, subnormals, sums at the overflow edge), and the row margins
// built on them for wide-range data. The counters prove that the hard paths
// were reached: ties settled by the second cascade, means scaled from out
// of the split range, sums left to an accumulator.
#include <cmath>
#include <random>
#include <string>

#include "core/margins/margins.h"
#include "core/cascade/cascade_sum.h"
#include "test_support.h"

namespace {

using namespace t::names;

using t::kRNa;

double draw(std::mt19937_64 &g, int kind) {
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> uniform(-1, 1);
  double sign = (g() & 1) ? -1.0 : 1.0;
  switch (kind) {
    case 0: return normal(g);
    case 1: return normal(g) * std::pow(10.0, 600 * uniform(g) / 2);  // wide
    case 2: return std::ldexp(sign * (1.0 + static_cast<double>(g() % 4) / 4), static_cast<int>(g() % 2098) - 1074);
    case 3: return (g() % 2) ? sign : sign * pow2(-53 - static_cast<int>(g() % 2));  // ties
    case 4: return sign * t::kMinSub * static_cast<double>(g() % 4096);  // subnormals
    case 5: return sign * t::kMaxDouble * std::ldexp(static_cast<double>(1 + g() % 1024), -10);
    case 6: return (g() % 3) ? sign * 1e300 : std::ldexp(normal(g), -700);  // cancellation
    case 7: return static_cast<double>(static_cast<int64_t>(g() % 2001) - 1000) / 8;
    case 8: return (g() % 2) ? 0.0 : -0.0;
    default: return std::ldexp(normal(g), -1000);  // small, near the subnormals
  }
}
constexpr int kKinds = 10;

#ifdef MRV_CASCADE_SUMS
TEST(CascadeSum, SettledSumsAndMeansAreExact) {
  std::mt19937_64 g(20261218);
  long first = 0, second = 0, left = 0, ties = 0, means = 0, scaled = 0, mean_ties = 0;
  for (int rep = 0; rep < 30000; ++rep) {
    int kind = rep % kKinds;
    int n = 1 + static_cast<int>(g() % 40);
    std::vector<double> v;
    for (int i = 0; i < n; ++i) v.push_back(draw(g, kind == 2 && rep % 3 ? static_cast<int>(g() % kKinds) : kind));
    SCOPED_TRACE(oracle::hex_list(v));
    Exact exact = Exact::of(v);
    oracle::Rounded sum = exact.round();
    oracle::Rounded mean = exact.divide(static_cast<uint64_t>(n));
    mrv::cascade_sum c = mrv::cascade_values<mrv::double_values>(v.data(), n);
    double got;
    if (mrv::settle_cascade_sum(c, &got)) {
      ++first;
      ASSERT_BITS(got, sum.bits);
    } else if (mrv::settle_exactly<mrv::double_values>(v.data(), n, 1, false, &got)) {
      ++second;
      ties += sum.tie;
      ASSERT_BITS(got, sum.bits);
    } else {
      ++left;
    }
    bool in_range = std::fabs(c.s) >= mrv::kSplitLowest && std::fabs(c.s) <= mrv::kSplitHighest;
    if (mrv::settle_cascade_mean(c, static_cast<double>(n), &got) ||
        mrv::settle_exactly<mrv::double_values>(v.data(), n, 1, true, &got)) {
      ++means;
      scaled += !in_range;
      mean_ties += mean.tie;
      ASSERT_BITS(got, mean.bits);
    }
  }
  EXPECT_GT(first, 10000);
  EXPECT_GT(second, 500);
  EXPECT_GT(ties, 250);  // exact ties, rounded by the hardware's one addition
  EXPECT_GT(left, 50);  // and some sums are left to an accumulator
  EXPECT_GT(means, 15000);
  EXPECT_GT(scaled, 1500);
  EXPECT_GT(mean_ties, 25);
}

// Hand-made cases whose answers are known: ties either way, the overflow
// edge, an exact zero from values of opposite signs, subnormal results.
TEST(CascadeSum, EdgeCases) {
  struct Case {
    const char *name;
    std::vector<double> values;
  };
  const double big = t::kMaxDouble;
  const Case cases[] = {
      {"tie to even, down", {1.0, pow2(-53)}},
      {"tie to even, up", {1.0 + pow2(-52), pow2(-53)}},
      {"just above a tie", {1.0, pow2(-53), pow2(-1074)}},
      {"just below a tie", {1.0, pow2(-53), -pow2(-1074)}},
      {"exact zero", {1e300, 1.0, -1e300, -1.0}},
      {"negative zeros", {-0.0, -0.0}},
      {"subnormal result", {pow2(-1000), -pow2(-1000), pow2(-1074), pow2(-1073)}},
      {"overflow", {big, big, -big}},
      {"past the largest double", {big, big * pow2(-53)}},
      {"below the overflow threshold", {big, big * pow2(-54)}},
      {"cancellation across the range", {pow2(1023), 1.0, -pow2(1023), pow2(-1074)}},
      // The mean 2^-1022 - (2/3) 2^-1074 is subnormal; rounded to 53 bits
      // first, it is a tie at the subnormal spacing, which rounds up to 2^-1022.
      {"a mean just below the normal range",
       {pow2(-1022) - pow2(-1074), pow2(-1022) - pow2(-1074), pow2(-1022),
        pow2(-1022) - pow2(-1074), pow2(-1022) - pow2(-1074), pow2(-1022)}},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    int64_t n = t::size_of(k.values);
    Exact exact = Exact::of(k.values);
    mrv::cascade_sum c = mrv::cascade_values<mrv::double_values>(k.values.data(), n);
    double got;
    if (mrv::settle_cascade_sum(c, &got) ||
        mrv::settle_exactly<mrv::double_values>(k.values.data(), n, 1, false, &got)) {
      EXPECT_BITS(got, exact.round().bits);
    }
    if (mrv::settle_cascade_mean(c, static_cast<double>(n), &got) ||
        mrv::settle_exactly<mrv::double_values>(k.values.data(), n, 1, true, &got)) {
      EXPECT_BITS(got, exact.divide(static_cast<uint64_t>(n)).bits);
    }
  }
}

// Long vectors cross the cascade's looks at its partial sums: it settles
// them as before, and leaves to an accumulator every one with a NaN or an
// infinity, or with a partial sum that overflows, wherever that comes.
TEST(CascadeSum, LongVectorsStopAtTheFirstNonFinitePartialSum) {
  std::mt19937_64 g(20270103);
  std::normal_distribution<double> normal;
  const int64_t n = 5001;
  std::vector<double> base(n);
  for (double &v : base) v = normal(g);
  double got;
  ASSERT_TRUE(mrv::cascade_vector_result<mrv::double_values>(base.data(), n, false, &got));
  EXPECT_BITS(got, Exact::of(base).round().bits);
  const double big = t::kMaxDouble;
  const double bad[] = {double_of(kRNa), double_of(t::kQNan), t::kInf, -t::kInf};
  for (int64_t at : {int64_t{0}, int64_t{1023}, int64_t{1024}, int64_t{4095}, n - 1}) {
    for (double b : bad) {
      std::vector<double> v = base;
      v[at] = b;
      SCOPED_TRACE(std::to_string(at) + " " + std::to_string(b));
      EXPECT_FALSE(mrv::cascade_vector_result<mrv::double_values>(v.data(), n, false, &got));
      EXPECT_FALSE(mrv::cascade_vector_result<mrv::double_values>(v.data(), n, true, &got));
    }
    // Finite values whose running sums overflow (in the lane that takes
    // positions at and at + 4), their exact sum back in range.
    if (at + 8 < n) {
      std::vector<double> v = base;
      v[at] = v[at + 4] = big;
      v[at + 8] = -big;
      SCOPED_TRACE(std::to_string(at) + " overflow");
      EXPECT_FALSE(mrv::cascade_vector_result<mrv::double_values>(v.data(), n, false, &got));
    }
  }
}

#endif  // MRV_CASCADE_SUMS

// Rows (double and integer) and columns of wide-range and mixed data
// through row_margins and column_margins, against the oracle, NA, NaN and
// infinities among them.
TEST(CascadeSum, RowMarginsOfWideData) {
  std::mt19937_64 g(20261219);
  const int64_t shapes[][2] = {{1, 1}, {4, 3}, {9, 10}, {33, 7}, {8, 300}, {100, 3}};
  const double special[] = {double_of(kRNa), double_of(t::kQNan), t::kInf, -t::kInf};
  for (int rep = 0; rep < 60; ++rep) {
    const int64_t *s = shapes[rep % 6];
    int64_t nrow = s[0], ncol = s[1];
    std::vector<double> x;
    std::vector<int> ints;
    for (int64_t k = 0; k < nrow * ncol; ++k) {
      int kind = rep % 2 ? 1 : static_cast<int>(g() % kKinds);
      x.push_back(g() % 40 == 0 ? special[g() % 4] : draw(g, kind));
      ints.push_back(g() % 40 == 0 ? INT32_MIN : static_cast<int>(g() % 200001) - 100000);
    }
    for (int na_rm = 0; na_rm < 2; ++na_rm) {
      for (int mean = 0; mean < 2; ++mean) {
        mrv::margin_shape shape{nrow, ncol, na_rm == 1};
        mrv::reduce_status status{false, false};
        std::vector<double> rows(static_cast<size_t>(nrow)), int_rows(static_cast<size_t>(nrow));
        mrv::row_margins<mrv::double_values>(x.data(), shape, mean == 1, rows.data(), &status);
        mrv::row_margins<mrv::int_values>(ints.data(), shape, mean == 1, int_rows.data(), &status);
        std::vector<double> cols(static_cast<size_t>(ncol));
        mrv::column_margins<mrv::double_values>(x.data(), shape, mean == 1, nullptr, cols.data(), &status);
        for (int64_t j = 0; j < ncol; ++j) {
          std::vector<double> c(x.begin() + j * nrow, x.begin() + (j + 1) * nrow);
          SCOPED_TRACE(testing::Message() << "na_rm " << na_rm << ", mean " << mean << ", column "
                                          << j << ": " << oracle::hex_list(c));
          ASSERT_BITS(cols[static_cast<size_t>(j)], t::reduction_expected(c, na_rm == 1, mean == 1));
        }
        for (int64_t i = 0; i < nrow; ++i) {
          std::vector<double> r, ri;
          for (int64_t j = 0; j < ncol; ++j) {
            r.push_back(x[static_cast<size_t>(i + j * nrow)]);
            int v = ints[static_cast<size_t>(i + j * nrow)];
            ri.push_back(v == INT32_MIN ? special[0] : static_cast<double>(v));
          }
          SCOPED_TRACE(testing::Message() << "na_rm " << na_rm << ", mean " << mean << ", row "
                                          << i << ": " << oracle::hex_list(r));
          ASSERT_BITS(rows[static_cast<size_t>(i)], t::reduction_expected(r, na_rm == 1, mean == 1));
          ASSERT_BITS(int_rows[static_cast<size_t>(i)], t::reduction_expected(ri, na_rm == 1, mean == 1));
        }
      }
    }
  }
}

}  // namespace
