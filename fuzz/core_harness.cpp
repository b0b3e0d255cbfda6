// The program a byte stream stands for: a sequence of operations, each one
// opcode byte and its operands, on two slots. A slot is a small accumulator,
// a large accumulator and the oracle's model, all fed the same values, plus
// a running sum with its own model. What is checked:
//  - every rounding and division of either form is the oracle's, bit for
//    bit (NaN and infinity records included), and the two forms agree;
//  - every running-sum value is the oracle's rounding of its prefix;
//  - every small record keeps the invariants of core/sacc.h;
//  - after the slot's exact value has once left the accumulator's range,
//    when an overflow is noticed depends on when carry propagations run
//    (which differs between the forms), so from then on only the absence of
//    sanitizer reports and the invariants are checked, until a reset.
// Operands run out gracefully: a missing byte reads as zero.
#include "core_harness.h"

#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/bits.h"
#include "core/base/float_modes.h"
#include "core/running/certified_running.h"
#include "core/grouped/grouped_moments.h"
#include "core/grouped/grouped_threads.h"
#include "core/margins/margins.h"
#include "core/grouped/rowmean.h"
#include "core/grouped/rowsum.h"
#include "core/moments/moments.h"
#include "core/moments/norm.h"
#include "core/moments/rank_moments.h"
#include "core/moments/short_spread.h"
#include "core/moments/weighted_sums.h"
#include "core/running/window_moments.h"
#include "core/running/rolling.h"
#include "core/accumulator/reciprocal.h"
#include "core/running/running.h"
#include "core/running/grouped_running.h"
#include "core/accumulator/sacc.h"
#include "core/cascade/cascade_dot.h"
#include "core/cascade/cascade_sum.h"
#include "core/cascade/split_sum.h"
#include "core/matrix_product/strided_product.h"
#include "core/threads/threaded.h"
#include "int64_harness.h"
#include "oracle.h"
#include "threads_harness.h"

const char *const CORE_FACT_NAMES[FACT_COUNT] = {
    "roundings checked", "divisions checked",    "running sums checked", "ties",
    "near ties",         "binade carries",       "subnormal results",    "rounded to infinity",
    "short windows",     "non-finite recorded",  "long vector adds",     "left the range",
    "windows checked",
    "split sums settled", "margins checked",     "reciprocal divisions",
    "strided products checked", "grouped sums checked", "dot cascades settled",
    "rank moments checked",
    "moments checked", "moments beyond the middle band",
    "tiny products checked",
    "grouped running sums checked", "grouped running midpoints settled",
    "grouped moments checked", "variances certified",
    "short lines settled",
};
uint64_t core_facts[FACT_COUNT];

