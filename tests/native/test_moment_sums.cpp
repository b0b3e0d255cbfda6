// The exact sums under the moments (core/moments/moment_sums.h,
// weighted_sums.h), fed block by block as the R routines feed them: every
// sum of values, squares and products is the oracle's exact sum, chunk for chunk,
// on small and large accumulators, through the double and integer loaders,
// along a stride and with NaNs left out; the non-finite rules of the
// finished variances, covariances and weighted means; and the same sums
// and bits for 1, 2, 3 and 7 threads. The exact sums and the rounded means
// are the oracle's (tests/oracle).

#include <climits>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "core/base/values.h"
#include "core/moments/threaded_moments.h"
#include "product_paths.h"
#include "test_support.h"

namespace {

using t::bits_of;
using t::double_of;

const int kThreadCounts[] = {1, 2, 3, 7};
const double kNa = double_of(mrv::kRNaBits);
const double kNan = double_of(mrv::kRNanBits);
const double kInf = t::kInf;

// A finished slot's exact value, from its chunks (units of 2^-1075).
oracle::Exact chunk_value(const acc_slot &slot) {
  return oracle::Exact::from_chunks(slot.small.chunk, SMALL_CHUNKS);
}

// want: an oracle::Exact (sums of values) or oracle::ProductSum (sums of
// exact products).
template <class Want>
::testing::AssertionResult SumIs(const char *slot_expr, const char *, const acc_slot &slot,
                                 const Want &want) {
  oracle::Exact got = chunk_value(slot);
  if (slot.small.inf != 0 || slot.small.nan != 0)
    return ::testing::AssertionFailure() << slot_expr << " met an infinity or a NaN";
  if (want == got) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << slot_expr << " holds " << got.to_string()
                                       << ", not the oracle's exact sum";
}
// A finished sum of products, in its bands.
inline ::testing::AssertionResult SumIs(const char *slot_expr, const char *,
                                        const mrv::product_bands &bands,
                                        const oracle::ProductSum &want) {
  if (bands.middle.small.inf != 0 || bands.middle.small.nan != 0)
    return ::testing::AssertionFailure() << slot_expr << " met an infinity or a NaN";
  if (t::bands_hold(mrv::bands_view(&bands), want)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << slot_expr << " does not hold the oracle's exact sum";
}
#define EXPECT_SUM(slot, want) EXPECT_PRED_FORMAT2(SumIs, slot, want)

// The oracle's sums of a pair of streams over the rows kept.
struct ExactPair {
  oracle::Exact x, y;
  oracle::ProductSum xy, xx, yy;
  uint64_t count = 0;
  ExactPair(const std::vector<double> &u, const std::vector<double> &v, bool pairwise) {
    for (size_t i = 0; i < u.size(); ++i) {
      if (pairwise && (std::isnan(u[i]) || std::isnan(v[i]))) continue;
      x.add(u[i]);
      y.add(v[i]);
      xy.add(u[i], v[i]);
      xx.add(u[i], u[i]);
      yy.add(v[i], v[i]);
      ++count;
    }
  }
};

// The oracle's sum and sum of squares of the values that are not NaN.
struct ExactSpread {
  oracle::Exact sum;
  oracle::ProductSum squares;
  explicit ExactSpread(const std::vector<double> &x) {
    for (double v : x) {
      if (std::isnan(v)) continue;
      sum.add(v);
      squares.add(v, v);
    }
  }
};

// Block lengths as a reader cuts a stream: uneven, one of them empty.
std::vector<int64_t> blocks_of(int64_t n) {
  std::vector<int64_t> cut = t::stretches(n, {3, 0, 2049, 4096, 130}, 4096);
  if (cut.back() == 0) cut.pop_back();  // nothing left after the first five
  return cut;
}

// Heap memory for the large accumulators of `count` slots.
std::vector<sacc_large_accumulator> large_for(size_t values, int count) {
  bool large = static_cast<int64_t>(values) >= kLargeThreshold;
  return std::vector<sacc_large_accumulator>(large ? static_cast<size_t>(count) : 0);
}
sacc_large_accumulator *or_null(std::vector<sacc_large_accumulator> &v) {
  return v.empty() ? nullptr : v.data();
}

struct Data {
  std::string name;
  std::vector<double> x, y;
};

// Cancelling, offset, wide-range, near-overflow and integer-valued data,
// short (small accumulators) and long (large ones).
std::vector<Data> data_cases() {
  std::mt19937_64 rng(20270103);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> decades(-120.0, 120.0);
  std::vector<Data> cases;
  for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{127}, size_t{128}, size_t{6001}}) {
    std::vector<double> x(n), y(n);
    for (size_t i = 0; i < n; ++i) {
      x[i] = 1e9 + normal(rng);
      y[i] = normal(rng) * 1e-3;
    }
    cases.push_back({"offset, n = " + std::to_string(n), x, y});
  }
  std::vector<double> c(5000), d(5000);
  for (size_t i = 0; i < c.size(); ++i) {
    c[i] = (i % 2 ? -1.0 : 1.0) * 0x1p500 * (1 + static_cast<double>(i % 7) * 0x1p-52);
    d[i] = std::pow(10.0, decades(rng)) * (rng() & 1 ? -1 : 1);
  }
  // Squares near 2^1000, whose split is scaled, and pairs that cancel.
  c[4999] = -c[0];
  cases.push_back({"huge and wide", c, d});
  std::vector<double> ints(3000), small(3000);
  for (size_t i = 0; i < ints.size(); ++i) {
    ints[i] = std::ldexp(static_cast<double>(rng() >> 11), 0);
    small[i] = std::ldexp(static_cast<double>(rng() >> 11), -480);
  }
  cases.push_back({"integers near 2^53 and tiny values", ints, small});
  return cases;
}

