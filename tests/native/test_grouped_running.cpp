// Running sums by group against the oracle: every output of every group,
// on data the pairs certify and on data built to make them drop groups
// (ties, cancellation, tiny and overflowing sums, infinities and NaNs),
// with rows in no group among them; and the integer running sums by group
// against 64-bit sums.
#include <cfenv>
#include <climits>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "core/running/grouped_running.h"
#include "fp_modes.h"
#include "test_support.h"

namespace {

using namespace t::names;

// Memory for the kernels, released at the end of each test.
std::vector<std::unique_ptr<char[]>> g_blocks;
void *test_alloc(size_t count, size_t size) {
  g_blocks.emplace_back(new char[count * size + 1]);
  return g_blocks.back().get();
}

int64_t g_ticked = 0;
void count_ticks(void *, int64_t work) { g_ticked += work; }
const mrv::grouped_tick kTick = {count_ticks, nullptr};
constexpr int32_t kNo = mrv::kNoGroup;

// Codes from 1, as R's factors give them.
mrv::group_codes from_one(const std::vector<int32_t> &codes, int64_t groups) {
  return {codes.data(), 1, groups};
}

enum class Kind { normal, wide, ties, cancelling, tiny, overflowing, integers, nonfinite };

struct Case {
  const char *name;
  Kind kind;
  int64_t groups;
  bool drops;  // must send groups to the exact pass (else must certify)
};

const Case kCases[] = {
    {"normal, one group", Kind::normal, 1, false},
    {"normal, 10 groups", Kind::normal, 10, false},
    {"normal, many groups", Kind::normal, 700, false},
    {"wide exponents", Kind::wide, 10, false},
    {"ties", Kind::ties, 5, true},
    {"cancelling", Kind::cancelling, 5, false},
    {"tiny (1e-289 to 1e-301)", Kind::tiny, 20, false},
    {"overflowing", Kind::overflowing, 3, true},
    {"integers", Kind::integers, 50, false},
    {"infinities and NaNs", Kind::nonfinite, 8, true},
    // More groups than rows, past the count from which the pairs ahead are
    // fetched early; the dropped groups' rows come from their counts.
    {"wide, 20000 groups", Kind::wide, 20000, false},
    {"infinities and NaNs, 20000 groups", Kind::nonfinite, 20000, true},
};

double value_of(Kind kind, std::mt19937_64 &g, int64_t step) {
  std::normal_distribution<double> normal;
  double sign = g() % 2 ? 1.0 : -1.0;
  switch (kind) {
    case Kind::normal: return normal(g);
    case Kind::wide: return std::ldexp(normal(g), static_cast<int>(g() % 1200) - 600);
    // Half-units of the group's running sum's last place.
    // Half-units of the group's running sum's last place, and a few far
    // below it, so that the pair's bound is not zero.
    case Kind::ties:
      if (step > 0 && g() % 16 == 0) return sign * pow2(-60 - static_cast<int>(g() % 60));
      return step == 0 ? 1.0 : sign * pow2(-53 - static_cast<int>(g() % 3));
    // Large terms that cancel, leaving small noise (and exact zeros).
    case Kind::cancelling:
      return step % 2 ? -0x1p60 : 0x1p60 + (g() % 4 ? std::ldexp(normal(g), -20) : 0.0);
    case Kind::tiny: return std::ldexp(normal(g), -960 - static_cast<int>(g() % 40));
    case Kind::overflowing: return sign * t::kMaxDouble * (0.5 + 0.5 * std::ldexp(static_cast<double>(g() % 1024), -10));
    case Kind::integers: return static_cast<double>(static_cast<int64_t>(g() % 2001) - 1000);
    case Kind::nonfinite: {
      static const uint64_t kOdd[] = {t::kPosInf, t::kNegInf, t::kRNa, t::kQNan, t::kQNan | 5};
      if (g() % 40 == 0) return double_of(kOdd[g() % 5]);
      return normal(g);
    }
  }
  return 0;
}

// The outputs by exact arithmetic and cumsum's rules, group by group.
std::vector<uint64_t> oracle_sums(const std::vector<double> &x, const std::vector<int32_t> &codes,
                                  int64_t groups) {
  struct seen {
    Exact sum;
    bool na = false, nan = false, pos = false, neg = false;
  };
  std::vector<seen> by_group(static_cast<size_t>(groups));
  std::vector<uint64_t> want(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    if (codes[i] == kNo) {
      want[i] = bits_of(x[i]);
      continue;
    }
    seen &s = by_group[static_cast<size_t>(codes[i] - 1)];
    uint64_t b = bits_of(x[i]);
    if ((b & ~t::kSign) > t::kPosInf)
      ((b & 0xFFFFFFFFULL) == 1954 ? s.na : s.nan) = true;
    else if ((b & ~t::kSign) == t::kPosInf)
      (b == t::kPosInf ? s.pos : s.neg) = true;
    else
      s.sum.add(x[i]);
    want[i] = s.na ? t::kRNa
              : s.nan || (s.pos && s.neg) ? t::kQNan
              : s.pos ? t::kPosInf
              : s.neg ? t::kNegInf
                      : s.sum.round().bits;
  }
  return want;
}

::testing::AssertionResult SameBits(const std::vector<double> &x, const std::vector<int32_t> &codes,
                                    const std::vector<double> &got, const std::vector<uint64_t> &want) {
  for (size_t i = 0; i < x.size(); ++i) {
    if (bits_of(got[i]) != want[i])
      return ::testing::AssertionFailure() << "row " << i << " (group " << codes[i] << ", "
                                           << oracle::hex(x[i]) << "): " << oracle::hex(got[i])
                                           << ", want " << oracle::hex(double_of(want[i]));
  }
  return ::testing::AssertionSuccess();
}

TEST(GroupedRunningSums, EveryOutputMatchesTheOracle) {
  std::mt19937_64 g(20270103);
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    int64_t dropped = 0, certified = 0, outputs = 0;
    for (int rep = 0; rep < 6; ++rep) {
      int64_t n = 1 + static_cast<int64_t>(g() % 4000);
      std::vector<double> x(static_cast<size_t>(n));
      std::vector<int32_t> codes(static_cast<size_t>(n));
      std::vector<int64_t> steps(static_cast<size_t>(c.groups + 1), 0);
      for (int64_t i = 0; i < n; ++i) {
        // One row in 50 in no group.
        int32_t code = g() % 50 == 0 ? kNo : 1 + static_cast<int32_t>(g() % static_cast<uint64_t>(c.groups));
        codes[static_cast<size_t>(i)] = code;
        x[static_cast<size_t>(i)] = value_of(c.kind, g, code == kNo ? 0 : steps[static_cast<size_t>(code)]++);
      }
      std::vector<double> got(static_cast<size_t>(n));
      mrv::grouped_running_stats stats;
      g_ticked = 0;
      ASSERT_EQ(mrv::grouped_running_sums(x.data(), from_one(codes, c.groups), n, test_alloc, kTick,
                                          got.data(), &stats),
                -1);
      ASSERT_TRUE(SameBits(x, codes, got, oracle_sums(x, codes, c.groups))) << "rep " << rep;
      EXPECT_GE(g_ticked, n);
      dropped += stats.dropped_groups;
      certified += stats.certified;
      outputs += stats.certified + stats.exact_outputs;
    }
    g_blocks.clear();
    std::printf("%-22s %5lld groups dropped, %7lld of %7lld outputs certified\n", c.name,
                static_cast<long long>(dropped), static_cast<long long>(certified),
                static_cast<long long>(outputs));
    if (c.drops) {
      EXPECT_GT(dropped, 0);
    } else {
      EXPECT_GT(certified, 0);
    }
  }
}

