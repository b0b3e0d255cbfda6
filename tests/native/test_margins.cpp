// The margins and the grouped row sums, and the split sums they are built
// on, against the oracle: the settling of one split sum and of its mean
// (core/cascade/split_sum.h, split_mean.h), and the column, row and grouped
// sums and means of core/margins/margins.h and core/grouped/rowsum.h, for
// double and integer data, on adversarial distributions (cancellation,
// ties, wide and extreme exponents, subnormals, zeros of both signs, NA,
// NaN, infinities), also under every floating-point mode.
#include <cfenv>
#include <cstdlib>
#include <random>

#include "fp_modes.h"
#include "core/margins/margins.h"
#include "core/grouped/rowsum.h"
#include "test_support.h"

namespace {

using namespace t::names;

using t::kRNa;
const double kNA = double_of(kRNa);
constexpr int kNaInt = INT32_MIN;

// Values drawn from one of the distributions that split sums find hard.
double draw(std::mt19937_64 &g, int kind, double base) {
  std::normal_distribution<double> normal;
  double sign = (g() & 1) ? -1.0 : 1.0;
  switch (kind) {
    case 0: return normal(g);
    case 1: return normal(g) * std::pow(10.0, static_cast<double>(g() % 41) - 20);
    case 2: return (g() % 3) ? sign * base : std::ldexp(normal(g), -60);  // cancellation
    case 3: return (g() % 2) ? sign : sign * pow2(-53 - static_cast<int>(g() % 2));  // ties
    case 4: return sign * t::kMinSub * static_cast<double>(g() % 4096);  // subnormals
    case 5: return sign * t::kMaxDouble * std::ldexp(static_cast<double>(1 + g() % 1024), -10);
    case 6: return static_cast<double>(static_cast<int64_t>(g() % 2001) - 1000);
    case 7: {  // non-finite values among ordinary ones
      static const double special[] = {kNA, double_of(t::kQNan), t::kInf, -t::kInf};
      return (g() % 6) ? normal(g) : special[g() % 4];
    }
    case 8: return (g() % 2) ? 0.0 : -0.0;
    default: return std::ldexp(sign, static_cast<int>(g() % 1600) - 800);  // powers of two
  }
}

constexpr int kKinds = 10;

TEST(SplitSum, SettledSumsAndMeansAreExact) {
  std::mt19937_64 g(20261220);
  long settled = 0, left = 0, mean_settled = 0, ties = 0;
  for (int rep = 0; rep < 40000; ++rep) {
    int kind = rep % kKinds;
    if (kind == 7 || kind == 4) continue;  // covered by the kernels below
    int n = 1 + static_cast<int>(g() % 60);
    double base = std::ldexp(1.0, static_cast<int>(g() % 200) - 100);
    std::vector<double> v;
    for (int i = 0; i < n; ++i) v.push_back(draw(g, kind, base));
    mrv::split_scale scale;
    mrv::split_sum s = mrv::split_values(v.data(), n, &scale);
    double h, e, got;
    mrv::two_sum(s.t1, s.t2, &h, &e);
    SCOPED_TRACE(oracle::hex_list(v));
    if (mrv::settle_split_sum(s, scale.lift, h, e, &got)) {
      ++settled;
      ASSERT_BITS(got, t::reduction_expected(v, false, false));
    } else {
      ++left;
    }
    if (mrv::split_mean(s, static_cast<double>(n), scale.lift, &got)) {
      ++mean_settled;
      uint64_t want = t::reduction_expected(v, false, true);
      ties += Exact::of(v).divide(static_cast<uint64_t>(n)).tie;
      ASSERT_BITS(got, want);
    }
  }
  EXPECT_GT(settled, 10000);
  EXPECT_GT(left, 100);  // the bounds do leave some sums to an accumulator
  EXPECT_GT(mean_settled, 10000);
  EXPECT_GT(ties, 10);
}

// A matrix of one distribution (a kind per column for some), with its
// element as double and as integer data.
struct Matrix {
  int64_t nrow, ncol;
  std::vector<double> x;
  std::vector<int> ints;
  std::vector<double> as_doubles;  // ints read as doubles
};

Matrix random_matrix(std::mt19937_64 &g, int64_t nrow, int64_t ncol, int kind) {
  Matrix m{nrow, ncol, {}, {}, {}};
  double base = std::ldexp(1.0, static_cast<int>(g() % 100));
  for (int64_t k = 0; k < nrow * ncol; ++k) {
    int use = kind < kKinds ? kind : static_cast<int>(g() % kKinds);
    m.x.push_back(draw(g, use, base));
    int i = (g() % 50 == 0) ? kNaInt : static_cast<int>(static_cast<int64_t>(g() % 4000001) - 2000000);
    if (kind == 5) i = (g() & 1) ? INT32_MAX : -INT32_MAX;
    m.ints.push_back(i);
    m.as_doubles.push_back(i == kNaInt ? kNA : static_cast<double>(i));
  }
  return m;
}

std::vector<double> column(const std::vector<double> &x, int64_t nrow, int64_t j) {
  return {x.begin() + j * nrow, x.begin() + (j + 1) * nrow};
}

std::vector<double> row(const std::vector<double> &x, int64_t nrow, int64_t ncol, int64_t i) {
  std::vector<double> r;
  for (int64_t j = 0; j < ncol; ++j) r.push_back(x[static_cast<size_t>(i + j * nrow)]);
  return r;
}

template <class Values>
void check_margins(const typename Values::element *data, const std::vector<double> &x,
                   int64_t nrow, int64_t ncol) {
  t::LargePtr large = t::fresh_large();
  for (int na_rm = 0; na_rm < 2; ++na_rm) {
    for (int mean = 0; mean < 2; ++mean) {
      SCOPED_TRACE(testing::Message() << "na_rm " << na_rm << ", mean " << mean);
      mrv::margin_shape shape{nrow, ncol, na_rm == 1};
      mrv::reduce_status status{false, false};
      std::vector<double> cols(static_cast<size_t>(ncol)), rows(static_cast<size_t>(nrow));
      mrv::column_margins<Values>(data, shape, mean == 1, nrow >= kLargeThreshold ? large.get() : nullptr,
                                  cols.data(), &status);
      mrv::row_margins<Values>(data, shape, mean == 1, rows.data(), &status);
      EXPECT_FALSE(status.overflow || status.count);
      for (int64_t j = 0; j < ncol; ++j) {
        std::vector<double> c = column(x, nrow, j);
        SCOPED_TRACE(testing::Message() << "column " << j << ": " << oracle::hex_list(c));
        ASSERT_BITS(cols[static_cast<size_t>(j)], t::reduction_expected(c, na_rm == 1, mean == 1));
      }
      for (int64_t i = 0; i < nrow; ++i) {
        std::vector<double> r = row(x, nrow, ncol, i);
        SCOPED_TRACE(testing::Message() << "row " << i << ": " << oracle::hex_list(r));
        ASSERT_BITS(rows[static_cast<size_t>(i)], t::reduction_expected(r, na_rm == 1, mean == 1));
      }
    }
  }
}

void margins_match_the_oracle(int reps) {
  std::mt19937_64 g(20261221);
  const int64_t shapes[][2] = {{1, 1}, {2, 3}, {3, 7}, {7, 2}, {16, 5}, {17, 10},
                               {40, 33}, {130, 4}, {5, 130}, {0, 3}, {3, 0}};
  for (int rep = 0; rep < reps; ++rep) {
    const int64_t *s = shapes[rep % (sizeof shapes / sizeof shapes[0])];
    int kind = static_cast<int>(g() % (kKinds + 1));  // kKinds: mixed
    Matrix m = random_matrix(g, s[0], s[1], kind);
    SCOPED_TRACE(testing::Message() << s[0] << " x " << s[1] << ", kind " << kind);
    check_margins<mrv::double_values>(m.x.data(), m.x, m.nrow, m.ncol);
    check_margins<mrv::int_values>(m.ints.data(), m.as_doubles, m.nrow, m.ncol);
    if (testing::Test::HasFatalFailure()) return;
  }
}

TEST(Margins, ColumnsAndRowsMatchTheOracle) { margins_match_the_oracle(400); }

void *heap_alloc(size_t count, size_t size) {
  static std::vector<std::unique_ptr<char[]>> blocks;
  blocks.emplace_back(new char[count * size]);
  return blocks.back().get();
}

template <class Values>
void check_rowsum(const typename Values::element *data, const std::vector<double> &x,
                  int64_t nrow, int64_t ncol, const std::vector<int> &codes, int64_t ngroups) {
  for (int na_rm = 0; na_rm < 2; ++na_rm) {
    mrv::rowsum_shape shape{nrow, ncol, ngroups, na_rm == 1, codes.data()};
    std::vector<double> out(static_cast<size_t>(ngroups * ncol));
    bool overflow = false;
    mrv::rowsum<Values>(data, shape, heap_alloc, out.data(), &overflow);
    EXPECT_FALSE(overflow);
    for (int64_t j = 0; j < ncol; ++j) {
      for (int64_t grp = 0; grp < ngroups; ++grp) {
        std::vector<double> cell;
        for (int64_t i = 0; i < nrow; ++i)
          if (codes[static_cast<size_t>(i)] == grp + 1) cell.push_back(x[static_cast<size_t>(i + j * nrow)]);
        SCOPED_TRACE(testing::Message() << "na_rm " << na_rm << ", group " << grp << ", column " << j
                                        << ": " << oracle::hex_list(cell));
        ASSERT_BITS(out[static_cast<size_t>(grp + j * ngroups)], t::reduction_expected(cell, na_rm == 1, false));
      }
    }
  }
}

// The shapes reach each strategy: cells split per column, few large groups
// split a chunk of rows at a time, many groups with a large one by rows.
void rowsum_matches_the_oracle(int reps) {
  std::mt19937_64 g(20261222);
  struct Shape {
    int64_t nrow, ncol, ngroups;
    bool one_large;  // one group takes most rows
  };
  const Shape shapes[] = {{1, 1, 1, false},  {10, 3, 4, false},   {200, 2, 50, false},
                          {300, 2, 3, false}, {9000, 1, 3, false}, {6000, 1, 300, true},
                          {50, 2, 60, false}};  // 60 groups for 50 rows: empty cells
  for (int rep = 0; rep < reps; ++rep) {
    const Shape &s = shapes[rep % (sizeof shapes / sizeof shapes[0])];
    int kind = static_cast<int>(g() % (kKinds + 1));
    Matrix m = random_matrix(g, s.nrow, s.ncol, kind);
    std::vector<int> codes;
    for (int64_t i = 0; i < s.nrow; ++i) {
      int64_t grp = s.one_large && g() % 4 ? 0 : static_cast<int64_t>(g() % static_cast<uint64_t>(s.ngroups));
      codes.push_back(static_cast<int>(grp + 1));
    }
    SCOPED_TRACE(testing::Message() << s.nrow << " x " << s.ncol << ", " << s.ngroups
                                    << " groups, kind " << kind);
    check_rowsum<mrv::double_values>(m.x.data(), m.x, s.nrow, s.ncol, codes, s.ngroups);
    check_rowsum<mrv::int_values>(m.ints.data(), m.as_doubles, s.nrow, s.ncol, codes, s.ngroups);
    if (testing::Test::HasFatalFailure()) return;
  }
}

TEST(GroupedRowsum, CellsMatchTheOracle) { rowsum_matches_the_oracle(70); }

// Flush-to-zero, denormals-are-zero and the directed roundings, which any
// library in the process may set, change no margin and no grouped sum; the
// caller's modes are back afterwards.
void under_each_mode(void (*check)()) {
  const int roundings[] = {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO};
  for (int mode : roundings) {
    SCOPED_TRACE(testing::Message() << "rounding mode " << mode);
    std::fesetround(mode);
    check();
    int after = std::fegetround();
    std::fesetround(FE_TONEAREST);
    EXPECT_EQ(after, mode);
    if (testing::Test::HasFatalFailure()) return;
  }
#ifdef MORVANE_HAVE_FLUSH_MODES
  SCOPED_TRACE("flush-to-zero and denormals-are-zero");
  t::FlushToZero modes;
  ASSERT_TRUE(t::flushing_subnormals());
  check();
  EXPECT_TRUE(t::flushing_subnormals());
#endif
}

TEST(Margins, MarginsAndGroupedSumsIgnoreTheFloatingPointModes) {
  under_each_mode([] {
    // 1 + 2^-53 + 2^-1074 lies just above the tie: it rounds up.
    const double row[] = {1.0, pow2(-53), pow2(-1074)};
    mrv::margin_shape shape{1, 3, false};
    mrv::reduce_status status{false, false};
    double sum = 0;
    mrv::row_margins<mrv::double_values>(row, shape, false, &sum, &status);
    ASSERT_BITS(sum, bits_of(1.0) + 1);
    margins_match_the_oracle(120);
    rowsum_matches_the_oracle(30);
  });
}

}  // namespace
