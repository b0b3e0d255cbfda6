// Exact sums of 64-bit integers (core/int64/int64.h): every 128-bit sum,
// its fit in 64 bits, its rounding and its quotient against the oracle, the
// running sums, the sliding windows, and the halves each value enters the
// double accumulators as.
#include <cinttypes>
#include <limits>
#include <random>
#include <vector>

#include "core/int64/int64.h"
#include "test_support.h"

namespace {

using oracle::Exact;

// Checks 128-bit integer sums against an exact oracle. Random values from draw go through the
// library calls and, one by one, through Reference; sum, count of kept values and NA flag are
// compared first, then what is derived from the sum. The smallest 64-bit integer serves as the NA,
// so the usable range starts at kNa + 1 and a sum that lands on kNa counts as not fitting. Several
// tests also count how often the rare outcomes came up, so that a change to the generator cannot
// quietly empty them.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kNa = std::numeric_limits<int64_t>::min();

// The oracle's exact sum of the non-NA values.
struct Reference {
  Exact sum;
  int64_t kept = 0;
  bool saw_na = false;
  // An NA never enters sum or kept. It sets saw_na only when na_rm is false, and the values after
  // it are still added.
  void add(int64_t v, bool na_rm) {
    if (v == kNa) {
      if (!na_rm) saw_na = true;
      return;
    }
    sum.add_integer(v);
    ++kept;
  }
};

Exact exact_of(mrv::int128 s) { return Exact::of_int128(static_cast<int64_t>(s.hi), s.lo); }

bool same_value(mrv::int128 s, const Exact &want) { return exact_of(s) == want; }

// The exact value as a 64-bit integer other than the NA.
bool fits_int64(const Exact &v, int64_t *out) { return v.to_int64(out) && *out != kNa; }

// Bits of the integer's magnitude (0 for zero).
long integer_bits(const Exact &v) { return v.sign() == 0 ? 0 : v.magnitude_bits() - 1075; }

int64_t draw(std::mt19937_64 &g, int kind) {
  switch (kind) {
    case 0: return static_cast<int64_t>(g());                          // anything (NA too)
    case 1: return (g() & 1) ? kMax - static_cast<int64_t>(g() % 4) : kNa + 1 + static_cast<int64_t>(g() % 4);
    case 2: return static_cast<int64_t>(g() % 2001) - 1000;            // small
    // One in eight is the NA. The shift by 0 to 63 spreads the magnitudes over the bit lengths,
    // and only a shift of 0 can leave the top bit set and so give a negative value.
    case 3: return (g() % 8 == 0) ? kNa : static_cast<int64_t>(g() >> (g() % 64));
    default: return kMax - static_cast<int64_t>(g() % 1024);            // near the top, one sign
  }
}

TEST(Int64Sum, MatchesTheOracleOnRandomVectors) {
  std::mt19937_64 g(20261218);
  long beyond_64 = 0, fits = 0, ties_or_inexact = 0;
  for (int rep = 0; rep < 4000; ++rep) {
    int kind = rep % 5;
    // The setting changes every five repetitions, so ten of them pair each kind with both: rep 7
    // is kind 2 with na_rm true.
    bool na_rm = (rep / 5) % 2 == 1;
    int n = static_cast<int>(g() % 300);
    std::vector<int64_t> v(static_cast<size_t>(n));
    Reference want;
    for (auto &x : v) {
      x = draw(g, kind);
      want.add(x, na_rm);
    }
    mrv::int64_sum s;
    mrv::int64_sum_init(&s);
    // In two blocks: a sum carries across calls.
    int64_t cut = n / 3;
    mrv::int64_sum_add(&s, v.data(), cut, na_rm);
    mrv::int64_sum_add(&s, v.data() + cut, n - cut, na_rm);
    SCOPED_TRACE("rep " + std::to_string(rep));
    ASSERT_TRUE(same_value(s.sum, want.sum));
    ASSERT_EQ(s.kept, want.kept);
    ASSERT_EQ(s.saw_na, want.saw_na);

    int64_t as64 = 0, want64 = 0;
    bool in_range = fits_int64(want.sum, &want64);
    ASSERT_EQ(mrv::int128_to_int64(s.sum, &as64), in_range);
    if (in_range) {
      ASSERT_EQ(as64, want64);
      ++fits;
    } else {
      ++beyond_64;
    }
    uint64_t r = t::bits_of(mrv::int128_round(s.sum));
    ASSERT_EQ(t::hexbits(r), t::hexbits(want.sum.round().bits));
    if (integer_bits(want.sum) > 53) ++ties_or_inexact;
    // The remainder is at most 0xFFFFFFFE, so adding 1 gives 1 to 0xFFFFFFFF: no zero divisor and
    // no wrap-around.
    uint32_t d = 1 + static_cast<uint32_t>(g() % 0xFFFFFFFFULL);
    if (rep % 3 == 0) d = 1 + static_cast<uint32_t>(g() % 7);
    ASSERT_EQ(t::hexbits(t::bits_of(mrv::int128_div(s.sum, d))),
              t::hexbits(want.sum.divide(d).bits));
  }
  // The corpus reached sums beyond 64 bits, sums that fit, and sums that
  // a double cannot hold exactly.
  EXPECT_GT(beyond_64, 100);
  EXPECT_GT(fits, 100);
  EXPECT_GT(ties_or_inexact, 100);
}

// Only the final value decides: kMax + kMax - kMax fits although its partial sum does not, while
// (kNa + 1) - 1 is representable but refused as the NA pattern. want is read only where fits is
// true.
TEST(Int64Sum, FitsAtTheEdgesOfTheRange) {
  struct Case {
    const char *name;
    std::vector<int64_t> values;
    bool fits;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"largest", {kMax}, true, kMax},
      {"one beyond the largest", {kMax, 1}, false, 0},
      {"smallest non-NA", {kNa + 1}, true, kNa + 1},
      {"the NA pattern as a sum", {kNa + 1, -1}, false, 0},
      {"back into range", {kMax, kMax, -kMax}, true, kMax},
      {"two halves of the range", {kMax, kNa + 1}, true, 0},
      {"empty", {}, true, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    mrv::int64_sum s;
    mrv::int64_sum_init(&s);
    mrv::int64_sum_add(&s, c.values.data(), static_cast<int64_t>(c.values.size()), false);
    int64_t got = 0;
    ASSERT_EQ(mrv::int128_to_int64(s.sum, &got), c.fits);
    if (c.fits) {
      EXPECT_EQ(got, c.want);
    }
  }
}

// Doubles just above 2^53 are 2 apart, so 2^53 + 1 goes down to 2^53 and 2^53 + 3 up to 2^53 + 4.
// The last row is 3 * 2^63 + 2^11 - 1, one below half the spacing of 2^12 there, so it goes down
// to 3 * 2^63.
TEST(Int64Sum, TiesOfTheRoundingGoToEven) {
  // 2^53 + 1 and 2^53 + 3 are halfway cases, and so are 2^63 + 2^10 and
  // 2^63 + 3 * 2^10; then a quotient of 2^54 + 2 by 4, a halfway case too.
  struct Case {
    std::vector<int64_t> values;
    uint64_t want_bits;
  };
  std::vector<Case> cases = {
      {{t::p2(53), 1}, t::bits_of(9007199254740992.0)},
      {{t::p2(53), 3}, t::bits_of(9007199254740996.0)},
      {{kMax, 1, t::p2(10)}, 0x43E0000000000000ULL},      // 2^63 + half an ulp
      {{kMax, 1, 3 * t::p2(10)}, 0x43E0000000000002ULL},  // to the even neighbour
      {{kMax, kMax, kMax, 2, t::p2(11)}, 0x43F8000000000000ULL},  // beyond 64 bits
  };
  for (const Case &c : cases) {
    mrv::int64_sum s;
    mrv::int64_sum_init(&s);
    mrv::int64_sum_add(&s, c.values.data(), static_cast<int64_t>(c.values.size()), false);
    EXPECT_EQ(t::hexbits(t::bits_of(mrv::int128_round(s.sum))), t::hexbits(c.want_bits));
    EXPECT_EQ(t::hexbits(exact_of(s.sum).round().bits), t::hexbits(c.want_bits));
  }
  // (2^54 + 2) / 4 is 2^52 + 1/2, where doubles are 1 apart; the even neighbour is 2^52.
  mrv::int128 odd = {(1ULL << 54) + 2, 0};
  EXPECT_EQ(t::hexbits(t::bits_of(mrv::int128_div(odd, 4))), t::hexbits(exact_of(odd).divide(4).bits));
}

TEST(Int64Sum, RowsAndGroupsMatchOneSumEach) {
  std::mt19937_64 g(7);
  const int64_t n = 200;
  for (bool na_rm : {false, true}) {
    std::vector<int64_t> column(n);
    std::vector<int> group(n);
    for (int64_t i = 0; i < n; ++i) {
      column[static_cast<size_t>(i)] = draw(g, static_cast<int>(i % 5));
      // Group codes start at 1: code k + 1 belongs to groups[k].
      group[static_cast<size_t>(i)] = 1 + static_cast<int>(g() % 6);
    }
    std::vector<mrv::int64_sum> rows(n), groups(6);
    for (auto &s : rows) mrv::int64_sum_init(&s);
    for (auto &s : groups) mrv::int64_sum_init(&s);
    // Each pass adds column[i] to rows[i], so a row ends at three times its value: kMax gives 3 *
    // kMax, which needs the 128-bit sum.
    for (int pass = 0; pass < 3; ++pass) mrv::int64_rows_add(rows.data(), column.data(), n, na_rm);
    mrv::int64_groups_add(groups.data(), column.data(), group.data(), n, na_rm);
    for (int64_t i = 0; i < n; ++i) {
      Reference want;
      for (int pass = 0; pass < 3; ++pass) want.add(column[static_cast<size_t>(i)], na_rm);
      ASSERT_TRUE(same_value(rows[static_cast<size_t>(i)].sum, want.sum));
      ASSERT_EQ(rows[static_cast<size_t>(i)].kept, want.kept);
      ASSERT_EQ(rows[static_cast<size_t>(i)].saw_na, want.saw_na);
    }
    for (int k = 0; k < 6; ++k) {
      Reference want;
      for (int64_t i = 0; i < n; ++i)
        if (group[static_cast<size_t>(i)] == k + 1) want.add(column[static_cast<size_t>(i)], na_rm);
      ASSERT_TRUE(same_value(groups[static_cast<size_t>(k)].sum, want.sum));
      ASSERT_EQ(groups[static_cast<size_t>(k)].kept, want.kept);
      ASSERT_EQ(groups[static_cast<size_t>(k)].saw_na, want.saw_na);
    }
  }
}

TEST(Int64RunningSum, EveryPrefixUntilTheFirstNaOrOverflow) {
  std::mt19937_64 g(11);
  long overflowed = 0, met_na = 0;
  for (int rep = 0; rep < 2000; ++rep) {
    int kind = rep % 5;
    int n = 1 + static_cast<int>(g() % 100);
    std::vector<int64_t> v(static_cast<size_t>(n)), out(static_cast<size_t>(n));
    for (auto &x : v) x = draw(g, kind);
    // In two blocks, the second started from the first one's last sum.
    int cut = n / 2;
    bool overflow = mrv::int64_cumsum(v.data(), out.data(), cut, 0);
    // The last output is all that links the blocks. If the first block ended in NA, the second
    // starts from kNa and must give NA to its end. With n = 1 the first block is empty and the
    // start is 0.
    int64_t start = cut > 0 ? out[static_cast<size_t>(cut - 1)] : 0;
    // The call stands left of the ||, so it always runs; the other way round an overflow in the
    // first block would skip it and leave the second part of out unfilled.
    overflow = mrv::int64_cumsum(v.data() + cut, out.data() + cut, n - cut, start) || overflow;
    Reference want;
    // dead stays set from the first NA or overflow on. want_overflow is set only when the overflow
    // came first, because after an NA nothing more is added.
    bool dead = false, want_overflow = false;
    for (int i = 0; i < n; ++i) {
      SCOPED_TRACE("rep " + std::to_string(rep) + " element " + std::to_string(i));
      if (!dead && v[static_cast<size_t>(i)] == kNa) {
        dead = true;
        ++met_na;
      }
      int64_t want64 = 0;
      if (!dead) {
        want.add(v[static_cast<size_t>(i)], false);
        // A prefix sum equal to kNa counts as an overflow too, since as an output it would read as
        // NA.
        if (!fits_int64(want.sum, &want64)) {
          dead = true;
          want_overflow = true;
          ++overflowed;
        }
      }
      if (dead) {
        ASSERT_EQ(out[static_cast<size_t>(i)], kNa);
      } else {
        ASSERT_EQ(out[static_cast<size_t>(i)], want64);
      }
    }
    ASSERT_EQ(overflow, want_overflow);
  }
  EXPECT_GT(overflowed, 50);
  EXPECT_GT(met_na, 50);
}

// Every window of every width, sliding forward, and adaptive moves that jump
// back or shrink: the sum, count and NA flag against the oracle, the 64-bit fit,
// and the mean as one rounding of the exact quotient.
TEST(Int64Window, EveryWindowMatchesTheOracle) {
  std::mt19937_64 g(19);
  long overflowed = 0, with_na = 0;
  // Rebuilds the sum of [lo, hi) from the values alone, so an error that a window gathers over
  // many moves shows up. na_rm is passed when the state is read, not at init or move. A failing
  // ASSERT leaves only the lambda.
  auto check = [&](const std::vector<int64_t> &v, const mrv::int64_window &w, bool na_rm) {
    Reference want;
    for (int64_t i = w.lo; i < w.hi; ++i) want.add(v[static_cast<size_t>(i)], na_rm);
    mrv::int64_sum s = mrv::int64_window_state(&w, na_rm);
    ASSERT_TRUE(same_value(s.sum, want.sum));
    ASSERT_EQ(s.kept, want.kept);
    ASSERT_EQ(s.saw_na, want.saw_na);
    with_na += want.saw_na;
    int64_t as64 = 0, want64 = 0;
    bool fits = fits_int64(want.sum, &want64);
    ASSERT_EQ(mrv::int128_to_int64(s.sum, &as64), fits);
    if (fits) {
      ASSERT_EQ(as64, want64);
    }
    overflowed += !fits;
    // Without a kept value there is no mean, and the divisor would be 0.
    if (s.kept > 0) {
      ASSERT_EQ(t::bits_of(mrv::int128_div(s.sum, static_cast<uint32_t>(s.kept))),
                want.sum.divide(static_cast<uint64_t>(s.kept)).bits);
    }
  };
  for (int rep = 0; rep < 200; ++rep) {
    int kind = rep % 5;
    bool na_rm = rep % 2 == 1;
    int n = 1 + static_cast<int>(g() % 60);
    std::vector<int64_t> v(static_cast<size_t>(n));
    for (auto &x : v) x = draw(g, kind);
    for (int width = 1; width <= n; ++width) {
      SCOPED_TRACE("rep " + std::to_string(rep) + " width " + std::to_string(width));
      mrv::int64_window w;
      mrv::int64_window_init(&w, v.data());
      for (int hi = width; hi <= n; ++hi) {
        mrv::int64_window_move(&w, hi - width, hi);
        check(v, w, na_rm);
      }
    }
    mrv::int64_window w;
    mrv::int64_window_init(&w, v.data());
    for (int step = 0; step < 3 * n; ++step) {
      // hi is 0 to n and lo is 0 to hi, so empty windows with lo == hi come up, and either bound
      // may jump backwards.
      int64_t hi = static_cast<int64_t>(g() % static_cast<uint64_t>(n + 1));
      int64_t lo = static_cast<int64_t>(g() % static_cast<uint64_t>(hi + 1));
      mrv::int64_window_move(&w, lo, hi);
      check(v, w, na_rm);
    }
  }
  EXPECT_GT(overflowed, 1000);
  EXPECT_GT(with_na, 1000);
}

TEST(Int64Halves, AreExactAndSumToTheValue) {
  std::mt19937_64 g(3);
  // A NaN, with all exponent bits set and a fraction that is not zero. It is compared by its bits
  // below because a NaN does not equal itself.
  const double na = t::double_of(0x7FF00000000007A2ULL);
  // The fixed values sit where the split changes: -1 becomes high = -2^32 and low = 2^32 - 1,
  // while 2^32 - 1 has high = 0 and 2^32 has low = 0.
  std::vector<int64_t> v = {0, 1, -1, kMax, kNa + 1, kNa, t::p2(32), -t::p2(32), t::p2(32) - 1};
  for (int i = 0; i < 2000; ++i) v.push_back(draw(g, i % 5));
  for (bool negate : {false, true}) {
    std::vector<double> high(v.size()), low(v.size());
    mrv::int64_halves(v.data(), static_cast<int64_t>(v.size()), na, negate, high.data(), low.data());
    for (size_t i = 0; i < v.size(); ++i) {
      SCOPED_TRACE(std::to_string(v[i]));
      if (v[i] == kNa) {
        EXPECT_EQ(t::bits_of(high[i]), t::bits_of(na));
        EXPECT_EQ(t::bits_of(low[i]), t::bits_of(na));
        continue;
      }
      // The halves are whole numbers: high a multiple of 2^32 below 2^63 in
      // magnitude, low in [0, 2^32); so each is the double it claims to be.
      Reference want;
      // The negation cannot overflow, because kNa, the one value without a positive counterpart,
      // was dealt with above.
      want.add(negate ? -v[i] : v[i], false);
      int64_t whole = 0;
      EXPECT_TRUE(Exact::of(high[i]).to_int64(&whole));
      EXPECT_TRUE(Exact::of(low[i]).to_int64(&whole));
      EXPECT_GE(low[i], 0.0);
      EXPECT_LT(low[i], 4294967296.0);
      // Added in the oracle and not as doubles: for kMax the halves are 2^63 - 2^32 and 2^32 - 1,
      // and their double sum would round to 2^63.
      Exact halves = Exact::of(high[i]);
      halves.add(low[i]);
      EXPECT_TRUE(halves == want.sum);
    }
  }
}

}  // namespace
