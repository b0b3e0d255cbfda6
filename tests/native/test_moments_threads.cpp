// The threaded moments (core/threaded_moments.h): for 1, 2, 3 and 7
// threads, and for input fed whole or in uneven stretches, the variances,
// standard deviations, covariances, correlations and weighted means of the
// merged parts are the oracle's exact values rounded once (tests/oracle),
// bit for bit.

#include <climits>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "core/int64/int64.h"
#include "test_support.h"
#include "core/moments/threaded_moments.h"
#include "core/base/values.h"

namespace {

using t::bits_of;

const int kThreadCounts[] = {1, 2, 3, 7};

// The oracle's correlation, with a constant stream's NA (and the "standard
// deviation is zero" report) where the oracle has no value.
uint64_t oracle_cor_bits(const std::vector<double> &x, const std::vector<double> &y) {
  uint64_t r = oracle::correlation(x, y).bits;
  return r == oracle::kQuietNan ? mrv::kRNaBits : r;
}

// Heap memory for the parts and their large accumulators.
template <class Parts, int kLarge>
struct Pool {
  std::vector<Parts> parts;
  std::vector<sacc_large_accumulator> large;
  explicit Pool(int nthreads)
      : parts(static_cast<size_t>(nthreads)), large(static_cast<size_t>(kLarge * nthreads)) {}
};

// The stretch lengths of a long input: whole, or short and odd ones first.
std::vector<int64_t> stretches(int64_t n, bool uneven) {
  if (!uneven) return t::stretches(n, {}, 0);
  return t::stretches(n, {1, 5, 0, 2049, 777}, 0);
}

double threaded_spread(const std::vector<double> &x, int nthreads, bool uneven, bool sd,
                         bool drop_nan = false) {
  Pool<mrv::spread_sums, mrv::kSpreadLarge> pool(nthreads);
  mrv::threads_spread_start(pool.parts.data(), pool.large.data(), nthreads);
  const double *p = x.data();
  for (int64_t len : stretches(static_cast<int64_t>(x.size()), uneven)) {
    mrv::threads_spread_add<mrv::double_values>(pool.parts.data(), nthreads, p, len, drop_nan);
    p += len;
  }
  bool odd = mrv::spread_merge(pool.parts.data(), nthreads);
  return mrv::spread_value(&pool.parts[0], sd, odd);
}

double threaded_pair(const std::vector<double> &x, const std::vector<double> &y, int nthreads,
                       bool uneven, bool cor, bool pairwise = false) {
  Pool<mrv::pair_sums, mrv::kPairLarge> pool(nthreads);
  mrv::threads_pair_start(pool.parts.data(), pool.large.data(), nthreads);
  int64_t at = 0;
  for (int64_t len : stretches(static_cast<int64_t>(x.size()), uneven)) {
    mrv::threads_pair_add<mrv::double_values, mrv::double_values>(
        pool.parts.data(), nthreads, x.data() + at, y.data() + at, len, pairwise, cor);
    at += len;
  }
  bool odd = mrv::pair_merge(pool.parts.data(), nthreads);
  bool constant = false;
  return mrv::pair_value(&pool.parts[0], cor, &constant, odd);
}

std::vector<double> offset_normal(std::mt19937_64 &rng, size_t n, double offset, double scale) {
  std::normal_distribution<double> normal(0.0, scale);
  std::vector<double> v(n);
  for (double &x : v) x = offset + normal(rng);
  return v;
}

struct DataCase {
  std::string name;
  std::vector<double> x, y;
};

// Offset, cancelling across the parts, wide-range, tie-producing and short
// data (fewer values than threads).
std::vector<DataCase> data_cases() {
  std::mt19937_64 rng(2026);
  std::vector<DataCase> cases;
  cases.push_back({"offset 1e15", offset_normal(rng, 6000, 1e15, 1.0),
                   offset_normal(rng, 6000, -3.0, 1e-3)});
  std::vector<double> c = offset_normal(rng, 6001, 0.0, 1.0), d = offset_normal(rng, 6001, 0.0, 1.0);
  // Huge pairs that cancel only across the parts of every thread count.
  for (size_t k : {size_t{0}, size_t{1500}, size_t{4500}, size_t{6000}}) c[k] = k % 3000 ? -1e20 : 1e20;
  c[3000] = -1e20;
  c[3001] = 1e20;
  d[10] = 1e18;
  d[5990] = -1e18;
  cases.push_back({"cancelling", c, d});
  std::vector<double> w(4000), v(4000);
  std::uniform_real_distribution<double> e(-140.0, 150.0);
  for (size_t k = 0; k < w.size(); ++k) {
    w[k] = (rng() & 1 ? -1.0 : 1.0) * std::pow(10.0, e(rng));
    v[k] = std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 200) - 100);
  }
  cases.push_back({"wide range", w, v});
  // The sum of squares 2 (a^2 + 1), a = 2^27 + 1, lies halfway between two
  // doubles, and so does the variance for n - 1 a power of two.
  std::vector<double> tie(4097, 0.0), ties_y(4097, 1.0);
  const double a = 0x1p27 + 1;
  tie[0] = a, tie[1500] = -a, tie[2900] = 1, tie[4096] = -1;
  ties_y[7] = 3;
  cases.push_back({"tie", tie, ties_y});
  for (size_t n : {size_t{2}, size_t{3}, size_t{6}}) {
    cases.push_back({"n = " + std::to_string(n), offset_normal(rng, n, 1e8, 1e-8),
                     offset_normal(rng, n, 0.0, 1.0)});
  }
  return cases;
}

