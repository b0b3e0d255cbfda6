// Internal operations of the small accumulator, shared by the core's files.
#ifndef MORVANE_CORE_SMALL_INTERNAL_H
#define MORVANE_CORE_SMALL_INTERNAL_H

#include "core/base/bits.h"
#include "core/accumulator/sacc.h"

// Carry counter after a carry propagation (one less than after set-up) and
// after a merge, which leaves chunks within [-2^33, 2^33).
constexpr int32_t SMALL_COUNTER_AFTER_PROPAGATION = 2046;
constexpr int32_t SMALL_COUNTER_AFTER_MERGE = 2045;

// Brings the record into normal form (chunks below the top in [0, 2^32), the
// top one carrying the sign and never -1 unless it is chunk 0), records an
// overflow in `nan`, and returns the index of the top nonzero chunk (0 for a
// zero value; meaningless after an overflow). carry_counter becomes 2046.
int32_t sacc_small_propagate_carries(sacc_small_accumulator *acc);

// Records an infinity or NaN given by its pattern (OVERFLOW_NAN included).
void sacc_small_record_nonfinite(sacc_small_accumulator *acc, int64_t pattern);

// Rounds the chunk value, ignoring `inf`; reads `nan` after its propagation.
double sacc_small_round_chunks(sacc_small_accumulator *acc);

// Rounds a chunk value already in normal form with top chunk t, reading
// at most three chunks plus, to break an apparent tie, the ones below.
double sacc_small_round_normal(const sacc_small_accumulator *acc, int t);

// Divides the chunk value on a private copy; expects `inf` and `nan` zero.
double sacc_small_divide_chunks(const sacc_small_accumulator *acc, uint32_t divisor);

// Adds a zero, a subnormal, an infinity or a NaN: the rare cases.
void sacc_small_add_unusual(sacc_small_accumulator *acc, uint64_t pattern);

// Adds one value, given by its pattern, into chunks k and k + 1. Does not
// touch carry_counter: the callers keep the counter schedule.
inline void sacc_small_add_pattern(sacc_small_accumulator *acc, uint64_t b) {
  uint64_t exponent = mrv::biased_exponent(b);
  // Exponents 1 to 2046 are normal numbers; 0 and 2047 go the slow way.
  if (exponent - 1 >= mrv::kMaxFiniteExponent) [[unlikely]] {
    sacc_small_add_unusual(acc, b);
    return;
  }
  uint64_t magnitude = (b & mrv::kFractionMask) | mrv::kImplicitBit;
  unsigned k = static_cast<unsigned>(exponent >> 5);
  unsigned shift = static_cast<unsigned>(exponent & 31);
  // low + high * 2^32 == magnitude * 2^shift; only the low 32 bits of the
  // (wrapping) left shift are kept.
  int64_t low = static_cast<int64_t>((magnitude << shift) & mrv::kLow32);
  int64_t high = static_cast<int64_t>(magnitude >> (mrv::kChunkBits - shift));
  int64_t negative = static_cast<int64_t>(b) >> 63;  // 0, or all ones
  acc->chunk[k] += (low ^ negative) - negative;
  acc->chunk[k + 1] += (high ^ negative) - negative;
}

// Adds one finite nonzero value, given by its pattern, to a record kept in
// normal form whose top nonzero chunk is *top: every chunk below the top is
// in [0, 2^32) before the add and one value changes two chunks by less than
// 2^52, so a carry walk up from the chunks it landed on restores the form
// unless the top moves; only then is the whole record propagated (which also
// records an overflow). Does not touch carry_counter.
inline void sacc_small_add_normal(sacc_small_accumulator *acc, int32_t *top, uint64_t b) {
  constexpr int64_t kChunkMax = (int64_t{1} << mrv::kChunkBits) - 1;
  uint64_t e = mrv::biased_exponent(b);
  int k = e == 0 ? 0 : static_cast<int>(e >> 5);
  sacc_small_add_pattern(acc, b);
  int t = *top;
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
    // The top chunk of a normal form: in [1, 2^32), or in [-2^32, -2] (a
    // negative value whose top is -1 would belong one chunk lower).
    int64_t top_chunk = c[t];
    normal = j < t || (top_chunk >= 1 && top_chunk <= kChunkMax) ||
             (top_chunk >= -(kChunkMax + 1) && top_chunk <= -2);
  }
  if (!normal) *top = sacc_small_propagate_carries(acc);
}

#endif  // MORVANE_CORE_SMALL_INTERNAL_H
