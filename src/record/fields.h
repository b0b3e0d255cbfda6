// The Inf and NaN fields of a record's accumulator: which patterns an
// operation writes there, and what the flags byte must say of them. Shared
// by the accumulator and the moments records, which check them alike.
#ifndef MORVANE_RECORD_FIELDS_H
#define MORVANE_RECORD_FIELDS_H

#include <cstdint>

#include "core/base/bits.h"
#include "record/record.h"

namespace record_fields {

constexpr uint8_t kInfFlags = ACC_FLAG_POSINF | ACC_FLAG_NEGINF;

// The infinity flags that an Inf field stands for, or -1 for a pattern no
// operation writes there: 0, an infinity, or the NaN of both (either sign,
// as negation flips it).
inline int inf_field_flags(uint64_t inf) {
  if (inf == 0) return 0;
  if (inf == mrv::kPosInfBits) return ACC_FLAG_POSINF;
  if (inf == mrv::kNegInfBits) return ACC_FLAG_NEGINF;
  if ((inf & ~mrv::kSignMask) == (mrv::kBothInfNanBits & ~mrv::kSignMask)) return kInfFlags;
  return -1;
}

// A NaN field holds 0 or a NaN with its sign cleared.
inline bool is_nan_field(uint64_t nan) {
  return nan == 0 || (mrv::is_nan_bits(nan) && (nan & mrv::kSignMask) == 0);
}

// The NaN field holds the NaN met, sign cleared; the overflow mark; or,
// after a merge, the NaN of both infinities, sign cleared.
inline bool nan_field_explained(uint64_t nan, uint8_t flags) {
  if (nan == 0 || mrv::is_overflow_nan_bits(nan)) return true;
  if (flags & (ACC_FLAG_NA | ACC_FLAG_NAN)) return true;
  return nan == (mrv::kBothInfNanBits & ~mrv::kSignMask) && (flags & kInfFlags) == kInfFlags;
}

}  // namespace record_fields

#endif  // MORVANE_RECORD_FIELDS_H
