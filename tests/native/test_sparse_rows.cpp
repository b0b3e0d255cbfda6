// Row sums and means of a column-compressed matrix
// (core/margins/sparse_rows.h) against the oracle: each row's exact sum, or
// its exact quotient by ncol less the values dropped, rounded once. Each
// case names the path it must reach (pairs settled, rows summed again,
// blocks taken without a split), on one block and on many.
#include <cfenv>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "core/margins/sparse_rows.h"
#include "fp_modes.h"
#include "test_support.h"

namespace {

using namespace t::names;

const double kNA = double_of(t::kRNa);
constexpr int kNaInt = INT32_MIN;

void *heap_alloc(size_t count, size_t size) {
  static std::vector<std::unique_ptr<char[]>> blocks;
  blocks.emplace_back(new char[count * size + 1]);
  return blocks.back().get();
}

// A column-compressed matrix, and its rows as full vectors for the oracle.
struct Csc {
  int64_t nrow, ncol;
  std::vector<int> p, i;
  std::vector<double> x;
};

// Every row's values, one pass over the entries (a row's entries in column
// order, duplicates kept apart), with its implicit zeros.
std::vector<std::vector<double>> rows_of(const Csc &m) {
  std::vector<std::vector<double>> rows(static_cast<size_t>(m.nrow));
  for (int64_t j = 0; j < m.ncol; ++j)
    for (int k = m.p[static_cast<size_t>(j)]; k < m.p[static_cast<size_t>(j + 1)]; ++k)
      rows[static_cast<size_t>(m.i[static_cast<size_t>(k)])].push_back(m.x[static_cast<size_t>(k)]);
  return rows;
}

using Value = double (*)(std::mt19937_64 &g, int64_t row, int64_t col);

Csc random_csc(std::mt19937_64 &g, int64_t nrow, int64_t ncol, double density, Value value,
               int repeats = 0) {
  Csc m{nrow, ncol, {0}, {}, {}};
  std::bernoulli_distribution take(density);
  for (int64_t j = 0; j < ncol; ++j) {
    for (int64_t r = 0; r < nrow; ++r) {
      if (!take(g)) continue;
      for (int k = 0; k <= repeats; ++k) {
        m.i.push_back(static_cast<int>(r));
        m.x.push_back(value(g, r, j));
      }
    }
    m.p.push_back(static_cast<int>(m.i.size()));
  }
  return m;
}

double normal(std::mt19937_64 &g) { return std::normal_distribution<double>()(g); }

struct no_tick {
  void operator()(int64_t) const {}
};

struct Outcome {
  std::vector<double> out;
  bool overflow;
  int64_t bad;
  int64_t unsplit_blocks, resplit_blocks, resummed;
};

template <class Values>
Outcome run(const typename Values::element *x, const Csc &m, bool na_rm, bool mean,
            int64_t block_rows = 0) {
  mrv::sparse_rows_shape a{m.nrow, m.ncol, m.p.data(), m.i.data(), na_rm, mean};
  auto alloc = heap_alloc;
  mrv::sparse_rows_state s = mrv::make_sparse_rows_state(a, static_cast<int64_t>(m.i.size()), alloc);
  if (block_rows > 0 && block_rows < s.rows) s.rows = block_rows;
  Outcome o{std::vector<double>(static_cast<size_t>(m.nrow), -1.0), false, -1, 0, 0, 0};
  o.bad = mrv::sparse_row_sums<Values>(x, a, s, heap_alloc, o.out.data(), &o.overflow, no_tick());
  o.unsplit_blocks = s.unsplit_blocks;
  o.resplit_blocks = s.resplit_blocks;
  o.resummed = s.resummed;
  return o;
}

// Every row of out against the oracle, for the matrix's values (as doubles).
void check_rows(const Csc &m, const std::vector<double> &out, bool na_rm, bool mean) {
  const auto rows = rows_of(m);
  for (int64_t r = 0; r < m.nrow; ++r) {
    std::vector<double> v = rows[static_cast<size_t>(r)];
    SCOPED_TRACE(testing::Message() << (mean ? "mean" : "sum") << ", na_rm " << na_rm << ", row " << r
                                    << ": " << oracle::hex_list(v, 8));
    // The implicit zeros, so that the mean divides by ncol less the dropped.
    // (Only sums are checked on rows with more entries than columns.)
    const int64_t stored = static_cast<int64_t>(v.size());
    ASSERT_TRUE(!mean || stored <= m.ncol);
    for (int64_t k = stored; k < m.ncol; ++k) v.push_back(0.0);
    ASSERT_BITS(out[static_cast<size_t>(r)], t::reduction_expected(v, na_rm, mean));
  }
}

enum Want { kSettled, kSomeAgain, kUnsplit, kResplit };

struct Case {
  const char *name;
  int64_t nrow, ncol;
  double density;
  Want want;
  Value value;
  int repeats;  // duplicates of every entry (a triplet matrix's)
};

const Case kCases[] = {
    // Multiples of 2^-20: every part on the grids, every row exact.
    {"short fractions", 3000, 40, 0.2, kSettled,
     [](std::mt19937_64 &g, int64_t, int64_t) {
       return std::ldexp(static_cast<double>(static_cast<int64_t>(g() % (1 << 30)) - (1 << 29)), -20);
     }, 0},
    // Ordinary values: remainders, the rows settled by their bounds.
    {"normal", 3000, 40, 0.3, kSettled, [](std::mt19937_64 &g, int64_t, int64_t) { return normal(g); }, 0},
    // Rows that cancel beyond the pairs' bits, NaN, NA and infinities among
    // them: those rows summed again.
    {"cancelling", 2000, 30, 0.4, kSomeAgain,
     [](std::mt19937_64 &g, int64_t r, int64_t c) {
       switch (r % 11) {
         case 0: return c % 2 == 0 ? 1e20 : -1e20;
         case 1: return c == 3 ? 0x1p-70 : (c % 2 == 0 ? 1.0 : -1.0);
         case 2: return c == 5 ? kNA : normal(g);
         case 3: return c == 7 ? std::nan("") : normal(g);
         case 4: return c == 2 ? t::kInf : (c == 9 ? -t::kInf : normal(g));
         case 5: return c == 4 ? t::kInf : normal(g);
         case 6: return t::kMinSub * static_cast<double>(g() % 5);
         case 7: return c % 3 == 0 ? -0.0 : 0.0;
         default: return normal(g) * std::ldexp(1.0, static_cast<int>(g() % 200) - 100);
       }
     }, 0},
    // A value beyond the split's range: its blocks are summed again whole.
    {"huge", 2000, 20, 0.3, kUnsplit,
     [](std::mt19937_64 &g, int64_t r, int64_t) { return r == 700 ? 0x1p900 : normal(g); }, 0},
    // Wide exponents, subnormals and values near overflow.
    {"wide", 2000, 20, 0.3, kUnsplit,
     [](std::mt19937_64 &g, int64_t, int64_t) {
       return normal(g) * std::ldexp(1.0, static_cast<int>(g() % 2000) - 1070);
     }, 0},
    // Magnitudes that grow, then shrink, from block to block: a block's
    // guess from the previous one is too small, then far too large.
    {"changing scale", 3000, 20, 0.3, kResplit,
     [](std::mt19937_64 &g, int64_t r, int64_t) {
       return normal(g) * (r < 1000 ? 1.0 : (r < 2000 ? 1e10 : 1e-10));
     }, 0},
    // A triplet's duplicates: a row may take more values than columns.
    {"duplicates", 2000, 20, 0.3, kUnsplit,
     [](std::mt19937_64 &g, int64_t, int64_t) { return normal(g); }, 2},
};

TEST(SparseRows, EveryPathMatchesTheOracleOnOneBlockAndOnMany) {
  std::mt19937_64 g(20270104);
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    const Csc m = random_csc(g, c.nrow, c.ncol, c.density, c.value, c.repeats);
    for (int64_t block : {int64_t{0}, int64_t{97}, int64_t{1000}}) {
      SCOPED_TRACE(testing::Message() << "block rows " << block);
      for (int na_rm = 0; na_rm < 2; ++na_rm) {
        for (int mean = 0; mean < 2; ++mean) {
          if (mean && c.repeats > 0) continue;
          const Outcome o = run<mrv::double_values>(m.x.data(), m, na_rm == 1, mean == 1, block);
          ASSERT_EQ(o.bad, -1);
          EXPECT_FALSE(o.overflow);
#ifdef MRV_SPLIT_SUMS
          switch (c.want) {
            case kSettled: EXPECT_TRUE(o.unsplit_blocks == 0 && o.resplit_blocks == 0 && o.resummed == 0); break;
            case kSomeAgain: EXPECT_TRUE(o.unsplit_blocks == 0 && o.resummed > 0); break;
            case kUnsplit: EXPECT_GT(o.unsplit_blocks, 0); break;
            case kResplit: EXPECT_TRUE(o.unsplit_blocks == 0 && (block == 0) == (o.resplit_blocks == 0)); break;
          }
#endif
          check_rows(m, o.out, na_rm == 1, mean == 1);
          if (testing::Test::HasFatalFailure()) return;
        }
      }
    }
  }
}

