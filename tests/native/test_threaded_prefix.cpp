// The threaded running sums against the oracle: for 1, 2, 3 and 7 threads,
// every prefix of series built to defeat the certified bound (ties,
// cancellation, sums that leave the double range), taken in uneven
// stretches with the exact carry between them; and a series with an
// infinity or NaN inside a part, where the threads must stop at that part.
#include <algorithm>
#include <climits>
#include <cmath>
#include <random>
#include <vector>

#include "test_support.h"
#include "core/threads/threaded.h"
#include "core/running/threaded_prefix.h"

namespace {

using namespace t::names;

const int kThreadCounts[] = {1, 2, 3, 7};

// Records for nthreads threads, freed at the end of the scope.
struct Records {
  std::vector<sacc_large_accumulator> accs;
  std::vector<sacc_certified_running_sum> sums;
  explicit Records(int nthreads)
      : accs(static_cast<size_t>(nthreads)), sums(static_cast<size_t>(nthreads)) {}
};

enum class Kind { normal, ties, cancelling, overflowing, tail };

struct Case {
  const char *name;
  Kind kind;
  bool falls_back;  // the parts must reach the exact sum (a fallback, or a stretch)
};

const Case kCases[] = {
    {"normal", Kind::normal, false},
    {"ties", Kind::ties, true},
    {"cancelling", Kind::cancelling, true},
    {"overflowing", Kind::overflowing, true},
    // A tail far below the leading term: an offset rounded to a double
    // would lose it, and every later tie would round the wrong way.
    {"tail below the offset's last place", Kind::tail, false},
};

std::vector<double> series_of(Kind kind, std::mt19937_64 &g, int n) {
  std::normal_distribution<double> normal;
  return t::series(g, n, [&](int i, double sign) {
    double v = 0;
    switch (kind) {
      case Kind::normal: v = normal(g); break;
      case Kind::ties: v = i == 0 ? 1.0 : sign * pow2(-53 - static_cast<int>(g() % 3)); break;
      // Large terms that cancel, leaving the small noise as the sum.
      case Kind::cancelling:
        v = (i % 2) ? -0x1p60 : 0x1p60 + std::ldexp(normal(g), -70);
        if (g() % 32 == 0) v = std::ldexp(normal(g), -40);
        break;
      case Kind::overflowing:
        v = sign * t::kMaxDouble * (0.5 + 0.5 * std::ldexp(static_cast<double>(g() % 1024), -10));
        break;
      // 1 + 2^-80 first, then half-units of the last place of 1.
      case Kind::tail: v = i == 0 ? 1.0 : (i == 1 ? 0x1p-80 : sign * 0x1p-53); break;
    }
    return v;
  });
}

// Stretch lengths: short and odd ones (fewer values than threads among
// them, an empty one), then longer ones.
std::vector<int64_t> stretches(int64_t n) { return t::stretches(n, {1, 5, 0, 777}, 6000); }

TEST(ThreadedPrefix, EveryPrefixMatchesTheOracleForEveryThreadCount) {
  std::mt19937_64 g(20261219);
  for (const Case &c : kCases) {
    std::vector<double> x = series_of(c.kind, g, 20000);
    std::vector<uint64_t> want = t::prefix_sum_bits(x);
    for (int nthreads : kThreadCounts) {
      Records records(nthreads);
      sacc_small_accumulator carry = t::fresh_small();
      std::vector<double> out(x.size(), 42.0);
      int64_t fallbacks = 0, at = 0;
      for (int64_t len : stretches(t::size_of(x))) {
        int64_t taken = mrv::threads_prefix(x.data() + at, len, nthreads, &carry, records.accs.data(),
                                            records.sums.data(), out.data() + at);
        ASSERT_EQ(taken, len) << c.name << ", " << nthreads << " threads";
        for (int k = 0; k < nthreads; ++k) {
          const sacc_certified_running_sum &sum = records.sums[static_cast<size_t>(k)];
          fallbacks += sum.fallbacks + sum.exact_terms;
        }
        at += len;
      }
      for (size_t i = 0; i < x.size(); ++i)
        ASSERT_BITS(out[i], want[i]) << c.name << ", " << nthreads << " threads, term " << i;
      EXPECT_BITS(sacc_small_round(&carry), want.back()) << c.name << ", the carry";
      EXPECT_TRUE(!c.falls_back || fallbacks > 0) << c.name << ", " << nthreads << " threads";
    }
  }
}

// An infinity or NaN inside a part: the parts before it are written, the
// threads stop at the start of its part, and the carry is the exact sum up
// to there.
TEST(ThreadedPrefix, StopsAtThePartThatHoldsANonFiniteValue) {
  std::mt19937_64 g(3);
  std::vector<double> base = series_of(Kind::cancelling, g, 7001);
  const double na = double_of(0x7FF00000000007A2ULL);
  for (double bad : {t::kInf, -t::kInf, double_of(t::kQNan), na}) {
    for (int nthreads : kThreadCounts) {
      for (int64_t where : {int64_t{0}, int64_t{2500}, int64_t{7000}}) {
        std::vector<double> x = base;
        x[static_cast<size_t>(where)] = bad;
        Records records(nthreads);
        sacc_small_accumulator carry = t::fresh_small();
        sacc_small_add1(&carry, 0x1p-70);  // a carry in from an earlier stretch
        std::vector<double> out(x.size(), 42.0);
        int64_t n = t::size_of(x);
        int64_t taken = mrv::threads_prefix(x.data(), n, nthreads, &carry, records.accs.data(),
                                            records.sums.data(), out.data());
        int part = 0;
        while (mrv::part_start(n, nthreads, part + 1) <= where) ++part;
        ASSERT_EQ(taken, mrv::part_start(n, nthreads, part)) << nthreads << " threads, at " << where;
        Exact exact = Exact::of(0x1p-70);
        for (int64_t i = 0; i < taken; ++i) {
          exact.add(x[static_cast<size_t>(i)]);
          ASSERT_BITS(out[static_cast<size_t>(i)], exact.round().bits) << "term " << i;
        }
        EXPECT_BITS(sacc_small_round(&carry), exact.round().bits);
        for (int64_t i = taken; i < n; ++i) ASSERT_EQ(out[static_cast<size_t>(i)], 42.0) << "term " << i;
      }
    }
  }
}

}  // namespace

