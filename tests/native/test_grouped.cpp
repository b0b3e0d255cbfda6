// The streamed grouped sums and means (core/grouped/grouped_stream.h, rowsum.h,
// rowmean.h) and their threaded form (grouped_threads.h), against the
// oracle: every cell's exact sum, or its exact quotient by the values kept,
// rounded once, on 1 thread and on 2, 3 and 7, for double and integer data.
// Each case names the path of the stream it must reach (pairs settled
// exactly, settled by bounds, a spill, a column out of the split's range,
// cells summed again), and the test checks that it did.
#include <cmath>
#include <random>

#include "core/grouped/grouped_threads.h"
#include "core/grouped/rowmean.h"
#include "core/grouped/rowsum.h"
#include "test_support.h"

namespace {

using namespace t::names;

using t::kRNa;
const double kNA = double_of(kRNa);
constexpr int kNaInt = INT32_MIN;

void *heap_alloc(size_t count, size_t size) {
  static std::vector<std::unique_ptr<char[]>> blocks;
  blocks.emplace_back(new char[count * size + 1]);
  return blocks.back().get();
}

// What the stream did with column 0.
struct Paths {
  bool rest = false;          // some remainder: not every pair exact
  bool spilled = false;
  bool out_of_range = false;
  int64_t failing = 0;        // cells left to be summed again
};

enum Want { kExactPairs, kBoundedPairs, kSpill, kOutOfRange, kSummedAgain, kRounds };

struct Case {
  const char *name;
  int64_t nrow, ncol, ngroups;
  Want want;
  // Value of row i, column j (rng for the random parts).
  double (*value)(std::mt19937_64 &rng, int64_t i, int64_t j);
  // Group of row i, 1-based; null: random, one group taking a quarter.
  int (*code)(int64_t i, int64_t ngroups) = nullptr;
};

double normal(std::mt19937_64 &g) { return std::normal_distribution<double>()(g); }
double sign(std::mt19937_64 &g) { return (g() & 1) ? -1.0 : 1.0; }

const Case kCases[] = {
    // Multiples of 2^-20 below 2^10: every part on the grids, no remainder.
    {"short fractions", 20000, 2, 300, kExactPairs,
     [](std::mt19937_64 &g, int64_t, int64_t) {
       return std::ldexp(static_cast<double>(static_cast<int64_t>(g() % (1 << 30)) - (1 << 29)), -20);
     }},
    // Ordinary values with a few tiny ones: remainders, settled by bounds.
    {"normal with tiny", 9000, 2, 400, kBoundedPairs,
     [](std::mt19937_64 &g, int64_t i, int64_t) {
       return i % 1000 == 7 ? std::ldexp(normal(g), -200) : normal(g);
     }},
    // Halfway cases: 1 against +-2^-53 and 2^-54, sums and means at ties.
    {"ties", 12000, 1, 700, kExactPairs,
     [](std::mt19937_64 &g, int64_t, int64_t) {
       return (g() % 2) ? sign(g) * 3.0 : sign(g) * pow2(-52 - static_cast<int>(g() % 2));
     }},
    // The first block small, then values a million times larger: a spill.
    {"growing values", 15000, 2, 50, kSpill,
     [](std::mt19937_64 &g, int64_t i, int64_t) { return normal(g) * (i < 5000 ? 1.0 : 1e6); }},
    // Big values cancelling around small ones: pairs cannot settle.
    {"cancellation", 6000, 2, 40, kSummedAgain,
     [](std::mt19937_64 &g, int64_t i, int64_t) {
       return (i % 3) ? sign(g) * 0x1p60 : std::ldexp(normal(g), -60);
     }},
    // More failing cells than a round of slots, among more groups (whose
    // sigma is set from the column first): the sums by their rows, the
    // means in two rounds.
    {"cancellation, many groups", 15000, 1, 5000, kRounds,
     [](std::mt19937_64 &g, int64_t i, int64_t) {
       return i % 3 == 2 ? std::ldexp(normal(g), -70) : (i % 3 ? -0x1p70 : 0x1p70);
     },
     // rows 3k to 3k + 2 in group k + 1: 2^70, -2^70 and a tiny value
     [](int64_t i, int64_t) { return static_cast<int>(i / 3 + 1); }},
    {"subnormals", 5000, 1, 30, kOutOfRange,
     [](std::mt19937_64 &g, int64_t, int64_t) {
       return sign(g) * t::kMinSub * static_cast<double>(g() % 4096);
     }},
    // Sums beyond the largest double (infinite cells) and near it.
    {"overflow", 5000, 1, 30, kOutOfRange,
     [](std::mt19937_64 &g, int64_t, int64_t) {
       return (g() % 4 ? 1.0 : -1.0) * t::kMaxDouble * std::ldexp(static_cast<double>(1 + g() % 1024), -10);
     }},
    {"NA, NaN and infinities", 6000, 2, 60, kSummedAgain,
     [](std::mt19937_64 &g, int64_t, int64_t) {
       static const double special[] = {kNA, double_of(t::kQNan), t::kInf, -t::kInf};
       return (g() % 200) ? normal(g) : special[g() % 4];
     }},
    {"zeros, then NaN", 9000, 1, 20, kSummedAgain,
     [](std::mt19937_64 &g, int64_t i, int64_t) {
       return i == 8000 ? double_of(t::kQNan) : (i < 4500 ? ((g() & 1) ? 0.0 : -0.0) : normal(g));
     }},
};

std::vector<int> random_codes(std::mt19937_64 &g, int64_t nrow, int64_t ngroups) {
  std::vector<int> codes(static_cast<size_t>(nrow));
  // One group in four takes a quarter of the rows, so group sizes differ.
  for (auto &c : codes)
    c = 1 + static_cast<int>((g() % 4 == 0) ? 0 : g() % static_cast<uint64_t>(ngroups));
  return codes;
}

std::vector<int64_t> sizes_of(const std::vector<int> &codes, int64_t ngroups) {
  std::vector<int64_t> sizes(static_cast<size_t>(ngroups));
  EXPECT_EQ(mrv::count_group_rows(codes.data(), static_cast<int64_t>(codes.size()), ngroups,
                                  sizes.data()),
            -1);
  return sizes;
}

Paths paths_of(const std::vector<double> &x, const std::vector<int> &codes,
               const std::vector<int64_t> &sizes, int64_t ngroups) {
  int64_t largest = 0;
  for (int64_t s : sizes) largest = s > largest ? s : largest;
  auto alloc = heap_alloc;
  mrv::stream_state s = mrv::make_stream_state(ngroups, largest, alloc);
  bool overflow = false;
  mrv::sum_finish finish{&overflow};
  std::vector<double> cells(static_cast<size_t>(ngroups));
  mrv::no_tick tick;
  const int64_t nrow = static_cast<int64_t>(codes.size());
  Paths p;
  p.failing = mrv::stream_column<mrv::double_values>(s, x.data(), codes.data(), nrow, sizes.data(),
                                                     cells.data(), finish, tick);
  p.rest = !mrv::no_remainder(s.rest);
  p.spilled = s.spilled;
  p.out_of_range = s.out_of_range;
  return p;
}

// Every cell of out (ngroups x ncol) against the oracle.
void check_cells(const std::vector<double> &out, const std::vector<double> &x,
                 const std::vector<int> &codes, int64_t ncol, int64_t ngroups, bool na_rm,
                 bool mean) {
  const int64_t nrow = static_cast<int64_t>(codes.size());
  std::vector<std::vector<double>> cells(static_cast<size_t>(ngroups));
  for (int64_t j = 0; j < ncol; ++j) {
    for (auto &c : cells) c.clear();
    for (int64_t i = 0; i < nrow; ++i)
      cells[static_cast<size_t>(codes[static_cast<size_t>(i)] - 1)].push_back(x[static_cast<size_t>(i + j * nrow)]);
    for (int64_t g = 0; g < ngroups; ++g) {
      const auto &cell = cells[static_cast<size_t>(g)];
      SCOPED_TRACE(testing::Message() << (mean ? "mean" : "sum") << ", na_rm " << na_rm << ", group "
                                      << g << ", column " << j << ": " << oracle::hex_list(cell, 8));
      if (cell.empty() && mean) {
        ASSERT_BITS(out[static_cast<size_t>(g + j * ngroups)], t::kQNan);
        continue;
      }
      ASSERT_BITS(out[static_cast<size_t>(g + j * ngroups)], t::reduction_expected(cell, na_rm, mean));
    }
  }
}

template <class Values>
void check_kernels(const typename Values::element *data, const std::vector<double> &x,
                   const std::vector<int> &codes, int64_t ncol, int64_t ngroups) {
  const int64_t nrow = static_cast<int64_t>(codes.size());
  const std::vector<int64_t> sizes = sizes_of(codes, ngroups);
  int64_t largest = 0;
  for (int64_t s : sizes) largest = s > largest ? s : largest;
  const size_t cells = static_cast<size_t>(ngroups * ncol);
  for (int na_rm = 0; na_rm < 2; ++na_rm) {
    for (int mean = 0; mean < 2; ++mean) {
      // The kernels counting the groups themselves, on one thread.
      mrv::rowsum_shape shape{nrow, ncol, ngroups, na_rm == 1, codes.data()};
      std::vector<double> out(cells);
      bool overflow = false;
      if (mean)
        mrv::rowmean<Values>(data, shape, heap_alloc, out.data(), &overflow);
      else
        mrv::rowsum<Values>(data, shape, heap_alloc, out.data(), &overflow);
      EXPECT_FALSE(overflow);
      check_cells(out, x, codes, ncol, ngroups, na_rm == 1, mean == 1);
      if (testing::Test::HasFatalFailure()) return;
      // On threads, in stretches of 3000 rows: the same bits.
      shape.sizes = sizes.data();
      for (int nthreads : {1, 2, 3, 7}) {
        SCOPED_TRACE(testing::Message() << nthreads << " threads");
        auto alloc = heap_alloc;
        std::vector<mrv::stream_state> states;
        for (int k = 0; k < nthreads; ++k) states.push_back(mrv::make_stream_state(ngroups, largest, alloc));
        std::vector<double> threaded(cells), inverse(static_cast<size_t>(ngroups));
        mrv::grouped_threaded<Values>(data, shape, mean == 1, states.data(), nthreads, inverse.data(),
                                      threaded.data(), &overflow, mrv::no_tick(), 3000);
        for (size_t c = 0; c < cells; ++c) ASSERT_BITS(threaded[c], bits_of(out[c]));
      }
    }
  }
}

TEST(Grouped, EveryPathMatchesTheOracleOnAnyThreadCount) {
  std::mt19937_64 g(20261218);
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<double> x;
    for (int64_t j = 0; j < c.ncol; ++j)
      for (int64_t i = 0; i < c.nrow; ++i) x.push_back(c.value(g, i, j));
    std::vector<int> codes = random_codes(g, c.nrow, c.ngroups);
    if (c.code)
      for (int64_t i = 0; i < c.nrow; ++i) codes[static_cast<size_t>(i)] = c.code(i, c.ngroups);
    const Paths p = paths_of(x, codes, sizes_of(codes, c.ngroups), c.ngroups);
    switch (c.want) {
      case kExactPairs: EXPECT_TRUE(!p.rest && p.failing == 0 && !p.spilled); break;
      // Most cells settled by their bounds (those whose sums nearly cancel
      // are summed again).
      case kBoundedPairs: EXPECT_TRUE(p.rest && p.failing < c.ngroups / 10 && !p.out_of_range); break;
      case kSpill: EXPECT_TRUE(p.spilled); break;
      case kOutOfRange: EXPECT_TRUE(p.out_of_range && p.failing > 0); break;
      case kSummedAgain: EXPECT_TRUE(p.rest && p.failing > 0 && !p.out_of_range); break;
      case kRounds: EXPECT_TRUE(p.rest && p.failing > mrv::kStreamSlots); break;
    }
    check_kernels<mrv::double_values>(x.data(), x, codes, c.ncol, c.ngroups);
    if (testing::Test::HasFatalFailure()) return;
  }
}