TEST(ThreadedMoments, SpreadsAndPairsAgainstTheOracle) {
  bool reached_tie = false;
  for (const DataCase &c : data_cases()) {
    oracle::Rounded var = oracle::variance(c.x);
    reached_tie = reached_tie || var.tie;
    uint64_t want_var = var.bits, want_sd = oracle::standard_deviation(c.x).bits;
    uint64_t want_cov = oracle::covariance(c.x, c.y).bits, want_cor = oracle_cor_bits(c.x, c.y);
    for (int nthreads : kThreadCounts) {
      for (bool uneven : {false, true}) {
        SCOPED_TRACE(c.name + ", " + std::to_string(nthreads) + " threads" +
                     (uneven ? ", uneven stretches" : ""));
        EXPECT_BITS(threaded_spread(c.x, nthreads, uneven, false), want_var);
        EXPECT_BITS(threaded_spread(c.x, nthreads, uneven, true), want_sd);
        EXPECT_BITS(threaded_pair(c.x, c.y, nthreads, uneven, false), want_cov);
        EXPECT_BITS(threaded_pair(c.x, c.y, nthreads, uneven, true), want_cor);
      }
    }
  }
  EXPECT_TRUE(reached_tie) << "no case has a variance halfway between two doubles";
}

TEST(ThreadedMoments, MissingValuesInfinitiesAndShortInput) {
  const uint64_t na = mrv::kRNaBits, nan = mrv::kRNanBits;
  std::mt19937_64 rng(7);
  std::vector<double> base = offset_normal(rng, 3001, 1e15, 1.0);
  struct Case {
    const char *name;
    size_t at;
    double value;
    uint64_t want;  // without NA removal; 0: the oracle's moments of the values
  };
  const Case cases[] = {
      {"NA first", 0, mrv::double_of(mrv::kRNaBits), na},
      {"NaN in the middle", 1500, mrv::double_of(mrv::kRNanBits), na},
      {"NA last", 3000, mrv::double_of(mrv::kRNaBits), na},
      {"Inf", 1200, t::kInf, nan},
      {"-Inf last", 3000, -t::kInf, nan},
      // Exact whatever the magnitude: the variance beyond the doubles is
      // Inf, the covariance finite.
      {"a square beyond the doubles", 10, 1e300, 0},
  };
  for (const Case &c : cases) {
    std::vector<double> x = base;
    x[c.at] = c.value;
    std::vector<double> rest = base;
    rest.erase(rest.begin() + static_cast<long>(c.at));
    uint64_t want_var = oracle::variance(rest).bits;
    bool missing = std::isnan(c.value);
    for (int nthreads : kThreadCounts) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(nthreads) + " threads");
      EXPECT_BITS(threaded_spread(x, nthreads, true, false),
                  c.want != 0 ? c.want : oracle::variance(x).bits);
      EXPECT_BITS(threaded_pair(x, base, nthreads, false, false),
                  c.want != 0 ? c.want : oracle::covariance(x, base).bits);
      if (missing) {
        EXPECT_BITS(threaded_spread(x, nthreads, true, false, true), want_var);
        std::vector<double> y = base;
        y.erase(y.begin() + static_cast<long>(c.at));
        EXPECT_BITS(threaded_pair(x, base, nthreads, true, false, true), oracle::covariance(rest, y).bits);
      }
    }
  }
  // Fewer than two values (after NA removal): NA on every thread count.
  for (int nthreads : kThreadCounts) {
    EXPECT_BITS(threaded_spread({}, nthreads, false, false), na);
    EXPECT_BITS(threaded_spread({2.5}, nthreads, false, true), na);
    EXPECT_BITS(threaded_spread({2.5, mrv::double_of(mrv::kRNaBits)}, nthreads, false, false, true), na);
  }
}

