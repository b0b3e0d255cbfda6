#include "rolling.h"

#include <algorithm>
#include <bit>

#include "small_internal.h"

namespace {

using u128 = unsigned __int128;

constexpr int kFixedBits = 125;      // |fixed sum| < 2^125: no 128-bit overflow
constexpr int kSpareTopBits = 16;    // room left above the largest value seen
constexpr int kHighestUnit = 898;    // unit + 125 <= 1023: the sum splits into doubles
constexpr int kLowestUnit = -1074;
constexpr int64_t kRetrySteps = 4096;  // slow updates before the fast form is tried again
constexpr int64_t kChunkMax = (int64_t{1} << mrv::kChunkBits) - 1;
constexpr uint32_t kMissingLowWord = 1954;
constexpr int kSmallestExponent = -1074;  // weight of a subnormal's fraction bit 0

// |v| = sig * 2^exp with sig < 2^53, for a finite nonzero pattern.
struct parts {
  uint64_t sig;
  int exp;
};

inline parts parts_of(uint64_t b) {
  uint64_t e = mrv::biased_exponent(b);
  uint64_t fraction = b & mrv::kFractionMask;
  if (e == 0) return {fraction, kSmallestExponent};
  return {fraction | mrv::kImplicitBit, static_cast<int>(e) - 1075};
}

inline bool is_zero(uint64_t b) { return (b & ~mrv::kSignMask) == 0; }

// The span of a set of finite nonzero values: each below 2^top, each a
// multiple of 2^low.
struct span {
  int top = -2000;
  int low = 2000;
  void add(uint64_t b) {
    parts p = parts_of(b);
    top = std::max(top, p.exp + mrv::kSignificandBits);
    low = std::min(low, p.exp + std::countr_zero(p.sig));
  }
};

// The fixed-point unit for a span, or false when the sum of up to
// 2^headroom of its values does not fit in 125 bits at any unit. The unit
// leaves kSpareTopBits for larger values when the span's low end allows.
bool unit_for(const span &s, int headroom, int *unit) {
  int lowest_fitting = s.top + headroom - kFixedBits;
  int u = std::min({s.low, lowest_fitting + kSpareTopBits, kHighestUnit});
  u = std::max(u, kLowestUnit);
  if (u < lowest_fitting) return false;
  *unit = u;
  return true;
}

inline u128 fixed_of(const sacc_exact_run *r) {
  return (static_cast<u128>(r->fixed_high) << 64) | r->fixed_low;
}
inline void set_fixed(sacc_exact_run *r, u128 s) {
  r->fixed_low = static_cast<uint64_t>(s);
  r->fixed_high = static_cast<uint64_t>(s >> 64);
}

inline int bit_width128(u128 m) {
  uint64_t high = static_cast<uint64_t>(m >> 64);
  return high != 0 ? 128 - std::countl_zero(high) : 64 - std::countl_zero(static_cast<uint64_t>(m));
}

// m * 2^unit rounded once, ties to even, with integer operations only (so no
// floating-point mode matters). The last place is 2^lsb: 53 bits below the
// leading one, or 2^-1074 for a subnormal; the pattern (lsb + 1074) * 2^52 +
// q then encodes normal, subnormal and carried results alike, and a carry
// out of the largest binade gives the pattern of infinity.
uint64_t round_rare(u128 m, int unit, uint64_t sign);

inline uint64_t round_magnitude(u128 m, int unit, bool negative) {
  uint64_t sign = static_cast<uint64_t>(negative) << 63;
  int bits = bit_width128(m);
  int lead = unit + bits - 1;
  if (bits != 0 && lead >= -1022 && lead < 1024) {
    // A normal result: the leading 64 bits, the rest folded into a sticky
    // bit, then the round-up decided without a branch (it is as random as
    // the data).
    uint64_t high = static_cast<uint64_t>(m >> 64);
    uint64_t low = static_cast<uint64_t>(m);
    uint64_t top;
    uint64_t sticky = 0;
    if (high != 0) {
      int lz = std::countl_zero(high);  // 0 to 63; the double shift avoids a shift by 64
      top = (high << lz) | ((low >> 1) >> (63 - lz));
      sticky = (low << lz) != 0;
    } else {
      top = low << std::countl_zero(low);
    }
    uint64_t q = top >> 11;
    uint64_t round_bit = (top >> 10) & 1;
    uint64_t rest = (top & 0x3FF) | sticky;
    q += round_bit & ((rest != 0) | (q & 1));
    return sign | ((static_cast<uint64_t>(lead + 1022) << mrv::kFractionBits) + q);
  }
  return round_rare(m, unit, sign);
}

// Zero, subnormal and infinite results.
[[gnu::noinline]] uint64_t round_rare(u128 m, int unit, uint64_t sign) {
  if (m == 0) return 0;
  int bits = bit_width128(m);
  int lead = unit + bits - 1;
  if (lead >= 1024) return sign | mrv::kPosInfBits;
  int lsb = std::max(lead - mrv::kFractionBits, kSmallestExponent);
  int drop = lsb - unit;
  uint64_t q;
  if (drop <= 0) {
    q = static_cast<uint64_t>(m) << -drop;
  } else {
    q = static_cast<uint64_t>(m >> drop);
    u128 rest = m & ((u128{1} << drop) - 1);
    u128 half = u128{1} << (drop - 1);
    if (rest > half || (rest == half && (q & 1))) ++q;
  }
  return sign | ((static_cast<uint64_t>(lsb + 1074) << mrv::kFractionBits) + q);
}

inline uint64_t round_fixed(u128 s, int unit) {
  int64_t high = static_cast<int64_t>(static_cast<uint64_t>(s >> 64));
  u128 mask = static_cast<u128>(static_cast<__int128>(high >> 63));
  return round_magnitude((s ^ mask) - mask, unit, high < 0);
}
// s * 2^unit / d rounded once: the magnitude is shifted up to bit 127 so that
// the quotient keeps at least 96 bits, and a remainder sets its bit 0, far
// below the rounding point.
uint64_t divide_fixed(u128 s, int unit, uint64_t d) {
  bool negative = static_cast<int64_t>(static_cast<uint64_t>(s >> 64)) < 0;
  u128 m = negative ? -s : s;
  if (m == 0) return 0;
  int shift = 128 - bit_width128(m);
  m <<= shift;
  u128 q = m / d;
  if (m % d != 0) q |= 1;
  return round_magnitude(q, unit - shift, negative);
}

// ---------------------------------------------------------------------------
// The slow form: the small accumulator kept in normal form after every
// update, so that one costs a carry walk from the chunks it touched.

bool normal_top(int64_t c) { return (c >= 1 && c <= kChunkMax) || (c >= -(kChunkMax + 1) && c <= -2); }

void normal_add(sacc_exact_run *r, uint64_t b) {
  sacc_small_accumulator *acc = &r->acc;
  uint64_t e = mrv::biased_exponent(b);
  int k = e == 0 ? 0 : static_cast<int>(e >> 5);
  sacc_small_add_pattern(acc, b);
  int t = r->top;
  int64_t *c = acc->chunk;
  bool normal = false;
  if (k < t) {
    int64_t carry = c[k] >> mrv::kChunkBits;
    c[k] &= kChunkMax;
    c[k + 1] += carry;
    int j = k + 1;
    for (; j < t; ++j) {
      carry = c[j] >> mrv::kChunkBits;
      if (carry == 0) break;
      c[j] &= kChunkMax;
      c[j + 1] += carry;
    }
    normal = j < t || normal_top(c[t]);
  }
  if (!normal) r->top = sacc_small_propagate_carries(acc);
}

// The exact double m * 2^e, m < 2^53, e >= -1074, m * 2^e < 2^1024.
uint64_t exact_double_bits(uint64_t m, int e) {
  int lead = e + 63 - std::countl_zero(m);
  if (lead < -1022) return m << (e + 1074);
  int p = lead - e;  // m's leading bit
  uint64_t fraction = (m << (mrv::kFractionBits - p)) & mrv::kFractionMask;
  return (static_cast<uint64_t>(lead + mrv::kExponentBias) << mrv::kFractionBits) | fraction;
}

// Moves the fixed-point sum into the accumulator: its magnitude splits into
// three 53-bit pieces, each an exact double (the unit keeps them in range).
void go_slow(sacc_exact_run *r) {
  u128 s = fixed_of(r);
  bool negative = static_cast<int64_t>(r->fixed_high) < 0;
  u128 m = negative ? -s : s;
  sacc_small_init(&r->acc);
  for (int piece = 0; piece < 3; ++piece) {
    uint64_t bits = static_cast<uint64_t>(m >> (53 * piece)) & ((uint64_t{1} << 53) - 1);
    if (bits == 0) continue;
    uint64_t pattern = exact_double_bits(bits, r->unit + 53 * piece);
    sacc_small_add1(&r->acc, mrv::double_of(pattern | (negative ? mrv::kSignMask : 0)));
  }
  r->top = sacc_small_propagate_carries(&r->acc);
  r->slow = 1;
  r->slow_steps = 0;
}

// ---------------------------------------------------------------------------
// Adding and removing one value.

inline bool is_missing(uint64_t b) { return static_cast<uint32_t>(b) == kMissingLowWord; }

// Counts an infinity or NaN in (delta 1) or out (delta -1).
void count_nonfinite(sacc_exact_run *r, uint64_t b, int64_t delta) {
  if (mrv::is_nan_bits(b)) {
    if (r->flags & SACC_ROLL_SKIP_NAN) return;
    if (is_missing(b))
      r->missing += delta;
    else
      r->nan += delta;
  } else if (b & mrv::kSignMask) {
    r->neg_inf += delta;
  } else {
    r->pos_inf += delta;
  }
  r->held += delta;
}

// The value as a multiple of 2^unit when it is one and fits; shift range
// checked by the caller's fast test or here.
inline bool fixed_term(const sacc_exact_run *r, uint64_t b, u128 *term) {
  parts p = parts_of(b);
  int shift = p.exp - r->unit;
  int max_shift = kFixedBits - r->headroom - mrv::kSignificandBits;
  if (shift >= 0) {
    if (shift > max_shift) return false;
    *term = static_cast<u128>(p.sig) << shift;
  } else {
    if (shift < -mrv::kSignificandBits || (p.sig & ((uint64_t{1} << -shift) - 1)) != 0) return false;
    *term = p.sig >> -shift;
  }
  return true;
}

// m with the sign of pattern b, without a branch (signs are as random as
// the data).
inline u128 signed_term(u128 m, uint64_t b) {
  u128 mask = static_cast<u128>(static_cast<__int128>(static_cast<int64_t>(b) >> 63));
  return (m ^ mask) - mask;
}

// A finite nonzero value in. The first one held by an unplanned run picks
// the unit; one the fixed point cannot hold moves the sum to the slow form.
void add_finite(sacc_exact_run *r, uint64_t b) {
  ++r->held;
  ++r->nonzero;
  if (r->slow) {
    normal_add(r, b);
    return;
  }
  if (r->nonzero == 1 && !r->planned) {
    span s;
    s.add(b);
    if (!unit_for(s, r->headroom, &r->unit)) {
      go_slow(r);
      normal_add(r, b);
      return;
    }
    set_fixed(r, 0);
  }
  u128 term = 0;
  if (!fixed_term(r, b, &term)) {
    go_slow(r);
    normal_add(r, b);
    return;
  }
  set_fixed(r, fixed_of(r) + signed_term(term, b));
}

void add_value(sacc_exact_run *r, uint64_t b) {
  if (mrv::is_nonfinite_bits(b)) {
    count_nonfinite(r, b, 1);
  } else if (is_zero(b)) {
    ++r->held;
  } else {
    add_finite(r, b);
  }
}

// A value held goes out: in the fixed form it is a multiple of the unit that
// fits, since it came in under the same unit.
void remove_value(sacc_exact_run *r, uint64_t b) {
  if (mrv::is_nonfinite_bits(b)) {
    count_nonfinite(r, b, -1);
    return;
  }
  --r->held;
  if (is_zero(b)) return;
  --r->nonzero;
  if (r->slow) {
    normal_add(r, b ^ mrv::kSignMask);
    return;
  }
  u128 term = 0;
  fixed_term(r, b, &term);
  set_fixed(r, fixed_of(r) - signed_term(term, b));
}

uint64_t run_value(sacc_exact_run *r) {
  if (r->missing > 0) return 0x7FF00000000007A2ULL;
  if (r->nan > 0 || (r->pos_inf > 0 && r->neg_inf > 0)) return mrv::kQuietNanBits;
  if (r->pos_inf > 0) return mrv::kPosInfBits;
  if (r->neg_inf > 0) return mrv::kNegInfBits;
  if (r->flags & SACC_ROLL_MEAN) {
    if (r->held == 0) return mrv::kQuietNanBits;
    uint64_t d = static_cast<uint64_t>(r->held);
    if (r->slow) return mrv::bits_of(sacc_small_div_unsigned(&r->acc, static_cast<uint32_t>(d)));
    return divide_fixed(fixed_of(r), r->unit, d);
  }
  if (r->slow) return mrv::bits_of(sacc_small_round_normal(&r->acc, r->top));
  return round_fixed(fixed_of(r), r->unit);
}

// The accumulator is set up only when the slow form is chosen: a row block
// of running sums would otherwise clear 560 bytes per row for nothing.
void run_init(sacc_exact_run *r, int64_t max_terms, int32_t flags) {
  r->fixed_low = r->fixed_high = 0;
  r->unit = 0;
  r->slow = 0;
  r->top = 0;
  r->planned = 0;
  r->held = r->nonzero = r->missing = r->nan = r->pos_inf = r->neg_inf = 0;
  r->slow_steps = 0;
  r->headroom = static_cast<int32_t>(std::bit_width(static_cast<uint64_t>(max_terms) + 1));
  r->flags = flags;
}

// The window's sum from scratch: the fixed form when its values allow.
void rebuild(sacc_window *w, int64_t lo, int64_t hi) {
  sacc_exact_run *r = &w->run;
  r->held = r->nonzero = r->missing = r->nan = r->pos_inf = r->neg_inf = 0;
  r->slow_steps = 0;
  span s;
  for (int64_t i = lo; i < hi; ++i) {
    uint64_t b = mrv::bits_of(w->x[i]);
    if (mrv::is_nonfinite_bits(b)) {
      count_nonfinite(r, b, 1);
    } else {
      ++r->held;
      if (!is_zero(b)) {
        ++r->nonzero;
        s.add(b);
      }
    }
  }
  w->lo = lo;
  w->hi = hi;
  r->planned = 0;
  if (r->nonzero == 0) {
    r->slow = 0;
    set_fixed(r, 0);
    return;
  }
  if (unit_for(s, r->headroom, &r->unit)) {
    r->slow = 0;
    u128 sum = 0;
    for (int64_t i = lo; i < hi; ++i) {
      uint64_t b = mrv::bits_of(w->x[i]);
      if (mrv::is_nonfinite_bits(b) || is_zero(b)) continue;
      u128 term = 0;
      fixed_term(r, b, &term);
      sum += signed_term(term, b);
    }
    set_fixed(r, sum);
    return;
  }
  r->slow = 1;
  sacc_small_init(&r->acc);
  for (int64_t i = lo; i < hi; ++i) {
    uint64_t b = mrv::bits_of(w->x[i]);
    if (!mrv::is_nonfinite_bits(b)) sacc_small_add1(&r->acc, w->x[i]);
  }
  r->top = sacc_small_propagate_carries(&r->acc);
}

// After enough slow updates, the values that forced the slow form may have
// left the window: try the fast form again.
inline void note_slow_steps(sacc_window *w, int64_t steps) {
  sacc_exact_run *r = &w->run;
  if (!r->slow) return;
  r->slow_steps += steps;
  if (r->slow_steps >= std::max(kRetrySteps, 2 * (w->hi - w->lo))) rebuild(w, w->lo, w->hi);
}

}  // namespace

