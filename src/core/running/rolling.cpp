// Sliding windows: a window moves by taking values in and letting values
// out, or starts over when that is cheaper.
//
// A sum slides through a certified pair first, as the certified running
// sum's tracked loop does (certified_running.cpp, steps 2T, 3T and 5T, whose
// notation this follows). S is the exact sum of the window; the pair
// (high, low) and spread satisfy
//   (W)  |S - (high + low)| <= B = F_0 + |f_1| + ... + |f_k|,
//        spread >= (1 - u)^k B,
// where F_0 bounds the error of the pair when it was set from the window's
// exact sum (high = RN(S), low = RN(S - high): 0 when low is the residual
// exactly, else RN(2^-52 |low|) + 2^-1074 >= u |low|), and the f_j are the
// rounding errors of the low part since. One slide takes a value a in and a
// value b out, each in two exact steps: s = RN(high + a) and e = high + a -
// s by TwoSum; low' = RN(low + e) and f = low + e - low' by TwoSum; so S +
// a - (s + low') = S - (high + low) + f, and B grows by |f|; likewise for
// -b. spread' = RN(RN(spread + |f_a|) + |f_b|) keeps (W), and since the
// pair is set again within 2^40 slides (k < 2^41), (1 - u)^-k <= 2 and
// B <= w = 2 spread (exact, or an infinity). Then r = RN(high + low), t =
// high + low - r exactly, and |S - r| <= |t| + w. When w = 0, S = high +
// low exactly and r = RN(S) whatever it is. Otherwise r is certified by the
// test of step 6: r finite with biased exponent in [55, 2046] and RN(|t| +
// w) < h, the half-distance to r's neighbours, so RN(S) = r. An infinity or
// NaN among the values, or an overflow in any step, makes f or r not
// finite and certifies nothing. Every slide that the test does not certify
// goes through `window` instead, rebuilt exactly from the window's values, and
// the pair is tried again some slides later (longer after failures that
// crowd). The steps hold only in the default floating-point modes, which
// the loop sets, and with each operation rounded to double once.
//
// A mean slides through the same pair. Its window holds m = hi - lo finite
// values (a NaN or infinity makes the pair fail), and m < 2^31 is exact.
// The candidate is r RN(1 / m), moved by one step of its residual;
// proven_mean bounds S - q m, from the exact residual of the first
// candidate, the pair and w, and certifies q when S / m is nearer to q than
// to the midpoints around it: RN(S / m), the exact mean rounded once.
#include <cfloat>
#include <cmath>

#include "core/running/exact_window.h"
#include "core/base/float_modes.h"
#include "core/running/certified_pair.h"
#include "core/accumulator/small_internal.h"
#include "core/exact_product/two_product.h"

namespace window = mrv::exact_window;

