// The certified running sum against the oracle: every prefix of every
// series, run in pieces, on data where the bound decides nearly always and
// on data built to defeat it (ties, cancellation, subnormal and overflowing
// sums), where the fallback must be reached.
#include <cfenv>
#include <random>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

#include "core/running/certified_running.h"
#include "test_support.h"

namespace {

using namespace t::names;

enum class Kind { normal, wide, ties, cancelling, subnormal, overflowing, integers, tiny };

// What each kind must reach: a fallback, the tracked loop (failures that
// crowd) and the exact sum alone (failures that crowd there too).
struct Case {
  const char *name;
  Kind kind;
  bool falls_back, tracked, exact;
};

const Case kCases[] = {
    {"normal", Kind::normal, false, false, false},
    {"wide exponents", Kind::wide, false, false, false},
    {"ties", Kind::ties, true, true, false},
    {"cancelling", Kind::cancelling, true, true, true},
    {"subnormal", Kind::subnormal, true, true, false},
    {"overflowing", Kind::overflowing, true, false, true},
    {"integers", Kind::integers, false, false, false},
    {"near the certified range's floor", Kind::tiny, true, false, false},
};

std::vector<double> series_of(Kind kind, std::mt19937_64 &g, int n) {
  std::normal_distribution<double> normal;
  double base = std::ldexp(1.0, static_cast<int>(g() % 80));
  return t::series(g, n, [&](int i, double sign) {
    double v = 0;
    switch (kind) {
      case Kind::normal: v = normal(g); break;
      case Kind::wide: v = std::ldexp(normal(g), static_cast<int>(g() % 1200) - 600); break;
      // Half-units of the running sum's last place, and a few below it.
      case Kind::ties:
        v = i == 0 ? 1.0 : sign * pow2(-53 - static_cast<int>(g() % 3));
        if (g() % 16 == 0) v = sign * pow2(-60 - static_cast<int>(g() % 40));
        break;
      // Large terms that cancel, leaving the small noise as the sum.
      case Kind::cancelling:
        v = (i % 2) ? -base : base + std::ldexp(normal(g), -70);
        if (g() % 32 == 0) v = std::ldexp(normal(g), -40);
        break;
      case Kind::subnormal: v = sign * t::kMinSub * static_cast<double>(g() % 4096); break;
      // Sums that leave the double range and come back.
      case Kind::overflowing:
        v = sign * t::kMaxDouble * (0.5 + 0.5 * std::ldexp(static_cast<double>(g() % 1024), -10));
        break;
      case Kind::integers: v = static_cast<double>(static_cast<int64_t>(g() % 2001) - 1000); break;
      case Kind::tiny: v = std::ldexp(normal(g), -960 - static_cast<int>(g() % 20)); break;
    }
    return v;
  });
}

// Runs x in pieces of random length, each piece a call.
std::vector<double> certified_prefixes(const std::vector<double> &x, std::mt19937_64 &g,
                                       sacc_certified_running_sum *sum) {
  std::vector<double> out(x.size());
  int64_t n = static_cast<int64_t>(x.size());
  for (int64_t begin = 0; begin < n;) {
    int64_t end = std::min(n, begin + 1 + static_cast<int64_t>(g() % 700));
    EXPECT_EQ(sacc_certified_run(sum, x.data(), begin, end, out.data()), end);
    begin = end;
  }
  return out;
}

TEST(CertifiedRunningSum, EveryPrefixMatchesTheOracle) {
  std::mt19937_64 g(20261218);
  for (const Case &c : kCases) {
    int64_t fallbacks = 0, tracked_terms = 0, exact_terms = 0, terms = 0;
    for (int rep = 0; rep < 12; ++rep) {
      std::vector<double> x = series_of(c.kind, g, 1 + static_cast<int>(g() % 3000));
      sacc_certified_running_sum sum;
      sacc_certified_init(&sum);
      std::vector<double> got = certified_prefixes(x, g, &sum);
      ASSERT_TRUE(t::PrefixSumsAreTheOracles(x, got)) << c.name << ", rep " << rep;
      fallbacks += sum.fallbacks;
      tracked_terms += sum.tracked_terms;
      exact_terms += sum.exact_terms;
      terms += static_cast<int64_t>(x.size());
    }
    std::printf("%-34s %5lld fallbacks, %6lld terms tracked, %6lld exactly, of %lld\n", c.name,
                static_cast<long long>(fallbacks), static_cast<long long>(tracked_terms),
                static_cast<long long>(exact_terms), static_cast<long long>(terms));
    EXPECT_TRUE(!c.falls_back || fallbacks > 0) << c.name;
    EXPECT_TRUE(!c.tracked || tracked_terms > 0) << c.name;
    EXPECT_TRUE(!c.exact || exact_terms > 0) << c.name;
  }
}

// A fallback after a long certified stretch catches up through the large
// accumulator when one is given: the sum cancels to its last rounding error.
TEST(CertifiedRunningSum, LongCatchUpThroughTheLargeAccumulator) {
  std::mt19937_64 g(5);
  std::vector<double> x = series_of(Kind::normal, g, 40000);
  for (bool with_scratch : {false, true}) {
    std::vector<double> y = x;
    Exact head;
    for (double v : y) head.add(v);
    y.push_back(-t::double_of(head.round().bits));
    y.push_back(0.5);
    static sacc_large_accumulator scratch;
    sacc_large_init(&scratch);
    sacc_certified_running_sum sum;
    sacc_certified_init(&sum);
    if (with_scratch) sum.scratch = &scratch;
    std::vector<double> out(y.size());
    int64_t n = static_cast<int64_t>(y.size());
    ASSERT_EQ(sacc_certified_run(&sum, y.data(), 0, n, out.data()), n);
    ASSERT_TRUE(t::PrefixSumsAreTheOracles(y, out)) << (with_scratch ? "scratch" : "");
    EXPECT_GT(sum.fallbacks, 0);
  }
}

// Ties crowd the bounded loop into the tracked one, whose stretch runs out
// in the normal terms after them: the bounded loop goes on from its pair.
TEST(CertifiedRunningSum, TrackedStretchHandsBackToTheBoundedLoop) {
  std::mt19937_64 g(9);
  std::vector<double> x = series_of(Kind::ties, g, 300);
  std::vector<double> rest = series_of(Kind::normal, g, 80000);
  x.insert(x.end(), rest.begin(), rest.end());
  sacc_certified_running_sum sum;
  sacc_certified_init(&sum);
  std::vector<double> out = certified_prefixes(x, g, &sum);
  ASSERT_TRUE(t::PrefixSumsAreTheOracles(x, out));
  EXPECT_GE(sum.tracked_terms, 1 << 16);
  EXPECT_LT(sum.tracked_terms, static_cast<int64_t>(x.size()) - 1000);
}

// Prefixes of a series read a piece at a time from a reused buffer, each
// piece settled before the buffer is overwritten.
TEST(CertifiedRunningSum, SettledPiecesFromAReusedBuffer) {
  std::mt19937_64 g(7);
  std::vector<double> x = series_of(Kind::ties, g, 5000);
  sacc_certified_running_sum sum;
  sacc_certified_init(&sum);
  std::vector<double> buffer(333), out(x.size());
  for (size_t offset = 0; offset < x.size(); offset += buffer.size()) {
    size_t length = std::min(buffer.size(), x.size() - offset);
    std::copy(x.begin() + static_cast<long>(offset), x.begin() + static_cast<long>(offset + length),
              buffer.begin());
    int64_t n = static_cast<int64_t>(length);
    ASSERT_EQ(sacc_certified_run(&sum, buffer.data(), 0, n, out.data() + offset), n);
    sacc_certified_settle(&sum, buffer.data(), n);
    std::fill(buffer.begin(), buffer.end(), 1e300);
  }
  ASSERT_TRUE(t::PrefixSumsAreTheOracles(x, out));
  EXPECT_GT(sum.fallbacks, 0);
}

// A run stops before an infinity or a NaN, with the exact sum ready to go
// on once settled.
TEST(CertifiedRunningSum, StopsBeforeANonFiniteTerm) {
  for (double bad : {t::kInf, -t::kInf, t::double_of(t::kQNan)}) {
    std::vector<double> x = {1.0, 0x1p-60, -3.5, bad, 2.0};
    sacc_certified_running_sum sum;
    sacc_certified_init(&sum);
    std::vector<double> out(x.size());
    ASSERT_EQ(sacc_certified_run(&sum, x.data(), 0, 5, out.data()), 3);
    Exact exact = Exact::of({1.0, 0x1p-60, -3.5});
    EXPECT_BITS(out[2], exact.round().bits);
    sacc_certified_settle(&sum, x.data(), 3);
    double after = sacc_running_add(&sum.exact, bad);
    EXPECT_EQ(t::bits_of(after), t::bits_of(bad) & ~(std::isnan(bad) ? t::kSign : 0));
  }
}

// The caller's rounding direction, flush to zero and denormals-are-zero
// change nothing, and are the caller's again after the call.
TEST(CertifiedRunningSum, IndependentOfTheCallersFloatingPointModes) {
  std::mt19937_64 g(11);
  std::vector<double> x = series_of(Kind::subnormal, g, 2000);
  std::vector<double> y = series_of(Kind::normal, g, 2000);
  x.insert(x.end(), y.begin(), y.end());
  for (int mode : {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
    sacc_certified_running_sum sum;
    sacc_certified_init(&sum);
    std::vector<double> out(x.size());
    std::fesetround(mode);
#if defined(__x86_64__) || defined(__i386__)
    unsigned csr = _mm_getcsr();
    _mm_setcsr(csr | 0x8040);  // flush to zero and denormals are zero
#endif
    int64_t stop = sacc_certified_run(&sum, x.data(), 0, static_cast<int64_t>(x.size()), out.data());
    int mode_after = std::fegetround();
#if defined(__x86_64__) || defined(__i386__)
    unsigned csr_after = _mm_getcsr();
    _mm_setcsr(csr);
    EXPECT_EQ(csr_after & 0x8040u, 0x8040u);
#endif
    std::fesetround(FE_TONEAREST);
    EXPECT_EQ(mode_after, mode);
    ASSERT_EQ(stop, static_cast<int64_t>(x.size()));
    ASSERT_TRUE(t::PrefixSumsAreTheOracles(x, out)) << "mode " << mode;
  }
}

// Started at an exact offset, every prefix is the rounding of the offset
// plus the terms, not of a rounded offset plus them: offsets with a tail
// below their last place, beyond the double range, and zero.
TEST(CertifiedRunningSum, StartsFromAnExactOffset) {
  struct Start {
    const char *name;
    std::vector<double> offset;  // the terms summed into the offset
    Kind kind;
  };
  const Start kStarts[] = {
      {"zero", {}, Kind::normal},
      {"a tail that decides the ties", {1.0, 0x1p-80}, Kind::ties},
      {"minus a tail", {1.0, -0x1p-90}, Kind::ties},
      {"beyond the double range", {t::kMaxDouble, t::kMaxDouble}, Kind::overflowing},
      {"cancelling", {0x1p60, 0x1p-30}, Kind::cancelling},
  };
  std::mt19937_64 g(13);
  for (const Start &s : kStarts) {
    std::vector<double> x = series_of(s.kind, g, 3000);
    sacc_small_accumulator offset = t::small_of(s.offset);
    for (int64_t begin : {int64_t{0}, int64_t{1000}}) {
      sacc_certified_running_sum sum;
      sacc_certified_init_at(&sum, &offset, begin);
      std::vector<double> out(x.size(), 42.0);
      int64_t n = t::size_of(x);
      ASSERT_EQ(sacc_certified_run(&sum, x.data(), begin, n, out.data()), n);
      Exact exact = Exact::of(s.offset);
      for (int64_t i = begin; i < n; ++i) {
        exact.add(x[static_cast<size_t>(i)]);
        ASSERT_BITS(out[static_cast<size_t>(i)], exact.round().bits) << s.name << ", term " << i;
      }
      for (int64_t i = 0; i < begin; ++i) ASSERT_EQ(out[static_cast<size_t>(i)], 42.0);
      // An offset beyond the double range starts through the exact sum.
      if (s.kind == Kind::overflowing) {
        EXPECT_GT(sum.exact_terms, 0) << s.name;
      }
    }
  }
}

}  // namespace
