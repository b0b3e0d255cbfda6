// Exact accumulation core: the small and the large superaccumulator.
//
// This header declares both records and every exported function. It includes
// no R header, so the core builds and is tested on its own.
#ifndef MORVANE_CORE_SACC_H
#define MORVANE_CORE_SACC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  SMALL_CHUNKS = 67,         // chunks of the small accumulator
  SMALL_CARRY_TERMS = 2047,  // adds allowed after set-up before a carry propagation
  LARGE_CHUNKS = 4096,       // one chunk per sign and biased exponent
  LARGE_CHUNK_TERMS = 4096   // value patterns one large chunk holds without loss
};

// One long signed fixed-point number plus a record of the infinities and NaNs
// met. chunk[k] counts signed units of 2^(32k - 1075), so chunk 0 counts half
// the smallest subnormal and chunk 66 units of 2^1037. Added values reach
// chunks 0 to 64 only; 65 and 66 take carries.
//
// Invariants kept by every operation (and checked on stored records):
//  1. 0 <= carry_counter <= 2047.
//  2. |chunk[k]| <= (2047 - carry_counter) * (2^52 + 2^32) + 2^33, which is
//     below 2^63 even at carry_counter 0: one add moves a chunk by less than
//     2^52 and lowers the counter by one, so no chunk arithmetic overflows
//     (mrv::small_chunk_bound, at the end).
//  3. Bit 0 of chunk[0] is never set by adding doubles (every contribution
//     to chunk 0 is even); rounding and exact division rely on it.
//
// The record stands for `nan` when nonzero, else for `inf` when nonzero, else
// for the chunk value.
typedef struct sacc_small_accumulator {
  int64_t chunk[SMALL_CHUNKS];
  int64_t inf;            // 0, the infinity met, or the NaN of both infinities
  int64_t nan;            // 0, the NaN of greatest fraction (sign cleared), or overflow
  int32_t carry_counter;  // adds left before a carry propagation is needed
  int32_t padding;        // not state: never read, not written by init
} sacc_small_accumulator;

// One 64-bit chunk per sign and biased exponent (index = pattern >> 52). A
// chunk adds the raw patterns of up to 4096 values modulo 2^64: adding
// (4096 - m) * index * 2^52 to the wrapped sum of m patterns leaves exactly
// the sum of their 52-bit fraction fields, below 2^64. Before a chunk could
// lose information it is moved into `small`, which also records every
// infinity and NaN.
//
// count[ix] is -1 while chunk ix is unused, else the number of further
// patterns it may take (0 to 4096). used_bits marks the chunks with count >= 0
// and used_words the nonzero words of used_bits.
typedef struct sacc_large_accumulator {
  uint64_t chunk[LARGE_CHUNKS];
  int16_t count[LARGE_CHUNKS];
  uint64_t used_bits[LARGE_CHUNKS / 64];
  uint64_t used_words;
  sacc_small_accumulator small;
} sacc_large_accumulator;

// Small accumulator: adding, merging, negation.
void sacc_small_init(sacc_small_accumulator *acc);
void sacc_small_add1(sacc_small_accumulator *acc, double value);
void sacc_small_addv(sacc_small_accumulator *acc, const double *vector, int64_t n);

// The sums of the ROUNDED squares vector[i]^2 and ROUNDED products
// vector1[i] * vector2[i]: each product is rounded to double once before it
// is added exactly, so these are not exact dot products. The exact ones
// (the C table's add_dot, exact_dot()) add each product's rounded value and
// its rounding error (two_product.h).
void sacc_small_add_sqnorm(sacc_small_accumulator *acc, const double *vector, int64_t n);
void sacc_small_add_dot(sacc_small_accumulator *acc, const double *vector1,
                        const double *vector2, int64_t n);

// A record from outside the library is trusted except for its counter: one
// out of range (read as unsigned, so negative ones too) becomes 0, which
// makes the next change of the chunks propagate carries first.
void sacc_small_check_counter(sacc_small_accumulator *acc);