namespace {

// Integer running sums on threads against a plain 64-bit running sum: the
// same sums up to the first NA or the first sum beyond the integer range,
// which stops every thread count at the same index, in stretches with the
// carry between them.
TEST(ThreadedPrefix, IntegerSumsStopAtTheFirstNaOrOverflow) {
  struct Case {
    const char *name;
    int64_t na_at, big_at;  // -1 for none
    int big;
  };
  const int64_t n = 30001;
  const Case kCases[] = {
      {"neither", -1, -1, 0},
      {"an NA inside a part", 12345, -1, 0},
      {"an overflow inside a part", -1, 20000, INT_MAX},
      {"a negative overflow", -1, 7, -INT_MAX},
      {"an NA before an overflow", 9000, 20000, INT_MAX},
      {"an overflow before an NA", 25000, 3, INT_MAX},
  };
  std::mt19937_64 g(41);
  for (const Case &c : kCases) {
    std::vector<int> x(static_cast<size_t>(n));
    for (int &v : x) v = static_cast<int>(g() % 2001) - 1000;
    // Two large values in a row leave the range whatever came before.
    if (c.big_at >= 0) x[static_cast<size_t>(c.big_at)] = x[static_cast<size_t>(c.big_at + 1)] = c.big;
    if (c.na_at >= 0) x[static_cast<size_t>(c.na_at)] = INT_MIN;
    int64_t want_stop = n, sum = 0;
    std::vector<int> want(x.size(), 0);
    for (int64_t i = 0; i < n; ++i) {
      int v = x[static_cast<size_t>(i)];
      if (v == INT_MIN) { want_stop = i; break; }
      sum += v;
      if (sum > INT_MAX || sum < -INT_MAX) { want_stop = i; break; }
      want[static_cast<size_t>(i)] = static_cast<int>(sum);
    }
    bool want_overflow = want_stop < n && x[static_cast<size_t>(want_stop)] != INT_MIN;
    ASSERT_EQ(want_overflow, c.big_at >= 0 && (c.na_at < 0 || c.na_at > c.big_at + 1)) << c.name;
    ASSERT_EQ(want_stop < n, c.big_at >= 0 || c.na_at >= 0) << c.name;
    for (int nthreads : kThreadCounts) {
      std::vector<int64_t> totals(static_cast<size_t>(nthreads)), stops(static_cast<size_t>(nthreads));
      std::vector<int> out(x.size(), 0);
      int64_t carry = 0, stop = n, at = 0;
      bool overflow = false;
      for (int64_t len : {int64_t{3}, int64_t{0}, int64_t{10000}, n - 10003}) {
        int64_t taken = mrv::threads_int_prefix(x.data() + at, len, nthreads, &carry, totals.data(),
                                                stops.data(), out.data() + at, &overflow);
        if (taken < len) {
          stop = at + taken;
          break;
        }
        at += len;
      }
      ASSERT_EQ(stop, want_stop) << c.name << ", " << nthreads << " threads";
      EXPECT_EQ(overflow, want_overflow) << c.name << ", " << nthreads << " threads";
      for (int64_t i = 0; i < stop; ++i)
        ASSERT_EQ(out[static_cast<size_t>(i)], want[static_cast<size_t>(i)]) << c.name << ", term " << i;
    }
  }
}

}  // namespace
