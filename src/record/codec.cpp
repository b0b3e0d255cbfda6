// The record's encoder and its validating decoder: a record is untrusted
// input, so nothing in it is used before it is known to keep the core's
// invariants and to be one that the operations can make.
#include "record/record.h"

#include <cmath>
#include <cstring>

#include "core/base/bits.h"
#include "record/checksum.h"
#include "record/fields.h"

const char ACC_MSG_MAGIC[] = "bad magic";
const char ACC_MSG_VERSION[] = "unknown layout version";
const char ACC_MSG_BYTE_ORDER[] = "made on a machine of the other byte order";
const char ACC_MSG_FLAGS[] = "unknown flag bits";
const char ACC_MSG_RESERVED[] = "reserved header byte is not zero";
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
    ACC_MSG_MAGIC,     ACC_MSG_VERSION,   ACC_MSG_BYTE_ORDER, ACC_MSG_FLAGS,
    ACC_MSG_RESERVED,  ACC_MSG_PADDING,   ACC_MSG_COUNT,      ACC_MSG_CHECKSUM,
    ACC_MSG_CARRY,     ACC_MSG_CHUNK,     ACC_MSG_CHUNK_BIT,  ACC_MSG_INF_FIELD,
    ACC_MSG_NAN_FIELD, ACC_MSG_INF_FLAG,  ACC_MSG_FLAG_FIELDS, ACC_MSG_EMPTY,
};

namespace {

using record_fields::inf_field_flags;
using record_fields::is_nan_field;
using record_fields::kInfFlags;
using record_fields::nan_field_explained;

constexpr size_t kCountBytes = 8;

uint32_t read_le32(const unsigned char *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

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
  std::memcpy(bytes + ACC_OFFSET_MAGIC, ACC_MAGIC, sizeof ACC_MAGIC);
  bytes[ACC_OFFSET_VERSION] = ACC_VERSION;
  bytes[ACC_OFFSET_BYTE_ORDER] = ACC_BYTE_ORDER;
  bytes[ACC_OFFSET_FLAGS] = state->flags;
  bytes[ACC_OFFSET_RESERVED] = 0;
  std::memcpy(bytes + ACC_OFFSET_ACC, &state->acc, sizeof state->acc);
  uint32_t crc = acc_record_checksum(bytes, count);
  for (size_t i = 0; i < 4; ++i)
    bytes[ACC_OFFSET_CHECKSUM + i] = static_cast<unsigned char>(crc >> (8 * i));
}

const char *acc_record_check(const unsigned char *bytes, double count, acc_state *out) {
  // The header first: the magic is compared in memory order, so a record of
  // the other byte order passes it and is caught by the marker before any
  // multi-byte field is read.
  if (std::memcmp(bytes + ACC_OFFSET_MAGIC, ACC_MAGIC, sizeof ACC_MAGIC) != 0) return ACC_MSG_MAGIC;
  unsigned char version = bytes[ACC_OFFSET_VERSION];
  if (version != ACC_VERSION && version != ACC_VERSION_PLAIN) return ACC_MSG_VERSION;
  if (bytes[ACC_OFFSET_BYTE_ORDER] != ACC_BYTE_ORDER) return ACC_MSG_BYTE_ORDER;
  if (bytes[ACC_OFFSET_FLAGS] > ACC_FLAG_MAX) return ACC_MSG_FLAGS;
  if (bytes[ACC_OFFSET_RESERVED] != 0) return ACC_MSG_RESERVED;
  if (version == ACC_VERSION_PLAIN && read_le32(bytes + ACC_OFFSET_PADDING) != 0) return ACC_MSG_PADDING;
  uint64_t n = 0;
  if (const char *message = acc_count_check(count, &n)) return message;
  if (version == ACC_VERSION && read_le32(bytes + ACC_OFFSET_CHECKSUM) != acc_record_checksum(bytes, n))
    return ACC_MSG_CHECKSUM;

  // The body is checked on the copy that the caller will use; its padding
  // is not state and goes on as zero.
  std::memset(out, 0, sizeof *out);
  out->flags = bytes[ACC_OFFSET_FLAGS];
  std::memcpy(&out->acc, bytes + ACC_OFFSET_ACC, sizeof out->acc);
  out->acc.padding = 0;
  const sacc_small_accumulator *acc = &out->acc;

  uint32_t counter = static_cast<uint32_t>(acc->carry_counter);
  if (counter > static_cast<uint32_t>(SMALL_CARRY_TERMS)) return ACC_MSG_CARRY;
  int64_t bound = acc_chunk_bound(counter);
  bool zero = true;
  for (int k = 0; k < SMALL_CHUNKS; ++k) {
    if (acc->chunk[k] < -bound || acc->chunk[k] > bound) return ACC_MSG_CHUNK;
    zero = zero && acc->chunk[k] == 0;
  }
  // Every contribution to chunk 0 is even; rounding relies on it.
  if (acc->chunk[0] & 1) return ACC_MSG_CHUNK_BIT;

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