TEST(MomentSums, SpreadSumsAreExactBlockByBlock) {
  for (const Data &c : data_cases()) {
    ExactSpread want(c.x);
    int64_t n = t::size_of(c.x);
    SCOPED_TRACE(c.name);
    // In the reader's blocks, contiguous.
    auto large = large_for(c.x.size(), mrv::kSpreadLarge);
    mrv::spread_sums s;
    mrv::spread_start(&s, or_null(large));
    const double *p = c.x.data();
    for (int64_t len : blocks_of(n)) {
      mrv::spread_add<mrv::double_values>(&s, p, len, 1, false);
      p += len;
    }
    EXPECT_FALSE(mrv::spread_finish(&s));
    EXPECT_SUM(s.sum, want.sum);
    EXPECT_SUM(s.squares, want.squares);
    EXPECT_EQ(s.count, static_cast<uint64_t>(n));
    // Along a stride (a row of a 3-row matrix), with NAs and NaNs in the
    // other rows and in this one, left out.
    std::vector<double> m(3 * c.x.size() + 6, kNa);
    for (size_t i = 0; i < c.x.size(); ++i) m[3 * i + 1] = c.x[i];
    m[3 * c.x.size() + 1] = kNan;
    m[3 * c.x.size() + 4] = kNa;
    mrv::spread_start(&s, or_null(large));
    mrv::spread_add<mrv::double_values>(&s, m.data() + 1, n + 2, 3, true);
    mrv::spread_finish(&s);
    EXPECT_SUM(s.sum, want.sum);
    EXPECT_SUM(s.squares, want.squares);
    EXPECT_EQ(s.count, static_cast<uint64_t>(n));
    EXPECT_EQ(s.flags, 0);
    // Compacted first, as a moments record takes them.
    std::vector<double> with_nans = c.x, scratch(c.x.size() + 2);
    with_nans.insert(with_nans.begin() + static_cast<long>(c.x.size() / 2), kNan);
    with_nans.push_back(kNa);
    mrv::spread_start(&s, or_null(large));
    mrv::spread_add_kept(&s, with_nans.data(), n + 2, true, scratch.data());
    mrv::spread_finish(&s);
    EXPECT_SUM(s.sum, want.sum);
    EXPECT_SUM(s.squares, want.squares);
    EXPECT_EQ(s.count, static_cast<uint64_t>(n));
  }
}