TEST(ThreadedMoments, IntegerInputAndItsNA) {
  std::vector<int> xs(5000);
  std::mt19937_64 rng(11);
  for (int &v : xs) v = static_cast<int>(rng() % 2000001) - 1000000;
  std::vector<double> as_doubles(xs.begin(), xs.end());
  const uint64_t want_var = oracle::variance(as_doubles).bits;
  for (int nthreads : kThreadCounts) {
    Pool<mrv::spread_sums, mrv::kSpreadLarge> pool(nthreads);
    mrv::threads_spread_start(pool.parts.data(), pool.large.data(), nthreads);
    mrv::threads_spread_add<mrv::int_values>(pool.parts.data(), nthreads, xs.data(), 5000, false);
    bool odd = mrv::spread_merge(pool.parts.data(), nthreads);
    EXPECT_BITS(mrv::spread_value(&pool.parts[0], false, odd), want_var);

    std::vector<int> with_na = xs;
    with_na[2500] = INT_MIN;
    mrv::threads_spread_start(pool.parts.data(), pool.large.data(), nthreads);
    mrv::threads_spread_add<mrv::int_values>(pool.parts.data(), nthreads, with_na.data(), 5000, false);
    odd = mrv::spread_merge(pool.parts.data(), nthreads);
    EXPECT_BITS(mrv::spread_value(&pool.parts[0], false, odd), mrv::kRNaBits);
  }
}

