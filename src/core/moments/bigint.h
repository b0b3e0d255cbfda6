// Fixed-size natural numbers for the exact finish of the moments: a few
// thousand bits, schoolbook arithmetic on 32-bit limbs, no heap (the records
// live on the stack of code that R may unwind, or of worker threads).
#ifndef MORVANE_CORE_BIGINT_H
#define MORVANE_CORE_BIGINT_H

#include <cstdint>

namespace mrv::big {

constexpr int kLimbBits = 32;
// The largest operand met is a square of a correlation's numerator, or the
// product of its two variance numerators: below 2^9444 (see moments.cpp),
// plus at most 117 bits of scaling before a division, plus one limb that the
// division's normalisation may add. 304 limbs hold 9728 bits.
constexpr int kLimbs = 304;
constexpr int kCapacityBits = kLimbs * kLimbBits;

// limb[0] is the least significant; limbs at and above `size` are not read,
// and limb[size - 1] is nonzero unless size is 0 (the value zero).
struct Natural {
  uint32_t limb[kLimbs];
  int size;
};

void set_u64(Natural &out, uint64_t value);
void assign(Natural &out, const Natural &a);  // copies only the limbs in use
bool is_zero(const Natural &a);
int64_t bit_length(const Natural &a);  // 0 for zero
// The low 64 bits.
uint64_t low_u64(const Natural &a);

int compare(const Natural &a, const Natural &b);  // -1, 0 or 1

// out = a * b; out must be neither a nor b. a.size + b.size <= kLimbs.
void multiply(Natural &out, const Natural &a, const Natural &b);
// out = a + b, out = a - b (a >= b). out may be a or b.
void add(Natural &out, const Natural &a, const Natural &b);
void subtract(Natural &out, const Natural &a, const Natural &b);
// a = a * 2^bits, bits >= 0, in place.
void shift_left(Natural &a, int64_t bits);

// quotient = floor(u / v) for v nonzero; returns whether the remainder is
// nonzero. quotient must be neither u nor v. Long division after Knuth
// (algorithm D): one 64-by-32-bit estimate per quotient limb.
bool divide(Natural &quotient, const Natural &u, const Natural &v);

}  // namespace mrv::big

#endif  // MORVANE_CORE_BIGINT_H