// Merging (source is brought into normal form; acc may be source, which
// doubles it) and negation.
void sacc_small_add_accumulator(sacc_small_accumulator *acc, sacc_small_accumulator *source);
void sacc_small_negate(sacc_small_accumulator *acc);

// Small accumulator: rounding and exact division (ties to even, rounded once).
double sacc_small_round(sacc_small_accumulator *acc);
double sacc_small_div_unsigned(const sacc_small_accumulator *acc, uint32_t divisor);
double sacc_small_div_int(const sacc_small_accumulator *acc, int32_t divisor);

// Large accumulator: the same operations as the small one's.
void sacc_large_init(sacc_large_accumulator *acc);
void sacc_large_add1(sacc_large_accumulator *acc, double value);
void sacc_large_addv(sacc_large_accumulator *acc, const double *vector, int64_t n);
// Rounded squares and rounded products, as sacc_small_add_sqnorm/_add_dot.
void sacc_large_add_sqnorm(sacc_large_accumulator *acc, const double *vector, int64_t n);
void sacc_large_add_dot(sacc_large_accumulator *acc, const double *vector1,
                        const double *vector2, int64_t n);
void sacc_large_add_accumulator(sacc_large_accumulator *acc, sacc_large_accumulator *source);
void sacc_large_negate(sacc_large_accumulator *acc);
double sacc_large_round(sacc_large_accumulator *acc);
double sacc_large_div_unsigned(sacc_large_accumulator *acc, uint32_t divisor);
double sacc_large_div_int(sacc_large_accumulator *acc, int32_t divisor);
void sacc_large_to_small_accumulator(sacc_small_accumulator *destination,
                                     sacc_large_accumulator *source);
void sacc_small_to_large_accumulator(sacc_large_accumulator *destination,
                                     const sacc_small_accumulator *source);

#ifdef __cplusplus
}  // extern "C"

#include <type_traits>

namespace mrv {

// The most values a mean may divide by: the exact divisions above take a
// 32-bit divisor. A longer mean is the caller's count failure.
constexpr int64_t kMaxDivisor = UINT32_MAX;

// Invariant 2's bound on |chunk[k]| for a carry counter of 0 to 2047, which
// the record readers check.
constexpr int64_t small_chunk_bound(uint32_t carry_counter) {
  int64_t left = static_cast<int64_t>(SMALL_CARRY_TERMS) - static_cast<int64_t>(carry_counter);
  return (int64_t{1} << 33) + left * ((int64_t{1} << 52) + (int64_t{1} << 32));
}
static_assert(small_chunk_bound(SMALL_CARRY_TERMS) == 8589934592LL);
static_assert(small_chunk_bound(0) == 0x7FF0080100000000LL);

}  // namespace mrv

static_assert(std::is_trivially_copyable_v<sacc_small_accumulator>, "records are copied as bytes");
static_assert(std::is_trivially_copyable_v<sacc_large_accumulator>, "records are copied as bytes");
static_assert(sizeof(sacc_small_accumulator) == 560, "small accumulator layout");
static_assert(offsetof(sacc_small_accumulator, chunk) == 0, "small accumulator layout");
static_assert(offsetof(sacc_small_accumulator, inf) == 536, "small accumulator layout");
static_assert(offsetof(sacc_small_accumulator, nan) == 544, "small accumulator layout");
static_assert(offsetof(sacc_small_accumulator, carry_counter) == 552, "small accumulator layout");
static_assert(sizeof(sacc_large_accumulator) == 42040, "large accumulator layout");
static_assert(offsetof(sacc_large_accumulator, count) == 32768, "large accumulator layout");
static_assert(offsetof(sacc_large_accumulator, used_bits) == 40960, "large accumulator layout");
static_assert(offsetof(sacc_large_accumulator, used_words) == 41472, "large accumulator layout");
static_assert(offsetof(sacc_large_accumulator, small) == 41480, "large accumulator layout");
#endif

#endif  // MORVANE_CORE_SACC_H
