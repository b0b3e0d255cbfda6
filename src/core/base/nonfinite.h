// The non-finite flags byte: which kinds of non-finite input a result met,
// and the one rule that turns flags and an accumulator's value into the
// result (R's NA over NaN over opposite infinities, then the value).
//
// R's missing values are plain bit patterns here: NA is the NaN whose low
// word is 1954, an integer NA is INT_MIN. No R header is needed.
#ifndef MORVANE_CORE_NONFINITE_H
#define MORVANE_CORE_NONFINITE_H

#include <climits>
#include <cstdint>

#include "core/base/bits.h"

// The flag bits (also the flags byte of a stored accumulator record).
enum : uint8_t { NF_NA = 1, NF_NAN = 2, NF_POSINF = 4, NF_NEGINF = 8 };

namespace mrv {

constexpr uint64_t kRNaBits = 0x7FF00000000007A2ULL;  // R's NA_real_
constexpr uint64_t kRNaLowWord = 1954;
constexpr uint64_t kRNanBits = kQuietNanBits;         // R's NaN
constexpr int kRNaInteger = INT_MIN;                  // R's NA_integer_ and NA (logical)

inline bool is_nan_value(double x) { return is_nan_bits(bits_of(x)); }
inline bool is_nonfinite_value(double x) { return is_nonfinite_bits(bits_of(x)); }

// The flag one value raises: 0 for a finite value.
inline uint8_t nonfinite_flag(double x) {
  uint64_t b = bits_of(x);
  if (!is_nonfinite_bits(b)) return 0;
  if (is_nan_bits(b)) return (b & kLow32) == kRNaLowWord ? NF_NA : NF_NAN;
  return (b & kSignMask) ? NF_NEGINF : NF_POSINF;
}

// Whether the flags fix the result whatever the accumulator holds.
inline bool flags_decide(uint8_t flags) {
  return (flags & (NF_NA | NF_NAN)) != 0 || (flags & (NF_POSINF | NF_NEGINF)) == (NF_POSINF | NF_NEGINF);
}

// The admission rule of the reductions that record flags as they read: returns
// whether v goes to the accumulator. Finite values do, and so do
// infinities, which also raise their flag whatever na_rm is. A NaN (R's NA
// is one) never does: it raises NF_NA or NF_NAN, or nothing under NA
// removal. The flags thus decide every NaN outcome, and a NaN read back
// from the accumulator can only mean overflow.
inline bool admit_value(double v, bool na_rm, uint8_t *flags) {
  uint8_t flag = nonfinite_flag(v);
  if (flag == 0) [[likely]]
    return true;
  if (flag & (NF_NA | NF_NAN)) {
    if (!na_rm) *flags |= flag;
    return false;
  }
  *flags |= flag;
  return true;
}

// What a reduction reports besides its values, once on the whole result
// however many elements were affected.
struct reduce_status {
  bool overflow;  // an exact sum left the accumulator's range
  bool count;     // a mean over more values than the 32-bit divisor takes
};

// The result of a reduction: NA, then NaN, then opposite infinities, then
// the value v of its accumulator, in which any NaN reads as R's NaN.
// `*overflow` is set when v is the overflow marker (of either sign).
inline double resolve(uint8_t flags, double v, bool *overflow) {
  if (flags & NF_NA) return double_of(kRNaBits);
  if (flags_decide(flags)) return double_of(kRNanBits);
  uint64_t b = bits_of(v);
  if (is_nan_bits(b)) {
    if (is_overflow_nan_bits(b)) *overflow = true;
    return double_of(kRNanBits);
  }
  return v;
}

}  // namespace mrv

#endif  // MORVANE_CORE_NONFINITE_H
