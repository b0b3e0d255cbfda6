#include "running.h"

#include <bit>

#include "small_internal.h"

namespace {

constexpr int64_t kChunkMax = (int64_t{1} << mrv::kChunkBits) - 1;

// A top chunk of normal form: positive in [1, 2^32 - 1], negative in
// [-2^32, -2] (never -1, which carries no significant bit).
bool normal_top(int64_t c) { return (c >= 1 && c <= kChunkMax) || (c >= -(kChunkMax + 1) && c <= -2); }

// Rounding from the top two chunks alone, through the hardware's correctly
// rounded integer-to-double conversion. The magnitude M of the top two chunks
// has at least 54 significant bits here, and the chunks below only move the
// value by less than one unit of M's last bit (up for a positive value, down
// for a negative one). That can change the rounding only when the bits that
// M drops are exactly one half, or, for a negative value, all zero (M - delta
// may then fall into the binade below); both are left to the full rounding. Scaling
// by a power of two is exact while the result stays normal: t >= 3 keeps it
// far above the subnormal range, and an overflow rounds to the infinity that
// correct rounding gives too.
bool round_from_top(const sacc_small_accumulator *acc, int t, double *result) {
  if (t < 3) return false;
  int64_t top = acc->chunk[t];
  uint64_t below = static_cast<uint64_t>(acc->chunk[t - 1]);
  bool negative = top < 0;
  if (top <= -(kChunkMax + 1)) return false;  // magnitude 2^64 does not fit
  uint64_t magnitude = negative ? (static_cast<uint64_t>(-top) << mrv::kChunkBits) - below
                                : (static_cast<uint64_t>(top) << mrv::kChunkBits) | below;
  int significant = 64 - std::countl_zero(magnitude);
  int dropped = significant - 53;
  if (dropped < 1) return false;
  uint64_t half = uint64_t{1} << (dropped - 1);
  uint64_t dropped_bits = magnitude & ((half << 1) - 1);
  if (dropped_bits == half) return false;
  // A negative value whose dropped bits are zero may lie just below a power
  // of two, in the binade below M, where the last place is finer.
  if (negative && dropped_bits == 0) return false;
  double scale = mrv::double_of(static_cast<uint64_t>(32 * (t - 1) - 1075 + 1023) << mrv::kFractionBits);
  double value = static_cast<double>(magnitude) * scale;
  *result = negative ? -value : value;
  return true;
}

double precedence_value(sacc_running_sum *sum) {
  sacc_small_accumulator *acc = &sum->acc;
  if (acc->nan != 0) return mrv::double_of(static_cast<uint64_t>(acc->nan));
  if (acc->inf != 0) return mrv::double_of(static_cast<uint64_t>(acc->inf));
  double value;
  if (round_from_top(acc, sum->top, &value)) return value;
  return sacc_small_round_normal(acc, sum->top);
}

}  // namespace

void sacc_running_init(sacc_running_sum *sum) {
  sacc_small_init(&sum->acc);
  sum->top = 0;
  sum->value = 0.0;
}

double sacc_running_add(sacc_running_sum *sum, double term) {
  sacc_small_accumulator *acc = &sum->acc;
  uint64_t b = mrv::bits_of(term);
  if ((b & ~mrv::kSignMask) == 0) return sum->value;  // a zero changes nothing
  if (mrv::is_nonfinite_bits(b)) {
    sacc_small_record_nonfinite(acc, static_cast<int64_t>(b));
    return sum->value = precedence_value(sum);
  }

  // Every chunk below the top is in [0, 2^32) before the add, and one added
  // value changes two chunks by less than 2^52, so there is no overflow.
  unsigned k = static_cast<unsigned>(mrv::biased_exponent(b) == 0 ? 0 : mrv::biased_exponent(b) >> 5);
  sacc_small_add_pattern(acc, b);

  int t = sum->top;
  int64_t *c = acc->chunk;
  bool normal = false;
  if (static_cast<int>(k) < t) {
    // Walk the carries up from chunk k (both k and k + 1 changed) until one
    // is zero or the top is reached.
    int64_t carry = c[k] >> mrv::kChunkBits;
    c[k] &= kChunkMax;
    c[k + 1] += carry;
    int j = static_cast<int>(k) + 1;
    for (; j < t; ++j) {
      carry = c[j] >> mrv::kChunkBits;
      if (carry == 0) break;
      c[j] &= kChunkMax;
      c[j + 1] += carry;
    }
    normal = j < t || normal_top(c[t]);
  }
  // The top moved (or the value landed at or above it): settle the whole
  // record, which also records an overflow.
  if (!normal) sum->top = sacc_small_propagate_carries(acc);
  return sum->value = precedence_value(sum);
}
