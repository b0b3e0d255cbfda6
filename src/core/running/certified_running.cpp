// The certified running sum.
//
// Notation: RN is rounding to nearest, ties to even; u = 2^-53; S_i is the
// exact sum of the terms up to term i, plus the exact offset that the sum
// started from (0 after init; sacc_certified_init_at starts from the exact
// sum of an accumulator, the terms of the series before its `begin`). The
// offset is only ever read from the exact accumulator, never as a rounded
// double, so nothing below depends on where the series was cut. The pair
// (high, low) and `spread` satisfy, whenever they are read,
//   (I)  high, low finite and |S - (high + low)| <= u L,
//        L = |low_0| + |low_1| + ... + |low_k|,
//        spread >= (1 - u)^k L,
// where low_0 is the low part set at the last resync and low_1..low_k the
// low parts of the k terms certified since. At init, high = low = spread =
// 0 and S = 0. Started at an offset, the exact accumulator holds S = the
// offset and the pair comes from a resync, so (I) holds there as after any
// resync (an offset beyond the double range gives an infinite r, and the
// first stretch goes through the exact sum, as below). A resync sets high = RN(S), low = RN(S - high), the residual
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
// The tracked loop, taken for a stretch when failures crowd (ties on a
// grid, subnormal sums), keeps the rounding error of step 2 itself:
//   (T)  high, low finite and |S - (high + low)| <= B = F_0 + |f_1| + ...
//        + |f_k|, spread >= (1 - u)^k B,
// where F_0 >= u |low_0| is the resync's bound (0 when low_0 is the
// residual exactly) and the f_j are the errors below.
//  2T. low' = RN(low + e) and f = low + e - low' by TwoSum, exactly; so
//      S' - (s + low') = S - (high + low) + f and B' = B + |f|.
//  3T. spread' = RN(spread + |f|) >= (1 - u)^(k+1) B', and B' <= 2 spread'.
//  5T. w = spread' + spread' = 2 spread' (exact, or an infinity): |d| <= w.
// When w = 0, B' = 0: S' = s + low' exactly and r = RN(s + low') = RN(S')
// is certified whatever it is (a tie, a subnormal, +0 for an exact zero as
// an addition never underflows to zero, an infinity when S' overflows).
// Otherwise the test of step 6 with this w: margin < h gives |S' - r| <=
// |t| + w < h. Every operation feeds f, r or margin, so an overflow makes
// f (hence w) or r not finite and certifies nothing. At the end of the
// stretch the bounded loop takes over the pair as it is, reading B as a
// low part |low_0| = B / u of its sum L: spread * 2^53 >= (1 - u)^k B / u,
// which is (I) with the steps counted on.
//
// Overflow, infinities, NaNs: an operation of steps 1 to 5 that overflows
// gives an infinity, and additions carry an infinity or a NaN on to every
// later result that depends on it (inf - inf is a NaN), so r or margin is
// then not finite: b = 2047, or margin < h is false (a NaN compares false).
// So only a term whose steps all stayed finite is certified, and there every
// assumption above holds. Infinite or NaN terms also fail the test; the run
// stops there and the caller takes the rest through the exact sum.
// The bounded loop certifies no subnormal or tiny sum (b < 55), nor a zero
// sum unless spread is 0; the tracked loop only those it has exactly.
//
// Every prefix that the test does not certify is taken from the exact
// accumulator, brought up to date by adding the terms since its last use
// (through the large accumulator when there are many: an exact add all the
// same), and the pair is then resynced from it. A failed term leaves the
// pair as it was. When the failures crowd (kCrowded), the next
// kTrackedStretch terms go through the tracked loop; when its failures
// crowd too, the next kStretch terms go through the exact running sum
// alone, which is cheaper than a resync per term, and a resync follows.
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
#include "core/running/certified_running.h"

#include <cfenv>
#include <cfloat>
#include <cmath>

#include "core/running/certified_pair.h"
#include "core/accumulator/small_internal.h"
#include "core/exact_product/two_product.h"

