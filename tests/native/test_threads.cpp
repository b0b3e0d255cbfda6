// The threaded kernels: for 1, 2, 3 and 7 threads, and for a long input
// fed whole or in uneven stretches, the merged accumulator rounds to the
// oracle's exact result, bit for bit.
#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <random>
#include <vector>

#include "test_support.h"
#include "core/threads/threaded.h"
#include "core/margins/threaded_margins.h"
#include "core/base/values.h"

#ifdef _OPENMP
#include <omp.h>
#endif

namespace {

using t::BitsEq;
using t::ieee;
using t::pow2;

using double_loader = mrv::double_values;
using int_loader = mrv::int_values;

const int kThreadCounts[] = {1, 2, 3, 7};

// nthreads large records on the heap, freed at the end of the scope.
struct Pool {
  std::vector<sacc_large_accumulator> accs;
  explicit Pool(int nthreads) : accs(static_cast<size_t>(nthreads)) {
    mrv::threads_init(accs.data(), nthreads);
  }
  sacc_large_accumulator *data() { return accs.data(); }
};

// The stretch lengths a caller might cut a long input into: the whole, or
// short and odd ones first (fewer values than threads among them).
std::vector<int64_t> stretches(int64_t n, bool uneven) {
  if (!uneven) return {n};
  return t::stretches(n, {1, 5, 4099, 0, 12345}, 50000);
}

// The rounded sum of xs over nthreads threads, and the values left out.
template <class Loader>
uint64_t threaded_sum_bits(const std::vector<typename Loader::element> &xs, int nthreads,
                           bool uneven, bool drop_nan, int64_t *dropped) {
  Pool pool(nthreads);
  const typename Loader::element *p = xs.data();
  *dropped = 0;
  for (int64_t len : stretches(static_cast<int64_t>(xs.size()), uneven)) {
    *dropped += mrv::threads_addv<Loader>(pool.data(), nthreads, p, len, drop_nan);
    p += len;
  }
  mrv::threads_merge(pool.data(), nthreads);
  return t::bits_of(sacc_large_round(pool.data()));
}

double random_wide(std::mt19937_64 &rng, int lo, int hi) {
  int e = lo + static_cast<int>(rng() % static_cast<uint64_t>(hi - lo + 1));
  return ieee(static_cast<int>(rng() & 1), e + 1023, rng() & t::kFracMask);
}

// Inputs that stress what a split could get wrong: cancellation across
// parts, exact ties, subnormals, one exponent filling chunks many times
// over, the whole range of exponents.
struct Case {
  const char *name;
  std::vector<double> xs;
};

std::vector<Case> adversarial_cases() {
  std::mt19937_64 rng(18);
  std::vector<Case> cases;
  const size_t n = 100000;

  // Huge terms that cancel only across parts, around a small exact rest.
  std::vector<double> cancel;
  for (size_t i = 0; i < n / 2; ++i) cancel.push_back(random_wide(rng, 900, 1023));
  for (size_t i = 0; i < n / 2; ++i) cancel.push_back(-cancel[i]);
  cancel[n / 3] = 3.0;
  cancel[n / 3 + n / 2] = 0.5;
  cancel.push_back(pow2(-1074));
  cases.push_back({"cancellation across parts", cancel});

  // 1 + 2^-53 exactly, a tie, which rounds to 1 (even); then with one
  // subnormal more, just above the tie, which rounds up.
  std::vector<double> tie;
  for (size_t i = 0; i < n / 2; ++i) tie.push_back(random_wide(rng, -60, 60));
  for (size_t i = 0; i < n / 2; ++i) tie.push_back(-tie[i]);
  std::shuffle(tie.begin(), tie.end(), rng);
  tie.insert(tie.begin() + 3, 1.0);
  tie.push_back(pow2(-53));
  cases.push_back({"a tie", tie});
  tie.insert(tie.begin() + static_cast<long>(n / 2), pow2(-1074));
  cases.push_back({"just above a tie", tie});

  std::vector<double> subnormal;
  for (size_t i = 0; i < n; ++i)
    subnormal.push_back(ieee(static_cast<int>(rng() & 1), rng() % 3 == 0 ? 1 : 0, rng() & t::kFracMask));
  cases.push_back({"subnormals and the least normals", subnormal});

  // Far more than a large chunk's 4096 terms in each part.
  std::vector<double> one_binade;
  for (size_t i = 0; i < 2 * n; ++i) one_binade.push_back(ieee(0, 1023, rng() & t::kFracMask));
  cases.push_back({"one exponent, all positive", one_binade});

  std::vector<double> wide;
  for (size_t i = 0; i < n; ++i) wide.push_back(random_wide(rng, -1074 + 52, 1023));
  cases.push_back({"every exponent", wide});

  // A finite sum beyond the double range: +Inf after rounding.
  cases.push_back({"beyond the double range", std::vector<double>(n, t::kMaxDouble)});
  return cases;
}

TEST(Threads, PartsCoverTheInputAndDifferByOneValueAtMost) {
  for (int64_t n : {int64_t{0}, int64_t{1}, int64_t{6}, int64_t{7}, int64_t{100}, INT64_MAX}) {
    for (int parts : kThreadCounts) {
      EXPECT_EQ(mrv::part_start(n, parts, 0), 0);
      EXPECT_EQ(mrv::part_start(n, parts, parts), n);
      for (int k = 0; k < parts; ++k) {
        int64_t len = mrv::part_start(n, parts, k + 1) - mrv::part_start(n, parts, k);
        EXPECT_TRUE(len == n / parts || len == n / parts + 1) << n << " in " << parts;
      }
    }
  }
}

TEST(Threads, SumsAreTheOraclesForEveryThreadCountAndCut) {
  for (const Case &c : adversarial_cases()) {
    uint64_t want = oracle::Exact::of(c.xs).round().bits;
    for (int nthreads : kThreadCounts) {
      for (bool uneven : {false, true}) {
        int64_t dropped = -1;
        uint64_t got = threaded_sum_bits<double_loader>(c.xs, nthreads, uneven, false, &dropped);
        EXPECT_PRED_FORMAT2(BitsEq, t::double_of(got), want)
            << c.name << ", " << nthreads << " threads" << (uneven ? ", uneven stretches" : "");
        EXPECT_EQ(dropped, 0);
      }
    }
  }
}

// Infinities and NaNs: the record is that of the values one by one, and
// with drop_nan every NaN (R's NA among them) is left out and counted.
TEST(Threads, NonFiniteValuesAreRecordedOrDropped) {
  std::mt19937_64 rng(7);
  const double na = t::double_of(0x7FF00000000007A2ULL);
  const double nan = t::double_of(t::kQNan | 5);
  struct Mix {
    const char *name;
    std::vector<double> specials;
    bool side_by_side;  // in one part, whatever the thread count
  };
  const Mix mixes[] = {
      {"+Inf", {t::kInf}, false},
      {"+Inf and -Inf", {t::kInf, -t::kInf}, false},
      {"+Inf and -Inf in one part", {t::kInf, -t::kInf}, true},
      {"NA and a NaN", {na, nan}, false},
      {"NaN, -Inf", {nan, -t::kInf}, false},
  };
  for (const Mix &mix : mixes) {
    std::vector<double> xs;
    for (int i = 0; i < 60000; ++i) xs.push_back(random_wide(rng, -30, 30));
    int64_t nans = 0;
    for (size_t k = 0; k < mix.specials.size(); ++k) {
      xs[mix.side_by_side ? 20000 + k : (k * 7919 + 1) * 5 % xs.size()] = mix.specials[k];
      if (std::isnan(mix.specials[k])) ++nans;
    }
    oracle::Model all, kept;
    for (double x : xs) {
      all.add(x);
      if (!std::isnan(x)) kept.add(x);
    }
    for (int nthreads : kThreadCounts) {
      int64_t dropped = -1;
      uint64_t got = threaded_sum_bits<double_loader>(xs, nthreads, true, false, &dropped);
      EXPECT_PRED_FORMAT2(BitsEq, t::double_of(got), all.round_bits()) << mix.name << ", " << nthreads;
      got = threaded_sum_bits<double_loader>(xs, nthreads, true, true, &dropped);
      EXPECT_PRED_FORMAT2(BitsEq, t::double_of(got), kept.round_bits()) << mix.name << ", dropped, " << nthreads;
      EXPECT_EQ(dropped, nans) << mix.name;
    }
  }
}

TEST(Threads, IntegersLoadExactlyAndTheirNAIsDropped) {
  std::mt19937_64 rng(11);
  std::vector<int> xs;
  for (int i = 0; i < 200000; ++i) xs.push_back(static_cast<int>(rng() % 2000001) - 1000000);
  xs[17] = INT_MAX;
  xs[18] = INT_MIN + 1;
  for (size_t i : {size_t{3}, size_t{99999}, size_t{199999}}) xs[i] = INT_MIN;  // NA
  oracle::Exact want;
  for (int v : xs)
    if (v != INT_MIN) want.add(static_cast<double>(v));
  for (int nthreads : kThreadCounts) {
    int64_t dropped = -1;
    uint64_t got = threaded_sum_bits<int_loader>(xs, nthreads, true, true, &dropped);
    EXPECT_PRED_FORMAT2(BitsEq, t::double_of(got), want.round().bits) << nthreads << " threads";
    EXPECT_EQ(dropped, 3);
  }
}

// Exact dot products: the oracle sums each exact product, checked to be
// the split's p + e, so the expected value does not rest on the split.
TEST(Threads, DotProductsAreTheOraclesForEveryThreadCount) {
  std::mt19937_64 rng(21);
  const size_t n = 90001;
  std::vector<double> x, y;
  for (size_t i = 0; i < n; ++i) {
    x.push_back(random_wide(rng, -400, 400));
    y.push_back(random_wide(rng, -400, 400));
  }
  // Products that cancel across parts: x[i] y[i] against (-x[i]) y[i].
  for (size_t i = 0; i < n / 3; ++i) {
    x[n - 1 - i] = -x[i];
    y[n - 1 - i] = y[i];
  }
  oracle::Exact want;
  for (size_t i = 0; i < n; ++i) {
    mrv::TwoProduct r = mrv::two_product(x[i], y[i]);
    ASSERT_TRUE(oracle::product_split_is_exact(x[i], y[i], r.product, r.error));
    want.add(r.product);
    want.add(r.error);
  }
  std::vector<int> xi;
  for (size_t i = 0; i < n; ++i) xi.push_back(static_cast<int>(rng() % 201) - 100);
  oracle::Exact want_int;
  for (size_t i = 0; i < n; ++i) {
    mrv::TwoProduct r = mrv::two_product(xi[i], y[i]);
    ASSERT_TRUE(oracle::product_split_is_exact(xi[i], y[i], r.product, r.error));
    want_int.add(r.product);
    want_int.add(r.error);
  }
  for (int nthreads : kThreadCounts) {
    for (bool uneven : {false, true}) {
      Pool pool(nthreads), pool_int(nthreads);
      std::vector<mrv::tiny_products> tiny(static_cast<size_t>(nthreads)), tiny_int(tiny.size());
      for (size_t t = 0; t < tiny.size(); ++t) {
        mrv::tiny_start(&tiny[t]);
        mrv::tiny_start(&tiny_int[t]);
      }
      int64_t at = 0;
      for (int64_t len : stretches(static_cast<int64_t>(n), uneven)) {
        mrv::threads_add_products<double_loader, double_loader>(pool.data(), tiny.data(), nthreads,
                                                                x.data() + at, y.data() + at, len);
        mrv::threads_add_products<int_loader, double_loader>(pool_int.data(), tiny_int.data(), nthreads,
                                                             xi.data() + at, y.data() + at, len);
        at += len;
      }
      mrv::threads_merge(pool.data(), nthreads);
      mrv::threads_merge(pool_int.data(), nthreads);
      mrv::threads_merge_tiny(tiny.data(), nthreads);
      mrv::threads_merge_tiny(tiny_int.data(), nthreads);
      EXPECT_PRED_FORMAT2(BitsEq, sacc_large_round_tiny(pool.data(), tiny.data()), want.round().bits) << nthreads;
      EXPECT_PRED_FORMAT2(BitsEq, sacc_large_round_tiny(pool_int.data(), tiny_int.data()), want_int.round().bits) << nthreads;
    }
  }
}

// Every index is in one range, and range t runs on thread t when there are
// threads (so that the thread that writes a range first touches it).
TEST(Threads, RangesCoverTheIndexesOnTheirOwnThreads) {
  for (int nthreads : kThreadCounts) {
    for (int64_t n : {int64_t{0}, int64_t{5}, int64_t{1000}}) {
      std::vector<int> owner(static_cast<size_t>(n), -1);
      std::vector<int> ran_on(static_cast<size_t>(nthreads), -1);
      mrv::threads_for_parts(nthreads, n, [&](int part, int64_t first, int64_t count) {
        for (int64_t i = first; i < first + count; ++i) owner[static_cast<size_t>(i)] = part;
#ifdef _OPENMP
        ran_on[static_cast<size_t>(part)] = omp_get_thread_num();
#else
        ran_on[static_cast<size_t>(part)] = part;
#endif
      });
      for (int part = 0; part < nthreads; ++part)
        for (int64_t i = mrv::part_start(n, nthreads, part); i < mrv::part_start(n, nthreads, part + 1); ++i)
          EXPECT_EQ(owner[static_cast<size_t>(i)], part);
#ifdef _OPENMP
      // A team may be smaller than asked for (a thread limit): then only
      // coverage is promised.
      if (omp_get_thread_limit() >= nthreads) {
        for (int part = 0; part < nthreads; ++part) EXPECT_EQ(ran_on[static_cast<size_t>(part)], part);
      }
#endif
    }
  }
}

// One claimed region for the whole input: whichever thread takes which
// block, the merged sum is the oracle's, NaNs dropped are counted, and
// every index is taken exactly once.
TEST(Threads, ClaimedSumsAreTheOraclesForEveryThreadCount) {
  std::vector<Case> cases = adversarial_cases();
  std::mt19937_64 rng(5);
  std::vector<double> with_nans;
  for (int i = 0; i < 300001; ++i) with_nans.push_back(random_wide(rng, -40, 40));
  for (size_t i : {size_t{0}, size_t{32767}, size_t{32768}, size_t{300000}})
    with_nans[i] = t::double_of(0x7FF00000000007A2ULL);  // R's NA
  cases.push_back({"NAs at block edges", with_nans});
  auto never = [] { return false; };
  for (const Case &c : cases) {
    oracle::Model all, kept;
    int64_t nans = 0;
    for (double x : c.xs) {
      all.add(x);
      if (std::isnan(x)) ++nans;
      else kept.add(x);
    }
    const int64_t n = static_cast<int64_t>(c.xs.size());
    for (int nthreads : kThreadCounts) {
      for (bool drop : {false, true}) {
        std::vector<sacc_large_accumulator> accs(static_cast<size_t>(nthreads));
        bool stopped = true;
        int64_t dropped = mrv::threads_sum_claimed<double_loader>(accs.data(), nthreads, c.xs.data(),
                                                                  n, drop, never, &stopped);
        EXPECT_FALSE(stopped);
        EXPECT_EQ(dropped, drop ? nans : 0) << c.name;
        EXPECT_PRED_FORMAT2(BitsEq, sacc_large_round(accs.data()),
                            drop ? kept.round_bits() : all.round_bits())
            << c.name << ", " << nthreads << " threads" << (drop ? ", NaNs dropped" : "");
      }
    }
  }
}

// The blocks cut the input exactly; thread 0 polls after every kTickWork
// values of its own, and a poll that asks to stop ends the claiming.
TEST(Threads, ClaimedBlocksCoverTheInputAndStopWhenPolled) {
  const int64_t n = 4 * mrv::kTickWork + 12345;
  for (int nthreads : kThreadCounts) {
    for (bool stop_at_first_poll : {false, true}) {
      std::vector<std::atomic<int>> taken(static_cast<size_t>(n));
      for (auto &v : taken) v.store(0);
      std::vector<int> set_up(static_cast<size_t>(nthreads), 0);
      int polls = 0;
      bool stopped = false;
      int team = mrv::threads_claim_blocks(
          nthreads, n, mrv::kClaimBlock, [&](int t) { set_up[static_cast<size_t>(t)] = 1; },
          [&](int, int64_t first, int64_t count) {
            for (int64_t i = first; i < first + count; ++i) taken[static_cast<size_t>(i)]++;
          },
          [&] {
            ++polls;
            return stop_at_first_poll;
          },
          &stopped);
      ASSERT_GE(team, 1);
      ASSERT_LE(team, nthreads);
      for (int t = 0; t < team; ++t) EXPECT_EQ(set_up[static_cast<size_t>(t)], 1);
      int64_t covered = 0;
      for (auto &v : taken) {
        ASSERT_LE(v.load(), 1);
        covered += v.load();
      }
      // Thread 0 may take fewer than kTickWork values when others are
      // quicker: then it never polls. On one thread it polls after every
      // kTickWork values of the whole input.
      if (team == 1) {
        EXPECT_EQ(polls, stop_at_first_poll ? 1 : 4);
      }
      EXPECT_EQ(stopped, stop_at_first_poll && polls > 0) << nthreads;
      if (stopped) {
        // The other threads may have taken the rest by then.
        EXPECT_EQ(polls, 1);
        if (team == 1) {
          EXPECT_EQ(covered, mrv::kTickWork);
        }
      } else {
        EXPECT_EQ(covered, n) << nthreads;
      }
    }
  }
}

TEST(Threads, StreamingReadCombinesEveryValue) {
  std::mt19937_64 rng(3);
  std::vector<double> xs;
  for (int i = 0; i < 100003; ++i) xs.push_back(random_wide(rng, -100, 100));
  uint64_t want = 0;
  for (double x : xs) want ^= t::bits_of(x);
  for (int nthreads : kThreadCounts)
    EXPECT_EQ(mrv::threads_read(xs.data(), static_cast<int64_t>(xs.size()), nthreads), want);
}

TEST(Threads, BuildReportsItsThreads) {
#ifdef _OPENMP
  EXPECT_TRUE(mrv::threads_supported());
#else
  EXPECT_FALSE(mrv::threads_supported());
  EXPECT_EQ(mrv::threads_processors(), 1);
#endif
  EXPECT_GE(mrv::threads_processors(), 1);
}

// Column sums and means with the columns cut among the threads: each
// element is the oracle's, short columns (small accumulators) and long
// ones (large) alike, and a column with an NA or a NaN keeps it to itself.
TEST(Threads, ColumnRangesAreTheOraclesForEveryThreadCount) {
  std::mt19937_64 rng(31);
  const double na = t::double_of(mrv::kRNaBits);
  for (int64_t nrow : {int64_t{50}, int64_t{300}}) {
    const int64_t ncol = 23;
    std::vector<double> m(static_cast<size_t>(nrow * ncol));
    for (double &v : m) v = random_wide(rng, -200, 200);
    // Column 4 is 1 + 2^-53 exactly, a tie: pairs v, -v, then 1 and 2^-53.
    double *c4 = m.data() + 4 * nrow;
    const int64_t pairs = (nrow - 2) / 2;
    for (int64_t i = 0; i < pairs; ++i) c4[pairs + i] = -c4[i];
    c4[nrow - 2] = 1.0;
    c4[nrow - 1] = pow2(-53);
    m[static_cast<size_t>(7 * nrow + 3)] = na;
    m[static_cast<size_t>(9 * nrow + 5)] = t::double_of(t::kQNan);
    std::vector<uint64_t> want_sum, want_mean;
    for (int64_t j = 0; j < ncol; ++j) {
      std::vector<double> column(m.begin() + j * nrow, m.begin() + (j + 1) * nrow);
      oracle::Exact e = oracle::Exact::of(j == 7 || j == 9 ? std::vector<double>{0.0} : column);
      want_sum.push_back(j == 7 ? mrv::kRNaBits : j == 9 ? mrv::kRNanBits : e.round().bits);
      want_mean.push_back(j == 7 ? mrv::kRNaBits : j == 9 ? mrv::kRNanBits
                                                          : e.divide(static_cast<uint64_t>(nrow)).bits);
    }
    for (int nthreads : kThreadCounts) {
      Pool pool(nthreads);
      for (bool mean : {false, true}) {
        std::vector<double> out(static_cast<size_t>(ncol), -1.0);
        mrv::reduce_status status = {false, false};
        mrv::margin_shape shape = {nrow, ncol, false};
        // Two calls, as a caller takes a wide matrix in batches of columns.
        mrv::threads_column_ranges<double_loader>(m.data(), shape, 0, 10, mean, pool.data(), nthreads,
                                                  out.data(), &status);
        mrv::threads_column_ranges<double_loader>(m.data(), shape, 10, ncol, mean, pool.data(), nthreads,
                                                  out.data(), &status);
        for (int64_t j = 0; j < ncol; ++j)
          EXPECT_PRED_FORMAT2(BitsEq, out[static_cast<size_t>(j)],
                              (mean ? want_mean : want_sum)[static_cast<size_t>(j)])
              << nrow << " rows, column " << j << ", " << nthreads << " threads" << (mean ? ", mean" : "");
        EXPECT_FALSE(status.overflow || status.count);
      }
    }
  }
}

// A long column from its threaded parts: settled when finite, left to the
// column kernel when it met an infinity or a NaN or a mean has no count.
TEST(Threads, ColumnFromPartsSettlesOnlyFiniteColumns) {
  std::vector<double> column(70000, 0.75);
  column[12345] = 1e300;
  column[54321] = -1e300;
  for (int nthreads : kThreadCounts) {
    Pool pool(nthreads);
    mrv::threads_addv<double_loader>(pool.data(), nthreads, column.data(), 70000, false);
    mrv::threads_merge(pool.data(), nthreads);
    double out = -1;
    ASSERT_TRUE(mrv::column_from_parts(pool.data(), 70000, false, &out));
    EXPECT_EQ(out, 0.75 * 69998);
    ASSERT_TRUE(mrv::column_from_parts(pool.data(), 70000, true, &out));
    EXPECT_PRED_FORMAT2(BitsEq, out, oracle::Exact::of(column).divide(70000).bits);
    EXPECT_FALSE(mrv::column_from_parts(pool.data(), 0, true, &out));
    sacc_large_add1(pool.data(), t::kInf);
    EXPECT_FALSE(mrv::column_from_parts(pool.data(), 70000, false, &out));
  }
}

}  // namespace
