// Sliding variances and standard deviations. Every output is the exact
// sample variance (n S2 - S1^2) / (n (n - 1)) of its window's values, S1
// their exact sum and S2 the exact sum of their exact squares, rounded once
// (to nearest, ties to even); a standard deviation is the exact variance's
// square root, rounded once. Values enter and leave the sums exactly, so no
// window inherits anything from the ones before it.
//
// The sums are kept in one of two forms, chosen from a plan of the values a
// window will meet. When those span few bits (below 2^top, multiples of
// 2^low, top - low + headroom <= kFixedSpan), each value is an integer m at
// the unit 2^low: S1 a 128-bit and S2 a 256-bit integer, whatever the
// magnitudes (1e-300 or 1e300 alike), and the finish is integer arithmetic
// on them. Otherwise a small accumulator holds S1 and the moments' banded
// exact products (product_bands.h) S2, every square through add_square(),
// and the moments' finish (moments.h) rounds them: exact for every finite
// input either way.
//
// A fixed-width roll of doubles slides pairs of doubles first, with a
// bound on their distance to the exact sums, and gives each output the
// certificate of moments/certified_variance.h proves; a window it refuses
// is built afresh in the form above, and a block refused too often goes
// on in that form alone. The outputs are the same either way.
//
// Infinities and NaNs never enter the sums; they are counted. A window
// holding an NA or a NaN gives NA (R's var() of the window); fewer than two
// values, NA; an infinity, NaN; else the exact moment. Under kWindowSkipNan
// NAs and NaNs are not held at all.
#ifndef MORVANE_CORE_WINDOW_MOMENTS_H
#define MORVANE_CORE_WINDOW_MOMENTS_H

#include <cstdint>
#include <type_traits>

#include "core/accumulator/sacc.h"
#include "core/base/bits.h"
#include "core/moments/product_bands.h"

