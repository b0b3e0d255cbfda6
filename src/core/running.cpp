#include "running.h"

#include "small_internal.h"

namespace {

constexpr int64_t kChunkMax = (int64_t{1} << mrv::kChunkBits) - 1;

// A top chunk of normal form: positive in [1, 2^32 - 1], negative in
// [-2^32, -2] (never -1, which carries no significant bit).
bool normal_top(int64_t c) { return (c >= 1 && c <= kChunkMax) || (c >= -(kChunkMax + 1) && c <= -2); }

double precedence_value(sacc_running_sum *sum) {
  sacc_small_accumulator *acc = &sum->acc;
  if (acc->nan != 0) return mrv::double_of(static_cast<uint64_t>(acc->nan));
  if (acc->inf != 0) return mrv::double_of(static_cast<uint64_t>(acc->inf));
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
  if (static_cast<int>(k) + 1 < t) {
    // Walk the carries up from chunk k; chunks k and k + 1 both changed.
    int j = static_cast<int>(k);
    for (; j < t; ++j) {
      int64_t carry = c[j] >> mrv::kChunkBits;
      if (carry == 0 && j > static_cast<int>(k)) break;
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