TEST(MomentSums, IntegerLoaderAndItsNA) {
  std::vector<int> v = {INT_MAX, INT_MIN + 1, 46341, -46341, 0, 7, INT_MIN};
  for (int k = 0; k < 300; ++k) v.push_back(k * 7919 - 1000000);
  std::vector<sacc_large_accumulator> large(mrv::kSpreadLarge);
  for (bool drop : {false, true}) {
    mrv::spread_sums s;
    mrv::spread_start(&s, large.data());
    mrv::spread_add<mrv::int_values>(&s, v.data(), static_cast<int64_t>(v.size()), 1, drop);
    EXPECT_EQ(s.flags, drop ? 0 : NF_NA);
    EXPECT_EQ(s.count, v.size() - (drop ? 1 : 0));
    // A kept NA loads as R's NA, a NaN in both sums: the variance is NA.
    if (!drop) {
      EXPECT_BITS(mrv::spread_value(&s, false), mrv::kRNaBits);
      continue;
    }
    EXPECT_FALSE(mrv::spread_finish(&s));
    oracle::Exact sum;
    oracle::ProductSum squares;
    for (int x : v) {
      if (x == INT_MIN) continue;
      sum.add_integer(x);
      squares.add_integers(x, x);
    }
    EXPECT_SUM(s.sum, sum);
    EXPECT_SUM(s.squares, squares);
  }
}

TEST(MomentSums, PairSumsAreExactWithAndWithoutSquares) {
  for (const Data &c : data_cases()) {
    for (bool pairwise : {false, true}) {
      std::vector<double> x = c.x, y = c.y;
      if (pairwise && x.size() > 10) {
        x[3] = kNa;
        y[4] = kNan;
        y[x.size() - 1] = kNa;
      }
      ExactPair want(x, y, pairwise);
      SCOPED_TRACE(c.name + (pairwise ? ", pairwise" : ""));
      auto large = large_for(x.size(), mrv::kPairLarge);
      for (bool cor : {false, true}) {
        mrv::pair_sums s;
        mrv::pair_start(&s, or_null(large), cor);
        int64_t at = 0;
        for (int64_t len : blocks_of(t::size_of(x))) {
          mrv::pair_add<mrv::double_values, mrv::double_values>(&s, x.data() + at, y.data() + at,
                                                                len, pairwise, cor);
          at += len;
        }
        bool sd_zero = false;
        mrv::pair_value(&s, cor, &sd_zero);
        EXPECT_EQ(s.count, want.count);
        EXPECT_SUM(s.x, want.x);
        EXPECT_SUM(s.y, want.y);
        EXPECT_SUM(s.xy, want.xy);
        if (cor) {
          EXPECT_SUM(s.xx, want.xx);
          EXPECT_SUM(s.yy, want.yy);
        }
      }
    }
  }
}

TEST(MomentSums, Int64HalvesGiveTheIntegersSums) {
  // h + l with |l| below an ulp of h: integers beyond 2^53, of both signs.
  std::vector<double> high = {0x1p62, -0x1p62, 0x1p60 + 0x1p8, 3.0, -0x1p55};
  std::vector<double> low = {-1.0, 1.0, 3.0, 0.0, -5.0};
  oracle::Exact sum;
  oracle::ProductSum squares;
  for (size_t i = 0; i < high.size(); ++i) {
    int64_t v = static_cast<int64_t>(high[i]) + static_cast<int64_t>(low[i]);
    sum.add_integer(v);
    squares.add_integers(v, v);
  }
  mrv::spread_sums s;
  mrv::spread_start(&s, nullptr);
  mrv::spread_add_halves(&s, high.data(), low.data(), t::size_of(high), 1, false);
  mrv::spread_finish(&s);
  EXPECT_SUM(s.sum, sum);
  EXPECT_SUM(s.squares, squares);
  // The pair of the integers with themselves.
  mrv::pair_sums p;
  mrv::pair_start(&p, nullptr, true);
  mrv::pair_add_halves(&p, high.data(), low.data(), high.data(), low.data(), t::size_of(high),
                       false, true);
  bool sd_zero = false;
  mrv::pair_value(&p, true, &sd_zero);
  EXPECT_SUM(p.xy, squares);
  EXPECT_SUM(p.xx, squares);
  EXPECT_SUM(p.yy, squares);
}

bool all_finite(const std::vector<double> &v) {
  for (double x : v)
    if (!std::isfinite(x)) return false;
  return true;
}