namespace {

using namespace mrv::certified;

constexpr int64_t kRetrySteps = 4096;  // slow updates before the fast form is tried again

constexpr bool kPairArithmetic = FLT_EVAL_METHOD == 0;
constexpr int64_t kPairSteps = int64_t{1} << 40;  // slides before the pair is set again
constexpr int64_t kPairRetry = 4096;              // slides through `window` after a failure
constexpr int32_t kCrowdedFailures = 8;           // doublings of that wait at most
constexpr int64_t kCrowded = 64;                  // a failure this soon after a set crowds
constexpr int64_t kResetShare = 16;               // window values a certified slide may pay for

// Sets the pair from the exact sum of the window; false when it holds an
// infinity or NaN, or a sum beyond the double range. With `value`, also
// the window's output from that exact sum: RN(S), or for a mean RN(S / m).
bool set_pair(sacc_window *w, double *value = nullptr) {
  sacc_small_accumulator acc;
  sacc_small_init(&acc);
  sacc_small_addv(&acc, w->x + w->lo, w->hi - w->lo);
  if (acc.inf != 0 || acc.nan != 0) return false;
  double high = sacc_small_round(&acc);
  if (!std::isfinite(high)) return false;
  if (value != nullptr)
    *value = (w->window.flags & SACC_ROLL_MEAN) != 0
                 ? sacc_small_div_unsigned(&acc, static_cast<uint32_t>(w->hi - w->lo))
                 : high;
  sacc_small_add1(&acc, -high);
  double low = sacc_small_round(&acc);
  w->high = high;
  w->low = low;
  w->spread = pair_spread(&acc, low);
  w->pair_steps = 0;
  w->paired = 1;
  return true;
}

// Slides the pair by one, count times at most, writing each certified
// value (the sum, or for a mean the sum over m); returns the number
// certified.
template <bool Mean>
[[gnu::noinline]] int64_t slide_pair(sacc_window *w, int64_t count, double *out) {
  const double m = static_cast<double>(w->hi - w->lo);
  const double inv = 1 / m;
  const uint64_t split_mask = mean_split_mask(w->hi - w->lo);
  const double *in = w->x + w->hi, *gone = w->x + w->lo;
  double high = w->high, low = w->low, spread = w->spread;
  int64_t j = 0;
  for (; j < count; ++j) {
    double a = in[j], b = -gone[j];
    double s1 = high + a;
    double e1 = sum_error(high, a, s1);
    double low1 = low + e1;
    double f1 = sum_error(low, e1, low1);
    double s2 = s1 + b;
    double e2 = sum_error(s1, b, s2);
    double low2 = low1 + e2;
    double f2 = sum_error(low1, e2, low2);
    double spread2 = (spread + std::fabs(f1)) + std::fabs(f2);
    double r = s2 + low2;
    double bound = spread2 + spread2;
    if constexpr (Mean) {
      if (!proven_mean(s2, low2, r, bound, m, inv, split_mask, &out[j])) break;
    } else {
      if (!proven(s2, low2, r, bound)) break;
      out[j] = r;
    }
    high = s2;
    low = low2;
    spread = spread2;
  }
  w->high = high;
  w->low = low;
  w->spread = spread;
  return j;
}

// Up to count slides through the pair; returns the number taken. After a
// failure (or when the pair cannot be set), the next slides go through
// `window`, for longer when failures crowd.
int64_t pair_slides(sacc_window *w, int64_t count, double *out) {
  mrv::DefaultFloatingModes modes;
  bool fresh = !w->paired || w->pair_steps >= kPairSteps;
  if (fresh && !set_pair(w)) {
    w->paired = 0;
    w->wait = std::max(kPairRetry, 2 * (w->hi - w->lo));
    return 0;
  }
  int64_t most = std::min(count, kPairSteps - w->pair_steps);
  int64_t taken = (w->window.flags & SACC_ROLL_MEAN) != 0 ? slide_pair<true>(w, most, out)
                                                          : slide_pair<false>(w, most, out);
  w->lo += taken;
  w->hi += taken;
  w->pair_steps += taken;
  w->certified += taken;
  if (taken > 0) w->stale = 1;
  if (taken == count || w->pair_steps == kPairSteps) return taken;
  if (fresh && taken == 0) {
    // A pair set from this very window cannot take the next slide: the
    // next window's sum lies far below the value that leaves (a wide-range
    // window losing its largest value). That window's output comes from
    // its own exact sum, which sets the pair again.
    w->lo += 1;
    w->hi += 1;
    if (set_pair(w, out)) {
      w->stale = 1;
      ++w->resets;
      return 1;
    }
    w->lo -= 1;
    w->hi -= 1;
  }
  ++w->failures;
  w->crowding = w->pair_steps < kCrowded ? std::min(w->crowding + 1, kCrowdedFailures) : 0;
  w->paired = 0;
  // A pair that served a sixteenth of the window's width in slides or
  // more is set again at once: setting it costs one pass over the window,
  // so each slide it certified paid for no more than 16 of those values.
  // (A wide-range window fails so whenever its largest value leaves: the
  // error its low part carries is then the sum's own size. The exact run
  // would take thousands of slides in its slow form.)
  int64_t width = w->hi - w->lo;
  bool lasted = w->pair_steps > 0 && w->pair_steps * kResetShare >= width;
  if (lasted) w->crowding = 0;
  w->wait = lasted ? 0 : std::max(kPairRetry, 2 * width) << w->crowding;
  return taken;
}

// After enough slow updates, the values that forced the slow form may have
// left the window: try the fast form again.
inline void note_slow_steps(sacc_window *w, int64_t steps) {
  sacc_exact_window *r = &w->window;
  if (!r->slow) return;
  r->slow_steps += steps;
  if (r->slow_steps >= std::max(kRetrySteps, 2 * (w->hi - w->lo))) window::window_rebuild(r, w->x, w->lo, w->hi);
}

}  // namespace

void sacc_window_init(sacc_window *w, const double *x, int64_t n, int64_t max_width, int32_t flags) {
  w->x = x;
  w->n = n;
  w->lo = 0;
  w->hi = 0;
  window::window_init(&w->window, max_width, flags);
  w->stale = 0;
  w->paired = 0;
  w->crowding = 0;
  w->padding = 0;
  w->pair_steps = 0;
  w->wait = 0;
  w->certified = 0;
  w->failures = 0;
  w->resets = 0;
  w->high = w->low = w->spread = 0.0;
}