// A term whose sum sits at a midpoint once the low part has lost its last
// bits (1 + 2^-53 with 2^-110 gone), the pair exact before it or not
// (2^-200 lost earlier): the lost bits decide, up or down, without the
// exact pass; a lost part within the earlier bound leaves it undecided,
// and so does a sum whose bound only comes near the midpoint.
void midpoints_decided_by_the_lost_bits() {
  struct Midpoint {
    const char *name;
    std::vector<double> x;
    bool settles;
  };
  const double u = 0x1p-53;
  const std::vector<Midpoint> cases = {
      {"exact pair, up", {1.0, 0x1p-110, u}, true},
      {"exact pair, down", {1.0, -0x1p-110, u}, true},
      {"exact pair, negative sum", {-1.0, -0x1p-110, -u}, true},
      {"below a power of two", {1.0, 0x1p-110, -0x1p-54}, true},
      {"bound before, up", {1.0, 0x1p-200, 0x1p-110, u}, true},
      {"bound before, down", {1.0, 0x1p-200, -0x1p-110, u}, true},
      {"lost bits within the bound", {1.0, 0x1p-60, 0x1p-120, -0x1p-60, 0x1p-130, u}, false},
      {"near the midpoint, not on it", {1.0, 0x1p-110, 0x1p-106, 0x1p-160, 0x1p-110, u}, false},
  };
  for (const Midpoint &c : cases) {
    SCOPED_TRACE(c.name);
    // The same rows twice, in two groups taking turns.
    std::vector<double> x;
    std::vector<int32_t> codes;
    for (double v : c.x) {
      for (int32_t g = 1; g <= 2; ++g) {
        x.push_back(v);
        codes.push_back(g);
      }
    }
    const int64_t n = static_cast<int64_t>(x.size());
    std::vector<double> got(x.size());
    mrv::grouped_running_stats stats;
    ASSERT_EQ(mrv::grouped_running_sums(x.data(), from_one(codes, 2), n, test_alloc, kTick,
                                        got.data(), &stats),
              -1);
    EXPECT_TRUE(SameBits(x, codes, got, oracle_sums(x, codes, 2)));
    if (c.settles) {
      EXPECT_EQ(stats.settled, 2);
      EXPECT_EQ(stats.dropped_groups, 0);
    } else {
      EXPECT_EQ(stats.settled, 0);
      EXPECT_EQ(stats.dropped_groups, 2);
    }
  }
}

