#include "core/running/running.h"

#include <bit>

#include "core/accumulator/small_internal.h"

namespace {

constexpr int64_t kChunkMax = (int64_t{1} << mrv::kChunkBits) - 1;
// Bit 0 of chunk j weighs 2^(32 j + kChunkZeroExponent).
constexpr int kChunkZeroExponent = -1075;

// Rounding from the top chunks alone, through the hardware's correctly
// rounded integer-to-double conversion. M is the magnitude of the top two
// chunks, or of the top three when those two hold fewer than 54 significant
// bits (then cut to its leading 64 bits, the `lost` bits below them known).
// The chunks below M's window only move the value by less than one unit of
// its last bit (up for a positive value, down for a negative one). That can
// change the rounding only when the bits that the rounding drops are exactly
// one half, or, for a negative value, all zero (the value may then fall into
// the binade below, where the last place is finer); both are left to the
// full rounding. Scaling by a power of two is exact while the result stays
// normal: t >= 3 (t >= 4 for three chunks) keeps it far above the subnormal
// range, and an overflow rounds to the infinity that correct rounding gives
// too.
bool round_from_top(const sacc_small_accumulator *acc, int t, double *result) {
  if (t < 3) return false;
  int64_t top = acc->chunk[t];
  uint64_t below = static_cast<uint64_t>(acc->chunk[t - 1]);
  bool negative = top < 0;
  if (top <= -(kChunkMax + 1)) return false;  // magnitude 2^64 does not fit
  uint64_t magnitude = negative ? (static_cast<uint64_t>(-top) << mrv::kChunkBits) - below
                                : (static_cast<uint64_t>(top) << mrv::kChunkBits) | below;
  int significant = 64 - std::countl_zero(magnitude);
  int lowest = t - 1;  // the chunk of M's last bit, before any cut
  int cut = 0;         // bits cut off below M
  uint64_t lost = 0;   // their value
  if (significant < mrv::kSignificandBits + 1) {
    if (t < 4) return false;
    // Three chunks: high * 2^32 + low, with low in [0, 2^32); a negative
    // value borrows one from high (which is above 2^32) when low is not 0.
    uint64_t next = static_cast<uint64_t>(acc->chunk[t - 2]);
    uint64_t high = magnitude;
    uint64_t low = next;
    if (negative && next != 0) {
      high -= 1;
      low = (kChunkMax + 1) - next;
    }
    // high >= 2^32, so the three chunks hold 65 to 85 significant bits: M
    // keeps the leading 64 of them.
    cut = mrv::kChunkBits - std::countl_zero(high);
    magnitude = (high << (mrv::kChunkBits - cut)) | (low >> cut);
    lost = low & ((uint64_t{1} << cut) - 1);
    significant = 64;
    lowest = t - 2;
  }
  int dropped = significant - mrv::kSignificandBits;
  if (dropped < 1) return false;
  uint64_t half = uint64_t{1} << (dropped - 1);
  uint64_t dropped_bits = magnitude & ((half << 1) - 1);
  // With bits lost below M, a dropped half is no tie but rounds up: left to
  // the full rounding as well, as the conversion would take it for a tie.
  if (dropped_bits == half) return false;
  if (negative && dropped_bits == 0 && lost == 0) return false;
  int exponent = mrv::kChunkBits * lowest + cut + kChunkZeroExponent;
  double scale = mrv::double_of(static_cast<uint64_t>(exponent + mrv::kExponentBias) << mrv::kFractionBits);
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

  sacc_small_add_normal(acc, &sum->top, b);
  return sum->value = precedence_value(sum);
}