double sacc_window_move(sacc_window *w, int64_t lo, int64_t hi) {
  int64_t cost = (lo > w->lo ? lo - w->lo : w->lo - lo) + (hi > w->hi ? hi - w->hi : w->hi - hi);
  w->paired = 0;
  if (w->stale || lo >= w->hi || hi <= w->lo || cost > hi - lo) {
    w->stale = 0;
    window::window_rebuild(&w->window, w->x, lo, hi);
    w->lo = lo;
    w->hi = hi;
  } else {
    // Out first, so that the window never holds more than the larger of
    // the two.
    sacc_exact_window *r = &w->window;
    for (int64_t i = w->lo; i < lo; ++i) window::window_remove(r, mrv::bits_of(w->x[i]));
    for (int64_t i = hi; i < w->hi; ++i) window::window_remove(r, mrv::bits_of(w->x[i]));
    for (int64_t i = lo; i < w->lo; ++i) window::window_add(r, mrv::bits_of(w->x[i]));
    for (int64_t i = w->hi; i < hi; ++i) window::window_add(r, mrv::bits_of(w->x[i]));
    w->lo = lo;
    w->hi = hi;
    note_slow_steps(w, cost);
  }
  return mrv::double_of(window::window_value(&w->window));
}

namespace {

// Slides through `window` alone.
void slide_exactly(sacc_window *w, int64_t count, double *out) {
  sacc_exact_window *r = &w->window;
  const double *x = w->x;
  unsigned max_shift = window::max_shift_of(r);
  int64_t j = 0;
  while (j < count) {
    if (window::inline_ready(r)) {
      // The state in registers while both values are ordinary.
      window::wide s = window::wide_of(r);
      int unit = r->unit;
      int64_t lo = w->lo, hi = w->hi;
      bool mean = (r->flags & SACC_ROLL_MEAN) != 0;
      uint64_t held = static_cast<uint64_t>(r->held);
      for (; j < count; ++j, ++lo, ++hi) {
        uint64_t in = mrv::bits_of(x[hi]);
        uint64_t gone = mrv::bits_of(x[lo]);
        unsigned shift_in = window::shift_at(in, unit);
        unsigned shift_gone = window::shift_at(gone, unit);
        if (shift_in > max_shift || shift_gone > max_shift) break;
        window::add_term(s, in, shift_in, 0);
        window::add_term(s, gone, shift_gone, ~uint64_t{0});
        // Two ordinary values: the number held stays the same.
        out[j] = mrv::double_of(mean ? window::divide_fixed((static_cast<window::u128>(s.high) << 64) | s.low, unit, held)
                                     : window::round_wide(s, unit));
      }
      window::set_wide(r, s);
      w->lo = lo;
      w->hi = hi;
      if (j == count) break;
    }
    uint64_t in = mrv::bits_of(x[w->hi++]);
    uint64_t gone = mrv::bits_of(x[w->lo++]);
    window::window_add(r, in);
    window::window_remove(r, gone);
    note_slow_steps(w, 1);
    out[j++] = mrv::double_of(window::window_value(r));
  }
}

}  // namespace

void sacc_window_slide(sacc_window *w, int64_t count, double *out) {
  // A mean's pair needs m < 2^26 (proven_mean).
  bool pair_ok = kPairArithmetic && ((w->window.flags & SACC_ROLL_MEAN) == 0 ||
                                     w->hi - w->lo < kLongestPairedMean);
  int64_t j = 0;
  while (j < count) {
    if (pair_ok && w->wait == 0) {
      j += pair_slides(w, count - j, out + j);
      continue;
    }
    if (w->stale) {
      window::window_rebuild(&w->window, w->x, w->lo, w->hi);
      w->stale = 0;
      // The slow form costs as much per slide as a pair set anew costs per
      // few values: wait a few windows' widths only, doubling as failures
      // crowd.
      if (pair_ok && w->window.slow && w->paired == 0)
        w->wait = std::min(w->wait, (2 * (w->hi - w->lo)) << w->crowding);
    }
    int64_t k = pair_ok ? std::min(count - j, w->wait) : count - j;
    slide_exactly(w, k, out + j);
    if (pair_ok) w->wait -= k;
    j += k;
  }
}