namespace {

using namespace mrv::certified;

// Fewer terms than this keep the accumulator in range and k below 2^51.
constexpr int64_t kMaxTaken = int64_t{1} << 44;
// kCrowdedFailures failures in a row, each this few terms after the last
// resync, send the next kStretch terms through the exact running sum.
constexpr int64_t kCrowded = 64;
constexpr int64_t kCrowdedFailures = 4;
constexpr int64_t kStretch = 1024;
constexpr int64_t kTrackedStretch = int64_t{1} << 16;
constexpr double kTrackedToBounded = 0x1p53;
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

// Sets the pair from the exact sum, with the spread of the loop that will
// read it; beyond the double range, the next stretch goes through the exact
// sum instead.
void resync(sacc_certified_running_sum *sum) {
  double r = sum->exact.value;
  sum->synced_at = sum->exact_end;
  if (!std::isfinite(r)) {
    sum->exact_left = kStretch;
    sum->tracked_left = 0;
    return;
  }
  sacc_small_accumulator rest = sum->exact.acc;
  sacc_small_add1(&rest, -r);
  double low = sacc_small_round(&rest);
  sum->high = r;
  sum->low = low;
  if (sum->tracked_left == 0) {
    sum->spread = std::fabs(low);
    return;
  }
  sum->spread = pair_spread(&rest, low);  // F_0
}

// Steps 1 to 6 from term i on; returns the first term not certified.
[[gnu::noinline]] int64_t certify_bounded(sacc_certified_running_sum *sum, const double *series,
                                          int64_t i, int64_t end, double *out) {
  double high = sum->high, low = sum->low, spread = sum->spread;
  for (; i < end; ++i) {
    double v = series[i];
    double s = high + v;
    double e = sum_error(high, v, s);
    double low1 = low + e;
    double spread1 = spread + std::fabs(low1);
    double r = s + low1;
    double t = sum_error(s, low1, r);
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

// Steps 1 to 6 with the error tracked (2T, 3T, 5T); returns the first term
// not certified.
[[gnu::noinline]] int64_t certify_tracked(sacc_certified_running_sum *sum, const double *series,
                                          int64_t i, int64_t end, double *out) {
  double high = sum->high, low = sum->low, spread = sum->spread;
  for (; i < end; ++i) {
    double v = series[i];
    double s = high + v;
    double e = sum_error(high, v, s);
    double low1 = low + e;
    double f = sum_error(low, e, low1);
    double spread1 = spread + std::fabs(f);
    double r = s + low1;
    double w = spread1 + spread1;
    if (!proven(s, low1, r, w)) break;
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
    sum->tracked_left = 0;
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
    bool tracked = sum->tracked_left > 0;
    int64_t stop = !tracked || end - i < sum->tracked_left ? end : i + sum->tracked_left;
    int64_t next = tracked ? certify_tracked(sum, series, i, stop, out)
                           : certify_bounded(sum, series, i, stop, out);
    if (tracked) {
      sum->tracked_left -= next - i;
      sum->tracked_terms += next - i;
    }
    i = next;
    if (i == stop) {
      // Back to the bounded loop, reading the tracked bound B <= 2 spread
      // as a low part |low_0| = B / u of its sum (see the proof).
      if (tracked && sum->tracked_left == 0) sum->spread = mrv::rounded(sum->spread * kTrackedToBounded);
      continue;
    }
    if (mrv::is_nonfinite_bits(mrv::bits_of(series[i]))) return i;
    catch_up(sum, series, i + 1);
    out[i] = sum->exact.value;
    ++sum->fallbacks;
    if (tracked) --sum->tracked_left;
    sum->crowding = i + 1 - sum->synced_at < kCrowded ? sum->crowding + 1 : 0;
    if (sum->crowding >= kCrowdedFailures) {
      // Crowded failures send the bounded loop's terms to the tracked loop,
      // and the tracked loop's to the exact sum.
      sum->crowding = 0;
      if (tracked) {
        sum->tracked_left = 0;
        sum->exact_left = kStretch;
      } else {
        sum->tracked_left = kTrackedStretch;
      }
    }
    if (sum->exact_left == 0) resync(sum);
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
  sum->tracked_left = 0;
  sum->tracked_terms = 0;
  sum->scratch = nullptr;
  sum->high = 0.0;
  sum->low = 0.0;
  sum->spread = 0.0;
}

void sacc_certified_init_at(sacc_certified_running_sum *sum, const sacc_small_accumulator *offset,
                            int64_t begin) {
  sacc_certified_init(sum);
  // Only the finite part is an offset: an infinity or NaN of the terms
  // before is the caller's to apply, as for the terms a run stops at.
  sum->exact.acc = *offset;
  sum->exact.acc.inf = 0;
  sum->exact.acc.nan = 0;
  sum->exact.top = sacc_small_propagate_carries(&sum->exact.acc);
  sum->exact.value = precedence_value(&sum->exact);
  sum->exact_end = begin;
  // The pair from the exact offset (I with k = 0), in the default
  // environment that the resync's rounding assumes too.
  std::fenv_t saved;
  std::fegetenv(&saved);
  std::fesetenv(FE_DFL_ENV);
  resync(sum);
  std::fesetenv(&saved);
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