// Integers (NA among them), and few groups large enough to be split a
// chunk of rows at a time (rowsum) or streamed with one sigma (rowmean).
TEST(Grouped, IntegersAndLargeGroupsMatchTheOracle) {
  std::mt19937_64 g(7);
  struct Shape {
    int64_t nrow, ngroups;
  };
  for (Shape s : {Shape{9000, 100}, Shape{70000, 3}}) {
    SCOPED_TRACE(testing::Message() << s.nrow << " rows, " << s.ngroups << " groups");
    std::vector<int> ints;
    std::vector<double> as_doubles;
    for (int64_t i = 0; i < s.nrow; ++i) {
      int v = (g() % 100 == 0) ? kNaInt : static_cast<int>(static_cast<int64_t>(g() % 4000001) - 2000000);
      ints.push_back(v);
      as_doubles.push_back(v == kNaInt ? kNA : static_cast<double>(v));
    }
    const std::vector<int> codes = random_codes(g, s.nrow, s.ngroups);
    check_kernels<mrv::int_values>(ints.data(), as_doubles, codes, 1, s.ngroups);
    std::vector<double> x;
    for (int64_t i = 0; i < s.nrow; ++i) x.push_back(normal(g) * std::ldexp(1.0, static_cast<int>(g() % 60) - 30));
    check_kernels<mrv::double_values>(x.data(), x, codes, 1, s.ngroups);
    if (testing::Test::HasFatalFailure()) return;
  }
}

