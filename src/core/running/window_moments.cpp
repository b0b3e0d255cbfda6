// Sliding variances and standard deviations (window_moments.h): the two
// forms of a window's sums, the integer finish of the fixed form, and the
// loops over blocks of outputs and over adaptive widths.
#include "core/running/window_moments.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "core/base/bits.h"
#include "core/base/float_modes.h"
#include "core/base/nonfinite.h"
#include "core/exact_product/two_product.h"
#include "core/exact_product/two_product_fma.h"
#include "core/moments/certified_variance.h"
#include "core/moments/moments.h"
#include "core/moments/product_bands.h"
#include "core/running/exact_window.h"

#ifdef _OPENMP
#include <omp.h>
#endif

namespace mrv {

namespace {

using u128 = unsigned __int128;

// top - low + headroom at most this: |S1| < 2^126 fits a signed 128-bit
// integer, n S2 and S1^2 (below 2^252) fit 256 bits.
constexpr int kFixedSpan = 126;
// Outputs per block at least; a block is also at least four widths long, so
// that building its first window costs at most a quarter of its slides.
constexpr int64_t kBlockOutputs = 8192;


// A 256-bit natural number, limb 0 the least significant.
struct u256 {
  uint64_t limb[4];
};

inline uint64_t low64(u128 v) { return static_cast<uint64_t>(v); }
inline uint64_t high64(u128 v) { return static_cast<uint64_t>(v >> 64); }

int bit_length(const u256 &a) {
  for (int k = 3; k >= 0; --k)
    if (a.limb[k] != 0) return 64 * k + 64 - std::countl_zero(a.limb[k]);
  return 0;
}

// a 2^-k for -192 <= k <= 256, truncated, into out; whether bits were dropped.
bool shift_right(const u256 &a, int k, u256 &out) {
  bool sticky = false;
  if (k < 0) {
    int words = (-k) / 64, bits = (-k) % 64;
    for (int i = 3; i >= 0; --i) {
      int from = i - words;
      uint64_t hi = from >= 0 ? a.limb[from] : 0;
      uint64_t lo = from - 1 >= 0 ? a.limb[from - 1] : 0;
      out.limb[i] = bits == 0 ? hi : (hi << bits) | (lo >> (64 - bits));
    }
    return false;
  }
  int words = k / 64, bits = k % 64;
  for (int i = 0; i < words && i < 4; ++i) sticky |= a.limb[i] != 0;
  if (bits != 0 && words < 4) sticky |= (a.limb[words] << (64 - bits)) != 0;
  for (int i = 0; i < 4; ++i) {
    int from = i + words;
    uint64_t lo = from < 4 ? a.limb[from] : 0;
    uint64_t hi = from + 1 < 4 ? a.limb[from + 1] : 0;
    out.limb[i] = bits == 0 ? lo : (lo >> bits) | (hi << (64 - bits));
  }
  return sticky;
}

// n S2 - S1^2, which is never negative for exact sums (Cauchy-Schwarz).
u256 numerator(u128 s1, u128 s2_low, u128 s2_high, uint64_t n) {
  uint64_t s2[4] = {low64(s2_low), high64(s2_low), low64(s2_high), high64(s2_high)};
  u256 a;
  u128 carry = 0;
  for (int k = 0; k < 4; ++k) {
    u128 t = static_cast<u128>(s2[k]) * n + carry;
    a.limb[k] = low64(t);
    carry = t >> 64;
  }
  u128 m = (s1 >> 127) != 0 ? -s1 : s1;
  uint64_t m0 = low64(m), m1 = high64(m);
  u128 p00 = static_cast<u128>(m0) * m0, p01 = static_cast<u128>(m0) * m1,
       p11 = static_cast<u128>(m1) * m1;
  // m^2 = p11 2^128 + 2 p01 2^64 + p00; 2 p01 < 2^126 since m < 2^126.
  u128 twice = p01 << 1;
  uint64_t sq[4];
  sq[0] = low64(p00);
  u128 t = static_cast<u128>(high64(p00)) + low64(twice);
  sq[1] = low64(t);
  t = (t >> 64) + high64(twice) + low64(p11);
  sq[2] = low64(t);
  sq[3] = low64((t >> 64) + high64(p11));
  // Subtraction with borrows, without branches (the borrows are as random
  // as the data).
  uint64_t borrow = 0;
  for (int k = 0; k < 4; ++k) {
    uint64_t d;
    uint64_t b1 = __builtin_sub_overflow(a.limb[k], sq[k], &d);
    uint64_t b2 = __builtin_sub_overflow(d, borrow, &d);
    a.limb[k] = d;
    borrow = b1 | b2;
  }
  return a;
}

// floor(N' / d) for N' < d 2^128 given as three limbs; whether it was inexact.
u128 divide_by(const u256 &v, uint64_t d, bool *inexact) {
  uint64_t r = v.limb[2];  // below d
  u128 t = (static_cast<u128>(r) << 64) | v.limb[1];
  uint64_t q1 = static_cast<uint64_t>(t / d);
  r = static_cast<uint64_t>(t % d);
  t = (static_cast<u128>(r) << 64) | v.limb[0];
  uint64_t q0 = static_cast<uint64_t>(t / d);
  r = static_cast<uint64_t>(t % d);
  *inexact = r != 0;
  return (static_cast<u128>(q1) << 64) | q0;
}

// floor(sqrt(q)) for q < 2^116: from the double root, then corrected
// exactly (the floating-point steps only guess, so no mode matters).
uint64_t integer_sqrt(u128 q) {
  double guess = std::sqrt(static_cast<double>(high64(q)) * 0x1p64 + static_cast<double>(low64(q)));
  uint64_t r = static_cast<uint64_t>(guess);
  // One Newton step in doubles brings the guess within one or two.
  u128 square = static_cast<u128>(r) * r;
  double diff = square >= q ? -static_cast<double>(square - q) : static_cast<double>(q - square);
  r = static_cast<uint64_t>(static_cast<int64_t>(r) + static_cast<int64_t>(diff / (2.0 * guess)));
  while (static_cast<u128>(r) * r > q) --r;
  while (static_cast<u128>(r + 1) * (r + 1) <= q) ++r;
  return r;
}

}  // namespace

namespace {

// num 2^exponent / d, or its square root, rounded once; `sticky` says that
// bits below num were dropped (num then has more than ld + 126 bits).
uint64_t round_moment(const u256 &num, int64_t exponent, uint64_t d, bool sd, bool sticky) {
  int length = bit_length(num);
  if (length == 0) return 0;  // +0
  int ld = std::bit_width(d);
  // The numerator goes to ld + 126 bits (a quotient of 126 or 127 bits, so
  // that bit 0 can carry the remainder's sticky bit far below the rounding
  // point), or for a root to ld + 114 or 115 bits with an even exponent (a
  // quotient of 113 to 116 bits, a root of 57 or 58).
  int k = length - (ld + (sd ? 114 : 126));
  exponent += k;
  if (sd && (exponent & 1) != 0) {
    --k;
    --exponent;
  }
  u256 scaled;
  bool inexact = shift_right(num, k, scaled) || sticky;
  bool rest = false;
  u128 q = divide_by(scaled, d, &rest);
  inexact = inexact || rest;
  if (!sd) {
    int64_t lead = exponent + 127 - std::countl_zero(high64(q));
    if (lead < -1075) return 0;  // below half the least subnormal
    return exact_window::round_magnitude(q | (inexact ? 1 : 0), static_cast<int>(exponent), false);
  }
  uint64_t r = integer_sqrt(q);
  inexact = inexact || static_cast<u128>(r) * r != q;
  int64_t half = exponent / 2;  // exact: the exponent is even
  if (half + 63 - std::countl_zero(r) < -1075) return 0;
  // (2 r + sticky) 2^(half - 1): the sticky bit lies below r's own bits,
  // which reach at least four places below the rounding point.
  return exact_window::round_magnitude((static_cast<u128>(r) << 1) | (inexact ? 1 : 0),
                                       static_cast<int>(half - 1), false);
}

}  // namespace

uint64_t fixed_moment(u128 s1, u128 s2_low, u128 s2_high, uint64_t n, int unit, bool sd) {
  return round_moment(numerator(s1, s2_low, s2_high, n), 2 * int64_t{unit}, n * (n - 1), sd, false);
}

window_term term_of(int64_t x) {
  window_term t{window_term::kFinite, x < 0, 0, 0, static_cast<double>(x)};
  if (x == INT64_MIN) {
    t.kind = window_term::kMissing;
    return t;
  }
  t.sig = x < 0 ? ~static_cast<uint64_t>(x) + 1 : static_cast<uint64_t>(x);
  return t;
}

template <class T>
void plan_values(window_plan *plan, const T *x, int64_t lo, int64_t hi) {
  int32_t top = plan->top, low = plan->low;
  for (int64_t i = lo; i < hi; ++i) {
    window_term t = term_of(x[i]);
    if (t.kind != window_term::kFinite) ++plan->others;
    if (t.kind != window_term::kFinite || t.sig == 0) continue;
    low = std::min(low, t.exp);
    top = std::max(top, t.exp + static_cast<int32_t>(std::bit_width(t.sig)));
  }
  plan->top = top;
  plan->low = low;
}

template void plan_values<double>(window_plan *, const double *, int64_t, int64_t);
template void plan_values<int64_t>(window_plan *, const int64_t *, int64_t, int64_t);

namespace {

}  // namespace

void add_square(window_moments *w, double x) { bands_add(&w->squares, &x, &x, 1); }
void remove_square(window_moments *w, double x) {
  double negated = -x;
  bands_add(&w->squares, &x, &negated, 1);  // x (-x): the square's exact negation
}

namespace {

void clear_sums(window_moments *w) {
  w->s1 = w->s2_low = w->s2_high = 0;
  w->held = w->missing = w->nan = w->inf = 0;
  if (w->slow) {
    sacc_small_init(&w->sum);
    bands_start(&w->squares, nullptr);
  }
}

// Counts a value that is not finite in (delta 1) or out (-1); false for a
// finite one.
inline bool count_other(window_moments *w, const window_term &t, int64_t delta) {
  switch (t.kind) {
    case window_term::kFinite:
      return false;
    case window_term::kInfinite:
      w->inf += delta;
      break;
    case window_term::kMissing:
    case window_term::kNan:
      if (w->flags & kWindowSkipNan) return true;
      (t.kind == window_term::kMissing ? w->missing : w->nan) += delta;
      break;
  }
  w->held += delta;
  return true;
}

}  // namespace

bool fixed_form_fits(const window_plan &plan, int64_t max_count) {
  int headroom = static_cast<int>(std::bit_width(static_cast<uint64_t>(max_count) + 1));
  return plan.top < plan.low || plan.top - plan.low + headroom <= kFixedSpan;
}

void window_moments_start(window_moments *w, const window_plan &plan, int64_t max_width,
                          int32_t flags) {
  w->flags = flags;
  w->padding = 0;
  w->unit = 0;
  w->slow = 0;
  int headroom = static_cast<int>(std::bit_width(static_cast<uint64_t>(max_width) + 1));
  if (plan.top >= plan.low) {
    if (plan.top - plan.low + headroom <= kFixedSpan)
      w->unit = plan.low;
    else
      w->slow = 1;
  }
  clear_sums(w);
}

void window_moments_add(window_moments *w, const window_term &t) {
  if (count_other(w, t, 1)) return;
  ++w->held;
  if (t.sig == 0) return;
  if (w->slow) {
    sacc_small_add1(&w->sum, t.value);
    add_square(w, t.value);
    return;
  }
  fixed_terms f = fixed_terms_of(t, w->unit);
  w->s1 += t.negative ? -f.m : f.m;
  u128 low = w->s2_low + f.square_low;
  w->s2_high += f.square_high + (low < f.square_low ? 1 : 0);
  w->s2_low = low;
}

void window_moments_remove(window_moments *w, const window_term &t) {
  if (count_other(w, t, -1)) return;
  --w->held;
  if (t.sig == 0) return;
  if (w->slow) {
    sacc_small_add1(&w->sum, -t.value);
    remove_square(w, t.value);
    return;
  }
  fixed_terms f = fixed_terms_of(t, w->unit);
  w->s1 -= t.negative ? -f.m : f.m;
  u128 borrow = w->s2_low < f.square_low ? 1 : 0;
  w->s2_low -= f.square_low;
  w->s2_high -= f.square_high + borrow;
}

uint64_t window_moments_value(window_moments *w) {
  if (w->missing > 0 || w->nan > 0 || w->held < 2) return kRNaBits;
  if (w->inf > 0) return kQuietNanBits;
  bool sd = (w->flags & kWindowSd) != 0;
  uint64_t n = static_cast<uint64_t>(w->held);
  if (!w->slow) return fixed_moment(w->s1, w->s2_low, w->s2_high, n, w->unit, sd);
  sacc_product_sum squares = bands_view(&w->squares);
  return bits_of(sd ? sacc_product_sd(&w->sum, &squares, n)
                    : sacc_product_variance(&w->sum, &squares, n));
}

int64_t window_moments_block(int64_t width) { return std::max(kBlockOutputs, 4 * width); }

namespace {

// ---------------------------------------------------------------------------
// The fixed form's fast finish of a variance: the numerator's leading ld +
// 63 bits over d give a 63- or 64-bit quotient in one division, whose
// remainder and the bits dropped make the sticky bit; that quotient rounds
// once, exactly. A root goes through round_moment.

// a 2^-k truncated, for a of `length` bits and length - 128 <= k <= 191, as
// a 128-bit integer; whether bits were dropped.
inline u128 bits_at(const u256 &a, int k, bool *sticky) {
  if (k <= 0) {
    // At most 128 bits: a shift to the left within the low two limbs.
    u128 v = (static_cast<u128>(a.limb[1]) << 64) | a.limb[0];
    *sticky = false;
    return v << -k;
  }
  uint64_t w[5] = {a.limb[0], a.limb[1], a.limb[2], a.limb[3], 0};
  int word = k >> 6, bit = k & 63;
  bool dropped = word >= 1 && w[0] != 0;
  dropped = dropped || (word >= 2 && w[1] != 0);
  uint64_t low, high;
  if (bit == 0) {
    low = w[word];
    high = w[word + 1];
  } else {
    dropped = dropped || (w[word] << (64 - bit)) != 0;
    low = (w[word] >> bit) | (w[word + 1] << (64 - bit));
    high = (w[word + 1] >> bit) | (w[word + 2] << (64 - bit));
  }
  *sticky = dropped;
  return (static_cast<u128>(high) << 64) | low;
}

// Division by a divisor that stays the same for many windows: d shifted
// to have its top bit set, and its reciprocal floor((2^128 - 1) / d) -
// 2^64 (Moller and Granlund, "Improved division by invariant integers",
// 2011), so that each quotient costs two products and two corrections.
struct invariant_divisor {
  uint64_t d;  // normalised
  uint64_t reciprocal;
  int shift;   // d = original 2^shift
};

inline invariant_divisor divisor_of(uint64_t d) {
  invariant_divisor v;
  v.shift = std::countl_zero(d);
  v.d = d << v.shift;
  v.reciprocal = low64(~u128{0} / v.d);  // the quotient's 2^64 drops out
  return v;
}

// floor(u / d) and whether it is inexact, for u < d 2^64 (the original d).
inline uint64_t divide_once(u128 u, const invariant_divisor &v, bool *rest) {
  u <<= v.shift;  // below v.d 2^64 still
  uint64_t u1 = high64(u), u0 = low64(u);
  u128 q = static_cast<u128>(v.reciprocal) * u1;
  q += (static_cast<u128>(u1 + 1) << 64) | u0;
  uint64_t q1 = high64(q), q0 = low64(q);
  uint64_t r = u0 - q1 * v.d;
  if (r > q0) {
    --q1;
    r += v.d;
  }
  if (r >= v.d) {
    ++q1;
    r -= v.d;
  }
  *rest = r != 0;
  return q1;
}

template <bool kSd>
uint64_t fast_moment(u128 s1, u128 s2_low, u128 s2_high, uint64_t n, int unit, uint64_t d,
                     int ld, const invariant_divisor &divisor) {
  u256 num = numerator(s1, s2_low, s2_high, n);
  if (kSd) return round_moment(num, 2 * int64_t{unit}, d, true, false);
  int length = bit_length(num);
  if (length == 0) return 0;
  int k = length - (ld + 63);  // the quotient lies in [2^62, 2^64)
  bool sticky, rest;
  u128 top = bits_at(num, k, &sticky);
  uint64_t q = divide_once(top, divisor, &rest);
  int64_t exponent = 2 * int64_t{unit} + k;
  if (exponent + 63 < -1075) return 0;  // below half the least subnormal
  // (2 q + sticky) 2^(exponent - 1): q reaches nine places below the rounding point.
  return exact_window::round_magnitude((static_cast<u128>(q) << 1) | (sticky || rest ? 1 : 0),
                                       static_cast<int>(exponent - 1), false);
}

// m and m^2 (low and high 128 bits) of a finite pattern at the unit, and
// its sign as a mask; a zero gives zeros.
inline void fast_terms(uint64_t b, int unit, u128 &m, u128 &square_low, u128 &square_high,
                       u128 &sign) {
  uint64_t e = biased_exponent(b);
  uint64_t sig = (b & kFractionMask) | (e != 0 ? kImplicitBit : 0);
  int exp = e != 0 ? static_cast<int>(e) - 1075 : -1074;
  unsigned shift = sig != 0 ? static_cast<unsigned>(exp - unit) : 0;
  u128 square = static_cast<u128>(sig) * sig;
  unsigned s = 2 * shift;
  m = static_cast<u128>(sig) << shift;
  // Which half the shifted square starts in is as random as the data: the
  // halves are chosen by masks.
  u128 up = square << (s & 127);
  u128 across = (square >> 1) >> (127 - (s & 127));
  u128 low_half = -static_cast<u128>(s < 128);
  square_low = up & low_half;
  square_high = (across & low_half) | (up & ~low_half);
  sign = -static_cast<u128>(b >> 63);
}

// Slides of a finite block in the fixed form: out[i] for i in (b0, b1), the
// window holding `width` values throughout. Kept out of run_block: inlined
// there beside the certified slides, its loop was compiled less well.
template <bool kSd>
[[gnu::noinline]] void slide_fixed(const double *x, window_moments *w, int64_t b0, int64_t b1,
                                   int64_t shift, int64_t width, double *out) {
  u128 s1 = w->s1, s2_low = w->s2_low, s2_high = w->s2_high;
  int unit = w->unit;
  uint64_t n = static_cast<uint64_t>(width);
  uint64_t d = n * (n - 1);
  int ld = std::bit_width(d);
  invariant_divisor divisor = divisor_of(d);
  for (int64_t i = b0 + 1; i < b1; ++i) {
    u128 m, low, high, sign;
    fast_terms(bits_of(x[i - 1 + shift + width]), unit, m, low, high, sign);
    s1 += (m ^ sign) - sign;
    u128 sum = s2_low + low;
    s2_high += high + (sum < low ? 1 : 0);
    s2_low = sum;
    fast_terms(bits_of(x[i - 1 + shift]), unit, m, low, high, sign);
    s1 -= (m ^ sign) - sign;
    u128 borrow = s2_low < low ? 1 : 0;
    s2_low -= low;
    s2_high -= high + borrow;
    out[i] = double_of(fast_moment<kSd>(s1, s2_low, s2_high, n, unit, d, ld, divisor));
  }
}

// The window of out[i] built afresh in w's form: its exact output.
double exact_output(const double *x, window_moments *w, int64_t i, int64_t shift, int64_t width) {
  clear_sums(w);
  for (int64_t j = i + shift; j < i + shift + width; ++j) window_moments_add(w, term_of(x[j]));
  return double_of(window_moments_value(w));
}

// Slides in pairs of doubles (certified_variance.h) from out[b0 + 1] on, a
// block of finite values below 2^top: each output the certificate proves,
// the others exactly from their window (w's form). The sums start from
// zero, k operations later they lie within k 2^-100 M of the exact ones, M
// = (width + 1) 2^top for S1 and its square for S2 (no partial sum holds
// more than width + 1 values), renormalised every 16 operations. Returns
// the first output not given: b1, or earlier when the certificate fails
// too often to pay (long cancellations, constant stretches), the window
// before it then in w.
template <bool kSd, bool kFma>
[[gnu::always_inline]] inline int64_t slide_certified(const double *x, window_moments *w, int top,
                                                      int64_t b0, int64_t b1, int64_t shift,
                                                      int64_t width, double *out) {
  using namespace certified;
  moment_pairs s{0, 0, 0, 0};
  const double *first = x + b0 + shift;
  for (int64_t j = 0; j < width; ++j) {
    pairs_add<kFma>(s, first[j]);
    if ((j & 15) == 15) pairs_renormalise(s);
  }
  // So that no 16 operations pass without one before the slides' first.
  pairs_renormalise(s);
  double span = static_cast<double>(width + 1);
  // At least 2^-1022: a larger bound, and no subnormal operand.
  double c1 = std::max(span * std::ldexp(kPerOperation, top) * kBoundWiden, kLeastNormal);
  double c2 = span * std::ldexp(kPerOperation, 2 * top) * kBoundWiden + kSquareUnderflow;
  double n = static_cast<double>(width);
  double d = n * (n - 1);
  double inv = 1 / d;
  double ops = n;
  // The bound on N's error (proven_moment_within) from the block's: |S1|
  // and |h1| at most M1 (1 + 2^-40), h2 at most M2 (1 + 2^-40), b1 at most
  // b1max, and between renormalisations |l1| <= 17 u M1, |l2| <= 33 u M2,
  // both below 2^-47 of theirs. ops K + K0 then covers n b2 + (2 |S1| +
  // b1) b1 + l1^2 + 2^-50 (2^-52 (|n h2| + h1^2) + |n l2| + |2 h1 l1|).
  constexpr double kLoose = 1 + 0x1p-40;
  double m1 = span * std::ldexp(1.0, top) * kLoose;
  double m2 = span * std::ldexp(1.0, 2 * top) * kLoose;
  double b1max = (n + 2 * static_cast<double>(b1 - b0)) * c1;
  double per_op = (n * c2 + (2 * m1 + 3 * b1max) * c1) * kLoose;
  double fixed = ((0x1p-52 * (n * m2 + m1 * m1) + 0x1p-47 * n * m2 + 0x1p-46 * m1 * m1) * 0x1p-50 +
                  0x1p-94 * m1 * m1) * kLoose;
  int64_t failed = 0;
  for (int64_t i = b0 + 1; i < b1; ++i) {
    pairs_add<kFma>(s, x[i - 1 + shift + width]);
    pairs_remove<kFma>(s, x[i - 1 + shift]);
    ops += 2;
    if (((i - b0) & 7) == 0) pairs_renormalise(s);
    double v;
    if (proven_moment_within<kFma>(s, ops * per_op + fixed, n, d, inv, kSd, &v)) [[likely]] {
      out[i] = v;
      continue;
    }
    out[i] = exact_output(x, w, i, shift, width);
    // Each failure costs a window built afresh, width adds: past about one
    // add per two outputs (after a few failures), the exact slides are
    // cheaper.
    if (++failed * width > 2 * (i - b0) + 256) return i + 1;
  }
  return b1;
}

template <bool kSd>
int64_t slide_split(const double *x, window_moments *w, int top, int64_t b0, int64_t b1,
                    int64_t shift, int64_t width, double *out) {
  return slide_certified<kSd, false>(x, w, top, b0, b1, shift, width, out);
}

#ifdef MRV_HAVE_FMA_LANES
template <bool kSd>
MRV_FMA_TARGET int64_t slide_fused(const double *x, window_moments *w, int top, int64_t b0,
                                   int64_t b1, int64_t shift, int64_t width, double *out) {
  return slide_certified<kSd, true>(x, w, top, b0, b1, shift, width, out);
}
#endif

// The certified slides, by fused multiply-add where the processor has it
// (the same outputs: each is the exact moment rounded).
template <bool kSd>
int64_t slide_pairs(const double *x, window_moments *w, int top, int64_t b0, int64_t b1,
                    int64_t shift, int64_t width, double *out) {
#ifdef MRV_HAVE_FMA_LANES
  if (product_path() == ProductPath::fma)
    return slide_fused<kSd>(x, w, top, b0, b1, shift, width, out);
#endif
  return slide_split<kSd>(x, w, top, b0, b1, shift, width, out);
}

template <class T>
void run_block(const T *x, int64_t width, int32_t flags, int64_t b0, int64_t b1, int64_t shift,
               double *out) {
  // The squares and scalings of the slow form, and the root's guess, in
  // the default modes.
  DefaultFloatingModes modes;
  int64_t lo = b0 + shift;
  window_plan plan;
  plan_values(&plan, x, lo, b1 - 1 + shift + width);
  window_moments w;
  window_moments_start(&w, plan, width, flags);
  for (int64_t i = lo; i < lo + width; ++i) window_moments_add(&w, term_of(x[i]));
  out[b0] = double_of(window_moments_value(&w));
  if constexpr (std::is_same_v<T, double>) {
    if (plan.others == 0 && width >= 2 && width < certified::kLongestMoment &&
        plan.top >= plan.low) {
      int64_t next = (flags & kWindowSd)
                         ? slide_pairs<true>(x, &w, plan.top, b0, b1, shift, width, out)
                         : slide_pairs<false>(x, &w, plan.top, b0, b1, shift, width, out);
      if (next == b1) return;
      // w holds the window of out[next - 1]: the exact slides go on from there.
      b0 = next - 1;
    }
    if (!w.slow && plan.others == 0 && width >= 2) {
      if (flags & kWindowSd)
        slide_fixed<true>(x, &w, b0, b1, shift, width, out);
      else
        slide_fixed<false>(x, &w, b0, b1, shift, width, out);
      return;
    }
  }
  for (int64_t i = b0 + 1; i < b1; ++i) {
    window_moments_remove(&w, term_of(x[i - 1 + shift]));
    window_moments_add(&w, term_of(x[i - 1 + shift + width]));
    out[i] = double_of(window_moments_value(&w));
  }
}

}  // namespace

template <class T>
void window_moments_blocks(const T *x, int64_t width, int32_t flags, int64_t first, int64_t end,
                           int64_t shift, int64_t from, int64_t to,
                           [[maybe_unused]] int nthreads, double *out) {
  int64_t block = window_moments_block(width);
#ifdef _OPENMP
#pragma omp parallel for num_threads(nthreads) schedule(static, 1) if (nthreads > 1)
#endif
  for (int64_t b = from; b < to; ++b) {
    int64_t b0 = first + b * block;
    int64_t b1 = std::min(end, b0 + block);
    if (b0 < b1) run_block(x, width, flags, b0, b1, shift, out);
  }
}

template void window_moments_blocks<double>(const double *, int64_t, int32_t, int64_t, int64_t,
                                            int64_t, int64_t, int64_t, int, double *);
template void window_moments_blocks<int64_t>(const int64_t *, int64_t, int32_t, int64_t, int64_t,
                                             int64_t, int64_t, int64_t, int, double *);

template <class T>
void window_moments_adaptive(const T *x, const int *widths, double fill, int64_t from,
                             int64_t to, window_moments *w, int64_t *lo, int64_t *hi,
                             double *out) {
  DefaultFloatingModes modes;
  for (int64_t i = from; i < to; ++i) {
    int64_t width = widths[i];
    if (width > i + 1) {
      out[i] = fill;
      continue;
    }
    int64_t a = i + 1 - width, b = i + 1;
    int64_t cost = std::abs(a - *lo) + std::abs(b - *hi);
    if (cost > width || a >= *hi || b <= *lo) {
      clear_sums(w);
      for (int64_t j = a; j < b; ++j) window_moments_add(w, term_of(x[j]));
    } else {
      // Out first, so that the window never holds more than the wider one.
      for (int64_t j = *lo; j < a; ++j) window_moments_remove(w, term_of(x[j]));
      for (int64_t j = b; j < *hi; ++j) window_moments_remove(w, term_of(x[j]));
      for (int64_t j = a; j < *lo; ++j) window_moments_add(w, term_of(x[j]));
      for (int64_t j = *hi; j < b; ++j) window_moments_add(w, term_of(x[j]));
    }
    *lo = a;
    *hi = b;
    out[i] = double_of(window_moments_value(w));
  }
}

template void window_moments_adaptive<double>(const double *, const int *, double, int64_t,
                                              int64_t, window_moments *, int64_t *, int64_t *,
                                              double *);
template void window_moments_adaptive<int64_t>(const int64_t *, const int *, double, int64_t,
                                               int64_t, window_moments *, int64_t *, int64_t *,
                                               double *);

}  // namespace mrv
