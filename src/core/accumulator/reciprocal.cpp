#include "core/accumulator/reciprocal.h"

#include <bit>

#include "core/accumulator/small_internal.h"

namespace {

constexpr int64_t kChunkRadix = int64_t{1} << mrv::kChunkBits;
// A quotient of at least 2^53 units of its lowest digit places the rounding
// bit at or above that digit, so everything below it only decides the sticky
// bit, which one unit in the chunk below stands for.
constexpr int kQuotientBits = 54;

}  // namespace

double mrv::small_div_reciprocal(sacc_small_accumulator *acc, const reciprocal &by) {
  const uint32_t d = static_cast<uint32_t>(by.d);
  if (acc->nan != 0 || acc->inf != 0) return sacc_small_div_unsigned(acc, d);
  int t = sacc_small_propagate_carries(acc);
  // An overflow, a value whose quotient could be subnormal, or one near the
  // top of the record: the core's division decides.
  if (acc->nan != 0 || t < 2 || t > SMALL_CHUNKS - 3) return sacc_small_div_unsigned(acc, d);
  int64_t *c = acc->chunk;
  int lo = 0;
  while (c[lo] == 0) ++lo;
  // The magnitude's digits, all in [0, 2^32) but the top one, which may be
  // 2^32: chunks below the top are nonnegative in normal form, so a negative
  // value is negated by borrowing from its lowest nonzero chunk upward.
  const bool negative = c[t] < 0;
  uint64_t digit[SMALL_CHUNKS];
  if (!negative) {
    for (int k = lo; k <= t; ++k) digit[k] = static_cast<uint64_t>(c[k]);
  } else if (lo == t) {
    digit[t] = static_cast<uint64_t>(-c[t]);
  } else {
    digit[lo] = static_cast<uint64_t>(kChunkRadix - c[lo]);
    for (int k = lo + 1; k < t; ++k) digit[k] = static_cast<uint64_t>(kChunkRadix - 1 - c[k]);
    digit[t] = static_cast<uint64_t>(-1 - c[t]);
  }
  // Long division from the top, one digit per chunk, until the quotient
  // holds kQuotientBits and no nonzero chunk is left below.
  uint64_t quotient[SMALL_CHUNKS];
  uint64_t rest = 0;
  int bits = 0;  // of the quotient so far
  int k = t;
  for (;; --k) {
    uint64_t x = (rest << kChunkBits) | (k >= lo ? digit[k] : 0);
    quotient[k] = divide_step(x, by, &rest);
    if (bits > 0)
      bits += kChunkBits;
    else if (quotient[k] != 0)
      bits = 64 - std::countl_zero(quotient[k]);
    if (k <= lo && bits >= kQuotientBits) break;
    // No room left below for the sticky chunk: the core's division
    // decides, on the record, which still holds the sum.
    if (k == 1) return sacc_small_div_unsigned(acc, d);
  }
  // The record becomes the quotient: its digits in the chunks they came
  // from (every chunk of lo to t is rewritten, those below k were zero), and
  // a sticky unit below them when the division left a remainder. The
  // rounding then sees a positive value with no NaN or infinity recorded.
  for (int j = k; j <= t; ++j) c[j] = static_cast<int64_t>(quotient[j]);
  c[k - 1] = rest != 0 ? 1 : 0;
  double v = sacc_small_round(acc);
  return negative ? -v : v;
}
