// Exact products too small for the accumulators. A product x y with
// |fl(x y)| < 2^-960 and x, y nonzero may have bits far below 2^-1074 (down
// to 2^-2148), which neither p + e nor any accumulator holds. Such a pair is
// formed instead from x 2^576 and y 2^576, whose product x y 2^1152 splits
// exactly (below), and added to a second small accumulator that holds the
// exact sum of those products times 2^1152. The read-out folds it in: its
// chunks from 36 on (2^1152 = 2^(32 * 36)) land on the main accumulator's
// chunks, and what lies below 2^-1075, a remainder in [0, 2^-1075), decides
// only a tie, so it is kept as one bit.
//
// Why the scaled split is exact: |x y| < 2^-960 and |y| >= 2^-1074 give
// |x| < 2^114, so x 2^576 < 2^690 is exact and needs no scaling in the split,
// and likewise y. Every partial product of the split is a multiple of
// ulp(x 2^576) ulp(y 2^576) >= 2^-498 2^-498 = 2^-996, a normal number, and
// |x y| 2^1152 < 2^192: nothing underflows or overflows.
#ifndef MORVANE_CORE_TINY_PRODUCTS_H
#define MORVANE_CORE_TINY_PRODUCTS_H

#include <bit>
#include <cstdint>

#include "core/accumulator/acc_slot.h"
#include "core/accumulator/sacc.h"
#include "core/base/bits.h"
#include "core/base/float_modes.h"
#include "core/exact_product/two_product.h"

#if defined(MRV_HAVE_FMA_LANES) && defined(__x86_64__) && !defined(_WIN32)
#include <immintrin.h>
#endif

// Rounds a chunk value in normal form with top chunk t (as
// sacc_small_round_normal) plus, when `under`, a positive remainder smaller
// than one unit of chunk 0 (2^-1075). Bit 0 of chunk 0 may be set.
double sacc_small_round_normal_below(const sacc_small_accumulator *acc, int t, bool under);

