// The read-out of an accumulator with its tiny products (tiny_products.h).
#include "core/exact_product/tiny_products.h"

#include <cstring>

#include "core/accumulator/small_internal.h"

double sacc_small_round_tiny(sacc_small_accumulator *acc, mrv::tiny_products *t) {
  if (t == nullptr || t->used == 0) return sacc_small_round(acc);
  if (acc->nan != 0) return mrv::double_of(static_cast<uint64_t>(acc->nan));
  if (acc->inf != 0) return mrv::double_of(static_cast<uint64_t>(acc->inf));

  // Tiny products are finite and far inside the range: t's record holds
  // chunks only, in normal form after this.
  const int top = sacc_small_propagate_carries(&t->sum);
  const int64_t *b = t->sum.chunk;
  constexpr int shift = mrv::kTinyScaleChunks;

  sacc_small_accumulator a;
  std::memcpy(&a, acc, sizeof a);
  sacc_small_propagate_carries(&a);
  if (a.nan != 0) return mrv::double_of(static_cast<uint64_t>(a.nan));

  // t's value B = H 2^(32 * 36) + L with L in [0, 2^(32 * 36)): H goes onto
  // a's chunks, and L (a remainder below a's unit) matters only as nonzero.
  bool below = false;
  if (top < shift && b[top] < 0) {
    // B is negative and below one unit: H = -1, L = B + 2^(32 * 36), which
    // is zero only for B = -2^(32 * 36) (chunk 35 at -2^32, nothing under it).
    a.chunk[0] -= 1;
    bool whole_unit = top == shift - 1 && b[top] == -(int64_t{1} << mrv::kChunkBits);
    for (int k = 0; k < top && whole_unit; ++k) whole_unit = b[k] == 0;
    below = !whole_unit;
  } else {
    // Chunks below the top are in [0, 2^32): L is what they hold.
    for (int k = 0; k < shift; ++k) below = below || b[k] != 0;
    // Both in normal form: every sum stays within [-2^33, 2^33).
    for (int k = shift; k < SMALL_CHUNKS; ++k) a.chunk[k - shift] += b[k];
  }
  const int a_top = sacc_small_propagate_carries(&a);
  if (a.nan != 0) return mrv::double_of(static_cast<uint64_t>(a.nan));
  return sacc_small_round_normal_below(&a, a_top, below);
}

double sacc_large_round_tiny(sacc_large_accumulator *acc, mrv::tiny_products *t) {
  if (t == nullptr || t->used == 0) return sacc_large_round(acc);
  sacc_small_accumulator small;
  sacc_large_to_small_accumulator(&small, acc);
  return sacc_small_round_tiny(&small, t);
}