// More failing rows in a block than slots: several rounds over the block.
TEST(SparseRows, RowsSummedAgainInSeveralRounds) {
  std::mt19937_64 g(3);
  const Csc m = random_csc(g, 3 * mrv::kSparseSlots + 17, 6, 0.9, [](std::mt19937_64 &g, int64_t, int64_t c) {
    return c == 0 ? 1e30 : (c == 1 ? -1e30 : normal(g) * 0x1p-80);
  });
  for (int mean = 0; mean < 2; ++mean) {
    const Outcome o = run<mrv::double_values>(m.x.data(), m, false, mean == 1);
    ASSERT_EQ(o.bad, -1);
#ifdef MRV_SPLIT_SUMS
    EXPECT_GT(o.resummed, mrv::kSparseSlots);
#endif
    check_rows(m, o.out, false, mean == 1);
  }
}

// Logical or integer values, NA among them.
TEST(SparseRows, IntegersMatchTheOracle) {
  std::mt19937_64 g(5);
  Csc m = random_csc(g, 5000, 30, 0.2, [](std::mt19937_64 &, int64_t, int64_t) { return 0.0; });
  std::vector<int> ints;
  for (size_t k = 0; k < m.x.size(); ++k) {
    const int v = g() % 50 == 0 ? kNaInt : static_cast<int>(static_cast<int64_t>(g() % 2000001) - 1000000);
    ints.push_back(v);
    m.x[k] = v == kNaInt ? kNA : static_cast<double>(v);
  }
  for (int na_rm = 0; na_rm < 2; ++na_rm)
    for (int mean = 0; mean < 2; ++mean) {
      const Outcome o = run<mrv::int_values>(ints.data(), m, na_rm == 1, mean == 1, 700);
      ASSERT_EQ(o.bad, -1);
      check_rows(m, o.out, na_rm == 1, mean == 1);
    }
}

