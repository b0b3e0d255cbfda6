// The record's encoder and its validating decoder: a record is untrusted
// input, so nothing in it is used before it is known to keep the core's
// invariants.
#include "record/record.h"

#include <cstring>

#include "core/bits.h"

const char ACC_MSG_MAGIC[] = "bad magic";
const char ACC_MSG_VERSION[] = "unknown layout version";
const char ACC_MSG_BYTE_ORDER[] = "made on a machine of the other byte order";
const char ACC_MSG_FLAGS[] = "unknown flag bits";
const char ACC_MSG_RESERVED[] = "reserved header byte is not zero";
const char ACC_MSG_PADDING[] = "padding is not zero";
const char ACC_MSG_CARRY[] = "the carry counter is out of range";
const char ACC_MSG_CHUNK[] = "a chunk is out of range";
const char ACC_MSG_NONFINITE[] = "an Inf or NaN field is not an infinity or a NaN";
const char ACC_MSG_INF_FLAG[] = "an infinity flag without an infinity";
const char ACC_MSG_SIZE[] = "not an accumulator of this build's size";

const char *const ACC_MESSAGES[ACC_MESSAGE_COUNT] = {
    ACC_MSG_MAGIC,   ACC_MSG_VERSION, ACC_MSG_BYTE_ORDER, ACC_MSG_FLAGS,     ACC_MSG_RESERVED,
    ACC_MSG_PADDING, ACC_MSG_CARRY,   ACC_MSG_CHUNK,      ACC_MSG_NONFINITE, ACC_MSG_INF_FLAG,
};

namespace {

// Zero, or a pattern with all eleven exponent bits set (any infinity or NaN,
// the overflow marker included); sign and fraction are not examined.
bool is_nonfinite_field(int64_t field) {
  uint64_t b = static_cast<uint64_t>(field);
  return b == 0 || (~b & mrv::kExponentMask) == 0;
}

}  // namespace

void acc_record_encode(const acc_state *state, unsigned char *bytes) {
  std::memcpy(bytes + ACC_OFFSET_MAGIC, ACC_MAGIC, sizeof ACC_MAGIC);
  bytes[ACC_OFFSET_VERSION] = ACC_VERSION;
  bytes[ACC_OFFSET_BYTE_ORDER] = ACC_BYTE_ORDER;
  bytes[ACC_OFFSET_FLAGS] = state->flags;
  bytes[ACC_OFFSET_RESERVED] = 0;
  // The state was zero-filled before use, so its padding goes out as zeros.
  std::memcpy(bytes + ACC_OFFSET_ACC, &state->acc, sizeof state->acc);
}

const char *acc_record_check(const unsigned char *bytes, acc_state *out) {
  // The header first: the magic is compared in memory order, so a record of
  // the other byte order passes it and is caught by the marker before any
  // multi-byte field is read.
  if (std::memcmp(bytes + ACC_OFFSET_MAGIC, ACC_MAGIC, sizeof ACC_MAGIC) != 0) return ACC_MSG_MAGIC;
  if (bytes[ACC_OFFSET_VERSION] != ACC_VERSION) return ACC_MSG_VERSION;
  if (bytes[ACC_OFFSET_BYTE_ORDER] != ACC_BYTE_ORDER) return ACC_MSG_BYTE_ORDER;
  if (bytes[ACC_OFFSET_FLAGS] > ACC_FLAG_MAX) return ACC_MSG_FLAGS;
  if (bytes[ACC_OFFSET_RESERVED] != 0) return ACC_MSG_RESERVED;

  // The body is checked on the copy that the caller will use.
  std::memset(out, 0, sizeof *out);
  out->flags = bytes[ACC_OFFSET_FLAGS];
  std::memcpy(&out->acc, bytes + ACC_OFFSET_ACC, sizeof out->acc);
  const sacc_small_accumulator *acc = &out->acc;

  if (acc->padding != 0) return ACC_MSG_PADDING;
  uint32_t counter = static_cast<uint32_t>(acc->carry_counter);
  if (counter > static_cast<uint32_t>(SMALL_CARRY_TERMS)) return ACC_MSG_CARRY;
  int64_t bound = acc_chunk_bound(counter);
  for (int k = 0; k < SMALL_CHUNKS; ++k)
    if (acc->chunk[k] < -bound || acc->chunk[k] > bound) return ACC_MSG_CHUNK;
  if (!is_nonfinite_field(acc->inf)) return ACC_MSG_NONFINITE;
  if (!is_nonfinite_field(acc->nan)) return ACC_MSG_NONFINITE;
  // A recorded NaN may stand for both infinities (a merge puts that NaN in
  // `nan`), so the infinity flags need a field only when both are zero.
  if (acc->inf == 0 && acc->nan == 0 && (out->flags & (ACC_FLAG_POSINF | ACC_FLAG_NEGINF)) != 0)
    return ACC_MSG_INF_FLAG;
  return nullptr;
}