// sum(x w) / sum(w) over the nonzero weights (with drop, and x not NA or
// NaN), rounded once.
double exact_quotient(const std::vector<double> &x, const std::vector<double> &w,
                      bool drop = false) {
  std::vector<double> kept_x, kept_w;
  for (size_t k = 0; k < w.size(); ++k) {
    if (w[k] == 0.0 || (drop && std::isnan(x[k]))) continue;
    kept_x.push_back(x[k]);
    kept_w.push_back(w[k]);
  }
  return double_of(oracle::weighted_mean(kept_x, kept_w).bits);
}

TEST(MomentSums, WeightedSumsAreExactAndTheMeanRoundedOnce) {
  for (const Data &c : data_cases()) {
    if (c.x.size() < 3) continue;
    std::vector<double> w = c.y;
    for (size_t k = 0; k < w.size(); k += 5) w[k] = 0.0;
    std::vector<double> x = c.x;
    x[0] = kNa;  // under a zero weight: left out
    oracle::ProductSum num;
    oracle::Exact den;
    for (size_t k = 0; k < w.size(); ++k) {
      if (w[k] == 0.0) continue;
      num.add(x[k], w[k]);
      den.add(w[k]);
    }
    SCOPED_TRACE(c.name);
    auto large = large_for(x.size(), mrv::kWeightedLarge);
    mrv::weighted_sums s;
    mrv::weighted_start(&s, or_null(large));
    int64_t at = 0;
    for (int64_t len : blocks_of(t::size_of(x))) {
      mrv::weighted_add<mrv::double_values, mrv::double_values>(&s, x.data() + at, w.data() + at,
                                                                len, false);
      at += len;
    }
    EXPECT_EQ(s.flags, 0);
    double v = mrv::weighted_mean_value(&s);
    EXPECT_SUM(s.numerator, num);
    EXPECT_SUM(s.denominator, den);
    EXPECT_BITS(v, bits_of(exact_quotient(x, w)));
  }
}

// A value's rounded sum as R's sum() of the same doubles would give it for
// non-finite input: the flags decide, else the exact sum rounded.
double resolved_sum(const std::vector<double> &v) {
  bool na = false, nan = false, pos = false, neg = false;
  oracle::Exact sum;
  for (double x : v) {
    if (std::isnan(x)) (mrv::nonfinite_flag(x) == NF_NA ? na : nan) = true;
    else if (std::isinf(x)) (x > 0 ? pos : neg) = true;
    else sum.add(x);
  }
  if (na) return kNa;
  if (nan || (pos && neg)) return kNan;
  if (pos || neg) return pos ? kInf : -kInf;
  return double_of(sum.round().bits);
}

struct WeightedCase {
  std::string name;
  std::vector<double> x, w;
  bool drop;
};

