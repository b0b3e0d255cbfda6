// IEEE 754 binary64 patterns: named masks and bit_cast helpers.
#ifndef MORVANE_CORE_BITS_H
#define MORVANE_CORE_BITS_H

#include <bit>
#include <cstdint>
#include <limits>

static_assert(std::numeric_limits<double>::is_iec559, "the core needs IEEE 754 doubles");
static_assert(sizeof(double) == sizeof(uint64_t), "the core needs 64-bit doubles");

namespace mrv {

constexpr uint64_t kSignMask = 0x8000000000000000ULL;
constexpr uint64_t kExponentMask = 0x7FF0000000000000ULL;
constexpr uint64_t kFractionMask = 0x000FFFFFFFFFFFFFULL;
constexpr uint64_t kImplicitBit = 0x0010000000000000ULL;  // 2^52
constexpr int kFractionBits = 52;
constexpr int kSignificandBits = 53;
constexpr int kExponentBias = 1023;
constexpr uint64_t kExponentAllOnes = 2047;
constexpr uint64_t kMaxFiniteExponent = 2046;

constexpr uint64_t kPosInfBits = 0x7FF0000000000000ULL;
constexpr uint64_t kNegInfBits = 0xFFF0000000000000ULL;
// What inf - inf gives on x86-64: the NaN recorded once both infinities met.
constexpr uint64_t kBothInfNanBits = 0xFFF8000000000000ULL;
// The NaN of a zero divided by zero.
constexpr uint64_t kQuietNanBits = 0x7FF8000000000000ULL;
// Stored in `nan` once the exact sum leaves the accumulator's range: the
// greatest fraction field, so it displaces every NaN and is never displaced.
constexpr uint64_t kOverflowNanBits = 0x7FFFFFFFFFFFFFFFULL;

constexpr uint64_t kLow32 = 0xFFFFFFFFULL;
constexpr int kChunkBits = 32;

inline uint64_t bits_of(double x) { return std::bit_cast<uint64_t>(x); }
inline double double_of(uint64_t b) { return std::bit_cast<double>(b); }

inline uint64_t biased_exponent(uint64_t b) { return (b >> kFractionBits) & kExponentAllOnes; }
inline bool is_nonfinite_bits(uint64_t b) { return (b & kExponentMask) == kExponentMask; }
inline bool is_nan_bits(uint64_t b) { return (b & ~kSignMask) > kExponentMask; }

// NaN with every bit but the sign set: the overflow marker, whatever its sign.
inline bool is_overflow_nan_bits(uint64_t b) { return (b & ~kSignMask) == kOverflowNanBits; }

}  // namespace mrv

#endif  // MORVANE_CORE_BITS_H