void sacc_window_init(sacc_window *w, const double *x, int64_t n, int64_t max_width, int32_t flags) {
  w->x = x;
  w->n = n;
  w->lo = 0;
  w->hi = 0;
  run_init(&w->run, max_width, flags);
}

double sacc_window_move(sacc_window *w, int64_t lo, int64_t hi) {
  int64_t cost = (lo > w->lo ? lo - w->lo : w->lo - lo) + (hi > w->hi ? hi - w->hi : w->hi - hi);
  if (lo >= w->hi || hi <= w->lo || cost > hi - lo) {
    rebuild(w, lo, hi);
  } else {
    // Out first, so that the window never holds more than the larger of
    // the two.
    sacc_exact_run *r = &w->run;
    for (int64_t i = w->lo; i < lo; ++i) remove_value(r, mrv::bits_of(w->x[i]));
    for (int64_t i = hi; i < w->hi; ++i) remove_value(r, mrv::bits_of(w->x[i]));
    for (int64_t i = lo; i < w->lo; ++i) add_value(r, mrv::bits_of(w->x[i]));
    for (int64_t i = w->hi; i < hi; ++i) add_value(r, mrv::bits_of(w->x[i]));
    w->lo = lo;
    w->hi = hi;
    note_slow_steps(w, cost);
  }
  return mrv::double_of(run_value(&w->run));
}

