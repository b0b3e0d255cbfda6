// Fixed-size natural numbers: schoolbook multiplication and long division.
#include "core/moments/bigint.h"

#include <bit>

namespace mrv::big {

namespace {

// Does arithmetic on natural numbers held as 32-bit limbs, least significant first, with `size`
// counting the limbs in use. Results keep a nonzero top limb, and zero has size 0; compare,
// bit_length and divide depend on that. Nothing here checks capacity, so the caller must keep
// every result within the limb array.
constexpr uint64_t kBase = uint64_t{1} << kLimbBits;
constexpr uint64_t kLimbMask = kBase - 1;

void trim(Natural &a) {
  while (a.size > 0 && a.limb[a.size - 1] == 0) --a.size;
}

// Divides by one limb; returns whether the remainder is nonzero.
bool divide_by_limb(Natural &quotient, const Natural &u, uint32_t divisor) {
  // The remainder stays below the divisor, so x fits 64 bits and each quotient digit fits one
  // limb. Limbs {5, 1} divided by 2 give digits 0, then 2^31 + 2, with remainder 1.
  uint64_t remainder = 0;
  for (int k = u.size - 1; k >= 0; --k) {
    uint64_t x = (remainder << kLimbBits) | u.limb[k];
    quotient.limb[k] = static_cast<uint32_t>(x / divisor);
    remainder = x % divisor;
  }
  quotient.size = u.size;
  trim(quotient);
  return remainder != 0;
}

}  // namespace

void set_u64(Natural &out, uint64_t value) {
  out.limb[0] = static_cast<uint32_t>(value & kLimbMask);
  out.limb[1] = static_cast<uint32_t>(value >> kLimbBits);
  out.size = 2;
  trim(out);
}

void assign(Natural &out, const Natural &a) {
  for (int k = 0; k < a.size; ++k) out.limb[k] = a.limb[k];
  out.size = a.size;
}

bool is_zero(const Natural &a) { return a.size == 0; }

int64_t bit_length(const Natural &a) {
  if (a.size == 0) return 0;
  // Limbs {0, 1}, which is 2^32, give 1 * 32 + (32 - 31) = 33.
  return int64_t{a.size - 1} * kLimbBits + (kLimbBits - std::countl_zero(a.limb[a.size - 1]));
}

// The value modulo 2^64. Limbs at or above `size` may hold stale data, so they count as zero.
uint64_t low_u64(const Natural &a) {
  uint64_t low = a.size > 0 ? a.limb[0] : 0;
  uint64_t high = a.size > 1 ? a.limb[1] : 0;
  return low | (high << kLimbBits);
}

int compare(const Natural &a, const Natural &b) {
  if (a.size != b.size) return a.size < b.size ? -1 : 1;
  for (int k = a.size - 1; k >= 0; --k)
    if (a.limb[k] != b.limb[k]) return a.limb[k] < b.limb[k] ? -1 : 1;
  return 0;
}

void multiply(Natural &out, const Natural &a, const Natural &b) {
  if (a.size == 0 || b.size == 0) {
    out.size = 0;
    return;
  }
  // Clearing out before reading the operands means out must be neither a nor b.
  for (int k = 0; k < a.size + b.size; ++k) out.limb[k] = 0;
  for (int i = 0; i < a.size; ++i) {
    // At most (2^32 - 1)^2 + 2 (2^32 - 1) = 2^64 - 1: no overflow.
    uint64_t carry = 0;
    uint64_t ai = a.limb[i];
    for (int j = 0; j < b.size; ++j) {
      uint64_t t = ai * b.limb[j] + out.limb[i + j] + carry;
      out.limb[i + j] = static_cast<uint32_t>(t & kLimbMask);
      carry = t >> kLimbBits;
    }
    out.limb[i + b.size] = static_cast<uint32_t>(carry);
  }
  out.size = a.size + b.size;
  trim(out);
}

void add(Natural &out, const Natural &a, const Natural &b) {
  const Natural &longer = a.size >= b.size ? a : b;
  const Natural &shorter = a.size >= b.size ? b : a;
  // Sizes are copied before out changes, so out may be a or b.
  int longer_size = longer.size;
  int shorter_size = shorter.size;
  uint64_t carry = 0;
  for (int k = 0; k < longer_size; ++k) {
    uint64_t t = uint64_t{longer.limb[k]} + (k < shorter_size ? shorter.limb[k] : 0) + carry;
    out.limb[k] = static_cast<uint32_t>(t & kLimbMask);
    carry = t >> kLimbBits;
  }
  out.size = longer_size;
  if (carry != 0) out.limb[out.size++] = static_cast<uint32_t>(carry);
}

// Needs a >= b, since a borrow out of the top limb is dropped.
void subtract(Natural &out, const Natural &a, const Natural &b) {
  int a_size = a.size;
  int b_size = b.size;
  uint64_t borrow = 0;
  for (int k = 0; k < a_size; ++k) {
    uint64_t t = uint64_t{a.limb[k]} - (k < b_size ? b.limb[k] : 0) - borrow;
    out.limb[k] = static_cast<uint32_t>(t & kLimbMask);
    borrow = (t >> kLimbBits) & 1;  // the difference wrapped
  }
  out.size = a_size;
  trim(out);
}

// Works in place, for bits >= 0, and needs room for size + limbs + 1 limbs even if the top one is
// trimmed afterwards.
void shift_left(Natural &a, int64_t bits) {
  if (a.size == 0 || bits == 0) return;
  int limbs = static_cast<int>(bits / kLimbBits);
  int rest = static_cast<int>(bits % kLimbBits);
  int size = a.size;
  // Whole-limb shifts go apart because shifting a 32-bit limb by 32 is undefined. Both branches
  // move from the top down, so no limb is overwritten before it is read.
  if (rest == 0) {
    a.limb[size + limbs] = 0;
    for (int k = size - 1; k >= 0; --k) a.limb[k + limbs] = a.limb[k];
  } else {
    a.limb[size + limbs] = a.limb[size - 1] >> (kLimbBits - rest);
    for (int k = size - 1; k > 0; --k)
      a.limb[k + limbs] = (a.limb[k] << rest) | (a.limb[k - 1] >> (kLimbBits - rest));
    a.limb[limbs] = a.limb[0] << rest;
  }
  for (int k = 0; k < limbs; ++k) a.limb[k] = 0;
  a.size = size + limbs + 1;
  trim(a);
}

// Writes floor(u / v) and returns whether a remainder is left. v must not be zero.
bool divide(Natural &quotient, const Natural &u, const Natural &v) {
  int m = u.size;
  int n = v.size;
  if (compare(u, v) < 0) {
    quotient.size = 0;
    return m != 0;
  }
  if (n == 1) return divide_by_limb(quotient, u, v.limb[0]);

  // Normalise so that the divisor's top limb has its top bit set; the
  // quotient estimates are then at most two too large.
  int s = std::countl_zero(v.limb[n - 1]);
  uint32_t vn[kLimbs];
  uint32_t un[kLimbs + 1];
  for (int i = n - 1; i > 0; --i)
    vn[i] = static_cast<uint32_t>((uint64_t{v.limb[i]} << s) | (uint64_t{v.limb[i - 1]} >> (kLimbBits - s)));
  vn[0] = v.limb[0] << s;
  // Widening to 64 bits keeps the shift by 32 defined when s is 0.
  un[m] = static_cast<uint32_t>(uint64_t{u.limb[m - 1]} >> (kLimbBits - s));
  for (int i = m - 1; i > 0; --i)
    un[i] = static_cast<uint32_t>((uint64_t{u.limb[i]} << s) | (uint64_t{u.limb[i - 1]} >> (kLimbBits - s)));
  un[0] = u.limb[0] << s;

  for (int j = m - n; j >= 0; --j) {
    uint64_t top = (uint64_t{un[j + n]} << kLimbBits) | un[j + n - 1];
    uint64_t qhat = top / vn[n - 1];
    uint64_t rhat = top - qhat * vn[n - 1];
    // n is at least 2 here, so vn[n - 2] exists. Once rhat reaches 2^32 the test could no longer
    // hold, and shifting rhat would overflow, hence the break.
    while (qhat >= kBase || qhat * vn[n - 2] > ((rhat << kLimbBits) | un[j + n - 2])) {
      --qhat;
      rhat += vn[n - 1];
      if (rhat >= kBase) break;
    }
    // Multiply and subtract; k is the signed borrow into the next limb.
    int64_t k = 0;
    int64_t t = 0;
    for (int i = 0; i < n; ++i) {
      uint64_t p = qhat * vn[i];
      t = int64_t{un[i + j]} - k - static_cast<int64_t>(p & kLimbMask);
      un[i + j] = static_cast<uint32_t>(static_cast<uint64_t>(t) & kLimbMask);
      k = static_cast<int64_t>(p >> kLimbBits) - (t >> kLimbBits);
    }
    t = int64_t{un[j + n]} - k;
    un[j + n] = static_cast<uint32_t>(static_cast<uint64_t>(t) & kLimbMask);
    if (t < 0) {
      // The estimate was one too large (rare): add the divisor back.
      --qhat;
      uint64_t carry = 0;
      for (int i = 0; i < n; ++i) {
        uint64_t sum = uint64_t{un[i + j]} + vn[i] + carry;
        un[i + j] = static_cast<uint32_t>(sum & kLimbMask);
        carry = sum >> kLimbBits;
      }
      // The carry out of this limb is dropped: it cancels the borrow that made t negative.
      un[j + n] = static_cast<uint32_t>((un[j + n] + carry) & kLimbMask);
    }
    quotient.limb[j] = static_cast<uint32_t>(qhat);
  }
  quotient.size = m - n + 1;
  trim(quotient);

  // What remains in un is the remainder shifted left by s bits, which is zero exactly when the
  // remainder is.
  for (int i = 0; i < n; ++i)
    if (un[i] != 0) return true;
  return false;
}

}  // namespace mrv::big
