// Small accumulator: set-up, adding, carry propagation, merging, negation.
#include <algorithm>
#include <iterator>

#include "core/exact_product/product.h"
#include "core/accumulator/small_internal.h"

namespace {

constexpr int kTopChunk = SMALL_CHUNKS - 1;
constexpr int64_t kChunkRadix = int64_t{1} << mrv::kChunkBits;

// The adders' counter schedule: propagate when the counter is spent, then add
// as many values as the counter allows with no further test. The effect is
// that of the one-value rule applied to each element in turn.
template <typename PatternAt>
void add_batched(sacc_small_accumulator *acc, int64_t n, PatternAt pattern_at) {
  int64_t i = 0;
  while (i < n) {
    if (acc->carry_counter == 0) sacc_small_propagate_carries(acc);
    int64_t batch = std::min<int64_t>(acc->carry_counter, n - i);
    for (int64_t end = i + batch; i < end; ++i) sacc_small_add_pattern(acc, pattern_at(i));
    acc->carry_counter -= static_cast<int32_t>(batch);
  }
}

// The top chunk: 66, 65 and 64 (reached only by carries and the largest
// exponents) singly, then four at a time downward.
int highest_nonzero_chunk(const sacc_small_accumulator *acc) {
  const int64_t *c = acc->chunk;
  for (int k = kTopChunk; k >= 64; --k)
    if (c[k] != 0) return k;
  for (int k = 60; k >= 0; k -= 4) {
    if ((c[k] | c[k + 1] | c[k + 2] | c[k + 3]) == 0) continue;
    for (int j = k + 3; j >= k; --j)
      if (c[j] != 0) return j;
  }
  return -1;
}

// The lowest nonzero chunk, four at a time upward; `top` is nonzero.
int lowest_nonzero_chunk(const sacc_small_accumulator *acc, int top) {
  const int64_t *c = acc->chunk;
  int k = 0;
  while (k + 3 < top && (c[k] | c[k + 1] | c[k + 2] | c[k + 3]) == 0) k += 4;
  while (c[k] == 0) ++k;
  return k;
}

}  // namespace

void sacc_small_record_nonfinite(sacc_small_accumulator *acc, int64_t pattern) {
  uint64_t b = static_cast<uint64_t>(pattern);
  uint64_t fraction = b & mrv::kFractionMask;
  if (fraction == 0) {
    if (acc->inf == 0)
      acc->inf = pattern;
    else if (acc->inf != pattern)
      acc->inf = static_cast<int64_t>(mrv::kBothInfNanBits);
    return;
  }
  // The NaN of greatest fraction wins and is stored positive; nan = 0 counts
  // as fraction 0, so the first NaN is always taken.
  if ((static_cast<uint64_t>(acc->nan) & mrv::kFractionMask) > fraction) return;
  acc->nan = static_cast<int64_t>(b & ~mrv::kSignMask);
}

void sacc_small_add_unusual(sacc_small_accumulator *acc, uint64_t b) {
  uint64_t exponent = mrv::biased_exponent(b);
  if (exponent == mrv::kExponentAllOnes) {
    sacc_small_record_nonfinite(acc, static_cast<int64_t>(b));
    return;
  }
  // A subnormal has the weight of exponent 1 and no implicit bit; a zero
  // adds nothing.
  uint64_t fraction = b & mrv::kFractionMask;
  int64_t low = static_cast<int64_t>((fraction << 1) & mrv::kLow32);
  int64_t high = static_cast<int64_t>(fraction >> (mrv::kChunkBits - 1));
  int64_t negative = static_cast<int64_t>(b) >> 63;
  acc->chunk[0] += (low ^ negative) - negative;
  acc->chunk[1] += (high ^ negative) - negative;
}

