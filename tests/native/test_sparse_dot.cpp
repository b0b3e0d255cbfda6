// Exact dot products of sparse columns (core/matrix_product/sparse_dot.h):
// the pairs the merge gives against a plain nested loop (sparse_pairs.h),
// and the rounded sums of their exact products against the oracle, through
// the small and the large accumulator.
#include <algorithm>
#include <cstdlib>
#include <random>
#include <utility>
#include <vector>

#include "core/matrix_product/sparse_dot.h"
#include "sparse_pairs.h"
#include "test_support.h"

namespace {

using namespace t::names;

using Column = sparse_test::column;
using sparse_test::reference_pairs;

double small_dot(const Column &x, const Column &y) {
  sacc_small_accumulator acc = t::fresh_small();
  sparse_column a = x.view(), b = y.view();
  mrv::tiny_products tiny;
  mrv::tiny_start(&tiny);
  sacc_small_add_sparse_dot(&acc, &tiny, &a, &b);
  return sacc_small_round_tiny(&acc, &tiny);
}

double large_dot(const Column &x, const Column &y) {
  t::LargePtr acc = t::fresh_large();
  sparse_column a = x.view(), b = y.view();
  mrv::tiny_products tiny;
  mrv::tiny_start(&tiny);
  sacc_large_add_sparse_dot(acc.get(), &tiny, &a, &b);
  return sacc_large_round_tiny(acc.get(), &tiny);
}

std::vector<std::pair<double, double>> cursor_pairs(const Column &x, const Column &y,
                                                    int64_t capacity) {
  std::vector<std::pair<double, double>> out;
  std::vector<double> a(static_cast<size_t>(capacity)), b(static_cast<size_t>(capacity));
  sparse_column u = x.view(), v = y.view();
  sparse_pairs cursor;
  sparse_pairs_init(&cursor);
  for (;;) {
    int64_t k = sparse_pairs_next(&cursor, &u, &v, a.data(), b.data(), capacity);
    EXPECT_LE(k, capacity);
    if (k == 0) break;
    for (size_t i = 0; i < static_cast<size_t>(k); ++i) out.emplace_back(a[i], b[i]);
  }
  // Spent: it stays spent.
  EXPECT_EQ(sparse_pairs_next(&cursor, &u, &v, a.data(), b.data(), capacity), 0);
  return out;
}

struct Case {
  const char *name;
  Column x, y;
  double want;
};

TEST(SparseDot, TableOfCases) {
  const double third = 1.0 / 3.0;
  const std::vector<Case> cases = {
      {"both empty", {{}, {}}, {{}, {}}, 0.0},
      {"one empty", {{0, 3}, {1, 2}}, {{}, {}}, 0.0},
      {"no common row", {{0, 2, 4}, {1, 2, 3}}, {{1, 3, 5}, {4, 5, 6}}, 0.0},
      {"one common row", {{0, 2, 4}, {1, 2, 3}}, {{1, 2, 5}, {4, 5, 6}}, 10.0},
      {"cancellation", {{0, 1, 2}, {1e100, 1, -1e100}}, {{0, 1, 2}, {1, 1, 1}}, 1.0},
      {"only the rounding error is left", {{3, 7}, {3, 1}}, {{3, 7}, {third, -1}}, -0x1p-54},
      // x has rows 2, 2 and y rows 2, 2, 2: six pairs, (1 + 2) * (4 + 8 + 16)
      {"duplicated rows", {{0, 2, 2}, {5, 1, 2}}, {{2, 2, 2, 9}, {4, 8, 16, 7}}, 84.0},
      {"implicit zeros against an infinity and a NaN",
       {{0, 1, 2}, {t::kInf, NAN, 2}}, {{2, 5}, {3, t::kInf}}, 6.0},
      {"an infinity against a stored zero", {{0}, {t::kInf}}, {{0}, {0.0}}, NAN},
      {"an infinity against a stored value", {{1}, {-t::kInf}}, {{1}, {2.0}}, -t::kInf},
      {"products of both infinite signs", {{0, 1}, {1e200, -1e200}}, {{0, 1}, {1e200, 1e200}}, NAN},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    double s = small_dot(c.x, c.y), l = large_dot(c.x, c.y);
    if (c.want != c.want) {
      EXPECT_NE(s, s);
      EXPECT_NE(l, l);
    } else {
      EXPECT_BITS(s, bits_of(c.want));
      EXPECT_BITS(l, bits_of(c.want));
    }
  }
}

uint64_t test_seed() {
  const char *s = std::getenv("MORVANE_SEED");
  return s != nullptr ? std::strtoull(s, nullptr, 0) : 20261218ULL;
}

// A column of about density * rows entries, some rows repeated, with
// values over a wide range of exponents (products between 2^-800 and 2^800)
// and half of them cancelling something.
Column random_column(std::mt19937_64 &g, int32_t nrow, double density, bool repeats) {
  Column c;
  std::uniform_real_distribution<double> unit(1.0, 2.0);
  std::uniform_int_distribution<int> exponent(-400, 400);
  std::bernoulli_distribution take(density), again(0.2), flip(0.5);
  for (int32_t r = 0; r < nrow; ++r) {
    if (!take(g)) continue;
    do {
      double v = std::ldexp(unit(g), exponent(g));
      if (!c.values.empty() && flip(g)) v = -c.values[g() % c.values.size()];
      c.rows.push_back(r);
      c.values.push_back(flip(g) ? -v : v);
    } while (repeats && again(g));
  }
  return c;
}

TEST(SparseDot, CursorGivesEveryPairAtAnyCapacity) {
  std::mt19937_64 g(test_seed());
  for (int trial = 0; trial < 200; ++trial) {
    SCOPED_TRACE(::testing::Message() << "seed " << test_seed() << " trial " << trial);
    Column x = random_column(g, 40, 0.5, true), y = random_column(g, 40, 0.5, true);
    auto want = reference_pairs(x, y);
    for (int64_t capacity : {1, 2, 3, 7, 512}) ASSERT_EQ(cursor_pairs(x, y, capacity), want);
  }
}

TEST(SparseDot, AgreesWithTheOracle) {
  std::mt19937_64 g(test_seed());
  int with_duplicates = 0, long_runs = 0, far_apart = 0;
  for (int trial = 0; trial < 400; ++trial) {
    SCOPED_TRACE(::testing::Message() << "seed " << test_seed() << " trial " << trial);
    const int32_t nrow = trial % 4 == 0 ? 5000 : 60;
    // Densities far apart too: a sparse column against a dense one takes
    // the long gallops of the merge.
    const double densities[] = {0.01, 0.3, 0.9, 1.0};
    Column x = random_column(g, nrow, densities[g() % 4], trial % 2 == 0);
    Column y = random_column(g, nrow, densities[g() % 4], trial % 5 == 0);
    auto pairs = reference_pairs(x, y);
    if (pairs.size() > 1024) ++long_runs;
    if (!pairs.empty() && (x.rows.size() * 20 < y.rows.size() || y.rows.size() * 20 < x.rows.size()))
      ++far_apart;
    if (std::adjacent_find(x.rows.begin(), x.rows.end()) != x.rows.end()) ++with_duplicates;
    uint64_t want = oracle::dot(pairs).bits;
    ASSERT_BITS(small_dot(x, y), want) << oracle::hex_list(x.values, 8);
    ASSERT_BITS(large_dot(x, y), want);
  }
  // The corpus reached the paths that matter: blocks of pairs beyond one
  // buffer, runs of repeated rows, and columns of very different lengths.
  EXPECT_GT(long_runs, 10);
  EXPECT_GT(far_apart, 5);
  EXPECT_GT(with_duplicates, 50);
}

}  // namespace