namespace {

// Whether the inline loops may run: the fixed form, and no infinity or NaN
// held (whose outputs the counts decide).
inline bool inline_ready(const sacc_exact_run *r) {
  return !r->slow && (r->missing | r->nan | r->pos_inf | r->neg_inf) == 0;
}

// The shift that puts pattern b's significand at the unit, as unsigned: at
// most max_shift exactly when b is a normal value the fixed form holds
// without a check (zeros, subnormals and non-finite patterns all land far
// outside, given the unit's range).
inline unsigned shift_at(uint64_t b, int unit) {
  return static_cast<unsigned>(static_cast<int>(mrv::biased_exponent(b)) - 1075 - unit);
}

// The inline loops keep the fixed-point sum as two 64-bit words and add
// with explicit carries: the compiler keeps these in registers, where it
// spills a 128-bit integer to the stack.
struct wide {
  uint64_t low;
  uint64_t high;
};

// s += the value of pattern b at the unit (shift from shift_at), negated when
// `flip` is all ones. The shift is below 64 for all but the largest values,
// a branch that data rarely flips.
inline void add_term(wide &s, uint64_t b, unsigned shift, uint64_t flip) {
  uint64_t sig = (b & mrv::kFractionMask) | mrv::kImplicitBit;
  uint64_t low, high;
  if (shift < 64) {
    low = sig << shift;
    high = (sig >> 1) >> (63 - shift);  // two shifts: no shift by 64
  } else {
    low = 0;
    high = sig << (shift - 64);
  }
  // Two's complement negation as (m ^ ~0) + 1, folded into the add.
  uint64_t negative = static_cast<uint64_t>(static_cast<int64_t>(b) >> 63) ^ flip;
  uint64_t sum;
  uint64_t carry1 = __builtin_add_overflow(s.low, low ^ negative, &sum);
  uint64_t carry2 = __builtin_add_overflow(sum, negative & 1, &sum);
  s.low = sum;
  s.high += (high ^ negative) + carry1 + carry2;
}

inline uint64_t round_wide(wide s, int unit) {
  uint64_t negative = static_cast<uint64_t>(static_cast<int64_t>(s.high) >> 63);
  uint64_t low;
  uint64_t carry = __builtin_add_overflow(s.low ^ negative, negative & 1, &low);
  uint64_t high = (s.high ^ negative) + carry;
  uint64_t sign = negative & mrv::kSignMask;
  if (high != 0) {
    int lz = std::countl_zero(high);
    int lead = unit + 127 - lz;
    if (lead >= -1022 && lead < 1024) {
      uint64_t top = (high << lz) | ((low >> 1) >> (63 - lz));
      uint64_t sticky = (low << lz) != 0;
      uint64_t q = top >> 11;
      uint64_t round_bit = (top >> 10) & 1;
      uint64_t rest = (top & 0x3FF) | sticky;
      q += round_bit & ((rest != 0) | (q & 1));
      return sign | ((static_cast<uint64_t>(lead + 1022) << mrv::kFractionBits) + q);
    }
  }
  return round_magnitude((static_cast<u128>(high) << 64) | low, unit, negative != 0);
}

inline wide wide_of(const sacc_exact_run *r) { return {r->fixed_low, r->fixed_high}; }
inline void set_wide(sacc_exact_run *r, wide s) {
  r->fixed_low = s.low;
  r->fixed_high = s.high;
}

}  // namespace