TEST(MomentSums, WeightedMeanOfNonFiniteInputAsBaseR) {
  const double big = 0x1p600;
  std::vector<WeightedCase> cases = {
      {"infinite value", {1, kInf, 3}, {1, 2, 3}, false},
      {"opposite infinities", {kInf, -kInf, 3}, {1, 2, 3}, false},
      {"opposite infinities, products of one sign", {kInf, -kInf, 1}, {1, -1, 1}, false},
      {"infinite weight", {1, 2, 3}, {1, kInf, 3}, false},
      {"infinite value and weight", {kInf, 2, 3}, {1, kInf, 3}, false},
      {"zero times an infinite weight", {0, 2, 3}, {kInf, 1, 1}, false},
      {"NA value", {1, kNa, 3}, {1, 1, 1}, false},
      {"NA value dropped", {1, kNa, 3}, {1, 1, 1}, true},
      {"NaN value", {1, kNan, 3}, {1, 1, 1}, false},
      {"NA weight", {1, 2, 3}, {1, kNa, 1}, false},
      {"NaN weight and an NA value", {kNa, 2, 3}, {1, kNan, 1}, false},
      {"NaN weight", {1, 2, 3}, {1, kNan, 1}, true},
      {"overflowing products", {big, big, 1}, {big, big, 1}, false},
      {"overflowing products of both signs", {big, -big, kInf}, {big, big, 1}, false},
      {"an overflow, a plain pair, then an infinity",
       {-big, 1, 2, kInf}, {big, 1, 1, 1}, false},
      {"an overflow after a pair in the high band",
       {big, -big, 1, kInf}, {0x1p401, big, 1, 1}, false},
      {"sums beyond the double range, finite in the accumulator", {1, 1}, {0x1p1023, 0x1p1023}, false},
  };
  for (const WeightedCase &c : cases) {
    // What base R gives: the sums of the pairs kept, each resolved, divided.
    std::vector<double> products, weights;
    for (size_t i = 0; i < c.x.size(); ++i) {
      if (c.w[i] == 0.0 || (c.drop && std::isnan(c.x[i]))) continue;
      // The exact product's rounding is the rounded product of two doubles.
      products.push_back(c.x[i] * c.w[i]);
      if (mrv::nonfinite_flag(c.x[i]) == NF_NA || mrv::nonfinite_flag(c.w[i]) == NF_NA)
        products.back() = kNa;
      weights.push_back(c.w[i]);
    }
    double top = resolved_sum(products), bottom = resolved_sum(weights);
    double want = mrv::nonfinite_flag(top) == NF_NA || mrv::nonfinite_flag(bottom) == NF_NA
                      ? kNa
                      : top / bottom;
    // Finite values and weights: exact, whatever their products' magnitude.
    std::vector<double> values;
    for (size_t i = 0; i < c.x.size(); ++i)
      if (c.w[i] != 0.0 && !(c.drop && std::isnan(c.x[i]))) values.push_back(c.x[i]);
    if (all_finite(values) && all_finite(weights)) want = exact_quotient(c.x, c.w, c.drop);
    for (const t::ProductPathCase &path : t::product_paths())
    for (int64_t cut : {int64_t{1}, int64_t{2}, t::size_of(c.x)}) {
      SCOPED_TRACE(c.name + ", blocks of " + std::to_string(cut) + ", " + path.name);
      t::UsingProductPath using_path(path.path);
      mrv::weighted_sums s;
      mrv::weighted_start(&s, nullptr);
      for (int64_t at = 0; at < t::size_of(c.x); at += cut) {
        int64_t len = t::size_of(c.x) - at < cut ? t::size_of(c.x) - at : cut;
        mrv::weighted_add<mrv::double_values, mrv::double_values>(&s, c.x.data() + at,
                                                                  c.w.data() + at, len, c.drop);
      }
      EXPECT_BITS(mrv::weighted_mean_value(&s), bits_of(want));
    }
  }
}

struct SpreadCase {
  std::string name;
  std::vector<double> x;
  bool drop;
  uint64_t var_bits;  // 0: the oracle's variance of x (finite data)
};

TEST(MomentSums, NonFiniteVariancesAndCovariances) {
  const uint64_t na = mrv::kRNaBits, nan = mrv::kRNanBits;
  std::vector<SpreadCase> cases = {
      {"NA", {1, kNa, 3}, false, na},
      {"NaN", {1, kNan, 3}, false, na},
      {"NA dropped", {1, kNa, 4}, true, bits_of(4.5)},
      {"infinity", {1, kInf, 3}, false, nan},
      {"infinity and NA", {kNa, kInf, 3}, false, na},
      {"infinity, NA dropped", {kNa, kInf, 3}, true, nan},
      {"square beyond the double range", {0x1p600, 1, 2}, false, 0},
      {"one value", {5}, false, na},
      {"two values after dropping", {kNa, 5, 6, kNan}, true, bits_of(0.5)},
  };
  for (const SpreadCase &c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t want = c.var_bits != 0 ? c.var_bits : oracle::variance(c.x).bits;
    mrv::spread_sums s;
    mrv::spread_start(&s, nullptr);
    mrv::spread_add<mrv::double_values>(&s, c.x.data(), t::size_of(c.x), 1, c.drop);
    EXPECT_BITS(mrv::spread_value(&s, false), want);
    // The covariance of the stream with itself follows the same rules.
    for (bool cor : {false, true}) {
      mrv::pair_sums p;
      mrv::pair_start(&p, nullptr, cor);
      mrv::pair_add<mrv::double_values, mrv::double_values>(&p, c.x.data(), c.x.data(),
                                                            t::size_of(c.x), c.drop, cor);
      bool sd_zero = false;
      double v = mrv::pair_value(&p, cor, &sd_zero);
      if (!cor || c.var_bits == na || c.var_bits == nan) EXPECT_BITS(v, want);
      else EXPECT_BITS(v, bits_of(1.0));
      EXPECT_FALSE(sd_zero);
    }
  }
  // A constant stream: a correlation of NA, reported.
  std::vector<double> constant(300, 2.5), other(300);
  for (size_t i = 0; i < other.size(); ++i) other[i] = static_cast<double>(i);
  std::vector<sacc_large_accumulator> large(mrv::kPairLarge);
  mrv::pair_sums p;
  mrv::pair_start(&p, large.data(), true);
  mrv::pair_add<mrv::double_values, mrv::double_values>(&p, constant.data(), other.data(), 300,
                                                        false, true);
  bool sd_zero = false;
  EXPECT_BITS(mrv::pair_value(&p, true, &sd_zero), na);
  EXPECT_TRUE(sd_zero);
}

