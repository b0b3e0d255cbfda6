// Large accumulator: one chunk per sign and exponent, fed raw patterns, and
// moved into the embedded small accumulator before a chunk could lose bits.
#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>

#include "core/base/prefetch.h"
#include "core/exact_product/product.h"
#include "core/accumulator/small_internal.h"

namespace {

constexpr int kIndexShift = mrv::kFractionBits;    // pattern >> 52 is the chunk index
constexpr unsigned kNegativeIndexes = 2048;        // indexes from here hold negative values
constexpr int16_t kIdle = -1;
constexpr int16_t kEmpty = LARGE_CHUNK_TERMS;      // count of a chunk emptied by a transfer
constexpr int16_t kAfterStart = LARGE_CHUNK_TERMS - 1;
constexpr int kWordBits = 64;
constexpr int kUsedWords = LARGE_CHUNKS / kWordBits;

void mark_used(sacc_large_accumulator *acc, unsigned ix) {
  acc->used_bits[ix / kWordBits] |= uint64_t{1} << (ix % kWordBits);
  acc->used_words |= uint64_t{1} << (ix / kWordBits);
}

// Moves chunk ix, whose count is k (0 to 4096) and which so holds
// m = 4096 - k patterns, into `small` as three pieces of magnitude at most
// 2^32, onto chunks j to j + 2 (j = exponent / 32). Leaves the counter to
// the caller.
void move_chunk(sacc_large_accumulator *acc, unsigned ix, int64_t k) {
  sacc_small_accumulator *small = &acc->small;
  uint64_t m = static_cast<uint64_t>(LARGE_CHUNK_TERMS - k);
  // Adding k * ix * 2^52 turns the m sign-and-exponent fields into ix * 2^64,
  // which vanishes, leaving the exact sum of the m fraction fields.
  uint64_t c = acc->chunk[ix] + ((static_cast<uint64_t>(k) * ix) << kIndexShift);
  unsigned exponent = ix % kNegativeIndexes;
  unsigned j;
  uint64_t low, mid;
  if (exponent != 0) {
    unsigned s = exponent % 32;
    j = exponent / 32;
    low = (c << s) & mrv::kLow32;
    // The second term adds the m implicit bits, each 2^52 moved by s - 32.
    mid = (c >> (32 - s)) + (m << (s + 20));
  } else {
    // Zeros and subnormals: no implicit bit, the weight of exponent 1.
    j = 0;
    low = (2 * c) & mrv::kLow32;
    mid = c >> 31;
  }
  int64_t piece0 = static_cast<int64_t>(low);
  int64_t piece1 = static_cast<int64_t>(mid & mrv::kLow32);
  int64_t piece2 = static_cast<int64_t>(mid >> 32);
  if (ix >= kNegativeIndexes) {
    small->chunk[j] -= piece0;
    small->chunk[j + 1] -= piece1;
    small->chunk[j + 2] -= piece2;
  } else {
    small->chunk[j] += piece0;
    small->chunk[j + 1] += piece1;
    small->chunk[j + 2] += piece2;
  }
}

// move_chunk as one add of the counter's schedule.
void transfer_chunk(sacc_large_accumulator *acc, unsigned ix, int64_t k) {
  if (acc->small.carry_counter == 0) sacc_small_propagate_carries(&acc->small);
  move_chunk(acc, ix, k);
  acc->small.carry_counter -= 1;
}

// First use of a chunk, a full chunk, or an infinity or NaN: all share the
// one test of a count that is not positive.
[[gnu::noinline]] void add_slow(sacc_large_accumulator *acc, uint64_t b) {
  unsigned ix = static_cast<unsigned>(b >> kIndexShift);
  if (mrv::biased_exponent(b) == mrv::kExponentAllOnes) {
    sacc_small_record_nonfinite(&acc->small, static_cast<int64_t>(b));
    return;
  }
  if (acc->count[ix] == 0) transfer_chunk(acc, ix, 0);
  mark_used(acc, ix);
  acc->count[ix] = kAfterStart;
  acc->chunk[ix] = b;
}

inline void add_value(sacc_large_accumulator *acc, uint64_t b) {
  unsigned ix = static_cast<unsigned>(b >> kIndexShift);
  int16_t c = acc->count[ix];
  if (c > 0) {
    acc->count[ix] = static_cast<int16_t>(c - 1);
    acc->chunk[ix] += b;
  } else {
    add_slow(acc, b);
  }
}

// Long inputs are fetched this many values (2 KiB) ahead of the step that
// reads them: beyond the caches the hardware prefetcher alone does not keep
// this loop fed, and it waits on its input.
constexpr int64_t kPrefetchAhead = 256;

// Four values per loop step, then the rest one at a time; values reach
// add_value in input order, and prefetching changes nothing but timing.
template <typename PatternAt, typename FetchAhead>
void add_all(sacc_large_accumulator *acc, int64_t n, PatternAt pattern_at, FetchAhead fetch) {
  auto step = [&](int64_t i) {
    add_value(acc, pattern_at(i));
    add_value(acc, pattern_at(i + 1));
    add_value(acc, pattern_at(i + 2));
    add_value(acc, pattern_at(i + 3));
  };
  int64_t i = 0;
  for (; i + kPrefetchAhead + 4 <= n; i += 4) {
    fetch(i + kPrefetchAhead);  // index below n
    step(i);
  }
  for (; i + 4 <= n; i += 4) step(i);
  for (; i < n; ++i) add_value(acc, pattern_at(i));
}

// Transfers every chunk in use, in increasing index order, and leaves each
// empty (count 4096) and still marked. No carry propagation may come in the
// middle: it would see a partial sum (the positive chunks in, the negative
// ones not yet), which may lie beyond the range while the whole value does
// not. So when the counter would run out on the way, carries are
// propagated first, and the moves are then not counted at all: after the
// propagation every chunk is within [-2^32, 2^32), and small chunk k takes
// pieces (each at most 2^32) from the 192 large chunks of exponents
// 32 (k - 2) to 32 k + 31 of either sign only, so it stays below
// 193 * 2^32 < 2^40, well within invariant 2 at the counter of a merge.
void transfer_all(sacc_large_accumulator *acc) {
  uint64_t words = acc->used_words;
  int64_t used = 0;
  for (uint64_t w = words; w != 0; w &= w - 1) used += std::popcount(acc->used_bits[std::countr_zero(w)]);
  const bool counted = used == 0 || acc->small.carry_counter >= used;
  if (!counted) sacc_small_propagate_carries(&acc->small);
  while (words != 0) {
    int w = std::countr_zero(words);
    words &= words - 1;
    uint64_t bits = acc->used_bits[w];
    while (bits != 0) {
      unsigned ix = static_cast<unsigned>(w * kWordBits + std::countr_zero(bits));
      bits &= bits - 1;
      if (counted)
        transfer_chunk(acc, ix, acc->count[ix]);
      else
        move_chunk(acc, ix, acc->count[ix]);
      acc->chunk[ix] = 0;
      acc->count[ix] = kEmpty;
    }
  }
  if (!counted) acc->small.carry_counter = SMALL_COUNTER_AFTER_MERGE;
}

void reset_chunk_table(sacc_large_accumulator *acc) {
  std::fill(std::begin(acc->count), std::end(acc->count), kIdle);
  std::fill(std::begin(acc->used_bits), std::end(acc->used_bits), 0);
  acc->used_words = 0;
}

}  // namespace