namespace mrv {

constexpr double kTinyOperandScale = 0x1p576;  // each operand of a tiny pair
constexpr int kTinyScaleChunks = 36;           // 2^1152 = 2^(32 * 36): the product's scale
static_assert(2 * 576 == kChunkBits * kTinyScaleChunks);
static_assert(kTinyProductBits == 0x03F0000000000000ULL && kTinyProductLimit == 0x1p-960);

// The exact sum of the tiny products met, times 2^1152; `used` is 0 until
// the first one, and `sum` is set up then.
struct tiny_products {
  int32_t used;
  sacc_small_accumulator sum;
};

inline void tiny_start(tiny_products *t) { t->used = 0; }

// Adds the exact product x y 2^1152 of a tiny pair; the caller has set the
// default modes.
inline void tiny_add_pair(tiny_products *t, double x, double y) {
  if (t->used == 0) {
    sacc_small_init(&t->sum);
    t->used = 1;
  }
  TwoProduct r = two_product_unguarded(rounded(x * kTinyOperandScale),
                                       rounded(y * kTinyOperandScale));
  sacc_small_add1(&t->sum, r.product);
  sacc_small_add1(&t->sum, r.error);
}

// Adds another record's tiny products (part may be into: doubles them).
inline void tiny_merge(tiny_products *into, tiny_products *part) {
  if (part->used == 0) return;
  if (into->used == 0) {
    sacc_small_init(&into->sum);
    into->used = 1;
  }
  sacc_small_add_accumulator(&into->sum, &part->sum);
}

// After two_product_block: each tiny pair of the block goes to t and its
// product and error become +0, so that the block adds the others' exact
// products only. The test reads patterns, so it holds in any mode.
inline void take_tiny_products(const double *x, const double *y, int64_t n, double *products,
                               double *errors, tiny_products *t) {
  DefaultFloatingModes modes;
  for (int64_t i = 0; i < n; ++i) {
    if (!is_tiny_pair(x[i], y[i], products[i])) continue;
    tiny_add_pair(t, x[i], y[i]);
    products[i] = 0.0;
    errors[i] = 0.0;
  }
}

#if defined(MRV_HAVE_FMA_LANES) && defined(__x86_64__) && !defined(_WIN32)
#define MRV_HAVE_TINY_FMA 1

// Pairs at a time of tiny_products_fma, whose scaled parts wait on the stack.
constexpr int64_t kTinyChunk = 512;

// The pairs marked in mask[0, words), in the order of the block: a tiny
// one formed from its scaled operands into parts (its entries +0), which
// gives the split's parts as the split is exact (above); any other (an
// infinity or a NaN met, a product beyond the doubles) split as it is.
// Returns the new count of parts.
[[gnu::target("fma")]] inline int64_t move_marked_tiny(const double *x, const double *y,
                                                       const uint64_t *mask, int64_t words,
                                                       double *products, double *errors,
                                                       double *parts, int64_t count) {
  for (int64_t w = 0; w < words; ++w) {
    for (uint64_t word = mask[w]; word != 0; word &= word - 1) {
      int64_t i = w * 64 + std::countr_zero(word);
      if (!is_tiny_pair(x[i], y[i], products[i])) [[unlikely]] {
        TwoProduct r = two_product_unguarded(x[i], y[i]);
        products[i] = r.product;
        errors[i] = r.error;
        continue;
      }
      double u = rounded(x[i] * kTinyOperandScale), v = rounded(y[i] * kTinyOperandScale);
      double q = rounded(u * v);
      parts[count] = q;
      parts[count + 1] = __builtin_fma(u, v, -q);
      count += 2;
      products[i] = 0.0;
      errors[i] = 0.0;
    }
  }
  return count;
}

// Whether the lanes' product p of a and b is final: within the FMA's
// range, or an exact zero of a zero operand.
[[gnu::target("avx2,fma")]] inline __m256d tiny_lanes_final(__m256d a, __m256d b, __m256d p) {
  const __m256d sign = _mm256_set1_pd(-0.0);
  const __m256d zero = _mm256_setzero_pd();
  __m256d m = _mm256_andnot_pd(sign, p);
  __m256d in_range = _mm256_and_pd(_mm256_cmp_pd(m, _mm256_set1_pd(kFmaLowest), _CMP_GE_OQ),
                                   _mm256_cmp_pd(m, _mm256_set1_pd(kLargestFinite), _CMP_LE_OQ));
  __m256d zero_operand =
      _mm256_or_pd(_mm256_cmp_pd(a, zero, _CMP_EQ_OQ), _mm256_cmp_pd(b, zero, _CMP_EQ_OQ));
  return _mm256_or_pd(in_range, _mm256_and_pd(zero_operand, _mm256_cmp_pd(p, zero, _CMP_EQ_OQ)));
}

// products[i], errors[i] = two_product(x[i], y[i]) for i below n (at most
// kTinyChunk), but +0 for a tiny pair, whose scaled product and error are
// written to parts instead, in turn, pair after pair: the values and order
// of tiny_add_pair. Returns how many parts. The lanes form every product as
// the FMA path does and mark the pairs it would redo; a second pass visits
// those alone. The caller sets the default modes.
[[gnu::target("avx2,fma")]] inline int64_t tiny_products_fma(const double *x, const double *y,
                                                             int64_t n, double *products,
                                                             double *errors, double *parts) {
  int64_t lanes = n - n % 4, words = (lanes + 63) / 64;
  uint64_t marked[kTinyChunk / 64] = {};
  uint64_t any = 0;
  for (int64_t i = 0; i < lanes; i += 4) {
    __m256d a = _mm256_loadu_pd(x + i), b = _mm256_loadu_pd(y + i);
    __m256d p = _mm256_mul_pd(a, b);
    __m256d e = _mm256_fmsub_pd(a, b, p);
    _mm256_storeu_pd(products + i, p);
    _mm256_storeu_pd(errors + i, e);
    // Products within the FMA's range are final; only a block holding
    // another one pays for the test of zero operands.
    __m256d m = _mm256_andnot_pd(_mm256_set1_pd(-0.0), p);
    __m256d in_range = _mm256_and_pd(_mm256_cmp_pd(m, _mm256_set1_pd(kFmaLowest), _CMP_GE_OQ),
                                     _mm256_cmp_pd(m, _mm256_set1_pd(kLargestFinite), _CMP_LE_OQ));
    if (_mm256_movemask_pd(in_range) != 0xF) [[unlikely]] {
      unsigned ok = static_cast<unsigned>(_mm256_movemask_pd(tiny_lanes_final(a, b, p)));
      if (ok != 0xFu) {
        marked[i >> 6] |= static_cast<uint64_t>(ok ^ 0xFu) << (i & 63);
        any = 1;
      }
    }
  }
  int64_t count = 0, i = lanes;
  if (any != 0) count = move_marked_tiny(x, y, marked, words, products, errors, parts, 0);
  for (; i < n; ++i) {
    TwoProduct r = two_product_unguarded(x[i], y[i]);
    bool is_tiny = is_tiny_pair(x[i], y[i], r.product);
    if (is_tiny) {
      r = two_product_unguarded(rounded(x[i] * kTinyOperandScale),
                                rounded(y[i] * kTinyOperandScale));
      parts[count] = r.product;
      parts[count + 1] = r.error;
      count += 2;
    }
    products[i] = is_tiny ? 0.0 : r.product;
    errors[i] = is_tiny ? 0.0 : r.error;
  }
  return count;
}
#endif

// The exact products of a block: products[i] + errors[i] is x[i] y[i] for
// every pair but the tiny ones, which go to t (their entries +0). The block
// says whether it met one, so ordinary data pays for no further pass.
inline void exact_products_block(const double *x, const double *y, int64_t n, double *products,
                                 double *errors, tiny_products *t) {
#ifdef MRV_HAVE_TINY_FMA
  // Tiny pairs are formed scaled where they are marked (in the order of
  // tiny_add_pair, so t ends the same): no pair is split twice.
  if (product_path() == ProductPath::fma) {
    DefaultFloatingModes modes;
    double parts[2 * kTinyChunk + 2];
    for (int64_t start = 0; start < n; start += kTinyChunk) {
      int64_t length = n - start < kTinyChunk ? n - start : kTinyChunk;
      int64_t count =
          tiny_products_fma(x + start, y + start, length, products + start, errors + start, parts);
      if (count == 0) continue;
      if (t->used == 0) {
        sacc_small_init(&t->sum);
        t->used = 1;
      }
      sacc_small_addv(&t->sum, parts, count);
    }
    return;
  }
#elif defined(MRV_HAVE_FMA_LANES)
  // The FMA path meets each tiny pair where it redoes it: no further pass.
  if (product_path() == ProductPath::fma) {
    DefaultFloatingModes modes;
    two_product_fma_lanes(x, y, n, products, errors, [=](int64_t i) {
      tiny_add_pair(t, x[i], y[i]);
      products[i] = 0.0;
      errors[i] = 0.0;
    });
    return;
  }
#endif
  if (two_product_block(x, y, n, products, errors)) [[unlikely]]
    take_tiny_products(x, y, n, products, errors, t);
}

}  // namespace mrv

// The exact sum held by acc plus t's tiny products, rounded once; acc's
// recorded NaN or infinity as sacc_small_round gives them. acc is brought
// into normal form; neither record changes value.
double sacc_small_round_tiny(sacc_small_accumulator *acc, mrv::tiny_products *t);
// The same for a large accumulator (its chunks moved into its small one).
double sacc_large_round_tiny(sacc_large_accumulator *acc, mrv::tiny_products *t);

// A slot's value with its tiny products, as acc_slot_value gives it.
inline double acc_slot_value_tiny(acc_slot *slot, mrv::tiny_products *t) {
  return slot->use_large ? sacc_large_round_tiny(slot->large, t)
                         : sacc_small_round_tiny(&slot->small, t);
}

#endif  // MORVANE_CORE_TINY_PRODUCTS_H