void sacc_window_slide(sacc_window *w, int64_t count, double *out) {
  sacc_exact_run *r = &w->run;
  const double *x = w->x;
  unsigned max_shift = static_cast<unsigned>(kFixedBits - r->headroom - mrv::kSignificandBits);
  int64_t j = 0;
  while (j < count) {
    if (inline_ready(r)) {
      // The state in registers while both values are ordinary.
      wide s = wide_of(r);
      int unit = r->unit;
      int64_t lo = w->lo, hi = w->hi;
      bool mean = (r->flags & SACC_ROLL_MEAN) != 0;
      uint64_t held = static_cast<uint64_t>(r->held);
      for (; j < count; ++j, ++lo, ++hi) {
        uint64_t in = mrv::bits_of(x[hi]);
        uint64_t gone = mrv::bits_of(x[lo]);
        unsigned shift_in = shift_at(in, unit);
        unsigned shift_gone = shift_at(gone, unit);
        if (shift_in > max_shift || shift_gone > max_shift) break;
        add_term(s, in, shift_in, 0);
        add_term(s, gone, shift_gone, ~uint64_t{0});
        // Two ordinary values: the number held stays the same.
        out[j] = mrv::double_of(mean ? divide_fixed((static_cast<u128>(s.high) << 64) | s.low, unit, held)
                                     : round_wide(s, unit));
      }
      set_wide(r, s);
      w->lo = lo;
      w->hi = hi;
      if (j == count) break;
    }
    uint64_t in = mrv::bits_of(x[w->hi++]);
    uint64_t gone = mrv::bits_of(x[w->lo++]);
    add_value(r, in);
    remove_value(r, gone);
    note_slow_steps(w, 1);
    out[j++] = mrv::double_of(run_value(r));
  }
}

