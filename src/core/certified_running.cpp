// The certified running sum.
//
// Notation: RN is rounding to nearest, ties to even; u = 2^-53; S_i is the
// exact sum of the terms up to term i. The pair (high, low) and `spread`
// satisfy, whenever they are read,
//   (I)  high, low finite and |S - (high + low)| <= u L,
//        L = |low_0| + |low_1| + ... + |low_k|,
//        spread >= (1 - u)^k L,
// where low_0 is the low part set at the last resync and low_1..low_k the
// low parts of the k terms certified since. At init, high = low = spread =
// 0 and S = 0. A resync sets high = RN(S), low = RN(S - high), the residual
// computed exactly in the accumulator and rounded once, so |S - (high +
// low)| <= u |low| and spread = |low| (k = 0).
//
// One term v, from a state satisfying (I):
//  1. s = RN(high + v) and e = high + v - s by TwoSum, exactly: TwoSum is
//     exact for finite operands under RN when no operation overflows, and
//     underflow does not spoil it (a sum of doubles below 2^-1021 is exact,
//     and the error of a rounded sum is always a double).
//  2. low' = RN(low + e), with |low' - (low + e)| <= u |low'|: that is
//     ulp(low')/2 <= u |low'| when low' is normal, and 0 when the sum falls
//     below 2^-1021. So |S' - (s + low')| <= u (L + |low'|).
//  3. spread' = RN(spread + |low'|) >= (1 - u)(spread + |low'|)
//     >= (1 - u)^(k+1) (L + |low'|): (I) holds for (s, low', spread').
//     Since k < 2^51 (fewer than 2^44 terms are taken, see kMaxTaken),
//     (1 - u)^-k <= 2, so u L' <= 2^-52 spread'.
//  4. r = RN(s + low') and t = s + low' - r by TwoSum, exactly: S' = r + t
//     + d with |d| <= 2^-52 spread'.
//  5. w = RN(2^-52 spread'): exact when the product is normal, and below
//     2^-1022 RN errs by at most 2^-1075; so |d| <= w + 2^-1075. margin =
//     RN(|t| + w).
//  6. For r finite with biased exponent b >= 55, let h = 2^(b - 1023 - 53),
//     halved once more when |r| is a power of two. The neighbours of r are
//     at least 2h away on both sides (for |r| = 2^E the one toward zero is
//     2^(E-53) away, the other 2^(E-52)), and beyond the largest double the
//     overflow threshold lies half its ulp away. So every real number in
//     the open interval (r - h, r + h) rounds to r: it holds no midpoint.
//     h is a normal double.
// The prefix is certified, out = r, when b is in [55, 2046] and margin < h.
// Then |t| + w < h (RN is monotone and h a double: |t| + w >= h would give
// margin >= h), so |t| + w <= h - 2^-1074 (both are multiples of 2^-1074),
// and |S' - r| <= |t| + |d| <= |t| + w + 2^-1075 < h: RN(S') = r, nonzero,
// with its sign.
//
// Overflow, infinities, NaNs: an operation of steps 1 to 5 that overflows
// gives an infinity, and additions carry an infinity or a NaN on to every
// later result that depends on it (inf - inf is a NaN), so r or margin is
// then not finite: b = 2047, or margin < h is false (a NaN compares false).
// So only a term whose steps all stayed finite is certified, and there every
// assumption above holds. Infinite or NaN terms also fail the test; the run
// stops there and the caller takes the rest through the exact sum.
// Subnormal and tiny sums (b < 55) are never certified, nor zero sums
// unless spread is 0.
//
// Every prefix that the test does not certify is taken from the exact
// accumulator, brought up to date by adding the terms since its last use
// (through the large accumulator when there are many: an exact add all the
// same), and the pair is then resynced from it. A failed term leaves the
// pair as it was. When the failures crowd (kCrowded), the next kStretch
// terms go through the exact running sum alone, which is cheaper than a
// resync per term, and a resync follows.
//
// A call that cannot use the pair (see below, and past kMaxTaken terms)
// takes its terms through the exact sum and leaves a resync due.
//
// The steps assume rounding to nearest, gradual underflow (no flush to zero
// or denormals read as zero) and each operation rounded to double once: the
// run sets the default environment and restores the caller's, probes that
// the arithmetic is then what the proof needs (else every term goes through
// the exact sum), and the only product is kept apart from the sum after it
// by rounded(), so that a build that contracts into FMA cannot fuse them.
#include "certified_running.h"