static_assert(kUsedWords <= 64, "used_words has one bit per used_bits word");

void sacc_large_init(sacc_large_accumulator *acc) {
  reset_chunk_table(acc);
  sacc_small_init(&acc->small);
}

void sacc_large_addv(sacc_large_accumulator *acc, const double *vector, int64_t n) {
  add_all(acc, n, [vector](int64_t i) { return mrv::bits_of(vector[i]); },
          [vector](int64_t i) { mrv::prefetch(vector + i); });
}

void sacc_large_add1(sacc_large_accumulator *acc, double value) { sacc_large_addv(acc, &value, 1); }

void sacc_large_add_sqnorm(sacc_large_accumulator *acc, const double *vector, int64_t n) {
  add_all(acc, n, [vector](int64_t i) { return mrv::product_bits(vector[i], vector[i]); },
          [vector](int64_t i) { mrv::prefetch(vector + i); });
}

void sacc_large_add_dot(sacc_large_accumulator *acc, const double *vector1,
                        const double *vector2, int64_t n) {
  add_all(
      acc, n, [vector1, vector2](int64_t i) { return mrv::product_bits(vector1[i], vector2[i]); },
      [vector1, vector2](int64_t i) {
        mrv::prefetch(vector1 + i);
        mrv::prefetch(vector2 + i);
      });
}

void sacc_large_add_accumulator(sacc_large_accumulator *acc, sacc_large_accumulator *source) {
  // The destination's chunks too: its small accumulator alone may lie beyond
  // the range while the whole value does not, and the merge's carry
  // propagation would take that for an overflow. The same record as source
  // is emptied once, and the small accumulator's same-record rule doubles
  // the whole value.
  transfer_all(acc);
  if (source != acc) transfer_all(source);
  sacc_small_add_accumulator(&acc->small, &source->small);
}

void sacc_large_negate(sacc_large_accumulator *acc) {
  transfer_all(acc);
  sacc_small_negate(&acc->small);
}

double sacc_large_round(sacc_large_accumulator *acc) {
  transfer_all(acc);
  return sacc_small_round(&acc->small);
}

double sacc_large_div_unsigned(sacc_large_accumulator *acc, uint32_t divisor) {
  transfer_all(acc);
  return sacc_small_div_unsigned(&acc->small, divisor);
}

double sacc_large_div_int(sacc_large_accumulator *acc, int32_t divisor) {
  transfer_all(acc);
  return sacc_small_div_int(&acc->small, divisor);
}

void sacc_large_to_small_accumulator(sacc_small_accumulator *destination,
                                     sacc_large_accumulator *source) {
  transfer_all(source);
  std::memcpy(destination, &source->small, sizeof *destination);
}

void sacc_small_to_large_accumulator(sacc_large_accumulator *destination,
                                     const sacc_small_accumulator *source) {
  reset_chunk_table(destination);
  std::memcpy(&destination->small, source, sizeof destination->small);
}