void sacc_cumulative_init(sacc_cumulative *c, int64_t terms) {
  run_init(&c->run, terms, 0);
  c->plan_top = -2000;
  c->plan_low = 2000;
  c->started = 0;
  c->padding = 0;
}

namespace {

void plan_value(sacc_cumulative *c, double v) {
  uint64_t b = mrv::bits_of(v);
  if (mrv::is_nonfinite_bits(b) || is_zero(b)) return;
  span s{c->plan_top, c->plan_low};
  s.add(b);
  c->plan_top = s.top;
  c->plan_low = s.low;
  c->run.planned = 1;
}

void start(sacc_cumulative *c) {
  c->started = 1;
  sacc_exact_run *r = &c->run;
  if (!r->planned) return;
  span s{c->plan_top, c->plan_low};
  if (!unit_for(s, r->headroom, &r->unit)) go_slow(r);
}

inline double step(sacc_cumulative *c, double v) {
  add_value(&c->run, mrv::bits_of(v));
  return mrv::double_of(run_value(&c->run));
}

}  // namespace

void sacc_cumulative_expect(sacc_cumulative *c, const double *x, int64_t n, int64_t stride) {
  for (int64_t i = 0; i < n; ++i) plan_value(c, x[i * stride]);
}

void sacc_cumulative_along(sacc_cumulative *c, const double *x, int64_t n, int64_t stride,
                           double *out, int64_t out_stride) {
  if (!c->started) start(c);
  sacc_exact_run *r = &c->run;
  unsigned max_shift = static_cast<unsigned>(kFixedBits - r->headroom - mrv::kSignificandBits);
  int64_t i = 0;
  while (i < n) {
    if (inline_ready(r)) {
      wide s = wide_of(r);
      int unit = r->unit;
      int64_t start_i = i;
      for (; i < n; ++i) {
        uint64_t b = mrv::bits_of(x[i * stride]);
        unsigned shift = shift_at(b, unit);
        if (shift > max_shift) break;
        add_term(s, b, shift, 0);
        out[i * out_stride] = mrv::double_of(round_wide(s, unit));
      }
      set_wide(r, s);
      r->held += i - start_i;
      r->nonzero += i - start_i;
      if (i == n) break;
    }
    out[i * out_stride] = step(c, x[i * stride]);
    ++i;
  }
}

void sacc_cumulative_expect_across(sacc_cumulative *c, int64_t count, const double *x) {
  for (int64_t i = 0; i < count; ++i) plan_value(&c[i], x[i]);
}

void sacc_cumulative_across(sacc_cumulative *c, int64_t count, const double *x, double *out) {
  for (int64_t i = 0; i < count; ++i) {
    sacc_exact_run *r = &c[i].run;
    if (!c[i].started) start(&c[i]);
    uint64_t b = mrv::bits_of(x[i]);
    unsigned shift = shift_at(b, r->unit);
    if (inline_ready(r) && shift <= static_cast<unsigned>(kFixedBits - r->headroom - mrv::kSignificandBits)) {
      wide s = wide_of(r);
      add_term(s, b, shift, 0);
      set_wide(r, s);
      ++r->held;
      ++r->nonzero;
      out[i] = mrv::double_of(round_wide(s, r->unit));
    } else {
      out[i] = step(&c[i], x[i]);
    }
  }
}