#include <cfenv>
#include <cfloat>
#include <cmath>

#include "small_internal.h"
#include "two_product.h"

namespace {

constexpr double kBoundScale = 0x1p-52;
// Biased exponents of r that can be certified, as exponent fields.
constexpr uint64_t kLowestCertified = uint64_t{55} << mrv::kFractionBits;
constexpr uint64_t kCertifiedSpan = (mrv::kMaxFiniteExponent << mrv::kFractionBits) - kLowestCertified;
constexpr uint64_t kHalfUlpBelow = uint64_t{53} << mrv::kFractionBits;  // h = 2^(E - 53)
constexpr uint64_t kOneBinade = uint64_t{1} << mrv::kFractionBits;
// Fewer terms than this keep the accumulator in range and k below 2^51.
constexpr int64_t kMaxTaken = int64_t{1} << 44;
// kCrowdedFailures failures in a row, each this few terms after the last
// resync, send the next kStretch terms through the exact running sum.
constexpr int64_t kCrowded = 64;
constexpr int64_t kCrowdedFailures = 4;
constexpr int64_t kStretch = 1024;
// From this many pending terms, a catch-up goes through the large
// accumulator, whose adds are cheaper once its set-up is paid.
constexpr int64_t kLargeCatchUp = int64_t{1} << 14;

constexpr bool kDoubleEvaluation = FLT_EVAL_METHOD == 0;

// Round to nearest with gradual underflow, probed at run time.
bool default_arithmetic() {
  volatile double one = 1.0, least = 0x1p-1074, least_normal = 0x1p-1022;
  bool nearest = one + 0x1.8p-53 == 1.0 + 0x1p-52 && one + 0x1p-54 == 1.0;
  bool gradual = least + 0.0 != 0.0 && least_normal * 0.5 != 0.0;
  return kDoubleEvaluation && nearest && gradual;
}

double precedence_value(const sacc_running_sum *exact) {
  const sacc_small_accumulator *acc = &exact->acc;
  if (acc->nan != 0) return mrv::double_of(static_cast<uint64_t>(acc->nan));
  if (acc->inf != 0) return mrv::double_of(static_cast<uint64_t>(acc->inf));
  return sacc_small_round_normal(acc, exact->top);
}

// Adds series[exact_end, upto) to the exact sum and rounds it.
void catch_up(sacc_certified_running_sum *sum, const double *series, int64_t upto) {
  if (upto <= sum->exact_end) return;
  const double *pending = series + sum->exact_end;
  int64_t count = upto - sum->exact_end;
  if (sum->scratch != nullptr && count >= kLargeCatchUp) {
    sacc_small_to_large_accumulator(sum->scratch, &sum->exact.acc);
    sacc_large_addv(sum->scratch, pending, count);
    sacc_large_to_small_accumulator(&sum->exact.acc, sum->scratch);
  } else {
    sacc_small_addv(&sum->exact.acc, pending, count);
  }
  sum->exact.top = sacc_small_propagate_carries(&sum->exact.acc);
  sum->exact.value = precedence_value(&sum->exact);
  sum->exact_end = upto;
}

// Sets the pair from the exact sum; beyond the double range, the next
// stretch goes through the exact sum instead.
void resync(sacc_certified_running_sum *sum) {
  double r = sum->exact.value;
  sum->synced_at = sum->exact_end;
  if (!std::isfinite(r)) {
    sum->exact_left = kStretch;
    return;
  }
  sacc_small_accumulator rest = sum->exact.acc;
  sacc_small_add1(&rest, -r);
  double low = sacc_small_round(&rest);
  sum->high = r;
  sum->low = low;
  sum->spread = std::fabs(low);
}

// Steps 1 to 6 from term i on; returns the first term not certified.
[[gnu::noinline]] int64_t certify(sacc_certified_running_sum *sum, const double *series, int64_t i,
                                  int64_t end, double *out) {
  double high = sum->high, low = sum->low, spread = sum->spread;
  for (; i < end; ++i) {
    double v = series[i];
    double s = high + v;
    double vs = s - high;
    double e = (high - (s - vs)) + (v - vs);
    double low1 = low + e;
    double spread1 = spread + std::fabs(low1);
    double r = s + low1;
    double ls = r - s;
    double t = (s - (r - ls)) + (low1 - ls);
    double margin = std::fabs(t) + mrv::rounded(spread1 * kBoundScale);
    uint64_t bits = mrv::bits_of(r);
    uint64_t field = bits & mrv::kExponentMask;
    uint64_t half = field - kHalfUlpBelow - ((bits & mrv::kFractionMask) == 0 ? kOneBinade : 0);
    if (field - kLowestCertified > kCertifiedSpan || !(margin < mrv::double_of(half))) {
      // A zero pair with a zero spread is the exact sum: L = 0, so S = r + t
      // = 0, which rounds to +0.
      if (r != 0.0 || spread1 != 0.0) break;
      r = 0.0;
    }
    out[i] = r;
    high = s;
    low = low1;
    spread = spread1;
  }
  sum->high = high;
  sum->low = low;
  sum->spread = spread;
  return i;
}

// Terms [i, stop) through the exact running sum; returns the first not
// taken (an infinity or NaN) or stop.
int64_t take_exactly(sacc_certified_running_sum *sum, const double *series, int64_t i, int64_t stop,
                     double *out) {
  catch_up(sum, series, i);
  for (; i < stop; ++i) {
    if (mrv::is_nonfinite_bits(mrv::bits_of(series[i]))) break;
    out[i] = sacc_running_add(&sum->exact, series[i]);
  }
  sum->exact_end = i;
  return i;
}

[[gnu::noinline]] int64_t run_in_default_environment(sacc_certified_running_sum *sum,
                                                     const double *series, int64_t begin,
                                                     int64_t end, double *out) {
  if (!default_arithmetic() || sum->taken + (end - begin) >= kMaxTaken) {
    int64_t stop = take_exactly(sum, series, begin, end, out);
    // The pair missed these terms: a resync must come before it is read.
    if (sum->exact_left == 0) sum->exact_left = 1;
    return stop;
  }
  int64_t i = begin;
  while (i < end) {
    if (sum->exact_left > 0) {
      int64_t stop = end - i < sum->exact_left ? end : i + sum->exact_left;
      int64_t next = take_exactly(sum, series, i, stop, out);
      sum->exact_left -= next - i;
      sum->exact_terms += next - i;
      i = next;
      if (i < stop) return i;
      if (sum->exact_left == 0) resync(sum);
      continue;
    }
    i = certify(sum, series, i, end, out);
    if (i == end) break;
    if (mrv::is_nonfinite_bits(mrv::bits_of(series[i]))) return i;
    catch_up(sum, series, i + 1);
    out[i] = sum->exact.value;
    ++sum->fallbacks;
    sum->crowding = i + 1 - sum->synced_at < kCrowded ? sum->crowding + 1 : 0;
    if (sum->crowding >= kCrowdedFailures) {
      sum->crowding = 0;
  sum->scratch = nullptr;
      sum->exact_left = kStretch;
    } else {
      resync(sum);
    }
    ++i;
  }
  return end;
}

}  // namespace

void sacc_certified_init(sacc_certified_running_sum *sum) {
  sacc_running_init(&sum->exact);
  sum->exact_end = 0;
  sum->synced_at = 0;
  sum->exact_left = 0;
  sum->taken = 0;
  sum->fallbacks = 0;
  sum->exact_terms = 0;
  sum->crowding = 0;
  sum->scratch = nullptr;
  sum->high = 0.0;
  sum->low = 0.0;
  sum->spread = 0.0;
}

int64_t sacc_certified_run(sacc_certified_running_sum *sum, const double *series, int64_t begin,
                           int64_t end, double *out) {
  std::fenv_t saved;
  std::fegetenv(&saved);
  std::fesetenv(FE_DFL_ENV);
  int64_t stop = run_in_default_environment(sum, series, begin, end, out);
  std::fesetenv(&saved);
  sum->taken += stop - begin;
  return stop;
}

void sacc_certified_settle(sacc_certified_running_sum *sum, const double *series, int64_t end) {
  catch_up(sum, series, end);
  sum->exact_end = 0;
  sum->synced_at -= end;
}