// Lines of a matrix shared out whole: columns (contiguous) and rows
// (strided), short ones on small accumulators and long ones on large.
TEST(ThreadedMoments, LinesOfAMatrix) {
  std::mt19937_64 rng(12);
  for (int64_t nrow : {int64_t{5}, int64_t{300}}) {
    const int64_t ncol = 23;
    std::vector<double> m(static_cast<size_t>(nrow * ncol));
    for (int64_t j = 0; j < ncol; ++j) {
      std::vector<double> column = offset_normal(rng, static_cast<size_t>(nrow), j % 2 ? 1e15 : 0.0, 1.0);
      if (j == 4) column[1] = 1e20, column[3] = -1e20;
      for (int64_t i = 0; i < nrow; ++i) m[static_cast<size_t>(i + j * nrow)] = column[static_cast<size_t>(i)];
    }
    m[7] = mrv::double_of(mrv::kRNaBits);
    for (int nthreads : kThreadCounts) {
      SCOPED_TRACE(std::to_string(nrow) + " rows, " + std::to_string(nthreads) + " threads");
      Pool<mrv::spread_sums, mrv::kSpreadLarge> pool(nthreads);
      for (bool drop : {false, true}) {
        std::vector<double> out(static_cast<size_t>(ncol));
        mrv::threads_line_spreads<mrv::double_values>(m.data(), nrow, nrow, 1, 0, ncol, drop, false,
                                                      pool.parts.data(), pool.large.data(),
                                                      nthreads, out.data());
        for (int64_t j = 0; j < ncol; ++j) {
          std::vector<double> column;
          bool na = false;
          for (int64_t i = 0; i < nrow; ++i) {
            double v = m[static_cast<size_t>(i + j * nrow)];
            if (std::isnan(v)) {
              na = true;
              if (drop) continue;
            }
            column.push_back(v);
          }
          uint64_t want = na && !drop ? mrv::kRNaBits : oracle::variance(column).bits;
          EXPECT_BITS(out[static_cast<size_t>(j)], want) << "column " << j;
        }
        // Rows: the same matrix read across, row i of nrow values... read as
        // the transpose's columns.
        std::vector<double> tr(m.size());
        for (int64_t i = 0; i < nrow; ++i)
          for (int64_t j = 0; j < ncol; ++j) tr[static_cast<size_t>(j + i * ncol)] = m[static_cast<size_t>(i + j * nrow)];
        std::vector<double> rows(static_cast<size_t>(ncol));
        mrv::threads_line_spreads<mrv::double_values>(tr.data(), nrow, 1, ncol, 0, ncol, drop, false,
                                                      pool.parts.data(), pool.large.data(),
                                                      nthreads, rows.data());
        for (int64_t j = 0; j < ncol; ++j) EXPECT_BITS(rows[static_cast<size_t>(j)], bits_of(out[static_cast<size_t>(j)])) << "row " << j;
      }
    }
  }
}

TEST(ThreadedMoments, WeightedMeansAgainstTheOracle) {
  for (const DataCase &c : data_cases()) {
    std::vector<double> w = c.y;
    for (size_t k = 0; k < w.size(); k += 7) w[k] = 0.0;  // left out, as weighted.mean does
    oracle::ProductSum num;
    oracle::Exact den;
    for (size_t k = 0; k < w.size(); ++k) {
      if (w[k] == 0.0) continue;
      num.add(c.x[k], w[k]);
      den.add(w[k]);
    }
    if (den.sign() == 0) continue;
    uint64_t want = oracle::weighted_mean(num, den).bits;
    std::vector<double> x = c.x;
    x[0] = t::kInf;  // under a zero weight: no harm
    for (int nthreads : kThreadCounts) {
      SCOPED_TRACE(c.name + ", " + std::to_string(nthreads) + " threads");
      Pool<mrv::weighted_sums, mrv::kWeightedLarge> pool(nthreads);
      mrv::threads_weighted_start(pool.parts.data(), pool.large.data(), nthreads);
      int64_t at = 0;
      for (int64_t len : stretches(static_cast<int64_t>(x.size()), true)) {
        mrv::threads_weighted_add<mrv::double_values, mrv::double_values>(
            pool.parts.data(), nthreads, x.data() + at, w.data() + at, len, false);
        at += len;
      }
      mrv::weighted_merge(pool.parts.data(), nthreads);
      double v = 0;
      ASSERT_TRUE(mrv::weighted_value(&pool.parts[0], &v));
      EXPECT_BITS(v, want);
    }
  }
}