// The same bits under flush-to-zero and the directed roundings.
TEST(SparseRows, FloatingModesChangeNothing) {
  std::mt19937_64 g(9);
  const Csc m = random_csc(g, 3000, 20, 0.3, [](std::mt19937_64 &g, int64_t r, int64_t) {
    return r % 3 == 0 ? t::kMinSub * static_cast<double>(g() % 1000) : normal(g) * 0x1p-700;
  });
  for (int mean = 0; mean < 2; ++mean) {
    const Outcome want = run<mrv::double_values>(m.x.data(), m, false, mean == 1, 500);
    check_rows(m, want.out, false, mean == 1);
#ifdef MORVANE_HAVE_FLUSH_MODES
    {
      t::FlushToZero ftz;
      ASSERT_TRUE(t::flushing_subnormals());
      const Outcome got = run<mrv::double_values>(m.x.data(), m, false, mean == 1, 500);
      for (size_t r = 0; r < got.out.size(); ++r) ASSERT_BITS(got.out[r], bits_of(want.out[r]));
    }
#endif
    for (int mode : {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
      std::fesetround(mode);
      const Outcome got = run<mrv::double_values>(m.x.data(), m, false, mean == 1, 500);
      std::fesetround(FE_TONEAREST);
      for (size_t r = 0; r < got.out.size(); ++r) ASSERT_BITS(got.out[r], bits_of(want.out[r]));
    }
  }
}

// Rows of no entry, of one, and the mean of a matrix of no column.
TEST(SparseRows, EmptyAndSingleRows) {
  Csc m{5, 3, {0, 2, 3, 3}, {1, 3, 3}, {-0.0, 0x1p-1074, 1e300}};
  const Outcome s = run<mrv::double_values>(m.x.data(), m, false, false);
  ASSERT_BITS(s.out[0], 0);
  ASSERT_BITS(s.out[1], 0);  // -0 stored: the sum is +0
  ASSERT_BITS(s.out[3], bits_of(0x1p-1074 + 1e300));
  ASSERT_BITS(s.out[4], 0);
  check_rows(m, run<mrv::double_values>(m.x.data(), m, false, true).out, false, true);
  Csc none{4, 0, {0}, {}, {}};
  const Outcome e = run<mrv::double_values>(none.x.data(), none, false, true);
  for (double v : e.out) ASSERT_BITS(v, t::kQNan);
  for (double v : run<mrv::double_values>(none.x.data(), none, false, false).out) ASSERT_BITS(v, 0);
}

// A row index outside the matrix, or one that falls back across blocks, is
// reported by its position and never read through.
TEST(SparseRows, BadRowIndicesAreReported) {
  struct Bad {
    std::vector<int> i;
    int64_t block;
    int64_t at;
  };
  const Bad cases[] = {
      {{0, 7, 1}, 0, 1},          // beyond nrow
      {{0, -1, 1}, 0, 1},         // negative
      {{2, 5, 1}, 3, 2},          // falls back into a block already done
      {{0, 1, 5, 6, 2}, 3, 4},
  };
  for (const Bad &b : cases) {
    Csc m{7, 1, {0, static_cast<int>(b.i.size())}, b.i, std::vector<double>(b.i.size(), 1.0)};
    for (int mean = 0; mean < 2; ++mean)
      EXPECT_EQ(run<mrv::double_values>(m.x.data(), m, false, mean == 1, b.block).bad, b.at);
  }
  // Rows that fall back within a block are summed all the same.
  Csc m{4, 1, {0, 3}, {2, 0, 2}, {1.0, 0x1p-80, 1e20}};
  const Outcome o = run<mrv::double_values>(m.x.data(), m, false, false);
  ASSERT_EQ(o.bad, -1);
  check_rows(m, o.out, false, false);
}

}  // namespace
