// The record's encoder and its validating decoder: a record is untrusted
// input, so nothing in it is used before it is known to keep the core's
// invariants and to be one that the operations can make.
#include "record/record.h"

#include <cmath>
#include <cstring>

#include "core/accumulator/invariant.h"
#include "core/base/bits.h"
#include "record/checksum.h"
#include "record/fields.h"

const char ACC_MSG_PADDING[] = "padding is not zero";
const char ACC_MSG_COUNT[] = "the count is not a whole number from 0 to 2^53";
const char ACC_MSG_CHECKSUM[] = "the checksum does not match: the record or its count was changed";
const char ACC_MSG_CARRY[] = "the carry counter is out of range";
const char ACC_MSG_CHUNK[] = "a chunk is out of range";
const char ACC_MSG_CHUNK_BIT[] = "the lowest bit of the lowest chunk is set";
const char ACC_MSG_INF_FIELD[] = "the Inf field holds neither 0, an infinity nor the NaN of both";
const char ACC_MSG_NAN_FIELD[] = "the NaN field holds neither 0 nor a positive NaN";
const char ACC_MSG_INF_FLAG[] = "an infinity flag without an infinity";
const char ACC_MSG_FLAG_FIELDS[] = "the flags do not match the Inf and NaN fields";
const char ACC_MSG_EMPTY[] = "a count of 0 with a nonzero sum or non-finite values";
const char ACC_MSG_SIZE[] = "not an accumulator of this build's size";

const char *const ACC_MESSAGES[ACC_MESSAGE_COUNT] = {
    RECORD_MSG_MAGIC,  RECORD_MSG_VERSION, RECORD_MSG_BYTE_ORDER, RECORD_MSG_FLAGS,
    RECORD_MSG_RESERVED, ACC_MSG_PADDING,   ACC_MSG_COUNT,      ACC_MSG_CHECKSUM,
    ACC_MSG_CARRY,     ACC_MSG_CHUNK,     ACC_MSG_CHUNK_BIT,  ACC_MSG_INF_FIELD,
    ACC_MSG_NAN_FIELD, ACC_MSG_INF_FLAG,  ACC_MSG_FLAG_FIELDS, ACC_MSG_EMPTY,
};

namespace {

using record_fields::inf_field_flags;
using record_fields::is_nan_field;
using record_fields::kInfFlags;
using record_fields::nan_field_explained;

constexpr size_t kCountBytes = 8;

}  // namespace

const char *acc_count_check(double count, uint64_t *out) {
  // Negated so that a NaN fails too.
  if (!(count >= 0 && count <= ACC_COUNT_MAX && std::trunc(count) == count)) return ACC_MSG_COUNT;
  *out = static_cast<uint64_t>(count);
  return nullptr;
}

uint32_t acc_record_checksum(const unsigned char *bytes, uint64_t count) {
  unsigned char tail[kCountBytes];
  for (size_t i = 0; i < kCountBytes; ++i) tail[i] = static_cast<unsigned char>(count >> (8 * i));
  uint32_t crc = mrv::crc32c_extend(0, bytes, ACC_OFFSET_CHECKSUM);
  return mrv::crc32c_extend(crc, tail, kCountBytes);
}

void acc_record_encode(const acc_state *state, uint64_t count, unsigned char *bytes) {
  record_header_write(bytes, ACC_MAGIC, state->flags);
  std::memcpy(bytes + ACC_OFFSET_ACC, &state->acc, sizeof state->acc);
  record_write_le32(bytes + ACC_OFFSET_CHECKSUM, acc_record_checksum(bytes, count));
}

const char *acc_record_check(const unsigned char *bytes, double count, acc_state *out) {
  // The header first.
  if (const char *message = record_header_check(bytes, ACC_MAGIC)) return message;
  unsigned char version = bytes[RECORD_OFFSET_VERSION];
  if (version == RECORD_VERSION_PLAIN && record_read_le32(bytes + ACC_OFFSET_PADDING) != 0)
    return ACC_MSG_PADDING;
  uint64_t n = 0;
  if (const char *message = acc_count_check(count, &n)) return message;
  if (version == RECORD_VERSION &&
      record_read_le32(bytes + ACC_OFFSET_CHECKSUM) != acc_record_checksum(bytes, n))
    return ACC_MSG_CHECKSUM;

  // The body is checked on the copy that the caller will use; its padding
  // is not state and goes on as zero.
  std::memset(out, 0, sizeof *out);
  out->flags = bytes[RECORD_OFFSET_FLAGS];
  std::memcpy(&out->acc, bytes + ACC_OFFSET_ACC, sizeof out->acc);
  out->acc.padding = 0;
  const sacc_small_accumulator *acc = &out->acc;

  switch (mrv::small_invariant_fault(acc)) {
    case mrv::small_fault::carry_counter: return ACC_MSG_CARRY;
    case mrv::small_fault::chunk_range: return ACC_MSG_CHUNK;
    case mrv::small_fault::chunk_parity: return ACC_MSG_CHUNK_BIT;
    case mrv::small_fault::none: break;
  }
  bool zero = mrv::small_chunks_are_zero(acc);

  uint64_t inf = static_cast<uint64_t>(acc->inf);
  uint64_t nan = static_cast<uint64_t>(acc->nan);
  int from_inf = inf_field_flags(inf);
  if (from_inf < 0) return ACC_MSG_INF_FIELD;
  if (!is_nan_field(nan)) return ACC_MSG_NAN_FIELD;

  uint8_t flags = out->flags;
  uint8_t inf_flags = flags & kInfFlags;
  if (inf == 0 && nan == 0 && inf_flags != 0) return ACC_MSG_INF_FLAG;
  // Each infinity recorded was flagged when it was met, and one infinity
  // flagged alone is the one in the Inf field. Without a NaN, the Inf field
  // holds exactly the infinities flagged.
  if ((from_inf & ~inf_flags) != 0) return ACC_MSG_FLAG_FIELDS;
  if (inf_flags != 0 && inf_flags != kInfFlags && from_inf != inf_flags) return ACC_MSG_FLAG_FIELDS;
  if (nan == 0 && from_inf != inf_flags) return ACC_MSG_FLAG_FIELDS;
  if (!nan_field_explained(nan, flags)) return ACC_MSG_FLAG_FIELDS;
  // A NaN met was recorded, unless the sum overflowed (its mark wins).
  if ((flags & ACC_FLAG_NAN) && nan == 0) return ACC_MSG_FLAG_FIELDS;

  if (n == 0 && (!zero || inf != 0 || nan != 0 || flags != 0)) return ACC_MSG_EMPTY;
  return nullptr;
}
