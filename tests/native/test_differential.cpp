// Seeded randomized differential test: the small accumulator, the large
// accumulator and the oracle must agree bit for bit on the rounded sum and on
// the exact quotient by random 32-bit divisors, over adversarial
// distributions. The seed is printed; MORVANE_SEED=<n> replays another one.
// The first mismatch stops the test and prints the values with std::hexfloat.
//
// Each test also proves that the hard paths were reached, by counting facts
// about the oracle's exact values (never the core's internals).
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <sstream>

#include "test_support.h"

namespace {

using namespace t::names;

// The base of 0 lets the variable be given as decimal or as hexadecimal with a 0x prefix. Text
// without any digits yields seed 0, not the default.
uint64_t test_seed() {
  const char *s = std::getenv("MORVANE_SEED");
  uint64_t seed = s != nullptr ? std::strtoull(s, nullptr, 0) : 20240601ULL;
  return seed;
}

// The helpers draw from this one engine, so an added, removed or reordered draw shifts the values
// that follow it and a given seed then yields other vectors.
struct Rng {
  std::mt19937_64 g;
  explicit Rng(uint64_t seed) : g(seed) {}
  uint64_t next() { return g(); }
  // Yields 0 to n - 1. n must not be 0, since it is the modulus.
  uint64_t below(uint64_t n) { return g() % n; }
  // Both ends are included, and lo must not exceed hi: range(-2, 2) reduces modulo 5 and gives -2
  // to 2.
  int range(int lo, int hi) { return lo + static_cast<int>(g() % static_cast<uint64_t>(hi - lo + 1)); }
  // chance(0) never holds and chance(100) always does, because the remainder lies in 0 to 99.
  bool chance(int percent) { return static_cast<int>(g() % 100) < percent; }
  int sign() { return static_cast<int>(g() & 1); }
};

// Keeps a biased exponent finite, since 2047 is the one that encodes infinities and NaNs. Centre
// plus offset may leave the range on either side: -5 becomes 0 and 2100 becomes 2046.
int clamp_exp(int e) { return e < 0 ? 0 : e > 2046 ? 2046 : e; }

// Half of the last place of a double of biased exponent e >= 2 (2^(e - 1076)).
double half_ulp(int e) { return pow2(e - 1076); }

// Splits a double into two whose sum is exact: the high part keeps the top
// bits of the fraction.
void push_split(std::vector<double> &xs, double x, Rng &rng) {
  // Nonfinite values, zeros and subnormals go in whole, because the split relies on the implicit
  // leading bit. Other values are split about half the time.
  uint64_t b = bits_of(x);
  if (oracle::is_nonfinite(b) || ((b >> 52) & 2047) == 0 || !rng.chance(50)) {
    xs.push_back(x);
    return;
  }
  int keep = rng.range(1, 51);
  // With keep = 50 the mask clears the lowest 2 fraction bits. Sign, exponent and implicit bit
  // stay, so hi is never zero, while lo is zero when the cleared bits already were.
  uint64_t mask = ~((1ULL << (52 - keep)) - 1);
  double hi = double_of(b & mask);
  double lo = x - hi;  // exact: same binade, low bits only
  xs.push_back(hi);
  xs.push_back(lo);
}

// ---------------------------------------------------------------------------
// Distributions.

enum Dist {
  kUniformPatterns,
  kCancellation,
  kSubnormals,
  kNearOverflow,
  kTies,
  kLongRuns,
  kChunkEdges,
  kShortWindow,
  kNarrowBand,
  kQuotientTies,
  // Being last, this is the number of distributions. The name and weight tables are indexed by
  // these constants, so a new one needs an entry at the same position in both.
  kDistCount
};
const char *const kDistNames[] = {"uniform-patterns", "cancellation", "subnormals",  "near-overflow",
                                  "ties",             "long-runs",    "chunk-edges", "short-window",
                                  "narrow-band",      "quotient-ties"};
// Relative weights, at present adding up to 100. The long-runs entry is small while its vectors
// hold at least 1000 values each, so raising it lengthens the short-vector test noticeably.
const int kDistWeights[] = {10, 14, 10, 10, 16, 2, 8, 10, 10, 10};

// A divisor_hint of 0 means no hint, and the divisor pickers below rely on that.
struct Generated {
  Dist dist;
  std::vector<double> xs;
  uint32_t divisor_hint = 0;  // a divisor for which the sum's quotient is (nearly) a tie
};

double any_finite(Rng &rng) { return ieee(rng.sign(), rng.range(0, 2046), rng.next()); }

// Each pair adds up to exactly zero, even when the negated half is split, so the expected sum
// stays the same while the accumulators are driven through unrelated exponents. max_pairs itself
// can be drawn.
void add_noise_pairs(std::vector<double> &xs, Rng &rng, int max_pairs) {
  int pairs = rng.range(0, max_pairs);
  for (int i = 0; i < pairs; ++i) {
    double y = rng.chance(50) ? any_finite(rng) : ieee(rng.sign(), rng.range(900, 1100), rng.next());
    xs.push_back(y);
    push_split(xs, -y, rng);
  }
}

// Builds one vector aimed at a particular rounding or carry situation. The values are only inputs:
// the expected result comes from the oracle, so a case may miss its target without making the test
// wrong, and the counters show whether the targets are hit often enough.
Generated generate(Rng &rng, Dist dist) {
  Generated g;
  g.dist = dist;
  std::vector<double> &xs = g.xs;
  switch (dist) {
    case kUniformPatterns: {
      int n = rng.range(1, 40);
      for (int i = 0; i < n; ++i) xs.push_back(any_finite(rng));
      break;
    }
    case kCancellation: {
      // Each x is followed by its negation, so the exact sum is zero until the residuals are
      // added. With no residuals the total is an exact zero; otherwise small values, up to 1100
      // exponents below the centre, must survive the cancellation of the large ones.
      int centre = rng.range(0, 2046), width = rng.range(0, 300);
      int k = rng.range(1, 30);
      for (int i = 0; i < k; ++i) {
        double x = ieee(rng.sign(), clamp_exp(centre + rng.range(-width, width)), rng.next());
        xs.push_back(x);
        push_split(xs, -x, rng);
      }
      int residuals = rng.range(0, 3);
      for (int i = 0; i < residuals; ++i)
        xs.push_back(ieee(rng.sign(), clamp_exp(centre - rng.range(1, 1100)), rng.next()));
      break;
    }
    case kSubnormals: {
      int n = rng.range(1, 60);
      for (int i = 0; i < n; ++i) {
        int e = rng.chance(70) ? 0 : rng.range(1, 3);
        // One draw in five takes an extreme fraction, either all ones or below 8, to provoke long
        // carries or nearly empty low bits.
        uint64_t f = rng.chance(20) ? (rng.chance(50) ? t::kFracMask : rng.below(8)) : rng.next();
        xs.push_back(ieee(rng.sign(), e, f));
      }
      if (rng.chance(30)) {
        xs.push_back(t::kMinNormal);
        xs.push_back(-t::kMinSub);
      }
      break;
    }
    case kNearOverflow: {
      if (rng.chance(50)) {
        // Around the threshold max + 2^970, possibly via far beyond the range.
        double base = double_of(bits_of(t::kMaxDouble) - rng.below(3));
        int s = rng.sign();
        xs.push_back(s ? -base : base);
        // The maximum is (2^53 - 1) * 2^971, so 2^970 is half its last place. Maximum plus 2^970
        // is a tie that goes to even, which means infinity; anything less rounds back to the
        // maximum. The other branch reaches the same amount as two halves of 2^969.
        double h = pow2(970);
        if (rng.chance(50)) {
          xs.push_back(s ? -pow2(969) : pow2(969));
          xs.push_back(s ? -pow2(969) : pow2(969));
        } else {
          xs.push_back(s ? -h : h);
        }
        // One smallest step decides the threshold case: towards zero the sum rounds to the
        // maximum, away from zero it lies beyond the tie.
        if (rng.chance(40)) xs.push_back(rng.chance(50) ? t::kMinSub : -t::kMinSub);
        // These pairs have no effect on the exact sum, but y has the sign of base, so in this
        // order the running sum can leave the double range and come back.
        int big = rng.range(0, 3);
        for (int i = 0; i < big; ++i) {
          double y = ieee(s, rng.range(2040, 2046), rng.next());
          xs.push_back(y);
          xs.push_back(-y);
        }
      } else {
        int n = rng.range(1, 20);
        // Positive values outnumber negative ones by about 70 to 30, so the sums tend to grow past
        // the largest double instead of cancelling.
        for (int i = 0; i < n; ++i)
          xs.push_back(ieee(rng.chance(30) ? 1 : 0, rng.range(2030, 2046), rng.next()));
      }
      break;
    }
    case kTies: {
      int e = rng.range(2, 2046);
      // An all-ones fraction makes rounding away from zero carry into the next binade. With a zero
      // fraction and h pointing towards zero there is no tie: the spacing below a power of two is
      // half as wide, so the result is exact.
      uint64_t f = rng.chance(15) ? t::kFracMask : rng.chance(10) ? 0 : rng.next();
      int s = rng.sign();
      double x = ieee(s, e, f);
      double h = half_ulp(e);
      if (rng.chance(30)) h = -h;  // towards zero
      if (s) h = -h;
      push_split(xs, x, rng);
      // Needs e >= 3 because h / 2 is then at least 2^-1074. At e = 2 it would underflow to zero
      // and the tie would be lost.
      if (e >= 3 && rng.chance(40)) {
        xs.push_back(h / 2);  // exact: a power of two
        xs.push_back(h / 2);
      } else {
        xs.push_back(h);
      }
      if (rng.chance(30)) {  // break the tie far below
        // For e of 55 or more this value is smaller than 2^(e - 1077), half of h, so it pushes the
        // sum off the tie without reaching another one. An exponent and fraction of zero give a
        // signed zero, which leaves the tie standing.
        int lo = rng.range(0, std::max(0, e - 55));
        xs.push_back(ieee(rng.sign(), lo, rng.chance(50) ? 0 : rng.next()));
      } else if (rng.chance(25)) {  // a tie-breaker that cancels
        double tb = ieee(0, rng.range(0, std::max(0, e - 55)), rng.next());
        xs.push_back(tb);
        xs.push_back(-tb);
      }
      add_noise_pairs(xs, rng, 2);
      break;
    }
    case kLongRuns: {
      double v = rng.chance(20) ? ieee(rng.sign(), rng.range(0, 2), rng.next()) : any_finite(rng);
      // A run of more than 4096 equal values takes one chunk index past its capacity, which lies
      // inside the range drawn here.
      int r = rng.range(1000, 7000);
      xs.assign(static_cast<size_t>(r), v);
      if (rng.chance(50)) {
        // The opposite run differs in length by at most 3, so of thousands of copies only -3v to
        // 3v remains.
        int r2 = rng.range(r - 3, r + 3);
        for (int i = 0; i < r2; ++i) xs.push_back(-v);
      }
      int extra = rng.range(0, 5);
      for (int i = 0; i < extra; ++i) xs.push_back(any_finite(rng));
      break;
    }
    case kChunkEdges: {
      int n = rng.range(1, 30);
      for (int i = 0; i < n; ++i) {
        // Picks the first, second or last exponent of a group of 32. The largest result, 32 * 63 +
        // 31 = 2047, would be nonfinite, hence the clamp that follows.
        int e = 32 * rng.range(0, 63) + (rng.chance(34) ? 0 : rng.chance(50) ? 1 : 31);
        e = clamp_exp(e);
        uint64_t f = rng.chance(30) ? t::kFracMask : rng.chance(20) ? 0 : rng.next();
        xs.push_back(ieee(rng.sign(), e, f));
      }
      break;
    }
    case kShortWindow: {
      // -2^k (top chunk a power of two) plus smaller positive values.
      int k = rng.range(-1021, 1023);
      int s = rng.chance(80) ? 1 : 0;
      double big = s ? -pow2(k) : pow2(k);
      if (rng.chance(20)) big = 2 * big;  // exponent k + 1 when in range
      // Doubling 2^1023 overflows to infinity, in which case the undoubled power is used. This
      // keeps the distribution finite.
      xs.push_back(std::isinf(big) ? (s ? -pow2(k) : pow2(k)) : big);
      // The small values oppose the big one, so the magnitude drops just below a power of two and
      // its leading bit moves down a place.
      double small_sign = s ? 1.0 : -1.0;
      int m = rng.range(1, 4);
      for (int i = 0; i < m; ++i) {
        int which = static_cast<int>(rng.below(4));
        int ek = k + 1023;  // biased exponent of 2^k
        // Below 2^k the doubles are 2^(k - 53) apart, so removing 2^(k - 54) lands midway between
        // two of them. If the big value was doubled this is only a quarter step. When 2^(k - 54)
        // is not representable, the last branch is used.
        if (which == 0 && k - 54 >= -1074) {
          xs.push_back(small_sign * pow2(k - 54));  // a tie in the binade below
        } else if (which == 1) {
          xs.push_back(small_sign * t::kMinSub);
        } else {
          xs.push_back(small_sign * std::fabs(ieee(0, clamp_exp(ek - rng.range(1, 70)), rng.next())));
        }
      }
      break;
    }
    case kNarrowBand: {
      int centre = rng.range(0, 2046);
      int n = rng.range(1, 100);
      for (int i = 0; i < n; ++i) xs.push_back(ieee(rng.sign(), clamp_exp(centre + rng.range(-30, 30)), rng.next()));
      break;
    }
    case kQuotientTies: {
      uint64_t d;
      switch (rng.below(4)) {
        // The three kinds are small divisors 2 to 15, powers of two up to 2^32, and nearly the
        // whole 32-bit range. Only 2^32 does not fit and is lowered to 2^32 - 1 afterwards.
        case 0: d = 2 + rng.below(14); break;
        case 1: d = 1ULL << rng.range(1, 32); break;
        default: d = 2 + rng.below(0xFFFFFFFDULL); break;
      }
      if (d > 0xFFFFFFFFULL) d = 0xFFFFFFFFULL;
      bool subnormal = rng.chance(20);
      unsigned __int128 x;
      int gexp;  // the value is x * 2^gexp
      if (subnormal) {
        // The divisor must be even here because x uses d / 2 as a whole number.
        d &= ~1ULL;
        if (d < 2) d = 2;
        uint64_t m = rng.below(1ULL << 52);
        // The quotient is (m + 1/2) * 2^-1074, midway between two neighbouring multiples of the
        // smallest subnormal. For d = 6 and m = 5, x is 3 * 11 = 33 and 33 / 6 = 5.5.
        x = static_cast<unsigned __int128>(d / 2) * (2 * m + 1);
        gexp = -1074;
      } else {
        uint64_t m = (1ULL << 52) | (rng.next() & t::kFracMask);
        // These limits keep gexp at -1074 or above, so each piece is representable, and keep x *
        // 2^gexp well below overflow, as x has at most 86 bits.
        int f = rng.range(-1073, 925);
        // The quotient is (2m + 1) * 2^(f - 1), that is (m + 1/2) * 2^f. As m has exactly 53 bits,
        // this lies midway between the neighbouring doubles m * 2^f and (m + 1) * 2^f.
        x = static_cast<unsigned __int128>(d) * (2 * m + 1);
        gexp = f - 1;
      }
      bool negative = rng.chance(40);
      // x can be too wide for one double, so it is cut into 40-bit digits. Each digit converts and
      // scales exactly, and the pieces add up to x * 2^gexp. Three digits cover 120 bits, more
      // than x can have.
      for (int i = 0; i < 3; ++i) {
        uint64_t digit = static_cast<uint64_t>((x >> (40 * i)) & ((static_cast<unsigned __int128>(1) << 40) - 1));
        if (digit == 0) continue;
        double piece = std::ldexp(static_cast<double>(digit), gexp + 40 * i);
        push_split(xs, negative ? -piece : piece, rng);
      }
      if (rng.chance(30)) xs.push_back(rng.chance(50) ? t::kMinSub : -t::kMinSub);  // a near tie
      add_noise_pairs(xs, rng, 2);
      g.divisor_hint = static_cast<uint32_t>(d);
      break;
    }
    case kDistCount: break;
  }
  return g;
}

// Walks the weights until the draw falls inside one. A draw of 12 passes the first weight of 10,
// leaving 2, which is below 14 and so selects cancellation. As the draw is below the total, the
// loop always finds one; the last return only completes the function.
Dist pick_dist(Rng &rng) {
  int total = 0;
  for (int w : kDistWeights) total += w;
  int r = static_cast<int>(rng.below(static_cast<uint64_t>(total)));
  for (int d = 0; d < kDistCount; ++d) {
    if (r < kDistWeights[d]) return static_cast<Dist>(d);
    r -= kDistWeights[d];
  }
  return kNarrowBand;
}

double random_nonfinite(Rng &rng) {
  switch (rng.below(4)) {
    case 0: return t::kInf;
    case 1: return -t::kInf;
    // The fraction is at least 1, since a zero fraction would encode an infinity. The top fraction
    // bit may be set or clear, so both quiet and signalling NaNs occur.
    case 2: return double_of((static_cast<uint64_t>(rng.sign()) << 63) | 0x7FF0000000000000ULL | (1 + rng.below(t::kFracMask)));
    default: return double_of((static_cast<uint64_t>(rng.sign()) << 63) | 0x7FF8000000000000ULL | rng.below(16));
  }
}

void inject_nonfinite(std::vector<double> &xs, Rng &rng) {
  int k = rng.range(1, 3);
  for (int i = 0; i < k; ++i) {
    // The modulus is size + 1 so that the position after the last value can be drawn too.
    size_t pos = static_cast<size_t>(rng.below(xs.size() + 1));
    xs.insert(xs.begin() + static_cast<std::ptrdiff_t>(pos), random_nonfinite(rng));
  }
}

// ---------------------------------------------------------------------------
// Feeding the accumulators in different ways.

template <class Acc>
void feed(Acc *a, const std::vector<double> &xs, int mode, Rng &rng,
          void (*add1)(Acc *, double), void (*addv)(Acc *, const double *, int64_t)) {
  // Mode 0 passes the vector in one call, mode 1 value by value, and the others in random blocks
  // that mix the two entry points. The order of the values is the same in each mode, so the result
  // must not depend on the mode.
  switch (mode) {
    case 0:
      addv(a, xs.data(), t::size_of(xs));
      break;
    case 1:
      for (double x : xs) add1(a, x);
      break;
    default: {
      size_t i = 0;
      while (i < xs.size()) {
        // A block has at least one value, so the loop ends. Most blocks hold 1 to 9 values and one
        // in ten up to 3000, which puts call boundaries at varied places.
        size_t len = std::min(xs.size() - i, static_cast<size_t>(1 + rng.below(rng.chance(10) ? 3000 : 9)));
        if (rng.chance(30)) {
          for (size_t j = 0; j < len; ++j) add1(a, xs[i + j]);
        } else {
          addv(a, xs.data() + i, static_cast<int64_t>(len));
        }
        i += len;
      }
    }
  }
}

void feed_small(sacc_small_accumulator *a, const std::vector<double> &xs, int mode, Rng &rng) {
  feed<sacc_small_accumulator>(a, xs, mode, rng, sacc_small_add1, sacc_small_addv);
}
void feed_large(sacc_large_accumulator *a, const std::vector<double> &xs, int mode, Rng &rng) {
  feed<sacc_large_accumulator>(a, xs, mode, rng, sacc_large_add1, sacc_large_addv);
}

// ---------------------------------------------------------------------------
// Hard-path counters, from the oracle's exact values.

struct Counters {
  std::map<std::string, long> n;
  void hit(const std::string &what) { ++n[what]; }
  // A name that was never hit reads as 0 and is not inserted. A misspelt name in a final
  // expectation therefore fails as never reached.
  long get(const std::string &what) const {
    auto it = n.find(what);
    return it == n.end() ? 0 : it->second;
  }
  void print(const char *title) const {
    std::printf("[ hard paths: %s ]", title);
    for (auto &[k, v] : n) std::printf(" %s=%ld", k.c_str(), v);
    std::printf("\n");
  }
};

// partial_beyond tells whether a running sum left the double range, which the final value cannot
// show. After an infinity or NaN the finite value no longer decides the result, so the sum
// counters are skipped.
void count_sum(Counters &c, const Model &m, bool partial_beyond) {
  if (m.nonfinite.nan != 0) c.hit("nonfinite.nan");
  if (m.nonfinite.inf == t::kBothInf) c.hit("nonfinite.both-infinities");
  if (m.nonfinite.nan != 0 || m.nonfinite.inf != 0) return;
  oracle::Rounded r = m.value.round();
  if (r.tie) c.hit("sum.tie");
  if (r.tie && r.rounded_up) c.hit("sum.tie-rounded-up");
  if (r.near_tie) c.hit("sum.near-tie");
  if (r.subnormal) c.hit("sum.subnormal");
  if (r.overflow) c.hit("sum.overflow-to-inf");
  if (r.at_overflow_edge) c.hit("sum.at-overflow-edge");
  if (r.binade_carry) c.hit("sum.binade-carry");
  if (r.negative_short_window) c.hit("sum.negative-short-window");
  if (r.negative_short_window && r.tie) c.hit("sum.negative-short-window-tie");
  if (r.negative_short_window && !r.exact && !r.tie) c.hit("sum.negative-short-window-inexact");
  if (partial_beyond && !m.value.beyond_double_range()) c.hit("sum.beyond-double-range-came-back");
  if (r.zero_value) c.hit("sum.zero");
}

// For signed division d is the magnitude of sd. Rounding to nearest even is symmetric about zero,
// so the facts counted for the magnitude hold for the negative divisor too.
void count_div(Counters &c, const Model &m, uint32_t d, bool signed_div, int32_t sd) {
  if (signed_div && sd < 0) c.hit("div.negative-divisor");
  if (signed_div && sd == INT32_MIN) c.hit("div.int-min");
  if (!signed_div && d > 0x80000000u) c.hit("div.unsigned-above-2^31");
  if (m.nonfinite.nan != 0 || m.nonfinite.inf != 0) return;
  if (d == 0) {
    c.hit("div.by-zero");
    return;
  }
  // Reached only with a nonzero divisor and a finite model.
  oracle::Rounded r = m.value.divide(d);
  if (r.tie) c.hit("div.tie");
  if (r.near_tie) c.hit("div.near-tie");
  if (r.subnormal) c.hit("div.subnormal");
  if (r.underflow_to_zero) c.hit("div.underflow-to-zero");
  if (r.overflow) c.hit("div.overflow-to-inf");
  if (r.binade_carry) c.hit("div.binade-carry");
  // Dividing by 1 is left out, since its result is exact whenever the sum itself is representable.
  if (r.exact && d > 1) c.hit("div.exact");
}

// ---------------------------------------------------------------------------
// Checking with a full report at the first mismatch.

struct Context {
  uint64_t seed;
  long iteration;
  const char *what;
  // Null when no single vector explains the state; the history of operations then goes into extra.
  const std::vector<double> *xs;
  std::string extra;
};

// Compares bit patterns, not values: 0.0 and -0.0 count as different, and a NaN can match only
// with the same sign and payload. The caller must return on false, because ADD_FAILURE does not
// stop the test.
bool check(const Context &ctx, const char *op, double got, uint64_t want, const Exact *value = nullptr) {
  if (bits_of(got) == want) return true;
  std::ostringstream s;
  s << "MISMATCH in " << op << "\n  seed " << ctx.seed << " (MORVANE_SEED=" << ctx.seed << "), iteration "
    << ctx.iteration << ", " << ctx.what << (ctx.extra.empty() ? "" : ", ") << ctx.extra << "\n  got  "
    << oracle::hex(got) << "\n  want " << oracle::hex(double_of(want)) << "\n";
  if (value != nullptr) s << "  exact value " << value->to_string() << "\n";
  if (ctx.xs != nullptr) s << "  inputs " << oracle::hex_list(*ctx.xs, 400) << "\n";
  ADD_FAILURE() << s.str();
  std::cout << s.str() << std::flush;
  return false;
}

// Favours the edges of the type: 0, 1, powers of two, values just below 2^32 and values from 2^31
// up. A nonzero hint is taken more than half the time, as only that divisor makes the crafted sum
// a tie.
uint32_t random_unsigned_divisor(Rng &rng, uint32_t hint) {
  if (hint != 0 && rng.chance(60)) return hint;
  switch (rng.below(8)) {
    case 0: return 0;
    case 1: return 1;
    case 2: return static_cast<uint32_t>(2 + rng.below(9));
    case 3: return 1u << rng.range(0, 31);
    case 4: return 0xFFFFFFFFu - static_cast<uint32_t>(rng.below(3));
    case 5: return 0x80000000u + static_cast<uint32_t>(rng.below(3));
    default: return static_cast<uint32_t>(rng.next());
  }
}

int32_t random_signed_divisor(Rng &rng, uint32_t hint) {
  // A hint above 2^31 has no counterpart in int32_t. Exactly 2^31 exists only as INT32_MIN, so it
  // is returned directly and never converted to a positive int32_t.
  if (hint != 0 && hint <= 0x80000000u && rng.chance(50)) {
    if (hint == 0x80000000u) return INT32_MIN;
    return rng.chance(50) ? -static_cast<int32_t>(hint) : static_cast<int32_t>(hint);
  }
  switch (rng.below(8)) {
    case 0: return -1;
    case 1: return INT32_MIN;
    case 2: return INT32_MAX;
    case 3: return 0;
    case 4: return -static_cast<int32_t>(2 + rng.below(9));
    default: return static_cast<int32_t>(static_cast<uint32_t>(rng.next()));
  }
}

// ---------------------------------------------------------------------------

TEST(Differential, ShortVectors) {
  const uint64_t seed = test_seed();
  std::printf("[ differential ] ShortVectors seed %llu\n", static_cast<unsigned long long>(seed));
  RecordProperty("seed", std::to_string(seed));
  Rng rng(seed);
  Counters counters;
  t::LargePtr large = t::fresh_large();
  const long kVectors = 100000;
  long per_dist[kDistCount] = {};
  for (long it = 0; it < kVectors; ++it) {
    Generated g = generate(rng, pick_dist(rng));
    if (g.xs.empty()) g.xs.push_back(0.0);
    if (rng.chance(4)) inject_nonfinite(g.xs, rng);
    // Half of the vectors keep the order in which they were built, which matters for running sums
    // that leave the double range and return. The exact total is the same in either order.
    if (rng.chance(50)) std::shuffle(g.xs.begin(), g.xs.end(), rng.g);
    ++per_dist[g.dist];

    Model m;
    bool partial_beyond = false;
    // Checked after each addition, because a later value can bring the running sum back into
    // range.
    for (double x : g.xs) {
      m.add(x);
      if (!partial_beyond && m.value.beyond_double_range()) partial_beyond = true;
    }
    if (!m.value.in_accumulator_range()) continue;  // cannot happen with these lengths

    int small_mode = static_cast<int>(rng.below(3)), large_mode = static_cast<int>(rng.below(3));
    Context ctx{seed, it, kDistNames[g.dist], &g.xs,
                "feeding modes small " + std::to_string(small_mode) + " large " + std::to_string(large_mode)};

    sacc_small_accumulator s = t::fresh_small();
    feed_small(&s, g.xs, small_mode, rng);
    // The large accumulator is reused for every vector, so it must be reset here or it would still
    // hold the previous sum.
    sacc_large_init(large.get());
    feed_large(large.get(), g.xs, large_mode, rng);

    // Divisions first on the unpropagated small record, which must not change.
    const sacc_small_accumulator before = s;
    for (int k = 0; k < 2; ++k) {
      uint32_t d = random_unsigned_divisor(rng, g.divisor_hint);
      ctx.extra = "div_unsigned by " + std::to_string(d);
      uint64_t want = m.div_unsigned_bits(d);
      if (!check(ctx, "sacc_small_div_unsigned", sacc_small_div_unsigned(&s, d), want, &m.value)) return;
      if (!check(ctx, "sacc_large_div_unsigned", sacc_large_div_unsigned(large.get(), d), want, &m.value)) return;
      count_div(counters, m, d, false, 0);
      int32_t sd = random_signed_divisor(rng, g.divisor_hint);
      ctx.extra = "div_int by " + std::to_string(sd);
      want = m.div_int_bits(sd);
      if (!check(ctx, "sacc_small_div_int", sacc_small_div_int(&s, sd), want, &m.value)) return;
      if (!check(ctx, "sacc_large_div_int", sacc_large_div_int(large.get(), sd), want, &m.value)) return;
      // Unsigned subtraction gives 2^31 for INT32_MIN, where negating the int itself would
      // overflow.
      uint32_t magnitude = sd < 0 ? 0u - static_cast<uint32_t>(sd) : static_cast<uint32_t>(sd);
      count_div(counters, m, magnitude, true, sd);
    }
    // Compared before the first rounding, so a difference can only come from the divisions.
    if (!t::same_bytes(s, before)) {
      ADD_FAILURE() << "division wrote the small accumulator; seed " << seed << " iteration " << it << " "
                    << oracle::hex_list(g.xs);
      return;
    }
    ctx.extra = "round";
    uint64_t want = m.round_bits();
    if (!check(ctx, "sacc_small_round", sacc_small_round(&s), want, &m.value)) return;
    if (!check(ctx, "sacc_large_round", sacc_large_round(large.get()), want, &m.value)) return;
    // The second call must give the same bits, which shows that the first rounding left the value
    // intact.
    if (!check(ctx, "sacc_large_round (again)", sacc_large_round(large.get()), want, &m.value)) return;
    count_sum(counters, m, partial_beyond);
  }
  counters.print("short vectors");
  for (int d = 0; d < kDistCount; ++d) EXPECT_GT(per_dist[d], 0) << kDistNames[d];
  // These names must match the strings used in count_sum and count_div. A distribution change that
  // stops reaching one of them fails here even if every comparison agreed.
  for (const char *what :
       {"sum.tie", "sum.tie-rounded-up", "sum.near-tie", "sum.subnormal", "sum.overflow-to-inf",
        "sum.at-overflow-edge", "sum.binade-carry", "sum.negative-short-window", "sum.negative-short-window-tie",
        "sum.negative-short-window-inexact", "sum.beyond-double-range-came-back", "sum.zero", "nonfinite.nan",
        "nonfinite.both-infinities", "div.negative-divisor", "div.int-min", "div.unsigned-above-2^31",
        "div.by-zero", "div.tie", "div.near-tie", "div.subnormal", "div.underflow-to-zero", "div.overflow-to-inf",
        "div.binade-carry", "div.exact"})
    EXPECT_GT(counters.get(what), 0) << what << " was never reached";
}

// Long vectors whose values fall on few chunk indexes, so that each index
// crosses 4096 values many times.
TEST(Differential, LongRunsCrossTheChunkCapacity) {
  // The constant gives this test a different random stream from the short-vector test under the
  // same seed.
  const uint64_t seed = test_seed() ^ 0x5DEECE66DULL;
  std::printf("[ differential ] LongRuns seed %llu\n", static_cast<unsigned long long>(seed));
  Rng rng(seed);
  t::LargePtr large = t::fresh_large();
  long crossings = 0, vectors_crossing = 0, top_exponent = 0, zero_index = 0;
  for (long it = 0; it < 160; ++it) {
    // At most 6 values and their negations make up the pool, so tens of thousands of additions
    // fall on few exponents.
    int pool_size = rng.range(1, 6);
    std::vector<double> pool;
    int centre = rng.range(0, 2046);
    for (int i = 0; i < pool_size; ++i) {
      double v;
      switch (rng.below(6)) {
        case 0: v = ieee(rng.sign(), rng.range(0, 1), rng.next()); break;  // subnormal / exponent 1
        case 1: v = ieee(rng.sign(), 2046, rng.chance(50) ? t::kFracMask : rng.next()); break;
        case 2: v = rng.chance(50) ? 0.0 : -0.0; break;
        case 3: v = ieee(rng.sign(), rng.range(2, 2045), rng.chance(50) ? t::kFracMask : 0); break;
        default: v = ieee(rng.sign(), clamp_exp(centre + rng.range(-2, 2)), rng.next()); break;
      }
      pool.push_back(v);
      if (rng.chance(40)) pool.push_back(-v);
    }
    size_t n = static_cast<size_t>(rng.range(8192, 90000));
    std::vector<double> xs;
    xs.reserve(n);
    while (xs.size() < n) {
      double v = pool[rng.below(pool.size())];
      // Repeats the chosen value up to 9000 times in about a third of the draws, enough to pass
      // 4096 in one go. The inner loop cuts the last run off at n.
      size_t run = rng.chance(30) ? static_cast<size_t>(rng.range(1, 9000)) : 1;
      for (size_t j = 0; j < run && xs.size() < n; ++j) xs.push_back(v);
    }
    if (rng.chance(10)) inject_nonfinite(xs, rng);
    // Oracle: count the copies of each pattern, then add exactly.
    std::map<uint64_t, uint64_t> copies;
    // Keyed by bits so that 0.0 and -0.0 stay apart. The oracle then needs one multiplied addition
    // per distinct pattern instead of up to 90000 single ones.
    for (double x : xs) ++copies[bits_of(x)];
    Model m;
    std::map<int, uint64_t> per_index;
    for (auto [b, cnt] : copies) {
      double x = double_of(b);
      if (oracle::is_nonfinite(b)) {
        // The map is walked in order of bit pattern and records each nonfinite pattern once, so
        // the comparison counts on a result that does not depend on their order or number in the
        // vector.
        m.nonfinite.record(b);
        continue;
      }
      m.value.add_times(x, cnt);
      // The top 12 bits are sign and exponent, so positive and negative values of one exponent are
      // counted apart.
      per_index[static_cast<int>(b >> 52)] += cnt;
    }
    bool crossed = false;
    for (auto [ix, cnt] : per_index) {
      if (cnt > 4096) {
        // Counts how often the capacity is exceeded: 4096 values give 0, 4097 give 1 and 8193 give
        // 2.
        crossings += static_cast<long>((cnt - 1) / 4096);
        crossed = true;
        // Modulo 2048 drops the sign bit. 2046 is the largest finite exponent, and 0 covers zeros
        // and subnormals.
        if (ix % 2048 == 2046) ++top_exponent;
        if (ix % 2048 == 0) ++zero_index;
      }
    }
    vectors_crossing += crossed;
    ASSERT_TRUE(m.value.in_accumulator_range());

    int small_mode = static_cast<int>(rng.below(3)), large_mode = static_cast<int>(rng.below(3));
    Context ctx{seed, it, "long runs", &xs, ""};
    sacc_small_accumulator s = t::fresh_small();
    feed_small(&s, xs, small_mode, rng);
    sacc_large_init(large.get());
    feed_large(large.get(), xs, large_mode, rng);
    // The hint is 0 because these vectors are not built around a particular divisor.
    uint32_t d = random_unsigned_divisor(rng, 0);
    int32_t sd = random_signed_divisor(rng, 0);
    ctx.extra = "divisors " + std::to_string(d) + " and " + std::to_string(sd);
    if (!check(ctx, "sacc_small_div_unsigned", sacc_small_div_unsigned(&s, d), m.div_unsigned_bits(d), &m.value)) return;
    if (!check(ctx, "sacc_small_div_int", sacc_small_div_int(&s, sd), m.div_int_bits(sd), &m.value)) return;
    if (!check(ctx, "sacc_large_div_unsigned", sacc_large_div_unsigned(large.get(), d), m.div_unsigned_bits(d), &m.value)) return;
    if (!check(ctx, "sacc_large_div_int", sacc_large_div_int(large.get(), sd), m.div_int_bits(sd), &m.value)) return;
    if (!check(ctx, "sacc_small_round", sacc_small_round(&s), m.round_bits(), &m.value)) return;
    if (!check(ctx, "sacc_large_round", sacc_large_round(large.get()), m.round_bits(), &m.value)) return;
  }
  std::printf("[ hard paths: long runs ] crossings=%ld vectors-crossing=%ld top-exponent=%ld zero-index=%ld\n",
              crossings, vectors_crossing, top_exponent, zero_index);
  EXPECT_GT(crossings, 1000);
  EXPECT_GT(vectors_crossing, 100);
  EXPECT_GT(top_exponent, 0);
  EXPECT_GT(zero_index, 0);
}

// Whole-value operations (merge, self-merge, negate, round, divide,
// conversions) interleaved with adds, on pairs of accumulators.
struct Duo {
  sacc_small_accumulator s;
  t::LargePtr l;
  Model m;
  Duo() : s(t::fresh_small()), l(t::fresh_large()) {}
};

TEST(Differential, WholeValueOperationsInterleaved) {
  const uint64_t seed = test_seed() ^ 0xA5A5A5A5ULL;
  std::printf("[ differential ] WholeValue seed %llu\n", static_cast<unsigned long long>(seed));
  Rng rng(seed);
  Counters counters;
  std::vector<std::string> log;
  for (long session = 0; session < 2500; ++session) {
    Duo duo[2];
    log.clear();
    int ops = rng.range(4, 16);
    for (int op = 0; op < ops; ++op) {
      int who = static_cast<int>(rng.below(2));
      Duo &a = duo[who];
      Duo &b = duo[1 - who];
      int kind = static_cast<int>(rng.below(10));
      Context ctx{seed, session, "whole-value session", nullptr, ""};
      // Puts the operations so far on separate lines, so that a failure shows the steps leading to
      // it.
      auto describe = [&] {
        std::string s;
        for (auto &l : log) s += "\n    " + l;
        return s;
      };
      switch (kind) {
        case 0:
        case 1:
        case 2: {  // add a generated vector
          Generated g = generate(rng, pick_dist(rng));
          if (rng.chance(5)) inject_nonfinite(g.xs, rng);
          if (rng.chance(15)) {  // a long run crossing 4096 per index
            double v = any_finite(rng);
            g.xs.insert(g.xs.end(), static_cast<size_t>(rng.range(4000, 12000)), v);
          }
          // The model is tried on a copy first. If the result would be too large, the break leaves
          // the switch with accumulators and model unchanged, and the session goes on with its
          // next operation.
          Model trial = a.m;
          trial.add_all(g.xs);
          if (!trial.value.in_accumulator_range() || trial.value.magnitude_bits() > 2130) break;
          feed_small(&a.s, g.xs, static_cast<int>(rng.below(3)), rng);
          feed_large(a.l.get(), g.xs, static_cast<int>(rng.below(3)), rng);
          a.m = trial;
          log.push_back("acc" + std::to_string(who) + " += " + oracle::hex_list(g.xs, 12));
          break;
        }
        case 3: {  // squares or products
          std::vector<double> x, y;
          int n = rng.range(0, 300);
          for (int i = 0; i < n; ++i) {
            // These exponents let products leave the double range on both sides: 1600 + 1600 -
            // 1023 = 2177 is above 2046 and overflows, while two values near 400 underflow to
            // zero.
            x.push_back(ieee(rng.sign(), rng.range(400, 1600), rng.next()));
            y.push_back(ieee(rng.sign(), rng.range(400, 1600), rng.next()));
          }
          Model trial = a.m;
          bool sq = rng.chance(50);
          for (int i = 0; i < n; ++i) {
            // The model adds the product already rounded to double, so the accumulators are
            // expected to sum rounded products, not exact ones.
            double p = sq ? x[static_cast<size_t>(i)] * x[static_cast<size_t>(i)]
                          : x[static_cast<size_t>(i)] * y[static_cast<size_t>(i)];
            trial.add(p);
          }
          if (!trial.value.in_accumulator_range() || trial.value.magnitude_bits() > 2130) break;
          if (sq) {
            sacc_small_add_sqnorm(&a.s, x.data(), n);
            sacc_large_add_sqnorm(a.l.get(), x.data(), n);
          } else {
            sacc_small_add_dot(&a.s, x.data(), y.data(), n);
            sacc_large_add_dot(a.l.get(), x.data(), y.data(), n);
          }
          a.m = trial;
          log.push_back("acc" + std::to_string(who) + (sq ? " += sqnorm " : " += dot ") + std::to_string(n));
          break;
        }
        case 4: {  // merge the other one in
          Model trial = a.m;
          // Only the target changes. The other accumulator must keep its value, which its own
          // later checks confirm.
          trial.merge_from(b.m);
          if (trial.value.magnitude_bits() > 2130) break;
          sacc_small_add_accumulator(&a.s, &b.s);
          sacc_large_add_accumulator(a.l.get(), b.l.get());
          a.m = trial;
          log.push_back("acc" + std::to_string(who) + " += acc" + std::to_string(1 - who));
          counters.hit("op.merge");
          break;
        }
        case 5: {  // self-merge
          if (a.m.value.magnitude_bits() > 2130) break;
          // Source and destination are the same object, so the merge must cope with aliasing and
          // double the value exactly. The size limit is tested before the doubling.
          sacc_small_add_accumulator(&a.s, &a.s);
          sacc_large_add_accumulator(a.l.get(), a.l.get());
          a.m.twice();
          log.push_back("acc" + std::to_string(who) + " += itself");
          counters.hit("op.self-merge");
          break;
        }
        case 6:
          sacc_small_negate(&a.s);
          sacc_large_negate(a.l.get());
          a.m.negate();
          log.push_back("negate acc" + std::to_string(who));
          counters.hit("op.negate");
          break;
        case 7: {  // conversions keep the value
          // Neither branch touches the model, as conversion must keep the value. The first sends
          // the large accumulator through a fresh small one and back; the second overwrites the
          // small one, whose later checks then test the converted state.
          if (rng.chance(50)) {
            sacc_small_accumulator tmp = t::fresh_small();
            sacc_large_to_small_accumulator(&tmp, a.l.get());
            sacc_small_to_large_accumulator(a.l.get(), &tmp);
            log.push_back("acc" + std::to_string(who) + " large -> small -> large");
          } else {
            sacc_large_to_small_accumulator(&a.s, a.l.get());
            log.push_back("acc" + std::to_string(who) + " small := large's small");
          }
          counters.hit("op.convert");
          break;
        }
        case 8: {  // read out
          ctx.extra = "round of acc" + std::to_string(who) + " after" + describe();
          // The session continues after rounding, so later comparisons also show whether a readout
          // disturbed the stored value.
          uint64_t want = a.m.round_bits();
          if (!check(ctx, "sacc_small_round", sacc_small_round(&a.s), want, &a.m.value)) return;
          if (!check(ctx, "sacc_large_round", sacc_large_round(a.l.get()), want, &a.m.value)) return;
          log.push_back("round acc" + std::to_string(who));
          // Running sums are not tracked across a session, so the came-back counter is not fed
          // here.
          count_sum(counters, a.m, false);
          counters.hit("op.round");
          break;
        }
        default: {  // divide
          uint32_t d = random_unsigned_divisor(rng, 0);
          int32_t sd = random_signed_divisor(rng, 0);
          ctx.extra = "division of acc" + std::to_string(who) + " by " + std::to_string(d) + " / " +
                      std::to_string(sd) + " after" + describe();
          if (!check(ctx, "sacc_small_div_unsigned", sacc_small_div_unsigned(&a.s, d), a.m.div_unsigned_bits(d), &a.m.value)) return;
          if (!check(ctx, "sacc_large_div_unsigned", sacc_large_div_unsigned(a.l.get(), d), a.m.div_unsigned_bits(d), &a.m.value)) return;
          if (!check(ctx, "sacc_small_div_int", sacc_small_div_int(&a.s, sd), a.m.div_int_bits(sd), &a.m.value)) return;
          if (!check(ctx, "sacc_large_div_int", sacc_large_div_int(a.l.get(), sd), a.m.div_int_bits(sd), &a.m.value)) return;
          log.push_back("divide acc" + std::to_string(who));
          counters.hit("op.divide");
          break;
        }
      }
    }
    // Both accumulators are compared at the end of every session, so an error in the last
    // operations is found even if no readout was drawn after them.
    for (int w = 0; w < 2; ++w) {
      Context ctx{seed, session, "whole-value session (final)", nullptr, ""};
      std::string s;
      for (auto &l : log) s += "\n    " + l;
      ctx.extra = "acc" + std::to_string(w) + " after" + s;
      uint64_t want = duo[w].m.round_bits();
      if (!check(ctx, "sacc_small_round", sacc_small_round(&duo[w].s), want, &duo[w].m.value)) return;
      if (!check(ctx, "sacc_large_round", sacc_large_round(duo[w].l.get()), want, &duo[w].m.value)) return;
    }
  }
  counters.print("whole-value operations");
  for (const char *what : {"op.merge", "op.self-merge", "op.negate", "op.convert", "op.round", "op.divide"})
    EXPECT_GT(counters.get(what), 100) << what;
}

}  // namespace
