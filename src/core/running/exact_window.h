// The exact sum of a changing set of values in its two forms (see
// rolling.h), shared by the sliding windows and the running sums. Internal
// to the core.
#ifndef MORVANE_CORE_EXACT_RUN_H
#define MORVANE_CORE_EXACT_RUN_H

#include <algorithm>
#include <bit>

#include "core/base/bits.h"
#include "core/running/rolling.h"

namespace mrv::exact_window {

using u128 = unsigned __int128;

constexpr int kFixedBits = 125;      // |fixed sum| < 2^125: no 128-bit overflow
constexpr int kSmallestExponent = -1074;  // weight of a subnormal's fraction bit 0

// |v| = sig * 2^exp with sig < 2^53, for a finite nonzero pattern.
struct parts {
  uint64_t sig;
  int exp;
};

inline parts parts_of(uint64_t b) {
  uint64_t e = biased_exponent(b);
  uint64_t fraction = b & kFractionMask;
  if (e == 0) return {fraction, kSmallestExponent};
  return {fraction | kImplicitBit, static_cast<int>(e) - 1075};
}

inline bool is_zero(uint64_t b) { return (b & ~kSignMask) == 0; }

// The span of a set of finite nonzero values: each below 2^top, each a
// multiple of 2^low.
struct span {
  int top = -2000;
  int low = 2000;
  void add(uint64_t b) {
    parts p = parts_of(b);
    top = std::max(top, p.exp + kSignificandBits);
    low = std::min(low, p.exp + std::countr_zero(p.sig));
  }
};

// The fixed-point unit for a span, or false when the sum of up to
// 2^headroom of its values does not fit in 125 bits at any unit.
bool unit_for(const span &s, int headroom, int *unit);

// A window holding no values, which will never hold more than max_terms.
void window_init(sacc_exact_window *r, int64_t max_terms, int32_t flags);
// One value in, or one held value out; an infinity or NaN is only counted.
void window_add(sacc_exact_window *r, uint64_t b);
void window_remove(sacc_exact_window *r, uint64_t b);
// The window's output, by the rules of rolling.h.
uint64_t window_value(sacc_exact_window *r);
// Holds exactly x[lo, hi), in the fixed form when those values allow.
void window_rebuild(sacc_exact_window *r, const double *x, int64_t lo, int64_t hi);
// Moves the sum into the slow form.
void window_go_slow(sacc_exact_window *r);

uint64_t round_magnitude(u128 m, int unit, bool negative);
uint64_t divide_fixed(u128 s, int unit, uint64_t d);

// Whether the inline loops may run: the fixed form, and no infinity or NaN
// held (whose outputs the counts decide).
inline bool inline_ready(const sacc_exact_window *r) {
  return !r->slow && (r->missing | r->nan | r->pos_inf | r->neg_inf) == 0;
}

// The shift that puts pattern b's significand at the unit, as unsigned: at
// most max_shift exactly when b is a normal value the fixed form holds
// without a check (zeros, subnormals and non-finite patterns all land far
// outside, given the unit's range).
inline unsigned shift_at(uint64_t b, int unit) {
  return static_cast<unsigned>(static_cast<int>(biased_exponent(b)) - 1075 - unit);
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
  uint64_t sig = (b & kFractionMask) | kImplicitBit;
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
  uint64_t sign = negative & kSignMask;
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
      return sign | ((static_cast<uint64_t>(lead + 1022) << kFractionBits) + q);
    }
  }
  return round_magnitude((static_cast<u128>(high) << 64) | low, unit, negative != 0);
}

inline wide wide_of(const sacc_exact_window *r) { return {r->fixed_low, r->fixed_high}; }
inline void set_wide(sacc_exact_window *r, wide s) {
  r->fixed_low = s.low;
  r->fixed_high = s.high;
}

inline unsigned max_shift_of(const sacc_exact_window *r) {
  return static_cast<unsigned>(kFixedBits - r->headroom - kSignificandBits);
}

}  // namespace mrv::exact_window

#endif  // MORVANE_CORE_EXACT_RUN_H