// Many groups, one of them too large to stream: the cells go by their rows,
// and the kernel must call back within every stretch of about kTickWork
// rows, also inside that one large cell (R checks for interrupts there).
TEST(Grouped, TicksWithinALargeCellAmongManyGroups) {
  const int64_t ngroups = 300, large = 3 * mrv::kTickWork + 12345;
  const int64_t nrow = large + ngroups - 1;
  std::mt19937_64 g(11);
  std::vector<int> codes(static_cast<size_t>(nrow), 1);
  for (int64_t k = 2; k <= ngroups; ++k) codes[static_cast<size_t>(g() % static_cast<uint64_t>(nrow))] = static_cast<int>(k);
  std::vector<double> x(codes.size());
  for (double &v : x) v = normal(g) * std::ldexp(1.0, static_cast<int>(g() % 200) - 100);
  std::vector<int64_t> sizes(static_cast<size_t>(ngroups), 0);
  for (int c : codes) ++sizes[static_cast<size_t>(c - 1)];
  mrv::rowsum_shape shape = {nrow, 1, ngroups, false, codes.data(), sizes.data()};
  std::vector<double> out(static_cast<size_t>(ngroups));
  bool overflow = false;
  int64_t calls = 0, most = 0, total = 0;
  auto tick = [&](int64_t rows) {
    ++calls;
    total += rows;
    most = rows > most ? rows : most;
  };
  mrv::rowsum<mrv::double_values>(x.data(), shape, heap_alloc, out.data(), &overflow, tick);
  EXPECT_GE(calls, 3);
  EXPECT_LE(most, mrv::kTickWork + 4096) << "one stretch between calls at most";
  EXPECT_GE(total + mrv::kTickWork, nrow);
  // The cells are still the oracle's.
  std::vector<oracle::Exact> want(static_cast<size_t>(ngroups));
  for (size_t i = 0; i < x.size(); ++i) want[static_cast<size_t>(codes[i] - 1)].add(x[i]);
  for (int64_t k = 0; k < ngroups; ++k)
    ASSERT_BITS(out[static_cast<size_t>(k)], want[static_cast<size_t>(k)].round().bits) << "group " << k + 1;
}

