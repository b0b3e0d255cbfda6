// The two forms of a window's exact sum: a 128-bit fixed-point integer, and the
// small accumulator in normal form; rounding and exact division of the
// first, the moves between them, and the counts of infinities and NaNs.
#include "core/running/exact_window.h"

#include "core/accumulator/small_internal.h"

namespace window = mrv::exact_window;

using window::span;
using window::u128;

namespace {

using window::kFixedBits;
using window::kSmallestExponent;
using window::parts;
using window::parts_of;
using window::is_zero;
using window::round_magnitude;
using window::window_go_slow;

constexpr int kSpareTopBits = 16;    // room left above the largest value seen
constexpr int kHighestUnit = 898;    // unit + 125 <= 1023: the sum splits into doubles
constexpr int kLowestUnit = -1074;
constexpr uint32_t kMissingLowWord = 1954;


inline u128 fixed_of(const sacc_exact_window *r) {
  return (static_cast<u128>(r->fixed_high) << 64) | r->fixed_low;
}
inline void set_fixed(sacc_exact_window *r, u128 s) {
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

}  // namespace

uint64_t window::round_magnitude(u128 m, int unit, bool negative) {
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

namespace {

// Zero, subnormal and infinite results.
uint64_t round_rare(u128 m, int unit, uint64_t sign) {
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

}  // namespace

// s * 2^unit / d rounded once: the magnitude is shifted up to bit 127 so that
// the quotient keeps at least 96 bits, and a remainder sets its bit 0, far
// below the rounding point.
uint64_t window::divide_fixed(u128 s, int unit, uint64_t d) {
  bool negative = static_cast<int64_t>(static_cast<uint64_t>(s >> 64)) < 0;
  u128 m = negative ? -s : s;
  if (m == 0) return 0;
  int shift = 128 - bit_width128(m);
  m <<= shift;
  u128 q = m / d;
  if (m % d != 0) q |= 1;
  return round_magnitude(q, unit - shift, negative);
}

// The unit leaves kSpareTopBits for larger values when the span's low end
// allows.
bool window::unit_for(const span &s, int headroom, int *unit) {
  int lowest_fitting = s.top + headroom - kFixedBits;
  int u = std::min({s.low, lowest_fitting + kSpareTopBits, kHighestUnit});
  u = std::max(u, kLowestUnit);
  if (u < lowest_fitting) return false;
  *unit = u;
  return true;
}

namespace {

// ---------------------------------------------------------------------------
// The slow form: the small accumulator kept in normal form after every
// update, so that one costs a carry walk from the chunks it touched.

void normal_add(sacc_exact_window *r, uint64_t b) { sacc_small_add_normal(&r->acc, &r->top, b); }

// The exact double m * 2^e, m < 2^53, e >= -1074, m * 2^e < 2^1024.
uint64_t exact_double_bits(uint64_t m, int e) {
  int lead = e + 63 - std::countl_zero(m);
  if (lead < -1022) return m << (e + 1074);
  int p = lead - e;  // m's leading bit
  uint64_t fraction = (m << (mrv::kFractionBits - p)) & mrv::kFractionMask;
  return (static_cast<uint64_t>(lead + mrv::kExponentBias) << mrv::kFractionBits) | fraction;
}

}  // namespace

// The fixed-point magnitude splits into three 53-bit pieces, each an exact
// double (the unit keeps them in range).
void window::window_go_slow(sacc_exact_window *r) {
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

namespace {

// ---------------------------------------------------------------------------
// Adding and removing one value.

inline bool is_missing(uint64_t b) { return static_cast<uint32_t>(b) == kMissingLowWord; }

// Counts an infinity or NaN in (delta 1) or out (delta -1).
void count_nonfinite(sacc_exact_window *r, uint64_t b, int64_t delta) {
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
inline bool fixed_term(const sacc_exact_window *r, uint64_t b, u128 *term) {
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

// A finite nonzero value in. The first one held by an unplanned window picks
// the unit; one the fixed point cannot hold moves the sum to the slow form.
void add_finite(sacc_exact_window *r, uint64_t b) {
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
      window_go_slow(r);
      normal_add(r, b);
      return;
    }
    set_fixed(r, 0);
  }
  u128 term = 0;
  if (!fixed_term(r, b, &term)) {
    window_go_slow(r);
    normal_add(r, b);
    return;
  }
  set_fixed(r, fixed_of(r) + signed_term(term, b));
}

}  // namespace

void window::window_add(sacc_exact_window *r, uint64_t b) {
  if (mrv::is_nonfinite_bits(b)) {
    count_nonfinite(r, b, 1);
  } else if (is_zero(b)) {
    ++r->held;
  } else {
    add_finite(r, b);
  }
}

// In the fixed form a value held is a multiple of the unit that fits, since
// it came in under the same unit.
void window::window_remove(sacc_exact_window *r, uint64_t b) {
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

uint64_t window::window_value(sacc_exact_window *r) {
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
void window::window_init(sacc_exact_window *r, int64_t max_terms, int32_t flags) {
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

void window::window_rebuild(sacc_exact_window *r, const double *x, int64_t lo, int64_t hi) {
  r->held = r->nonzero = r->missing = r->nan = r->pos_inf = r->neg_inf = 0;
  r->slow_steps = 0;
  span s;
  for (int64_t i = lo; i < hi; ++i) {
    uint64_t b = mrv::bits_of(x[i]);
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
      uint64_t b = mrv::bits_of(x[i]);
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
    uint64_t b = mrv::bits_of(x[i]);
    if (!mrv::is_nonfinite_bits(b)) sacc_small_add1(&r->acc, x[i]);
  }
  r->top = sacc_small_propagate_carries(&r->acc);
}