// 64-bit integers given as their exact halves: the spreads of the integers
// themselves, beyond 2^53 and at the ends of the range, on every thread
// count, whole or by rows of a matrix.
TEST(ThreadedMoments, Int64HalvesAgainstTheOracle) {
  std::mt19937_64 rng(13);
  std::vector<std::vector<int64_t>> cases;
  std::vector<int64_t> beyond(5000);
  for (int64_t &v : beyond) v = (int64_t{1} << 53) + static_cast<int64_t>(rng() % 1000);
  cases.push_back(beyond);
  std::vector<int64_t> extremes(3001);
  for (int64_t &v : extremes) v = static_cast<int64_t>(rng() >> 1) * (rng() & 1 ? 1 : -1);
  extremes[0] = INT64_MAX;
  extremes[1500] = -INT64_MAX;
  cases.push_back(extremes);
  cases.push_back({3, -1, 7});
  const double na = mrv::double_of(mrv::kRNaBits);
  for (const std::vector<int64_t> &v : cases) {
    int64_t n = static_cast<int64_t>(v.size());
    std::vector<double> high(v.size()), low(v.size());
    mrv::int64_halves(v.data(), n, na, false, high.data(), low.data());
    // The oracle from the integers.
    oracle::Exact sx;
    oracle::ProductSum sxx;
    for (int64_t x : v) {
      sx.add_integer(x);
      sxx.add_integers(x, x);
    }
    const uint64_t count = static_cast<uint64_t>(n);
    uint64_t want = oracle::variance(sx, sxx, count).bits;
    for (int nthreads : kThreadCounts) {
      SCOPED_TRACE(std::to_string(n) + " integers, " + std::to_string(nthreads) + " threads");
      Pool<mrv::spread_sums, mrv::kSpreadLarge> pool(nthreads);
      mrv::threads_spread_start(pool.parts.data(), pool.large.data(), nthreads);
      mrv::threads_spread_add_halves(pool.parts.data(), nthreads, high.data(), low.data(), n, false);
      bool odd = mrv::spread_merge(pool.parts.data(), nthreads);
      EXPECT_BITS(mrv::spread_value(&pool.parts[0], false, odd), want);
      // As the one row of a 1 x n matrix (stride 1 here), and with an NA
      // dropped or kept.
      std::vector<double> h = high, l = low;
      h.push_back(na);
      l.push_back(na);
      double out[2];
      for (bool drop : {false, true}) {
        mrv::threads_lines(n + 1, 0, 1, true, pool.parts.data(), pool.large.data(), nthreads,
                           out + (drop ? 1 : 0), [&](mrv::spread_sums *sums, int64_t) {
                             mrv::spread_add_halves(sums, h.data(), l.data(), n + 1, 1, drop);
                           });
      }
      EXPECT_BITS(out[0], mrv::kRNaBits);
      EXPECT_BITS(out[1], oracle::standard_deviation(sx, sxx, count).bits);
      // Weighted by ones (a double and 0): the exact mean of the integers.
      std::vector<double> ones(v.size(), 1.0), zeros(v.size(), 0.0);
      Pool<mrv::weighted_sums, mrv::kWeightedLarge> weighted(nthreads);
      mrv::threads_weighted_start(weighted.parts.data(), weighted.large.data(), nthreads);
      mrv::threads_weighted_add_halves(weighted.parts.data(), nthreads, high.data(), low.data(),
                                       ones.data(), zeros.data(), n, false);
      mrv::weighted_merge(weighted.parts.data(), nthreads);
      double wmean = 0;
      ASSERT_TRUE(mrv::weighted_value(&weighted.parts[0], &wmean));
      EXPECT_BITS(wmean, sx.divide(count).bits);
      // As a pair with itself: the covariance is the variance, the
      // correlation exactly 1.
      Pool<mrv::pair_sums, mrv::kPairLarge> pairs(nthreads);
      for (bool cor : {false, true}) {
        mrv::threads_pair_start(pairs.parts.data(), pairs.large.data(), nthreads);
        mrv::threads_pair_add_halves(pairs.parts.data(), nthreads, high.data(), low.data(),
                                     high.data(), low.data(), n, true, cor);
        bool pair_odd = mrv::pair_merge(pairs.parts.data(), nthreads);
        bool constant = false;
        EXPECT_BITS(mrv::pair_value(&pairs.parts[0], cor, &constant, pair_odd),
                    cor ? t::bits_of(1.0) : want);
      }
    }
  }
}

}  // namespace
