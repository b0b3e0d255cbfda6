// Grouped variances and standard deviations: every group of seeded series
// against the oracle's moment, in both forms of the sums, with var()'s
// rules for NA, NaN, infinities and short groups.
#include <cmath>
#include <random>

#include "core/grouped/grouped_moments.h"
#include "core/running/window_moments.h"
#include "test_support.h"

namespace {

using namespace t::names;

// A NaN whose low word is 1954, so only a comparison of bits, as at the end of the test, tells it
// from kQNan.
constexpr uint64_t kNaBits = 0x7FF00000000007A2ULL;  // R's NA

TEST(GroupedMoments, EveryGroupMatchesTheOracle) {
  std::mt19937_64 g(41);
  std::normal_distribution<double> normal;
  const double pick[] = {double_of(kNaBits), double_of(t::kQNan), t::kInf, -t::kInf, 0.0};
  // Kinds 0 and 4 are both plain normals; kind 4 puts all the rows in a single group.
  for (int kind = 0; kind < 5; ++kind) {
    int nrow = 400;
    int64_t ngroups = kind == 4 ? 1 : 37;
    std::vector<double> x(static_cast<size_t>(nrow));
    std::vector<int> codes(static_cast<size_t>(nrow));
    for (int i = 0; i < nrow; ++i) {
      double v = normal(g);
      if (kind == 1) v = 1e12 + v;                                              // a large mean
      // Exponents run from -1074 to 1019, so values reach down into the subnormals, while a draw
      // below 32 in size still stays finite at the top.
      if (kind == 2) v = std::ldexp(v, static_cast<int>(g() % 2094) - 1074);  // anywhere
      if (kind == 3 && g() % 9 == 0) v = pick[g() % 5];                        // not finite
      x[static_cast<size_t>(i)] = v;
      codes[static_cast<size_t>(i)] = 1 + static_cast<int>(g() % static_cast<uint64_t>(ngroups));
    }
    std::vector<int> order(static_cast<size_t>(nrow));
    // One more entry than groups: the rows of group k, from 0, are order[start[k]] up to but not
    // including order[start[k + 1]].
    std::vector<int64_t> start(static_cast<size_t>(ngroups + 1));
    mrv::group_rows(codes.data(), nrow, ngroups, order.data(), start.data());
    // The two low bits go to the kernels as options; bit 4 is this test's own and picks the
    // streamed path.
    for (int32_t flags = 0; flags < 8; ++flags) {
      std::vector<double> scratch(static_cast<size_t>(nrow)), out(static_cast<size_t>(ngroups));
      if (flags & 4) {
        // Streamed, the groups of wide spans gathered after.
        std::vector<mrv::group_sums> sums(static_cast<size_t>(ngroups));
        std::vector<mrv::group_pairs> pairs(static_cast<size_t>(ngroups));
        std::vector<int64_t> sizes(static_cast<size_t>(ngroups));
        mrv::group_sizes(codes.data(), nrow, ngroups, sizes.data());
        // The pairs first, or the exact sums alone, by turns.
        int64_t refused;
        // For kind 0, flags 4 and 6 take one form and flags 5 and 7 the other; odd kinds swap
        // them.
        int64_t slow = mrv::grouped_moments_stream(x.data(), nrow, codes.data(), ngroups,
                                                   sizes.data(), flags & 3, (flags + kind) % 2 == 0,
                                                   pairs.data(), sums.data(), out.data(),
                                                   &refused);
        if (kind == 2) {
          EXPECT_GT(slow, 0);
        }
        if (kind == 0) {
          EXPECT_EQ(slow, 0);
        }
        // Works on the same sums and out as the streamed call, so it has to come after it.
        mrv::grouped_moments_column(x.data(), order.data(), start.data(), ngroups, flags & 3,
                                    scratch.data(), out.data(), sums.data());
      } else {
        mrv::grouped_moments_column(x.data(), order.data(), start.data(), ngroups, flags,
                                    scratch.data(), out.data());
      }
      for (int64_t grp = 0; grp < ngroups; ++grp) {
        std::vector<double> finite;
        int64_t held = 0, nan = 0, inf = 0;
        for (int i = 0; i < nrow; ++i) {
          if (codes[static_cast<size_t>(i)] != grp + 1) continue;
          double v = x[static_cast<size_t>(i)];
          if (std::isnan(v)) {
            // Left before held is counted, so with this flag a group of one number and three NaNs
            // is short and wants NA.
            if (flags & mrv::kWindowSkipNan) continue;
            ++nan;
          } else if (std::isinf(v)) {
            ++inf;
          } else {
            finite.push_back(v);
          }
          ++held;
        }
        // The order decides: a lone infinity is a short group and wants NA, while an infinity
        // among two or more wants NaN. The oracle is reached only with at least two values, all
        // finite.
        uint64_t want = nan || held < 2 ? kNaBits
                        : inf           ? t::kQNan
                        : ((flags & mrv::kWindowSd) ? oracle::standard_deviation(finite)
                                                    : oracle::variance(finite)).bits;
        ASSERT_BITS(out[static_cast<size_t>(grp)], want) << "kind " << kind << ", flags " << flags
                                                         << ", group " << grp;
      }
    }
  }
}

// Groups with no rows, and the order of the rows kept within each group.
TEST(GroupedMoments, GroupRowsKeepsTheOrder) {
  std::vector<int> codes = {3, 1, 3, 3, 1};
  std::vector<int> order(5);
  std::vector<int64_t> start(5);
  mrv::group_rows(codes.data(), 5, 4, order.data(), start.data());
  // Rows count from 0 though codes count from 1: group 1 holds rows 1 and 4, group 3 rows 0, 2 and
  // 3.
  EXPECT_EQ(order, (std::vector<int>{1, 4, 0, 2, 3}));
  // Groups 2 and 4 are empty, so their start equals the next one: 2 to 2 and 5 to 5.
  EXPECT_EQ(start, (std::vector<int64_t>{0, 2, 2, 5, 5}));
}

}  // namespace