int32_t sacc_small_propagate_carries(sacc_small_accumulator *acc) {
  int top = highest_nonzero_chunk(acc);
  acc->carry_counter = SMALL_COUNTER_AFTER_PROPAGATION;
  if (top < 0) return 0;

  int result = -1;  // highest chunk found nonzero after normalising
  for (int k = lowest_nonzero_chunk(acc, top); k <= top; ++k) {
    int64_t c = acc->chunk[k];
    if (c == 0) continue;
    int64_t carry = c >> mrv::kChunkBits;  // arithmetic: negative for c < 0
    int64_t low = c & static_cast<int64_t>(mrv::kLow32);
    if (carry == 0) {
      result = k;
      continue;
    }
    if (k == top && carry == -1) {  // a top chunk in [-2^32, -1] is normal
      result = k;
      break;
    }
    if (k == top) top = k + 1;
    acc->chunk[k] = low;
    if (low != 0) result = k;
    if (k == kTopChunk) {  // the carry has no chunk to go to
      sacc_small_record_nonfinite(acc, static_cast<int64_t>(mrv::kOverflowNanBits));
      break;
    }
    acc->chunk[k + 1] += carry;
  }
  if (result < 0) return 0;

  // A top chunk of -1 carries no significant bit: borrow from below so that
  // the top chunk holds the leading bits of a negative value.
  while (result > 0 && acc->chunk[result] == -1) {
    acc->chunk[result] = 0;
    --result;
    acc->chunk[result] -= kChunkRadix;
  }
  return result;
}

void sacc_small_init(sacc_small_accumulator *acc) {
  std::fill(std::begin(acc->chunk), std::end(acc->chunk), 0);
  acc->inf = 0;
  acc->nan = 0;
  acc->carry_counter = SMALL_CARRY_TERMS;
}

void sacc_small_check_counter(sacc_small_accumulator *acc) {
  if (static_cast<uint32_t>(acc->carry_counter) > SMALL_CARRY_TERMS) acc->carry_counter = 0;
}

void sacc_small_add1(sacc_small_accumulator *acc, double value) {
  if (acc->carry_counter == 0) sacc_small_propagate_carries(acc);
  sacc_small_add_pattern(acc, mrv::bits_of(value));
  acc->carry_counter -= 1;
}

void sacc_small_addv(sacc_small_accumulator *acc, const double *vector, int64_t n) {
  add_batched(acc, n, [vector](int64_t i) { return mrv::bits_of(vector[i]); });
}

void sacc_small_add_sqnorm(sacc_small_accumulator *acc, const double *vector, int64_t n) {
  add_batched(acc, n, [vector](int64_t i) { return mrv::product_bits(vector[i], vector[i]); });
}

void sacc_small_add_dot(sacc_small_accumulator *acc, const double *vector1,
                        const double *vector2, int64_t n) {
  add_batched(acc, n,
              [vector1, vector2](int64_t i) { return mrv::product_bits(vector1[i], vector2[i]); });
}

void sacc_small_add_accumulator(sacc_small_accumulator *acc, sacc_small_accumulator *source) {
  sacc_small_propagate_carries(acc);
  if (source == acc) {
    // Normal-form chunks lie in [-2^32, 2^32), so doubling stays in bounds.
    for (int64_t &c : acc->chunk) c *= 2;
  } else {
    sacc_small_propagate_carries(source);
    if (source->inf != 0) sacc_small_record_nonfinite(acc, source->inf);
    if (source->nan != 0) sacc_small_record_nonfinite(acc, source->nan);
    for (int k = 0; k < SMALL_CHUNKS; ++k) acc->chunk[k] += source->chunk[k];
  }
  acc->carry_counter = SMALL_COUNTER_AFTER_MERGE;
}

void sacc_small_negate(sacc_small_accumulator *acc) {
  // The chunk bound is symmetric, so no propagation is needed.
  for (int64_t &c : acc->chunk) c = -c;
  if (acc->inf != 0)
    acc->inf = static_cast<int64_t>(static_cast<uint64_t>(acc->inf) ^ mrv::kSignMask);
}
