// Helpers shared by the native tests: building doubles from their parts,
// clean records, bit-pattern assertions, and the names the suites use.
#ifndef MORVANE_TESTS_NATIVE_TEST_SUPPORT_H
#define MORVANE_TESTS_NATIVE_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "oracle.h"
#include "core/base/bits.h"
#include "core/accumulator/sacc.h"
#include "core/accumulator/small_internal.h"
#include "core/moments/moments.h"

namespace t {

// The core's own bit helpers and patterns (core/base/bits.h); the oracle
// keeps apart copies of its own, so that it shares no code with the core,
// and the patterns the suites expect must be the oracle's too.
static_assert(mrv::kPosInfBits == oracle::kPosInf && mrv::kNegInfBits == oracle::kNegInf);
static_assert(mrv::kBothInfNanBits == oracle::kBothInfNan && mrv::kQuietNanBits == oracle::kQuietNan);
static_assert(mrv::kOverflowNanBits == oracle::kOverflowNan && mrv::kSignMask == oracle::kSignBit);
static_assert(mrv::kFractionMask == (uint64_t{1} << 52) - 1);

using mrv::bits_of;
using mrv::double_of;

constexpr uint64_t kFracMask = mrv::kFractionMask;
constexpr uint64_t kPosInf = mrv::kPosInfBits;
constexpr uint64_t kNegInf = mrv::kNegInfBits;
constexpr uint64_t kBothInf = mrv::kBothInfNanBits;
constexpr uint64_t kQNan = mrv::kQuietNanBits;
constexpr uint64_t kOverflowNan = mrv::kOverflowNanBits;
constexpr uint64_t kSign = mrv::kSignMask;

// The double with sign bit `sign` (0 or 1), biased exponent `exponent`
// (0 to 2047) and 52-bit fraction field `fraction`.
inline double ieee(int sign, int exponent, uint64_t fraction) {
  uint64_t b = (static_cast<uint64_t>(sign & 1) << 63) |
               (static_cast<uint64_t>(exponent & 2047) << 52) | (fraction & kFracMask);
  return double_of(b);
}

// 2^e exactly, -1074 <= e <= 1023.
inline double pow2(int e) {
  if (e >= -1022) return ieee(0, e + 1023, 0);
  return ieee(0, 0, 1ULL << (e + 1074));
}

inline const double kMaxDouble = ieee(0, 2046, kFracMask);
inline const double kMinSub = ieee(0, 0, 1);
inline const double kMinNormal = ieee(0, 1, 0);
inline const double kInf = double_of(kPosInf);

inline int64_t p2(int e) { return static_cast<int64_t>(1) << e; }  // 2^e as int64, e <= 62

inline std::string hexbits(uint64_t b) {
  char s[64];
  std::snprintf(s, sizeof s, "0x%016" PRIX64, b);
  return s;
}

// EXPECT_PRED_FORMAT2(BitsEq, got_double, want_bits)
inline ::testing::AssertionResult BitsEq(const char *got_expr, const char *want_expr, double got,
                                         uint64_t want) {
  if (bits_of(got) == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << got_expr << " is " << oracle::hex(got) << ", want " << want_expr << " = "
         << oracle::hex(double_of(want));
}
#define EXPECT_BITS(got, want) EXPECT_PRED_FORMAT2(::t::BitsEq, got, want)
#define ASSERT_BITS(got, want) ASSERT_PRED_FORMAT2(::t::BitsEq, got, want)

// A small record whose 560 bytes are all defined: cleared, then set up.
inline sacc_small_accumulator fresh_small() {
  sacc_small_accumulator a;
  std::memset(&a, 0, sizeof a);
  sacc_small_init(&a);
  return a;
}

inline bool same_bytes(const sacc_small_accumulator &a, const sacc_small_accumulator &b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// A large record on the heap, cleared (so that its bytes can be compared).
struct FreeDeleter {
  void operator()(void *p) const { std::free(p); }
};
using LargePtr = std::unique_ptr<sacc_large_accumulator, FreeDeleter>;
inline LargePtr fresh_large() {
  auto *p = static_cast<sacc_large_accumulator *>(std::calloc(1, sizeof(sacc_large_accumulator)));
  if (p == nullptr) std::abort();
  sacc_large_init(p);
  return LargePtr(p);
}

inline int64_t size_of(const std::vector<double> &v) { return static_cast<int64_t>(v.size()); }

inline void add_all(sacc_small_accumulator *a, const std::vector<double> &v) {
  sacc_small_addv(a, v.data(), size_of(v));
}
inline void add_all(sacc_large_accumulator *a, const std::vector<double> &v) {
  sacc_large_addv(a, v.data(), size_of(v));
}

inline sacc_small_accumulator small_of(const std::vector<double> &v) {
  sacc_small_accumulator a = fresh_small();
  add_all(&a, v);
  return a;
}

// The exact value of a small record's chunks.
inline oracle::Exact chunk_value(const sacc_small_accumulator &a) {
  return oracle::Exact::from_chunks(a.chunk, SMALL_CHUNKS);
}

// Sparse view of the chunks, for readable comparisons.
inline std::map<int, int64_t> nonzero_chunks(const sacc_small_accumulator &a) {
  std::map<int, int64_t> m;
  for (int k = 0; k < SMALL_CHUNKS; ++k)
    if (a.chunk[k] != 0) m[k] = a.chunk[k];
  return m;
}

inline std::string describe_chunks(const std::map<int, int64_t> &m) {
  std::string s = "{";
  for (auto [k, v] : m) s += " [" + std::to_string(k) + "]=" + std::to_string(v);
  return s + " }";
}

// Checks the normal form of the small accumulator for top index t (no overflow recorded).
inline ::testing::AssertionResult InNormalForm(const sacc_small_accumulator &a, int32_t t) {
  if (t < 0 || t >= SMALL_CHUNKS) return ::testing::AssertionFailure() << "top index " << t;
  for (int k = t + 1; k < SMALL_CHUNKS; ++k)
    if (a.chunk[k] != 0)
      return ::testing::AssertionFailure() << "chunk[" << k << "] = " << a.chunk[k] << " above top " << t;
  for (int k = 0; k < t; ++k)
    if (a.chunk[k] < 0 || a.chunk[k] > p2(32) - 1)
      return ::testing::AssertionFailure() << "chunk[" << k << "] = " << a.chunk[k] << " below top not in [0, 2^32)";
  int64_t c = a.chunk[t];
  if (t >= 1) {
    bool ok = (c >= 1 && c <= p2(32) - 1) || (c >= -p2(32) && c <= -2);
    if (!ok) return ::testing::AssertionFailure() << "top chunk[" << t << "] = " << c;
  } else if (c < -p2(32) || c > p2(32) - 1) {
    return ::testing::AssertionFailure() << "chunk[0] = " << c;
  }
  if (a.carry_counter != 2046)
    return ::testing::AssertionFailure() << "carry_counter " << a.carry_counter << " after propagation";
  return ::testing::AssertionSuccess();
}

// Values a record is fed before it is negated, and its `inf` field after
// one negation: both accumulators' negation tests run the whole table.
struct NegationCase {
  const char *name;
  std::vector<double> values;
  uint64_t want_inf_after;
};
inline const std::vector<NegationCase> &negation_cases() {
  static const std::vector<NegationCase> cases = {
      {"empty", {}, 0},
      {"finite, unpropagated", {1.0, -0x1.8p-1070, 0x1.23456789abcdep+1000, -kMaxDouble}, 0},
      {"with +Inf", {kInf, 3.0}, kNegInf},
      {"with -Inf", {-kInf}, kPosInf},
      {"both infinities: FFF8 becomes 7FF8", {kInf, -kInf}, kQNan},
      {"with a NaN (stays positive)", {double_of(0xFFF8000000000001ULL)}, 0},
      {"another NaN payload stays", {double_of(0xFFF8000000000009ULL)}, 0},
  };
  return cases;
}

// n values drawn in order by value(i, sign), sign a fresh random +-1 for
// each: the loop of the suites' series generators.
template <class Value>
std::vector<double> series(std::mt19937_64 &g, int n, Value value) {
  std::vector<double> x(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    double sign = (g() & 1) ? -1.0 : 1.0;
    x[static_cast<size_t>(i)] = value(i, sign);
  }
  return x;
}

// The lengths a caller might cut n values into: `first` (each at most what
// is left), then stretches of `longest` while more than that is left, then
// the rest (longest 0: the rest at once).
inline std::vector<int64_t> stretches(int64_t n, std::initializer_list<int64_t> first, int64_t longest) {
  std::vector<int64_t> cut;
  for (int64_t len : first) {
    if (len > n) len = n;
    cut.push_back(len);
    n -= len;
  }
  while (longest > 0 && n > longest) {
    cut.push_back(longest);
    n -= longest;
  }
  cut.push_back(n);
  return cut;
}

// The oracle's rounding of every prefix sum of x (finite values).
inline std::vector<uint64_t> prefix_sum_bits(const std::vector<double> &x) {
  std::vector<uint64_t> want(x.size());
  oracle::Exact exact;
  for (size_t i = 0; i < x.size(); ++i) {
    exact.add(x[i]);
    want[i] = exact.round().bits;
  }
  return want;
}

// ASSERT_TRUE(t::PrefixSumsAreTheOracles(x, got)): got[i] is the oracle's
// rounding of x[0] + ... + x[i] for every i; else names the first term
// that is not, with its value and both bit patterns.
inline ::testing::AssertionResult PrefixSumsAreTheOracles(const std::vector<double> &x,
                                                          const std::vector<double> &got) {
  if (got.size() < x.size()) return ::testing::AssertionFailure() << got.size() << " prefixes of " << x.size();
  oracle::Exact exact;
  for (size_t i = 0; i < x.size(); ++i) {
    exact.add(x[i]);
    uint64_t want = exact.round().bits;
    if (bits_of(got[i]) != want)
      return ::testing::AssertionFailure() << "term " << i << ": " << oracle::hex(x[i]) << ", prefix "
                                           << oracle::hex(got[i]) << ", want " << oracle::hex(double_of(want));
  }
  return ::testing::AssertionSuccess();
}

// R's NA_real_: a NaN whose low word is 1954.
constexpr uint64_t kRNa = 0x7FF00000000007A2ULL;

// A sum or mean by exact arithmetic and R's conventions: NA over NaN over
// opposite infinities, else the sum, or the mean over the values kept
// (NaN when none is).
inline uint64_t reduction_expected(const std::vector<double> &v, bool na_rm, bool mean) {
  bool na = false, nan = false, pos = false, neg = false;
  oracle::Exact sum;
  uint64_t kept = 0;
  for (double x : v) {
    uint64_t b = bits_of(x);
    if ((b & ~kSign) > kPosInf) {
      if (!na_rm) ((b & 0xFFFFFFFFULL) == 1954 ? na : nan) = true;
      continue;
    }
    ++kept;
    if ((b & ~kSign) == kPosInf)
      (b == kPosInf ? pos : neg) = true;
    else
      sum.add(x);
  }
  if (na) return kRNa;
  if (nan || (pos && neg)) return kQNan;
  if (pos) return kPosInf;
  if (neg) return kNegInf;
  if (!mean) return sum.round().bits;
  return kept == 0 ? kQNan : sum.divide(kept).bits;
}

// The names the suites use unqualified: `using namespace t::names;`.
namespace names {
using oracle::Exact;
using oracle::Model;
using t::bits_of;
using t::double_of;
using t::ieee;
using t::p2;
using t::pow2;
using Chunks = std::map<int, int64_t>;  // index to value of the nonzero chunks
}  // namespace names

// Whether a banded sum of products (core/moments/moments.h: low 2^-1240 +
// middle + high 2^1240) is exactly the oracle's sum; compared in units of
// 2^-2315, the lowest band's chunk 0.
inline bool bands_hold(const sacc_product_sum &bands, const oracle::ProductSum &want) {
  const sacc_small_accumulator *part[3] = {bands.low, bands.middle, bands.high};
  mpz_t got, term;
  mpz_init(got);
  mpz_init(term);
  for (int k = 0; k < 3; ++k) {
    if (part[k] == nullptr) continue;
    oracle::Exact v = oracle::Exact::from_chunks(part[k]->chunk, SMALL_CHUNKS);
    mpz_mul_2exp(term, v.units(), static_cast<mp_bitcnt_t>(k * SACC_BAND_SHIFT));
    mpz_add(got, got, term);
  }
  mpz_mul_2exp(term, want.units(), 2315 - 2150);  // ProductSum counts units of 2^-2150
  bool same = mpz_cmp(got, term) == 0;
  mpz_clear(got);
  mpz_clear(term);
  return same;
}

}  // namespace t

#endif  // MORVANE_TESTS_NATIVE_TEST_SUPPORT_H