namespace {

constexpr size_t kMaxTerms = 8192;  // more than a carry counter and a large chunk allow
constexpr size_t kTraceSize = 1 << 16;

struct reader {
  const unsigned char *data;
  size_t size;
  size_t pos;
  bool done() const { return pos >= size; }
  uint8_t byte() { return pos < size ? data[pos++] : 0; }
  uint64_t bytes(int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(byte()) << (8 * i);
    return v;
  }
};

struct slot {
  sacc_small_accumulator small;
  sacc_large_accumulator large;
  oracle::Model model;
  bool wild;     // the exact value has left the range since the last reset
  bool any_nan;  // which NaN is recorded is not defined, only that one is
  sacc_running_sum running;
  oracle::Model running_model;
  bool running_wild;
  // The same terms through the certified running sum, one call each, the
  // series settled and restarted when full or at a non-finite term.
  sacc_certified_running_sum certified;
  double certified_series[kMaxTerms];
  int64_t certified_length;
  bool certified_handed_over;  // a non-finite term: `exact` goes on alone
};

slot g_slots[2];
const oracle::Exact g_lowest = [] {  // -2^1069, the lowest value held
  oracle::Exact v = oracle::Exact::power_of_two(1069);
  v.negate();
  return v;
}();
sacc_large_accumulator g_large_scratch;
double g_terms[kMaxTerms];
double g_terms2[kMaxTerms];

// What has been done so far, for the report of a violation.
char g_trace[kTraceSize];
size_t g_trace_length = 0;

void trace(const char *format, ...) __attribute__((format(printf, 1, 2)));
void trace(const char *format, ...) {
  if (g_trace_length + 256 >= kTraceSize) return;
  va_list args;
  va_start(args, format);
  int n = std::vsnprintf(g_trace + g_trace_length, kTraceSize - g_trace_length, format, args);
  va_end(args);
  if (n > 0) g_trace_length += static_cast<size_t>(n);
}

[[noreturn]] void fail(const char *what, uint64_t got, uint64_t want) {
  std::fprintf(stderr, "core fuzz violation: %s\n  got  %s\n  want %s\nprogram:\n%.*s\n", what,
               oracle::hex(mrv::double_of(got)).c_str(), oracle::hex(mrv::double_of(want)).c_str(),
               static_cast<int>(g_trace_length), g_trace);
  std::abort();
}

double from_bits(uint64_t b) { return mrv::double_of(b); }

// Values at the edges the core cares about: zeros, the ends of the binades
// and of the chunk boundaries (2^(32k - 1075)), ties, non-finite patterns.
const uint64_t kInteresting[] = {
    0x0000000000000000ULL, 0x8000000000000000ULL,  // +0, -0
    0x3FF0000000000000ULL, 0xBFF0000000000000ULL,  // 1, -1
    0x3FE0000000000000ULL, 0x4008000000000000ULL,  // 0.5, 3
    0x3FB999999999999AULL, 0xBFB999999999999AULL,  // 0.1, -0.1
    0x3CA0000000000000ULL, 0x3CB0000000000000ULL,  // 2^-53, 2^-52
    0x3FF0000000000001ULL, 0x4340000000000000ULL,  // 1 + 2^-52, 2^53
    0x4340000000000001ULL, 0x7FEFFFFFFFFFFFFFULL,  // 2^53 + 2, largest
    0xFFEFFFFFFFFFFFFFULL, 0x7FE0000000000000ULL,  // -largest, 2^1023
    0xFFE0000000000000ULL, 0x7CA0000000000000ULL,  // -2^1023, 2^971 (ulp of the largest)
    0x0010000000000000ULL, 0x8010000000000000ULL,  // smallest normal, negated
    0x0000000000000001ULL, 0x8000000000000001ULL,  // smallest subnormal, negated
    0x000FFFFFFFFFFFFFULL, 0x0000000000000003ULL,  // largest subnormal, 3 * 2^-1074
    0x00C0000000000000ULL, 0x3F40000000000000ULL,  // 2^-1011, 2^-11 (chunk edges)
    0x4140000000000000ULL, 0x42C0000000000000ULL,  // 2^21, 2^45
    0x44C0000000000000ULL, 0x7DC0000000000000ULL,  // 2^77, 2^989
    0x7FC0000000000000ULL, 0x41EFFFFFFFE00000ULL,  // 2^1021, 2^32 - 1
    0x41F0000000000000ULL, 0xC1F0000000000000ULL,  // 2^32, -2^32
    0x1FF0000000000000ULL, 0x5FF0000000000000ULL,  // 2^-512, 2^512 (squares underflow, overflow)
    0x7FF0000000000000ULL, 0xFFF0000000000000ULL,  // +Inf, -Inf
    0x7FF8000000000000ULL, 0xFFF8000000000000ULL,  // quiet NaN, inf - inf
    0x7FF00000000007A2ULL, 0x7FF0000000000001ULL,  // R's NA, a signalling NaN
    0x7FFFFFFFFFFFFFFFULL, 0xFFFFFFFFFFFFFFFFULL,  // the overflow marker, all ones
    0x7FE1CCF385EBC8A0ULL, 0xFFE1CCF385EBC8A0ULL,  // 1e308, -1e308
    0x3FF8000000000000ULL, 0x3FD5555555555555ULL,  // 1.5, 1/3
};
constexpr size_t kInterestingCount = sizeof kInteresting / sizeof kInteresting[0];

double decode_value(reader &in) {
  uint8_t sel = in.byte();
  if (sel < 96) return from_bits(kInteresting[sel % kInterestingCount]);
  if (sel < 192) {
    // Built from its parts: exponents near the ends and near 1 as often as
    // anywhere, fractions with few or many bits.
    uint8_t e = in.byte();
    uint64_t exponent;
    switch (e & 3) {
      case 0: exponent = (e >> 2) * 32 + (in.byte() & 31); break;  // anywhere below 2047
      case 1: exponent = e >> 5; break;                            // subnormal and lowest
      case 2: exponent = 2046 - (e >> 5); break;                   // highest
      default: exponent = static_cast<uint64_t>(1023 + static_cast<int8_t>(in.byte()) / 2); break;
    }
    uint64_t fraction;
    switch (in.byte() & 3) {
      case 0: fraction = 0; break;
      case 1: fraction = mrv::kFractionMask; break;
      case 2: fraction = uint64_t{1} << (in.byte() % 52); break;
      default: fraction = in.bytes(7) & mrv::kFractionMask; break;
    }
    return from_bits(static_cast<uint64_t>(sel & 1) << 63 | (exponent % 2047) << 52 | fraction);
  }
  return from_bits(in.bytes(8));  // any pattern at all
}

// n distinct values repeated, optionally with alternating signs so that
// long inputs cancel; returns the number of terms.
size_t decode_vector(reader &in, double *out) {
  size_t distinct = in.byte() % 33;
  uint8_t r = in.byte();
  size_t repeats = r < 128 ? 1 + r % 8 : static_cast<size_t>(r - 127) * 40;
  bool alternate = (in.byte() & 1) != 0;
  double values[32];
  for (size_t i = 0; i < distinct; ++i) values[i] = decode_value(in);
  size_t n = 0;
  for (size_t p = 0; p < repeats && n + distinct <= kMaxTerms; ++p)
    for (size_t i = 0; i < distinct; ++i) out[n++] = alternate && (p & 1) ? -values[i] : values[i];
  return n;
}

// The invariants of a small record, in 128-bit arithmetic.
void check_invariants(const sacc_small_accumulator &a, const char *what) {
  if (a.carry_counter < 0 || a.carry_counter > SMALL_CARRY_TERMS)
    fail(what, static_cast<uint64_t>(a.carry_counter), SMALL_CARRY_TERMS);
  __int128 bound = static_cast<__int128>(SMALL_CARRY_TERMS - a.carry_counter) *
                       ((static_cast<__int128>(1) << 52) + (static_cast<__int128>(1) << 32)) +
                   (static_cast<__int128>(1) << 33);
  for (int k = 0; k < SMALL_CHUNKS; ++k)
    if (a.chunk[k] > bound || a.chunk[k] < -bound)
      fail(what, static_cast<uint64_t>(a.chunk[k]), static_cast<uint64_t>(k));
  if ((a.chunk[0] & 1) != 0) fail("an odd lowest chunk", static_cast<uint64_t>(a.chunk[0]), 0);
}

// Adds one term to the model, and notes when the exact value leaves the
// range at any point (a carry propagation then may or may not see it).
void model_add(oracle::Model &m, bool &wild, double x) {
  m.add(x);
  if (!wild && m.value.magnitude_bits() >= 2144 && !m.value.in_accumulator_range()) {
    wild = true;
    ++core_facts[FACT_LEFT_RANGE];
  }
}

// Terms of one vector add. When no prefix can leave the range (the value's
// magnitude plus that of all terms stays below 2^1069), the order does not
// matter and equal terms are added together; otherwise term by term.
void model_add_terms(oracle::Model &m, bool &wild, const double *terms, size_t n) {
  int top = -1100;
  for (size_t i = 0; i < n; ++i) {
    uint64_t b = mrv::bits_of(terms[i]);
    int e = static_cast<int>(mrv::biased_exponent(b));
    if (e != 2047 && e - 1022 > top) top = e - 1022;  // |term| < 2^(e - 1022)
  }
  int count_bits = 0;
  while ((size_t{1} << count_bits) < n + 1) ++count_bits;
  long value_top = m.value.magnitude_bits() - 1075;  // |value| < 2^value_top
  if (wild || value_top >= 1068 || top + count_bits >= 1068) {
    for (size_t i = 0; i < n; ++i) model_add(m, wild, terms[i]);
    return;
  }
  std::unordered_map<uint64_t, uint64_t> counts;
  for (size_t i = 0; i < n; ++i) ++counts[mrv::bits_of(terms[i])];
  for (const auto &[b, c] : counts) {
    if (mrv::is_nonfinite_bits(b))
      m.add(mrv::double_of(b));
    else
      m.value.add_times(mrv::double_of(b), c);
  }
}

void note_range(slot &s) {
  if (!s.wild && s.model.value.magnitude_bits() >= 2144 && !s.model.value.in_accumulator_range()) {
    s.wild = true;
    ++core_facts[FACT_LEFT_RANGE];
  }
}

void note_rounding(const oracle::Rounded &r) {
  if (r.tie) ++core_facts[FACT_TIE];
  if (r.near_tie) ++core_facts[FACT_NEAR_TIE];
  if (r.binade_carry) ++core_facts[FACT_BINADE_CARRY];
  if (r.subnormal) ++core_facts[FACT_SUBNORMAL];
  if (r.overflow) ++core_facts[FACT_TO_INFINITY];
  if (r.negative_short_window) ++core_facts[FACT_SHORT_WINDOW];
}

bool is_nan(double x) { return mrv::is_nan_bits(mrv::bits_of(x)); }

bool same_result(const slot &s, double got, uint64_t want) {
  if (s.any_nan && is_nan(got) && mrv::is_nan_bits(want)) return true;
  return mrv::bits_of(got) == want;
}

bool recorded(const oracle::Model &m) { return m.nonfinite.nan != 0 || m.nonfinite.inf != 0; }

void check_round(slot &s) {
  double small = sacc_small_round(&s.small);
  double large = sacc_large_round(&s.large);
  check_invariants(s.small, "rounding broke an invariant");
  check_invariants(s.large.small, "rounding broke an invariant of the large form");
  trace("    -> small %a, large %a\n", small, large);
  if (s.wild) return;
  uint64_t want = s.model.round_bits();
  if (!same_result(s, small, want)) fail("the small accumulator rounds wrongly", mrv::bits_of(small), want);
  if (!same_result(s, large, want)) fail("the large accumulator rounds wrongly", mrv::bits_of(large), want);
  ++core_facts[FACT_ROUND_CHECKED];
  if (recorded(s.model))
    ++core_facts[FACT_NONFINITE_RECORDED];
  else
    note_rounding(s.model.value.round());
}

// The moments' quotient and 64-bit mean of a finite record against the same
// oracle, -2^1069 included (the fixed-size integers hold its magnitude).
void check_mean_and_quotient(const slot &s, uint32_t d, bool as_int) {
  if (s.wild || recorded(s.model)) return;
  int64_t divisor = as_int ? int64_t{static_cast<int32_t>(d)} : int64_t{d};
  uint64_t magnitude = divisor < 0 ? 0 - static_cast<uint64_t>(divisor) : static_cast<uint64_t>(divisor);
  auto want_for = [&s](uint64_t m, bool negative_divisor) {
    int sign = s.model.value.sign();
    if (m == 0) return sign == 0 ? oracle::kQuietNan : sign > 0 ? oracle::kPosInf : oracle::kNegInf;
    return s.model.value.divide(m).bits ^ (negative_divisor ? oracle::kSignBit : 0);
  };
  sacc_small_accumulator denominator;
  sacc_small_init(&denominator);
  sacc_small_add1(&denominator, static_cast<double>(divisor));
  uint64_t want = want_for(magnitude, divisor < 0);
  double got = sacc_quotient(&s.small, &denominator);
  if (mrv::bits_of(got) != want) fail("sacc_quotient is wrong", mrv::bits_of(got), want);
  // A 64-bit count built from the divisor.
  uint64_t n = (uint64_t{d} << 32) | (d ^ 0x9E3779B9u);
  want = want_for(n, false);
  got = sacc_mean_u64(&s.small, n);
  if (mrv::bits_of(got) != want) fail("sacc_mean_u64 is wrong", mrv::bits_of(got), want);
  if (!as_int) {
    want = want_for(d, false);
    got = sacc_mean_u64(&s.small, d);
    if (mrv::bits_of(got) != want) fail("sacc_mean_u64 with a 32-bit count is wrong", mrv::bits_of(got), want);
  }
}

void check_division(slot &s, uint32_t d, bool as_int) {
  double small = as_int ? sacc_small_div_int(&s.small, static_cast<int32_t>(d))
                        : sacc_small_div_unsigned(&s.small, d);
  double large = as_int ? sacc_large_div_int(&s.large, static_cast<int32_t>(d))
                        : sacc_large_div_unsigned(&s.large, d);
  check_invariants(s.large.small, "division broke an invariant of the large form");
  trace("    -> small %a, large %a\n", small, large);
  if (s.wild) return;
  uint64_t want = as_int ? s.model.div_int_bits(static_cast<int32_t>(d)) : s.model.div_unsigned_bits(d);
  // -2^1069 is held, but its magnitude is not: a division by a nonzero
  // divisor reports the overflow (with the sign of a negative divisor).
  uint32_t magnitude = as_int && static_cast<int32_t>(d) < 0 ? 0u - d : d;
  if (!recorded(s.model) && magnitude != 0 && s.model.value == g_lowest)
    want = as_int && static_cast<int32_t>(d) < 0 ? oracle::kOverflowNan ^ oracle::kSignBit : oracle::kOverflowNan;
  if (!same_result(s, small, want)) fail("the small accumulator divides wrongly", mrv::bits_of(small), want);
  if (!same_result(s, large, want)) fail("the large accumulator divides wrongly", mrv::bits_of(large), want);
  ++core_facts[FACT_DIVISION_CHECKED];
  if (!recorded(s.model) && magnitude != 0) note_rounding(s.model.value.divide(magnitude));
  check_mean_and_quotient(s, d, as_int);
  // The row means' division through a reciprocal, on a copy of the record.
  if (!as_int && d != 0) {
    sacc_small_accumulator copy = s.small;
    double fast = mrv::small_div_reciprocal(&copy, mrv::make_reciprocal(d));
    if (!same_result(s, fast, want)) fail("the reciprocal division is wrong", mrv::bits_of(fast), want);
    ++core_facts[FACT_RECIPROCAL_CHECKED];
  }
}

// The variance of (x, y as the sum of squares) and the covariance of
// (x, y, x as the sum of products) against the oracle's.
void check_linear_moments(const sacc_small_accumulator *x, const sacc_small_accumulator *y, uint64_t n) {
  oracle::Exact ex = oracle::Exact::from_chunks(x->chunk, SMALL_CHUNKS);
  oracle::Exact ey = oracle::Exact::from_chunks(y->chunk, SMALL_CHUNKS);
  oracle::Rounded var = oracle::covariance(ex, ex, ey, n);
  bool negative = !var.zero_value && (var.bits & oracle::kSignBit) != 0;
  uint64_t want_var = negative ? oracle::kQuietNan : var.bits;
  uint64_t want_cov = oracle::covariance(ex, ey, ex, n).bits;
  uint64_t got = mrv::bits_of(sacc_variance(x, y, n));
  if (got != want_var) fail("sacc_variance differs from the oracle", got, want_var);
  got = mrv::bits_of(sacc_covariance(x, y, x, n));
  if (got != want_cov) fail("sacc_covariance differs from the oracle", got, want_cov);
}

// The moment kernels (core/moments/moment_sums.h, weighted_sums.h) on the
// finite pairs of two vectors of any magnitudes, small and large
// accumulators: variance, sd, covariance, correlation (within [-1, 1]) and
// the weighted mean with the second vector as weights, against the oracle.
// A short line's variance and sd from its pairs (short_spread.h), NaNs
// kept or dropped: what is settled must be the oracle's (a refusal is the
// exact kernels' to finish, checked below).
void check_short_spread(const double *x, size_t n) {
  if (n > static_cast<size_t>(mrv::kShortLine)) return;
  for (bool drop : {false, true}) {
    std::vector<double> kept;
    for (size_t i = 0; i < n; ++i)
      if (!drop || !std::isnan(x[i])) kept.push_back(x[i]);
    for (bool sd : {false, true}) {
      double got;
      bool settled;
      {
        mrv::DefaultFloatingModes modes;
        settled = mrv::short_spread_of<mrv::double_values>(x, static_cast<int64_t>(n), 1, drop,
                                                           sd, &got);
      }
      if (!settled) continue;
      for (double k : kept)
        if (!std::isfinite(k)) fail("a short line with a value not finite was settled", 0, 0);
      uint64_t want = (sd ? oracle::standard_deviation(kept) : oracle::variance(kept)).bits;
      if (mrv::bits_of(got) != want)
        fail("a short line's settled moment differs from the oracle", mrv::bits_of(got), want);
      ++core_facts[FACT_SHORT_SETTLED];
    }
  }
}

void check_moment_kernels(const double *x, const double *y, size_t n) {
  check_short_spread(x, n);
  std::vector<double> u, v;
  for (size_t i = 0; i < n; ++i)
    if (std::isfinite(x[i]) && std::isfinite(y[i])) {
      u.push_back(x[i]);
      v.push_back(y[i]);
    }
  if (u.size() < 2) return;
  int64_t m = static_cast<int64_t>(u.size());
  uint64_t want_var = oracle::variance(u).bits, want_sd = oracle::standard_deviation(u).bits;
  uint64_t want_cov = oracle::covariance(u, v).bits, want_cor = oracle::correlation(u, v).bits;
  uint64_t want_mean = oracle::weighted_mean(u, v).bits;
  static std::vector<sacc_large_accumulator> large(mrv::kPairLarge);
  bool outer = false;
  // Either product path (the FMA one has a pass of its own for the bands),
  // as the input's first value picks.
  mrv::ProductPath before = mrv::set_product_path(
      (mrv::bits_of(u[0]) & 1) != 0 ? mrv::ProductPath::fma : mrv::ProductPath::split);
  for (bool on_large : {false, true}) {
    mrv::spread_sums s;
    mrv::spread_start(&s, on_large ? large.data() : nullptr);
    mrv::spread_add<mrv::double_values>(&s, u.data(), m, 1, false);
    outer = outer || s.squares.used != 0;
    mrv::spread_sums copy = s;  // the small accumulators; the large is finished once
    double var = mrv::spread_value(&s, false);
    if (mrv::bits_of(var) != want_var) fail("the variance kernel differs from the oracle", mrv::bits_of(var), want_var);
    if (!on_large) {
      double sd = mrv::spread_value(&copy, true);
      if (mrv::bits_of(sd) != want_sd) fail("the sd kernel differs from the oracle", mrv::bits_of(sd), want_sd);
    }
    for (bool cor : {false, true}) {
      mrv::pair_sums p;
      mrv::pair_start(&p, on_large ? large.data() : nullptr, cor);
      mrv::pair_add<mrv::double_values, mrv::double_values>(&p, u.data(), v.data(), m, false, cor);
      outer = outer || p.xy.used != 0;
      bool sd_zero = false;
      double got = mrv::pair_value(&p, cor, &sd_zero);
      if (!cor && mrv::bits_of(got) != want_cov)
        fail("the covariance kernel differs from the oracle", mrv::bits_of(got), want_cov);
      if (cor && sd_zero != (want_cor == oracle::kQuietNan))
        fail("the correlation kernel's constant stream differs from the oracle", mrv::bits_of(got), want_cor);
      if (cor && !sd_zero && (mrv::bits_of(got) != want_cor || std::fabs(got) > 1.0))
        fail("the correlation kernel differs from the oracle", mrv::bits_of(got), want_cor);
    }
    mrv::weighted_sums w;
    mrv::weighted_start(&w, on_large ? large.data() : nullptr);
    mrv::weighted_add<mrv::double_values, mrv::double_values>(&w, u.data(), v.data(), m, false);
    double mean = mrv::weighted_mean_value(&w);
    if (mrv::bits_of(mean) != want_mean)
      fail("the weighted mean kernel differs from the oracle", mrv::bits_of(mean), want_mean);
  }
  mrv::set_product_path(before);
  ++core_facts[FACT_MOMENTS_CHECKED];
  if (outer) ++core_facts[FACT_OUTER_BANDS];
}

// The moments of the slots' records as sums and sums of squares (any
// consistency, the whole range): the linear ones against the oracle, and
// properties that need no oracle.
void check_moment_properties(const slot &a, const slot &b, uint64_t n) {
  if (a.wild || b.wild || recorded(a.model) || recorded(b.model)) return;
  trace("moments of the slots, n = %" PRIu64 "\n", n);
  const sacc_small_accumulator *x = &a.small, *y = &b.small;
  if (n >= 2) check_linear_moments(x, y, n);
  double var = sacc_variance(x, y, n);
  double cov = sacc_covariance(x, x, y, n);
  if (mrv::bits_of(cov) != mrv::bits_of(var) && !(is_nan(var) && (mrv::bits_of(cov) & mrv::kSignMask) != 0))
    fail("the covariance of x with itself is not its variance", mrv::bits_of(cov), mrv::bits_of(var));
  double sd = sacc_sd(x, y, n);
  if (is_nan(sd) != is_nan(var) || (sd == 0 && var != 0))
    fail("the standard deviation disagrees with the variance", mrv::bits_of(sd), mrv::bits_of(var));
  double cor = sacc_correlation(x, x, y, y, y, n);
  uint64_t one = mrv::bits_of(1.0);
  if ((is_nan(var) && !is_nan(cor)) || (var > 0 && mrv::bits_of(cor) != one))
    fail("the correlation of x with itself is not 1", mrv::bits_of(cor), one);
  double xy = sacc_covariance(x, y, x, n), yx = sacc_covariance(y, x, x, n);
  if (mrv::bits_of(xy) != mrv::bits_of(yx)) fail("the covariance is not symmetric", mrv::bits_of(xy), mrv::bits_of(yx));
  double rxy = sacc_correlation(x, y, y, x, x, n), ryx = sacc_correlation(y, x, x, y, x, n);
  if (mrv::bits_of(rxy) != mrv::bits_of(ryx) && !(is_nan(rxy) && is_nan(ryx)))
    fail("the correlation is not symmetric", mrv::bits_of(rxy), mrv::bits_of(ryx));
  double q = sacc_quotient(x, x);
  uint64_t want = a.model.value.sign() == 0 ? oracle::kQuietNan : one;
  if (mrv::bits_of(q) != want) fail("x / x is wrong", mrv::bits_of(q), want);
}

// The grouped sums and means of the terms as one column, in three groups
// drawn from the terms' bits, on one thread and on three: every cell is the
// oracle's. Finite terms below 2^1000 only (check_split_kernels).
void check_grouped_kernels(const double *terms, size_t n) {
  const int64_t nrow = static_cast<int64_t>(n);
  constexpr int64_t kGroups = 3;
  std::vector<int> codes(n);
  for (size_t i = 0; i < n; ++i) codes[i] = 1 + static_cast<int>((mrv::bits_of(terms[i]) >> 11) % kGroups);
  std::vector<std::unique_ptr<char[]>> blocks;
  auto alloc = [&blocks](size_t count, size_t size) -> void * {
    blocks.emplace_back(new char[count * size + 1]);
    return blocks.back().get();
  };
  oracle::Exact cell[kGroups];
  uint64_t count[kGroups] = {0, 0, 0};
  for (size_t i = 0; i < n; ++i) {
    cell[codes[i] - 1].add(terms[i]);
    ++count[codes[i] - 1];
  }
  int64_t sizes[kGroups];
  mrv::count_group_rows(codes.data(), nrow, kGroups, sizes);
  mrv::rowsum_shape shape{nrow, 1, kGroups, false, codes.data(), sizes};
  for (int mean = 0; mean < 2; ++mean) {
    double one[kGroups], three[kGroups];
    bool overflow = false;
    if (mean)
      mrv::rowmean<mrv::double_values>(terms, shape, alloc, one, &overflow);
    else
      mrv::rowsum<mrv::double_values>(terms, shape, alloc, one, &overflow);
#ifdef MRV_SPLIT_SUMS
    mrv::stream_state states[3];
    for (auto &st : states) st = mrv::make_stream_state(kGroups, nrow, alloc);
    double inverse[kGroups];
    mrv::grouped_threaded<mrv::double_values>(terms, shape, mean == 1, states, 3, inverse, three,
                                              &overflow, mrv::no_tick(), 1000);
#else
    std::memcpy(three, one, sizeof one);
#endif
    for (int64_t g = 0; g < kGroups; ++g) {
      uint64_t want = count[g] == 0 ? (mean ? oracle::kQuietNan : mrv::bits_of(0.0))
                                    : (mean ? cell[g].divide(count[g]).bits : cell[g].round().bits);
      if (mrv::bits_of(one[g]) != want) fail(mean ? "a grouped mean is wrong" : "a grouped sum is wrong", mrv::bits_of(one[g]), want);
      if (mrv::bits_of(three[g]) != want) fail("a threaded grouped cell is wrong", mrv::bits_of(three[g]), want);
    }
  }
  ++core_facts[FACT_GROUPED_CHECKED];
}

// Running sums by group of the terms of a vector add, in up to four groups
// (from the control byte, some rows in no group), every output against
// the oracle's running sum of its group under cumsum's rules.
void check_grouped_running(reader &in, const double *terms, size_t n) {
  if (n == 0) return;
  uint8_t control = in.byte();
  const int64_t groups = 1 + (control & 3);
  std::vector<int32_t> codes(n);
  for (size_t i = 0; i < n; ++i) {
    uint64_t b = mrv::bits_of(terms[i]) >> (control >> 4);
    codes[i] = (control & 4) && b % 7 == 0 ? mrv::kNoGroup : 1 + static_cast<int32_t>(b % static_cast<uint64_t>(groups));
  }
  std::vector<std::unique_ptr<char[]>> blocks;
  static std::vector<std::unique_ptr<char[]>> *current;
  current = &blocks;
  auto alloc = [](size_t count, size_t size) -> void * {
    current->emplace_back(new char[count * size + 1]);
    return current->back().get();
  };
  std::vector<double> got(n);
  mrv::grouped_tick tick = {[](void *, int64_t) {}, nullptr};
  mrv::grouped_running_stats stats;
  if (mrv::grouped_running_sums(terms, {codes.data(), 1, groups}, static_cast<int64_t>(n), alloc, tick,
                                got.data(), &stats) != -1)
    fail("grouped running sums refused good codes", 0, 0);
  core_facts[FACT_GROUPED_SETTLED] += static_cast<uint64_t>(stats.settled);
  oracle::Exact sums[4];
  uint8_t flags[4] = {0, 0, 0, 0};
  for (size_t i = 0; i < n; ++i) {
    uint64_t b = mrv::bits_of(terms[i]);
    uint64_t want = b;
    if (codes[i] != mrv::kNoGroup) {
      const size_t g = static_cast<size_t>(codes[i] - 1);
      if (mrv::is_nonfinite_bits(b))
        flags[g] |= mrv::nonfinite_flag(terms[i]);
      else
        sums[g].add(terms[i]);
      uint8_t f = flags[g];
      want = (f & NF_NA) ? mrv::kRNaBits
             : (f & NF_NAN) || (f & (NF_POSINF | NF_NEGINF)) == (NF_POSINF | NF_NEGINF) ? oracle::kQuietNan
             : (f & NF_POSINF) ? oracle::kPosInf
             : (f & NF_NEGINF) ? oracle::kNegInf
                               : sums[g].round().bits;
    }
    if (mrv::bits_of(got[i]) != want) fail("a running sum by group is wrong", mrv::bits_of(got[i]), want);
  }
  // The terms' bits as 64-bit integers (shifted down by the control byte,
  // so that both overflows and long exact runs occur), against 128-bit sums.
  std::vector<int64_t> ints(n), int_sums(n);
  const int shift = (control & 8) ? 0 : 2;
  for (size_t i = 0; i < n; ++i) ints[i] = static_cast<int64_t>(mrv::bits_of(terms[i])) >> shift;
  bool overflow = false;
  if (mrv::grouped_int64_running_sums(ints.data(), {codes.data(), 1, groups}, static_cast<int64_t>(n), alloc,
                                      tick, int_sums.data(), &overflow) != -1)
    fail("integer running sums by group refused good codes", 0, 0);
  __int128 wide[4] = {0, 0, 0, 0};
  bool dead[4] = {false, false, false, false};
  for (size_t i = 0; i < n; ++i) {
    int64_t want = ints[i];
    if (codes[i] != mrv::kNoGroup) {
      const size_t g = static_cast<size_t>(codes[i] - 1);
      if (!dead[g] && ints[i] != INT64_MIN) wide[g] += ints[i];
      dead[g] = dead[g] || ints[i] == INT64_MIN || wide[g] > INT64_MAX || wide[g] < -INT64_MAX;
      want = dead[g] ? INT64_MIN : static_cast<int64_t>(wide[g]);
    }
    if (int_sums[i] != want)
      fail("an integer running sum by group is wrong", static_cast<uint64_t>(int_sums[i]), static_cast<uint64_t>(want));
  }
  ++core_facts[FACT_GROUPED_RUNNING];
}

// The split sums and the margin kernels on the terms of a vector add, laid
// out as a matrix of two rows (one for a single term): every settled split
// sum and mean is the oracle's, and so is every row and column sum and
// mean, whichever path took it. Only finite terms of magnitude below 2^1000
// (no sum leaves the double range in ways the R conventions would mask).
void check_split_kernels(const double *terms, size_t n) {
  if (n == 0) return;
  for (size_t i = 0; i < n; ++i)
    if (mrv::is_nonfinite_bits(mrv::bits_of(terms[i])) || std::fabs(terms[i]) > 0x1p1000) return;
  oracle::Exact all;
  for (size_t i = 0; i < n; ++i) all.add(terms[i]);
#ifdef MRV_SPLIT_SUMS
  mrv::split_scale scale;
  mrv::split_sum s = mrv::split_values(terms, static_cast<int64_t>(n), &scale);
  double h, e, got;
  mrv::two_sum(s.t1, s.t2, &h, &e);
  if (mrv::settle_split_sum(s, scale.lift, h, e, &got)) {
    uint64_t want = all.round().bits;
    if (mrv::bits_of(got) != want) fail("a settled split sum is wrong", mrv::bits_of(got), want);
    ++core_facts[FACT_SPLIT_SETTLED];
  }
  if (mrv::split_mean(s, static_cast<double>(n), scale.lift, &got)) {
    uint64_t want = all.divide(n).bits;
    if (mrv::bits_of(got) != want) fail("a settled split mean is wrong", mrv::bits_of(got), want);
    ++core_facts[FACT_SPLIT_SETTLED];
  }
#endif
#ifdef MRV_CASCADE_SUMS
  // The certified cascades (cascade_sum.h), counted with the split sums.
  for (int mean = 0; mean < 2; ++mean) {
    mrv::cascade_sum c = mrv::cascade_values<mrv::double_values>(terms, static_cast<int64_t>(n));
    double v;
    bool settled = mean ? mrv::settle_cascade_mean(c, static_cast<double>(n), &v) : mrv::settle_cascade_sum(c, &v);
    if (!settled) settled = mrv::settle_exactly<mrv::double_values>(terms, static_cast<int64_t>(n), 1, mean == 1, &v);
    if (!settled) continue;
    uint64_t want = mean ? all.divide(n).bits : all.round().bits;
    if (mrv::bits_of(v) != want) fail(mean ? "a cascade mean is wrong" : "a cascade sum is wrong", mrv::bits_of(v), want);
    ++core_facts[FACT_SPLIT_SETTLED];
  }
#endif
  int64_t nrow = n == 1 ? 1 : 2;
  int64_t ncol = static_cast<int64_t>(n) / nrow;
  mrv::margin_shape shape{nrow, ncol, false};
  for (int mean = 0; mean < 2; ++mean) {
    double rows[2];
    mrv::reduce_status status{false, false};
    mrv::row_margins<mrv::double_values>(terms, shape, mean == 1, rows, &status);
    for (int64_t i = 0; i < nrow; ++i) {
      oracle::Exact row;
      for (int64_t j = 0; j < ncol; ++j) row.add(terms[i + j * nrow]);
      uint64_t want = mean ? row.divide(static_cast<uint64_t>(ncol)).bits : row.round().bits;
      if (mrv::bits_of(rows[i]) != want) fail(mean ? "a row mean is wrong" : "a row sum is wrong", mrv::bits_of(rows[i]), want);
    }
  }
  ++core_facts[FACT_MARGINS_CHECKED];
  check_grouped_kernels(terms, n);
}

void reset(slot &s) {
  std::memset(&s.small, 0, sizeof s.small);
  sacc_small_init(&s.small);
  sacc_large_init(&s.large);
  s.model = oracle::Model();
  s.wild = false;
  s.any_nan = false;
  sacc_running_init(&s.running);
  s.running_model = oracle::Model();
  s.running_wild = false;
  sacc_certified_init(&s.certified);
  s.certified_length = 0;
  s.certified_handed_over = false;
}

// The certified running sum's value after one more term.
double certified_add(slot &s, double x) {
  if (s.certified_handed_over) return sacc_running_add(&s.certified.exact, x);
  if (s.certified_length == static_cast<int64_t>(kMaxTerms)) {
    sacc_certified_settle(&s.certified, s.certified_series, s.certified_length);
    s.certified_length = 0;
  }
  int64_t i = s.certified_length++;
  s.certified_series[i] = x;
  static double out[kMaxTerms];
  if (sacc_certified_run(&s.certified, s.certified_series, i, i + 1, out) == i + 1) return out[i];
  sacc_certified_settle(&s.certified, s.certified_series, i);
  s.certified_handed_over = true;
  return sacc_running_add(&s.certified.exact, x);
}

// Every window of one width over a vector, and its running sums, against
// prefix sums of the oracle and plain counts of the infinities and NaNs.
constexpr size_t kMaxWindowTerms = 600;
std::vector<double> g_window_out(kMaxWindowTerms);

void check_rolling(reader &in, const double *terms, size_t n) {
  if (n == 0 || n > kMaxWindowTerms) return;
  uint8_t control = in.byte();
  int32_t flags = control & 3;
  size_t width = 1 + in.byte() % n;
  bool skip = (flags & SACC_ROLL_SKIP_NAN) != 0;
  std::vector<oracle::Exact> prefix(n + 1);
  std::vector<int64_t> count[5];  // held, NA, other NaN, +Inf, -Inf
  for (auto &c : count) c.assign(n + 1, 0);
  for (size_t i = 0; i < n; ++i) {
    prefix[i + 1] = prefix[i];
    for (auto &c : count) c[i + 1] = c[i];
    uint64_t b = mrv::bits_of(terms[i]);
    if (mrv::is_nan_bits(b)) {
      if (skip) continue;
      ++count[static_cast<uint32_t>(b) == 1954 ? 1 : 2][i + 1];
    } else if (mrv::is_nonfinite_bits(b)) {
      ++count[(b & mrv::kSignMask) ? 4 : 3][i + 1];
    } else {
      prefix[i + 1].add(terms[i]);
    }
    ++count[0][i + 1];
  }
  auto want = [&](size_t lo, size_t hi, bool mean) -> uint64_t {
    int64_t c[5];
    for (int k = 0; k < 5; ++k) c[k] = count[k][hi] - count[k][lo];
    if (c[1]) return 0x7FF00000000007A2ULL;
    if (c[2] || (c[3] && c[4])) return oracle::kQuietNan;
    if (c[3]) return oracle::kPosInf;
    if (c[4]) return oracle::kNegInf;
    oracle::Exact v = prefix[hi];
    v.sub(prefix[lo]);
    if (!mean) return v.round().bits;
    return c[0] == 0 ? oracle::kQuietNan : v.divide(static_cast<uint64_t>(c[0])).bits;
  };
  trace("rolling, width %zu, flags %d\n", width, flags);
  sacc_window w;
  sacc_window_init(&w, terms, static_cast<int64_t>(n), static_cast<int64_t>(width), flags);
  g_window_out[0] = sacc_window_move(&w, 0, static_cast<int64_t>(width));
  sacc_window_slide(&w, static_cast<int64_t>(n - width), g_window_out.data() + 1);
  for (size_t lo = 0; lo + width <= n; ++lo) {
    uint64_t expected = want(lo, lo + width, flags & SACC_ROLL_MEAN);
    if (mrv::bits_of(g_window_out[lo]) != expected)
      fail("a rolling window is wrong", mrv::bits_of(g_window_out[lo]), expected);
    ++core_facts[FACT_WINDOW_CHECKED];
  }
  if (skip) return;  // running sums hold every value
  sacc_cumulative c;
  sacc_cumulative_init(&c, static_cast<int64_t>(n));
  if (control & 4) sacc_cumulative_expect(&c, terms, static_cast<int64_t>(n), 1);
  sacc_cumulative_along(&c, terms, static_cast<int64_t>(n), 1, g_window_out.data(), 1);
  for (size_t i = 0; i < n; ++i) {
    uint64_t expected = want(0, i + 1, false);
    if (mrv::bits_of(g_window_out[i]) != expected)
      fail("a running sum along is wrong", mrv::bits_of(g_window_out[i]), expected);
  }
}

// The oracle's moment of these values by var()'s rules: NA when one is an
// NA or a NaN (unless skipped) or fewer than two are held, NaN with an
// infinity, else the exact variance (or sd) rounded once; with whether an
// NA, NaN or infinity is held and how many values are.
struct oracle_moment {
  uint64_t bits;
  bool nan_or_inf;
  int64_t held;
};
oracle_moment expected_moment(const std::vector<double> &values, int32_t flags) {
  std::vector<double> finite;
  int64_t held = 0, nan = 0, inf = 0;
  for (double v : values) {
    if (std::isnan(v)) {
      if (flags & mrv::kWindowSkipNan) continue;
      ++nan;
    } else if (std::isinf(v)) {
      ++inf;
    } else {
      finite.push_back(v);
    }
    ++held;
  }
  uint64_t bits = nan || held < 2 ? 0x7FF00000000007A2ULL
                  : inf           ? oracle::kQuietNan
                  : ((flags & mrv::kWindowSd) ? oracle::standard_deviation(finite)
                                              : oracle::variance(finite)).bits;
  return {bits, nan != 0 || inf != 0, held};
}

// The grouped variances (or sds) of the terms as one column, in three
// groups drawn from the terms' bits: each group settled by the pairs, by
// the integer sums or gathered, against the oracle by var()'s rules.
void check_grouped_moments(const double *terms, size_t n, int32_t flags) {
  const int64_t nrow = static_cast<int64_t>(n);
  constexpr int64_t kGroups = 3;
  std::vector<int> codes(n), order(n);
  for (size_t i = 0; i < n; ++i) codes[i] = 1 + static_cast<int>((mrv::bits_of(terms[i]) >> 13) % kGroups);
  std::vector<int64_t> sizes(kGroups), start(kGroups + 1);
  mrv::group_sizes(codes.data(), nrow, kGroups, sizes.data());
  mrv::group_rows(codes.data(), nrow, kGroups, order.data(), start.data());
  std::vector<mrv::group_pairs> pairs(kGroups);
  std::vector<mrv::group_sums> sums(kGroups);
  std::vector<double> out(kGroups), scratch(n);
  // Mostly the pairs first; sometimes the exact sums alone.
  int64_t refused;
  mrv::grouped_moments_stream(terms, nrow, codes.data(), kGroups, sizes.data(), flags, n % 4 != 0,
                              pairs.data(), sums.data(), out.data(), &refused);
  mrv::grouped_moments_column(terms, order.data(), start.data(), kGroups, flags, scratch.data(),
                              out.data(), sums.data());
  for (int64_t g = 0; g < kGroups; ++g) {
    std::vector<double> members;
    for (size_t i = 0; i < n; ++i)
      if (codes[i] == g + 1) members.push_back(terms[i]);
    oracle_moment m = expected_moment(members, flags);
    uint64_t expected = m.bits;
    bool settled = !m.nan_or_inf && m.held >= 2 && sums[g].slow == -1;
    if (mrv::bits_of(out[g]) != expected)
      fail(settled ? "a certified grouped variance is wrong" : "a grouped variance is wrong",
           mrv::bits_of(out[g]), expected);
    if (settled) ++core_facts[FACT_VARIANCE_CERTIFIED];
  }
  ++core_facts[FACT_GROUPED_MOMENTS];
}

// The rolling variances (or sds) of the terms, every window against the
// oracle's moment by var()'s rules, and the root of the exact sum of all
// squares.
void check_window_moments(reader &in, const double *terms, size_t n) {
  if (n == 0 || n > kMaxWindowTerms) return;
  uint8_t control = in.byte();
  int32_t flags = control & 3;
  int64_t width = 1 + in.byte() % static_cast<int64_t>(n);
  int64_t outputs = static_cast<int64_t>(n) - width + 1;
  trace("rolling moments, width %" PRId64 ", flags %d\n", width, flags);
  mrv::window_moments_blocks(terms, width, flags, 0, outputs, 0, 0, 1, 1, g_window_out.data());
  check_grouped_moments(terms, n, flags);
  for (int64_t lo = 0; lo < outputs; ++lo) {
    uint64_t expected =
        expected_moment(std::vector<double>(terms + lo, terms + lo + width), flags).bits;
    if (mrv::bits_of(g_window_out[lo]) != expected)
      fail("a rolling variance is wrong", mrv::bits_of(g_window_out[lo]), expected);
  }
  std::vector<double> finite;
  for (size_t i = 0; i < n; ++i)
    if (std::isfinite(terms[i])) finite.push_back(terms[i]);
  mrv::square_sums sums;
  mrv::squares_start(&sums, nullptr);
  mrv::squares_add(&sums, finite.data(), static_cast<int64_t>(finite.size()));
  oracle::Exact zero;
  oracle::ProductSum squares;
  for (double v : finite) squares.add(v, v);
  uint64_t want = oracle::standard_deviation(zero, squares, 2).bits;
  uint64_t got = mrv::bits_of(mrv::squares_root(&sums));
  if (got != want) fail("a norm is wrong", got, want);
}

// The n terms of x and y as 2 x (n / 2) matrices stored column by column:
// x %*% t(y) through the strided tile kernel, and x . y through a threaded
// part, against the oracle's exact sum of the exact products, whatever
// their magnitudes (tiny ones included), when every pair of an x and a y has
// a finite product.
void check_strided_products(const double *x, const double *y, size_t n) {
  int64_t terms = static_cast<int64_t>(n / 2);
  if (terms == 0) return;
  bool tiny_met = false;
  for (int64_t k = 0; k < terms; ++k) {
    for (int64_t r = 0; r < 2; ++r) {
      for (int64_t c = 0; c < 2; ++c) {
        double u = x[r + 2 * k], v = y[c + 2 * k], p = std::fabs(u * v);
        if (!std::isfinite(p)) return;
        tiny_met = tiny_met || (p < 0x1p-960 && u != 0 && v != 0);
      }
    }
  }
  mrv::strided_rows a = {x, 1, 2};
  mrv::strided_rows b = {y, 1, 2};
  static sacc_large_accumulator large[mrv::kTileRows * mrv::kTileRows];
  static double scratch[mrv::kTileScratch];
  acc_slot slots[mrv::kTileRows * mrv::kTileRows];
  static mrv::tiny_products tiny[mrv::kTileRows * mrv::kTileRows];
  for (int64_t k = 0; k < mrv::kTileRows * mrv::kTileRows; ++k) {
    acc_slot_start(&slots[k], &large[k]);
    mrv::tiny_start(&tiny[k]);
  }
  // Either path of the exact products (two_product.h), chosen by the input
  // so that a failure replays.
  mrv::ProductPath path = (mrv::bits_of(x[0]) & 1) != 0 ? mrv::ProductPath::fma : mrv::ProductPath::split;
  mrv::ProductPath before = mrv::set_product_path(path);
  mrv::add_tile_products(a, 0, 2, b, 0, 2, 0, terms / 2, slots, tiny, scratch);
  mrv::add_tile_products(a, 0, 2, b, 0, 2, terms / 2, terms, slots, tiny, scratch);
  mrv::set_product_path(before);
  for (int64_t c = 0; c < 2; ++c) {
    for (int64_t r = 0; r < 2; ++r) {
      oracle::ProductSum want;
      for (int64_t k = 0; k < terms; ++k) want.add(x[r + 2 * k], y[c + 2 * k]);
      double got = acc_slot_value_tiny(&slots[r + c * mrv::kTileRows], &tiny[r + c * mrv::kTileRows]);
      uint64_t bits = want.round().bits;
      if (mrv::bits_of(got) != bits) fail("a strided product entry is wrong", mrv::bits_of(got), bits);
    }
  }
  // The dot of the first 2 * terms pairs through a threaded part.
  static sacc_large_accumulator part;
  sacc_large_init(&part);
  mrv::tiny_products part_tiny;
  mrv::tiny_start(&part_tiny);
  mrv::set_product_path(path);
  mrv::add_products_part<mrv::double_values, mrv::double_values>(&part, &part_tiny, x, y, 2 * terms);
  mrv::set_product_path(before);
  oracle::ProductSum want;
  for (int64_t k = 0; k < 2 * terms; ++k) want.add(x[k], y[k]);
  uint64_t bits = want.round().bits;
  double got = sacc_large_round_tiny(&part, &part_tiny);
  if (mrv::bits_of(got) != bits) fail("a threaded part's dot is wrong", mrv::bits_of(got), bits);
  ++core_facts[FACT_STRIDED_CHECKED];
  if (tiny_met) ++core_facts[FACT_TINY_PRODUCTS];
}

// The spread of x about y[0] (rank_moments.h) against the oracle's exact
// sum of x x - 2 c x + c c over n - 1, and Kendall's counts of (x, y)
// against every pair, its tau against the oracle's root. The pairs of
// moderate finite values only (squares in range, errors above the
// products' bound), at most kRankTerms of them for the quadratic count.
void check_rank_moments(const double *x_in, const double *y_in, size_t count) {
  constexpr size_t kRankTerms = 256;
  auto moderate = [](double v) {
    double m = std::fabs(v);
    return v == 0 || (m > 0x1p-400 && m < 0x1p400);
  };
  static double x[kRankTerms], y[kRankTerms];
  size_t n = 0;
  for (size_t i = 0; i < count && n < kRankTerms; ++i) {
    if (!moderate(x_in[i]) || !moderate(y_in[i])) continue;
    x[n] = x_in[i];
    y[n] = y_in[i];
    ++n;
  }
  if (n < 2) return;
  double c = y[0];
  oracle::ProductSum squares;
  for (size_t i = 0; i < n; ++i) {
    squares.add(x[i], x[i]);
    squares.add(x[i], -2 * c);
    squares.add(c, c);
  }
  mpz_t d;
  mpz_init_set_ui(d, static_cast<unsigned long>(n - 1));
  uint64_t want = oracle::round_ratio(squares.units(), d, -2150).bits;
  mpz_clear(d);
  double got = mrv::centered_spread(x, static_cast<int64_t>(n), 1, c, false, false);
  if (mrv::bits_of(got) != want) fail("the spread about a center is wrong", mrv::bits_of(got), want);

  static mrv::kendall_pair pairs[kRankTerms];
  static double ys[kRankTerms], spare[kRankTerms];
  mrv::kendall_counts k = mrv::kendall_count(x, y, static_cast<int64_t>(n), pairs, ys, spare);
  mrv::i128 score = 0;
  mrv::u128 xp = 0, yp = 0;
  for (size_t i = 0; i < n; ++i) {
    for (size_t j = i + 1; j < n; ++j) {
      int sx = (x[i] < x[j]) - (x[i] > x[j]), sy = (y[i] < y[j]) - (y[i] > y[j]);
      score += sx * sy;
      xp += static_cast<unsigned>(sx * sx);
      yp += static_cast<unsigned>(sy * sy);
    }
  }
  if (k.score != score || k.x_pairs != xp || k.y_pairs != yp)
    fail("the Kendall counts are wrong", static_cast<uint64_t>(k.score), static_cast<uint64_t>(score));
  double tau = mrv::kendall_tau(k);
  uint64_t want_tau = oracle::kQuietNan;
  if (xp != 0 && yp != 0) {
    want_tau = 0;
    if (score != 0) {
      // |score| and the pair counts are below 2^15 here: doubles hold them.
      mpz_t p, q;
      mpz_init_set_d(p, static_cast<double>(score < 0 ? -score : score));
      mpz_mul(p, p, p);
      mpz_init_set_d(q, static_cast<double>(xp));
      mpz_t r;
      mpz_init_set_d(r, static_cast<double>(yp));
      mpz_mul(q, q, r);
      want_tau = oracle::sqrt_ratio(p, q, 0).bits | (score < 0 ? oracle::kSignBit : 0);
      mpz_clear(p);
      mpz_clear(q);
      mpz_clear(r);
    }
  }
  if (mrv::bits_of(tau) != want_tau) fail("Kendall's tau is wrong", mrv::bits_of(tau), want_tau);
  ++core_facts[FACT_RANK_MOMENTS_CHECKED];
}

// The certified dot product of x and y (cascade_dot.h), in two pieces merged,
// by the product path the input picks: what it settles must be the sum of
// the exact products, and it must settle nothing when a product's split is
// not exact (the oracle says which).
void check_dot_cascade(const double *x, const double *y, size_t n) {
#ifdef MRV_CASCADE_DOTS
  mrv::ProductPath path = n > 0 && (mrv::bits_of(y[0]) & 1) != 0 ? mrv::ProductPath::fma : mrv::ProductPath::split;
  mrv::ProductPath before = mrv::set_product_path(path);
  int64_t half = static_cast<int64_t>(n / 2);
  mrv::dot_cascade c = mrv::dot_cascade_start(), rest = mrv::dot_cascade_start();
  mrv::dot_cascade_add(&c, x, y, half);
  mrv::dot_cascade_add(&rest, x + half, y + half, static_cast<int64_t>(n) - half);
  mrv::dot_cascade_merge(&c, rest);
  double got;
  bool settled = mrv::dot_cascade_settle(c, &got);
  mrv::set_product_path(before);
  if (!settled) return;
  oracle::Exact want;
  for (size_t i = 0; i < n; ++i) {
    mrv::TwoProduct t = mrv::two_product(x[i], y[i]);
    if (!oracle::product_split_is_exact(x[i], y[i], t.product, t.error))
      fail("a dot cascade settled a product that does not split", mrv::bits_of(x[i]), mrv::bits_of(y[i]));
    want.add(t.product);
    want.add(t.error);
  }
  uint64_t bits = want.round().bits;
  if (mrv::bits_of(got) != bits) fail("a settled dot cascade is wrong", mrv::bits_of(got), bits);
  ++core_facts[FACT_DOT_SETTLED];
#else
  (void)x, (void)y, (void)n;
#endif
}

uint32_t decode_divisor(reader &in) {
  static const uint32_t divisors[] = {0, 1, 2, 3, 5, 7, 10, 641, 65535, 65536, 2147483647u,
                                      2147483648u, 4294967295u, 4294967294u, 3u << 30};
  uint8_t sel = in.byte();
  if (sel < 128) return divisors[sel % (sizeof divisors / sizeof divisors[0])];
  return static_cast<uint32_t>(in.bytes(4));
}

// The operations. The slot is chosen by the top bit of the opcode.
void run_one(reader &in) {
  uint8_t op = in.byte();
  slot &s = g_slots[op >> 7];
  slot &other = g_slots[1 - (op >> 7)];
  int which = op >> 7;
  switch (op & 15) {
    case 0:
    case 1: {
      double x = decode_value(in);
      trace("add1 %d %a (0x%016" PRIx64 ")\n", which, x, mrv::bits_of(x));
      sacc_small_add1(&s.small, x);
      sacc_large_add1(&s.large, x);
      model_add(s.model, s.wild, x);
      break;
    }
    case 2: {
      size_t n = decode_vector(in, g_terms);
      trace("addv %d, %zu terms from %a\n", which, n, n ? g_terms[0] : 0.0);
      if (n > static_cast<size_t>(SMALL_CARRY_TERMS)) ++core_facts[FACT_MANY_TERMS];
      sacc_small_addv(&s.small, g_terms, static_cast<int64_t>(n));
      sacc_large_addv(&s.large, g_terms, static_cast<int64_t>(n));
      model_add_terms(s.model, s.wild, g_terms, n);
      check_rolling(in, g_terms, n);
      check_grouped_running(in, g_terms, n);
      check_window_moments(in, g_terms, n);
      check_split_kernels(g_terms, n);
      exercise_threaded_kernels(g_terms, g_terms2, n);
      break;
    }
    case 3: {
      size_t n = decode_vector(in, g_terms);
      trace("add_sqnorm %d, %zu terms from %a\n", which, n, n ? g_terms[0] : 0.0);
      sacc_small_add_sqnorm(&s.small, g_terms, static_cast<int64_t>(n));
      sacc_large_add_sqnorm(&s.large, g_terms, static_cast<int64_t>(n));
      for (size_t i = 0; i < n; ++i) g_terms2[i] = g_terms[i] * g_terms[i];
      model_add_terms(s.model, s.wild, g_terms2, n);
      break;
    }
    case 4: {
      size_t n = decode_vector(in, g_terms);
      size_t m = decode_vector(in, g_terms2);
      if (m < n) n = m;
      trace("add_dot %d, %zu terms\n", which, n);
      sacc_small_add_dot(&s.small, g_terms, g_terms2, static_cast<int64_t>(n));
      sacc_large_add_dot(&s.large, g_terms, g_terms2, static_cast<int64_t>(n));
      check_strided_products(g_terms, g_terms2, n);
      check_dot_cascade(g_terms, g_terms2, n);
      check_rank_moments(g_terms, g_terms2, n);
      check_moment_kernels(g_terms, g_terms2, n);
      // Of two NaN operands the hardware returns the first, and the compiler
      // may order a product's operands either way: which NaN is recorded is
      // then not defined.
      for (size_t i = 0; i < n; ++i) {
        if (is_nan(g_terms[i]) && is_nan(g_terms2[i])) s.any_nan = true;
        g_terms2[i] = g_terms[i] * g_terms2[i];
      }
      model_add_terms(s.model, s.wild, g_terms2, n);
      break;
    }
    case 5:
      trace("merge %d into %d\n", 1 - which, which);
      sacc_small_add_accumulator(&s.small, &other.small);
      sacc_large_add_accumulator(&s.large, &other.large);
      check_invariants(other.small, "merging broke an invariant of the source");
      s.model.merge_from(other.model);
      s.wild = s.wild || other.wild;
      s.any_nan = s.any_nan || other.any_nan;
      note_range(s);
      break;
    case 6: {
      // Repeated doublings reach the ends of the range quickly.
      int times = 1 + in.byte() % 48;
      trace("self-merge %d, %d times\n", which, times);
      for (int i = 0; i < times; ++i) {
        sacc_small_add_accumulator(&s.small, &s.small);
        sacc_large_add_accumulator(&s.large, &s.large);
        s.model.twice();
        note_range(s);
      }
      break;
    }
    case 7:
      trace("negate %d\n", which);
      sacc_small_negate(&s.small);
      sacc_large_negate(&s.large);
      s.model.negate();
      note_range(s);  // -2^1069 is held, its negation is not
      break;
    case 8:
      trace("round %d\n", which);
      check_round(s);
      break;
    case 9:
    case 10: {
      uint32_t d = decode_divisor(in);
      bool as_int = (op & 15) == 10;
      trace("%s %d by %" PRIu32 "%s\n", as_int ? "div_int" : "div_unsigned", which,
            as_int ? static_cast<uint32_t>(static_cast<int32_t>(d)) : d, as_int ? " (as int32)" : "");
      check_division(s, d, as_int);
      break;
    }
    case 11:
      // Conversions keep the value: each form takes the other's record.
      if (in.byte() & 1) {
        trace("small %d from its large\n", which);
        sacc_large_to_small_accumulator(&s.small, &s.large);
      } else {
        trace("large %d from its small\n", which);
        sacc_small_to_large_accumulator(&s.large, &s.small);
      }
      check_invariants(s.small, "a conversion broke an invariant");
      break;
    case 12:
      trace("swap\n");
      std::memcpy(&g_large_scratch, &g_slots[0].large, sizeof g_large_scratch);
      std::memcpy(&g_slots[0].large, &g_slots[1].large, sizeof g_large_scratch);
      std::memcpy(&g_slots[1].large, &g_large_scratch, sizeof g_large_scratch);
      std::swap(g_slots[0].small, g_slots[1].small);
      std::swap(g_slots[0].model, g_slots[1].model);
      std::swap(g_slots[0].wild, g_slots[1].wild);
      std::swap(g_slots[0].any_nan, g_slots[1].any_nan);
      break;
    case 13:
      trace("reset %d\n", which);
      reset(s);
      break;
    case 14: {
      double x = decode_value(in);
      double got = sacc_running_add(&s.running, x);
      model_add(s.running_model, s.running_wild, x);
      trace("running %d + %a -> %a\n", which, x, got);
      check_invariants(s.running.acc, "the running sum broke an invariant");
      if (!s.running_wild) {
        uint64_t want = s.running_model.round_bits();
        if (mrv::bits_of(got) != want) fail("the running sum is wrong", mrv::bits_of(got), want);
        ++core_facts[FACT_RUNNING_CHECKED];
      }
      double certified = certified_add(s, x);
      if (!s.running_wild && mrv::bits_of(certified) != mrv::bits_of(got)) {
        fail("the certified running sum differs from the exact one", mrv::bits_of(certified),
             mrv::bits_of(got));
      }
      break;
    }
    default: {  // an interesting value, then a rounding
      double x = from_bits(kInteresting[in.byte() % kInterestingCount]);
      trace("add1 %d %a, round\n", which, x);
      sacc_small_add1(&s.small, x);
      sacc_large_add1(&s.large, x);
      model_add(s.model, s.wild, x);
      check_round(s);
      break;
    }
  }
  check_invariants(s.small, "an operation broke an invariant");
}

}  // namespace

size_t exercise_core_program(const unsigned char *data, size_t size) {
  g_trace_length = 0;
  reset(g_slots[0]);
  reset(g_slots[1]);
  reader in{data, size, 0};
  size_t ops = 0;
  while (!in.done()) {
    run_one(in);
    ++ops;
  }
  // Every program ends with both slots read out and compared.
  trace("final rounds\n");
  check_round(g_slots[0]);
  check_round(g_slots[1]);
  check_moment_properties(g_slots[0], g_slots[1], 2 + size);
  check_moment_properties(g_slots[1], g_slots[0], ~uint64_t{0} - ops);
  exercise_int64_values(data, size);
  return ops;
}