namespace mrv {

constexpr uint32_t kWindowMissingLowWord = 1954;  // R's NA among the NaNs

enum : int32_t {
  kWindowSd = 1,        // outputs are standard deviations
  kWindowSkipNan = 2,   // NAs and NaNs are not held
};

// One value decoded: |v| = sig 2^exp, or a kind that is only counted.
struct window_term {
  enum kind_t : uint8_t { kFinite, kMissing, kNan, kInfinite } kind;
  bool negative;
  int32_t exp;
  uint64_t sig;  // 0 for a zero
  double value;  // the value itself (the slow form adds it)
};

// The sums of the values a window holds.
struct window_moments {
  unsigned __int128 s1;       // fixed form: sum of m, two's complement
  unsigned __int128 s2_low;   // and sum of m^2, low and high 128 bits
  unsigned __int128 s2_high;
  int32_t unit;               // weight 2^unit of m's bit 0
  int32_t slow;               // 1: `sum` and `squares` hold the sums
  int32_t flags;              // kWindow*
  int32_t padding;
  int64_t held;               // values counted (infinities too, NaNs unless skipped)
  int64_t missing, nan, inf;  // NAs, other NaNs, infinities held
  sacc_small_accumulator sum;  // slow form: S1
  product_bands squares;       // and S2, on the small accumulators
};

// The span of the finite nonzero values a window will meet.
struct window_plan {
  int32_t top = -100000;  // each |v| < 2^top
  int32_t low = 100000;   // each a multiple of 2^low
  int64_t others = 0;     // infinities and NaNs met
};

// Every square of the slow form goes through these: the exact product x x
// into the bands, or x (-x).
void add_square(window_moments *w, double x);
void remove_square(window_moments *w, double x);


inline window_term term_of(double x) {
  uint64_t b = bits_of(x);
  window_term t{window_term::kFinite, (b & kSignMask) != 0, 0, 0, x};
  if (is_nonfinite_bits(b)) {
    if (!is_nan_bits(b))
      t.kind = window_term::kInfinite;
    else
      t.kind = static_cast<uint32_t>(b) == kWindowMissingLowWord ? window_term::kMissing : window_term::kNan;
    return t;
  }
  uint64_t e = biased_exponent(b);
  t.sig = (b & kFractionMask) | (e != 0 ? kImplicitBit : 0);
  t.exp = e != 0 ? static_cast<int32_t>(e) - 1075 : -1074;
  return t;
}
window_term term_of(int64_t x);  // INT64_MIN is integer64's NA

template <class T>
void plan_values(window_plan *plan, const T *x, int64_t lo, int64_t hi);

// An empty window that will never hold more than max_width values; its
// form from the plan.
void window_moments_start(window_moments *w, const window_plan &plan, int64_t max_width,
                          int32_t flags);
void window_moments_add(window_moments *w, const window_term &t);
void window_moments_remove(window_moments *w, const window_term &t);
// The output, by the rules above: a double's pattern.
uint64_t window_moments_value(window_moments *w);

// Outputs per block of a fixed-width roll: each block plans its own
// values and builds its first window exactly, so blocks run on any thread.
int64_t window_moments_block(int64_t width);

// The fixed-width outputs out[i], i in [first, end), each of the window
// [i + shift, i + shift + width) of x, the blocks from block `from` up to
// (not including) block `to`, counted from `first`, shared among nthreads
// threads. Every output has the same bits for every cut and thread count.
template <class T>
void window_moments_blocks(const T *x, int64_t width, int32_t flags, int64_t first, int64_t end,
                           int64_t shift, int64_t from, int64_t to, int nthreads, double *out);

// Adaptive widths: out[i], i in [from, to), the window of the w[i] values up
// to x[i] (fill when w[i] > i + 1); `state` goes on from the last call
// (started by the caller from a plan of all of x), *lo and *hi its window.
template <class T>
void window_moments_adaptive(const T *x, const int *widths, double fill, int64_t from,
                             int64_t to, window_moments *state, int64_t *lo, int64_t *hi,
                             double *out);

// m = sig 2^shift and m^2 = sig^2 2^(2 shift), split at bit 128, of a
// finite value t at the unit (its exponent at or above it).
struct fixed_terms {
  unsigned __int128 m, square_low, square_high;
};

inline fixed_terms fixed_terms_of(const window_term &t, int unit) {
  using u128 = unsigned __int128;
  unsigned shift = static_cast<unsigned>(t.exp - unit);
  u128 square = static_cast<u128>(t.sig) * t.sig;
  unsigned s = 2 * shift;
  fixed_terms f;
  f.m = static_cast<u128>(t.sig) << shift;
  if (s < 128) {
    f.square_low = square << s;
    f.square_high = s == 0 ? 0 : square >> (128 - s);
  } else {
    f.square_low = 0;
    f.square_high = square << (s - 128);
  }
  return f;
}

// The fixed form's sums of one finite value t: s1 += +-m, s2 = high 2^128
// + low += m^2.
inline void fixed_add(unsigned __int128 *s1, unsigned __int128 *s2_low,
                      unsigned __int128 *s2_high, const window_term &t, int unit) {
  if (t.sig == 0) return;
  fixed_terms f = fixed_terms_of(t, unit);
  *s1 += t.negative ? -f.m : f.m;
  unsigned __int128 low = *s2_low + f.square_low;
  *s2_high += f.square_high + (low < f.square_low ? 1 : 0);
  *s2_low = low;
}
// Whether values of the plan, at most max_count of them, fit the fixed form.
bool fixed_form_fits(const window_plan &plan, int64_t max_count);

// The exact moment of fixed-form sums: s1, s2 = high 2^128 + low, n values
// at the unit; a double's pattern.
uint64_t fixed_moment(unsigned __int128 s1, unsigned __int128 s2_low, unsigned __int128 s2_high,
                      uint64_t n, int unit, bool sd);

}  // namespace mrv

static_assert(std::is_trivially_copyable_v<mrv::window_moments>, "plain data");

#endif  // MORVANE_CORE_WINDOW_MOMENTS_H