// The codes are checked as they are counted: the first one outside 1 to
// ngroups (NA among them) is reported.
// A cell summed again takes its mean from the sum rounded to a pair
// (pair_mean_of) where that is proven, else from the exact division: both
// the oracle's quotient. Random wide cells are certified; a tie of the
// quotient is settled from the exact pair; a near tie whose tail lies
// below the pair's bound goes to the division.
TEST(Grouped, CellMeansFromTheirPairOrTheExactDivision) {
  enum Certified { kAll, kMost, kNone };
  struct MeanCase {
    const char *name;
    std::vector<std::vector<double>> cells;
    Certified certified;  // the cells taken from their pair
    bool ties;            // every quotient an exact tie
  };
  std::mt19937_64 g(77);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> decades(-300, 300);
  std::vector<std::vector<double>> wide;
  for (int c = 0; c < 2000; ++c) {
    std::vector<double> cell;
    for (int k = 0; k < 1 + c % 7; ++k) cell.push_back(normal(g) * std::pow(10.0, decades(g)));
    wide.push_back(cell);
  }
  std::vector<std::vector<double>> ties, near_ties;
  for (int k = 0; k < 40; ++k) {
    const double one = std::ldexp(1.0, k * 20 - 400);
    const double half = one / 2, quarter = one / 4, tie = std::ldexp(one, -53);
    ties.push_back({one, tie});                    // (1 + 2^-53) / 2, to 1/2
    ties.push_back({half, quarter, quarter, tie});  // (1 + 2^-53) / 4, to 1/4
    ties.push_back({-half, -quarter, -quarter, -tie});  // (-1 - 2^-53) / 4, to -1/4
    ties.push_back({one, 3 * tie});  // (1 + 3 2^-53) / 2, away from its odd neighbour
    near_ties.push_back({half, half, tie, std::ldexp(one, -400)});
    near_ties.push_back({half, half, tie, -std::ldexp(one, -300)});
  }
  const MeanCase cases[] = {
      {"wide cells", wide, kMost, false},
      {"exact ties", ties, kAll, true},
      {"near ties below the bound", near_ties, kNone, false},
  };
  for (const MeanCase &c : cases) {
    long certified = 0;
    for (const auto &cell : c.cells) {
      sacc_small_accumulator acc;
      sacc_small_init(&acc);
      Exact want;
      for (double v : cell) {
        sacc_small_add1(&acc, v);
        want.add(v);
      }
      const oracle::Rounded quotient = want.divide(cell.size());
      const uint64_t want_bits = quotient.bits;
      if (c.ties) {
        ASSERT_TRUE(quotient.tie) << c.name << ": " << oracle::hex_list(cell, 8);
      }
      double q = 0;
      if (mrv::pair_mean_of(&acc, static_cast<int64_t>(cell.size()), &q)) {
        ++certified;
        ASSERT_BITS(q, want_bits) << c.name << ": " << oracle::hex_list(cell, 8);
      }
      bool overflow = false;
      ASSERT_BITS(mrv::mean_of_accumulator(&acc, 0, static_cast<int64_t>(cell.size()), &overflow),
                  want_bits)
          << c.name << ": " << oracle::hex_list(cell, 8);
    }
    const long cells = static_cast<long>(c.cells.size());
    switch (c.certified) {
      case kAll: EXPECT_EQ(certified, cells) << c.name; break;
      // Only quotients outside the pair's range (below 2^-968) are left.
      case kMost: EXPECT_GT(certified, cells * 99 / 100) << c.name; break;
      case kNone: EXPECT_EQ(certified, 0) << c.name; break;
    }
  }
}

TEST(Grouped, CountingFindsTheFirstBadCode) {
  std::vector<int> codes(10000, 2);
  std::vector<int64_t> sizes(3);
  EXPECT_EQ(mrv::count_group_rows(codes.data(), 10000, 3, sizes.data()), -1);
  EXPECT_EQ(sizes[1], 10000);
  for (int bad : {0, 4, -1, kNaInt}) {
    codes[5000] = bad;
    codes[7000] = bad;
    EXPECT_EQ(mrv::count_group_rows(codes.data(), 10000, 3, sizes.data()), 5000) << bad;
  }
}

}  // namespace