TEST(GroupedRunningSums, MidpointsDecidedByTheLostBits) { midpoints_decided_by_the_lost_bits(); }

// The kernel sets the modes its pairs need and restores the caller's: the
// directed roundings, flush-to-zero and denormals-are-zero change no bit,
// at a midpoint or on wide and tiny sums.
TEST(GroupedRunningSums, IgnoreTheFloatingPointModes) {
  auto check = [] {
    midpoints_decided_by_the_lost_bits();
    std::mt19937_64 g(7);
    for (Kind kind : {Kind::wide, Kind::ties, Kind::tiny}) {
      const int64_t n = 3000, groups = 7;
      std::vector<double> x(n), got(n);
      std::vector<int32_t> codes(n);
      std::vector<int64_t> steps(groups + 1, 0);
      for (int64_t i = 0; i < n; ++i) {
        codes[static_cast<size_t>(i)] = 1 + static_cast<int32_t>(g() % groups);
        x[static_cast<size_t>(i)] = value_of(kind, g, steps[static_cast<size_t>(codes[static_cast<size_t>(i)])]++);
      }
      ASSERT_EQ(mrv::grouped_running_sums(x.data(), from_one(codes, groups), n, test_alloc, kTick,
                                          got.data(), nullptr),
                -1);
      EXPECT_TRUE(SameBits(x, codes, got, oracle_sums(x, codes, groups)));
    }
  };
  for (int rounding : {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
    SCOPED_TRACE(testing::Message() << "rounding mode " << rounding);
    std::fesetround(rounding);
    check();
    EXPECT_EQ(std::fegetround(), rounding);
    std::fesetround(FE_TONEAREST);
  }
#ifdef MORVANE_HAVE_FLUSH_MODES
  t::FlushToZero flush;
  ASSERT_TRUE(t::flushing_subnormals());
  check();
  EXPECT_TRUE(t::flushing_subnormals());
#endif
}

// Beyond 2^14 groups the rows go by blocks, each through the early-exit
// or the flat form of the test as the block before it suggests: short
// groups of wide terms (bounds turning nonzero within a block) and of
// integers (bounds staying zero) take both.
TEST(GroupedRunningSums, ManyGroupsTakeBothFormsOfTheTest) {
  std::mt19937_64 g(11);
  const int64_t n = 120000, groups = 17000;
  for (Kind kind : {Kind::wide, Kind::integers, Kind::ties}) {
    std::vector<double> x(n), got(n);
    std::vector<int32_t> codes(n);
    std::vector<int64_t> steps(groups + 1, 0);
    for (int64_t i = 0; i < n; ++i) {
      const int32_t code = 1 + static_cast<int32_t>(g() % groups);
      codes[static_cast<size_t>(i)] = code;
      x[static_cast<size_t>(i)] = value_of(kind, g, steps[static_cast<size_t>(code)]++);
    }
    ASSERT_EQ(mrv::grouped_running_sums(x.data(), from_one(codes, groups), n, test_alloc, kTick,
                                        got.data(), nullptr),
              -1);
    EXPECT_TRUE(SameBits(x, codes, got, oracle_sums(x, codes, groups)));
  }
  g_blocks.clear();
}

// Past a stretch of rows, where the pairs are renormalized: half a million
// rows on either side of the boundary, in few groups, with cancellation.
TEST(GroupedRunningSums, AcrossStretches) {
  std::mt19937_64 g(11);
  std::normal_distribution<double> normal;
  const int64_t n = (int64_t{1} << 20) + 500000, groups = 3;
  std::vector<double> x(static_cast<size_t>(n));
  std::vector<int32_t> codes(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    codes[static_cast<size_t>(i)] = 1 + static_cast<int32_t>(g() % groups);
    x[static_cast<size_t>(i)] = g() % 1000 == 0 ? 1e15 * normal(g) : normal(g);
  }
  std::vector<double> got(static_cast<size_t>(n));
  mrv::grouped_running_stats stats;
  mrv::grouped_running_sums(x.data(), from_one(codes, groups), n, test_alloc, kTick, got.data(), &stats);
  EXPECT_TRUE(SameBits(x, codes, got, oracle_sums(x, codes, groups)));
  EXPECT_EQ(stats.dropped_groups, 0);
  g_blocks.clear();
}

// Cancellation to the last bit of a group whose neighbours stay large: the
// pair of the small group must not borrow anything from the others.
TEST(GroupedRunningSums, CancellationWithinOneGroup) {
  const std::vector<double> x = {1e20, 1.0, 1e300, 1.0, -1e20, -1e300, 0x1p-1074, -1.0, 1e20};
  const std::vector<int32_t> codes = {1, 1, 2, kNo, 1, 2, 2, 1, kNo};
  std::vector<double> got(x.size());
  mrv::grouped_running_sums(x.data(), from_one(codes, 2), t::size_of(x), test_alloc, kTick, got.data(), nullptr);
  EXPECT_TRUE(SameBits(x, codes, got, oracle_sums(x, codes, 2)));
  EXPECT_BITS(got[4], bits_of(1.0));
  EXPECT_BITS(got[6], bits_of(0x1p-1074));
  EXPECT_BITS(got[7], bits_of(0.0));
  g_blocks.clear();
}

// No groups at all, groups without rows, codes from another base (raw
// integers as their own groups), and a code out of range, which stops the
// kernel at its row.
TEST(GroupedRunningSums, CodesAndTheirRange) {
  const std::vector<double> x = {1.5, -2.0, 3.0};
  std::vector<double> got(x.size());
  const std::vector<int32_t> none = {kNo, kNo, kNo};
  EXPECT_EQ(mrv::grouped_running_sums(x.data(), from_one(none, 0), 3, test_alloc, kTick, got.data(), nullptr), -1);
  EXPECT_TRUE(SameBits(x, none, got, oracle_sums(x, none, 0)));
  const std::vector<int32_t> sparse = {4, kNo, 4};
  EXPECT_EQ(mrv::grouped_running_sums(x.data(), from_one(sparse, 9), 3, test_alloc, kTick, got.data(), nullptr), -1);
  EXPECT_TRUE(SameBits(x, sparse, got, oracle_sums(x, sparse, 9)));
  // Groups -5 and 0 of the raw values from -5 to 0.
  const std::vector<int32_t> raw = {-5, 0, -5};
  EXPECT_EQ(mrv::grouped_running_sums(x.data(), {raw.data(), -5, 6}, 3, test_alloc, kTick, got.data(), nullptr), -1);
  EXPECT_BITS(got[1], bits_of(-2.0));
  EXPECT_BITS(got[2], bits_of(4.5));
  for (int32_t bad : {0, 10, -1, INT32_MAX}) {
    SCOPED_TRACE(bad);
    const std::vector<int32_t> codes = {1, bad, 1};
    EXPECT_EQ(mrv::grouped_running_sums(x.data(), from_one(codes, 9), 3, test_alloc, kTick, got.data(), nullptr), 1);
    const std::vector<int32_t> ints = {1, 2, 3};
    std::vector<int32_t> out(3);
    bool overflow = false;
    EXPECT_EQ(mrv::grouped_int_running_sums(ints.data(), from_one(codes, 9), 3, test_alloc, kTick, out.data(), &overflow), 1);
  }
  g_blocks.clear();
}

TEST(GroupedIntRunningSums, MatchSixtyFourBitSums) {
  constexpr int32_t kNa = INT32_MIN;
  struct IntCase {
    const char *name;
    std::vector<int32_t> x, codes;
    std::vector<int32_t> want;
    bool overflow;
  };
  const std::vector<IntCase> cases = {
      {"plain", {1, 2, 3, 4}, {1, 2, 1, 2}, {1, 2, 4, 6}, false},
      {"NA ends its group only", {1, kNa, 3, 4, 5}, {1, 1, 2, 1, 2}, {1, kNa, 3, kNa, 8}, false},
      {"overflow ends its group only",
       {INT32_MAX, 1, 5, -1},
       {1, 1, 2, 1},
       {INT32_MAX, kNa, 5, kNa},
       true},
      {"the lower bound is -INT_MAX", {-INT32_MAX, -1, 7}, {1, 1, 2}, {-INT32_MAX, kNa, 7}, true},
      {"no group keeps its value", {5, kNa, 6}, {kNo, kNo, 1}, {5, kNa, 6}, false},
  };
  for (const IntCase &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int32_t> got(c.x.size());
    bool overflow = false;
    EXPECT_EQ(mrv::grouped_int_running_sums(c.x.data(), from_one(c.codes, 2), static_cast<int64_t>(c.x.size()),
                                            test_alloc, kTick, got.data(), &overflow),
              -1);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(overflow, c.overflow);
  }
  // Random groups against a 64-bit model.
  std::mt19937_64 g(7);
  const int64_t n = 5000, groups = 30;
  std::vector<int32_t> x(n), codes(n), got(n);
  for (int64_t i = 0; i < n; ++i) {
    x[i] = static_cast<int32_t>(g() % 2000001) - 1000000;
    codes[i] = g() % (groups + 1) == 0 ? kNo : 1 + static_cast<int32_t>(g() % groups);
  }
  bool overflow = false;
  mrv::grouped_int_running_sums(x.data(), from_one(codes, groups), n, test_alloc, kTick, got.data(), &overflow);
  EXPECT_FALSE(overflow);
  std::vector<int64_t> sums(groups + 1, 0);
  for (int64_t i = 0; i < n; ++i) {
    int64_t want = codes[i] == kNo ? x[i] : (sums[codes[i]] += x[i]);
    ASSERT_EQ(got[i], want) << "row " << i;
  }
  g_blocks.clear();
}

TEST(GroupedInt64RunningSums, NaAndOverflowEndTheirGroupOnly) {
  constexpr int64_t kNa = INT64_MIN, kMax = INT64_MAX;
  struct Int64Case {
    const char *name;
    std::vector<int64_t> x;
    std::vector<int32_t> codes;
    std::vector<int64_t> want;
    bool overflow;
  };
  const std::vector<Int64Case> cases = {
      {"beyond 2^53, exact", {int64_t{1} << 62, 1, (int64_t{1} << 62) - 2}, {1, 1, 1},
       {int64_t{1} << 62, (int64_t{1} << 62) + 1, kMax}, false},
      {"NA", {1, kNa, 3, 4}, {1, 1, 2, 1}, {1, kNa, 3, kNa}, false},
      {"past the top", {kMax, 1, 2}, {1, 1, 2}, {kMax, kNa, 2}, true},
      {"onto the NA itself", {-kMax, -1, 5}, {1, 1, 1}, {-kMax, kNa, kNa}, true},
      {"no group keeps its value", {kNa, 6}, {kNo, 1}, {kNa, 6}, false},
  };
  for (const Int64Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int64_t> got(c.x.size());
    bool overflow = false;
    EXPECT_EQ(mrv::grouped_int64_running_sums(c.x.data(), from_one(c.codes, 2), static_cast<int64_t>(c.x.size()),
                                              test_alloc, kTick, got.data(), &overflow),
              -1);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(overflow, c.overflow);
  }
  g_blocks.clear();
}

}  // namespace