// The merged parts of every thread count hold the one-block sums: the same
// exact value in every slot and the same rounded moments, with the squares
// of a pair on large accumulators or not.
TEST(MomentSums, EveryThreadCountMergesToTheSameSums) {
  for (const Data &c : data_cases()) {
    std::vector<double> x = c.x, y = c.y;
    if (x.size() > 100) {
      x[50] = kNa;
      y[60] = kNan;
    }
    int64_t n = t::size_of(x);
    ExactPair want(x, y, true);
    ExactSpread spread(x);
    for (int nthreads : kThreadCounts) {
      for (bool cor : {false, true}) {
        SCOPED_TRACE(c.name + ", " + std::to_string(nthreads) + " threads" + (cor ? ", cor" : ""));
        std::vector<mrv::pair_sums> parts(static_cast<size_t>(nthreads));
        std::vector<sacc_large_accumulator> large(static_cast<size_t>(mrv::kPairLarge * nthreads));
        mrv::threads_pair_start(parts.data(), large.data(), nthreads, cor);
        mrv::threads_pair_add<mrv::double_values, mrv::double_values>(parts.data(), nthreads,
                                                                      x.data(), y.data(), n,
                                                                      true, cor);
        bool odd = mrv::pair_merge(parts.data(), nthreads);
        mrv::pair_sums one;
        auto one_large = large_for(x.size(), mrv::kPairLarge);
        mrv::pair_start(&one, or_null(one_large), cor);
        mrv::pair_add<mrv::double_values, mrv::double_values>(&one, x.data(), y.data(), n, true,
                                                              cor);
        bool constant = false, one_constant = false;
        double merged = mrv::pair_value(&parts[0], cor, &constant, odd);
        EXPECT_BITS(merged, bits_of(mrv::pair_value(&one, cor, &one_constant)));
        EXPECT_EQ(constant, one_constant);
        EXPECT_EQ(parts[0].count, want.count);
        EXPECT_SUM(parts[0].x, want.x);
        EXPECT_SUM(parts[0].xy, want.xy);
        if (cor) {
          EXPECT_SUM(parts[0].yy, want.yy);
        }
      }
      std::vector<mrv::spread_sums> spreads(static_cast<size_t>(nthreads));
      std::vector<sacc_large_accumulator> large(static_cast<size_t>(mrv::kSpreadLarge * nthreads));
      mrv::threads_spread_start(spreads.data(), large.data(), nthreads);
      mrv::threads_spread_add<mrv::double_values>(spreads.data(), nthreads, x.data(), n, true);
      bool odd = mrv::spread_merge(spreads.data(), nthreads);
      mrv::spread_sums one;
      auto one_large = large_for(x.size(), mrv::kSpreadLarge);
      mrv::spread_start(&one, or_null(one_large));
      std::vector<double> scratch(x.size());
      mrv::spread_add_kept(&one, x.data(), n, true, scratch.data());
      EXPECT_BITS(mrv::spread_value(&spreads[0], true, odd), bits_of(mrv::spread_value(&one, true)));
      EXPECT_SUM(spreads[0].sum, spread.sum);
      EXPECT_SUM(spreads[0].squares, spread.squares);
    }
  }
}

}  // namespace
