// The moments record's writer and reader. A record is untrusted input, so
// nothing in it is used before it is known to keep the core's invariants.
#include "record/moments_record.h"

#include <cstring>

#include "core/accumulator/invariant.h"
#include "core/base/bits.h"
#include "record/checksum.h"
#include "record/fields.h"

const char MOMENTS_MSG_SIZE[] = "not a moments record of this build's size";
const char MOMENTS_MSG_CHECKSUM[] = "the checksum does not match: the record was changed";
const char MOMENTS_MSG_PADDING[] = "padding is not zero";
const char MOMENTS_MSG_CARRY[] = "the carry counter is out of range";
const char MOMENTS_MSG_CHUNK[] = "a chunk is out of range";
const char MOMENTS_MSG_CHUNK_BIT[] = "the lowest bit of the lowest chunk is set";
const char MOMENTS_MSG_NONFINITE[] = "an Inf or NaN field is not an infinity or a NaN";
const char MOMENTS_MSG_INF_FLAG[] = "an infinity flag without an infinity";
const char MOMENTS_MSG_FLAG_FIELDS[] = "the sum holds a non-finite value that the flags do not record";
const char MOMENTS_MSG_COUNT[] = "a count of no values with a nonzero sum or non-finite values";
const char MOMENTS_MSG_SQUARES[] = "the sum of squares is negative";

namespace {

using record_fields::inf_field_flags;
using record_fields::is_nan_field;
using record_fields::kInfFlags;

const char *check_accumulator(const sacc_small_accumulator *acc) {
  if (acc->padding != 0) return MOMENTS_MSG_PADDING;
  switch (mrv::small_invariant_fault(acc)) {
    case mrv::small_fault::carry_counter: return MOMENTS_MSG_CARRY;
    case mrv::small_fault::chunk_range: return MOMENTS_MSG_CHUNK;
    case mrv::small_fault::chunk_parity: return MOMENTS_MSG_CHUNK_BIT;
    case mrv::small_fault::none: break;
  }
  if (inf_field_flags(static_cast<uint64_t>(acc->inf)) < 0 ||
      !is_nan_field(static_cast<uint64_t>(acc->nan)))
    return MOMENTS_MSG_NONFINITE;
  return nullptr;
}

uint32_t checksum_of(const unsigned char *bytes) {
  return mrv::crc32c_extend(0, bytes, MOMENTS_OFFSET_CHECKSUM);
}

bool is_zero(const sacc_small_accumulator *acc) {
  return mrv::small_chunks_are_zero(acc) && acc->inf == 0 && acc->nan == 0;
}

}  // namespace

void moments_record_write(const moments_state *state, unsigned char *bytes) {
  // The state was zero-filled before use, so its padding goes out as zeros.
  std::memcpy(bytes, state, MOMENTS_RECORD_SIZE);
  record_header_write(bytes, MOMENTS_MAGIC, state->flags);
  record_write_le32(bytes + MOMENTS_OFFSET_CHECKSUM, checksum_of(bytes));
}

const char *moments_record_check(const unsigned char *bytes, moments_state *out) {
  // The header first.
  if (const char *message = record_header_check(bytes, MOMENTS_MAGIC)) return message;
  unsigned char version = bytes[RECORD_OFFSET_VERSION];
  if (version == RECORD_VERSION &&
      record_read_le32(bytes + MOMENTS_OFFSET_CHECKSUM) != checksum_of(bytes))
    return MOMENTS_MSG_CHECKSUM;

  // The body is checked on the copy that the caller will use.
  std::memset(out, 0, sizeof *out);
  out->flags = bytes[RECORD_OFFSET_FLAGS];
  std::memcpy(&out->count, bytes + MOMENTS_OFFSET_COUNT, sizeof out->count);
  std::memcpy(&out->sum, bytes + MOMENTS_OFFSET_SUM, sizeof out->sum);
  std::memcpy(&out->squares, bytes + MOMENTS_OFFSET_SQUARES, sizeof out->squares);
  // Version 2 keeps its checksum there; the state's padding is zero.
  if (version == RECORD_VERSION) out->squares.padding = 0;
  if (const char *message = check_accumulator(&out->sum)) return message;
  if (const char *message = check_accumulator(&out->squares)) return message;
  // A merge may hold both infinities as a NaN, so an infinity flag needs
  // only some non-finite field in the sum.
  if (out->sum.inf == 0 && out->sum.nan == 0 &&
      (out->flags & (ACC_FLAG_POSINF | ACC_FLAG_NEGINF)) != 0)
    return MOMENTS_MSG_INF_FLAG;
  // Only infinities met reach the sum's Inf field (the squares' may also
  // hold a square beyond the double range, which no flag records).
  int sum_inf = inf_field_flags(static_cast<uint64_t>(out->sum.inf));
  if ((sum_inf & ~(out->flags & kInfFlags)) != 0 ||
      !record_fields::nan_field_explained(static_cast<uint64_t>(out->sum.nan), out->flags))
    return MOMENTS_MSG_FLAG_FIELDS;
  // Every value met, missing or not, is counted.
  if (out->count == 0 && (!is_zero(&out->sum) || !is_zero(&out->squares) || out->flags != 0))
    return MOMENTS_MSG_COUNT;
  // Exact squares add up to a nonnegative sum; rounding keeps the sign.
  sacc_small_accumulator copy = out->squares;
  if (copy.inf == 0 && copy.nan == 0 && sacc_small_round(&copy) < 0) return MOMENTS_MSG_SQUARES;
  return nullptr;
}

void moments_state_merge(moments_state *into, moments_state *other) {
  into->flags = static_cast<uint8_t>(into->flags | other->flags);
  into->count += other->count;
  sacc_small_add_accumulator(&into->sum, &other->sum);
  sacc_small_add_accumulator(&into->squares, &other->squares);
}
