// The moments record's writer and reader. A record is untrusted input, so
// nothing in it is used before it is known to keep the core's invariants.
#include "record/moments_record.h"

#include <cstring>

#include "core/accumulator/invariant.h"
#include "core/base/bits.h"
#include "core/moments/moments.h"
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
const char MOMENTS_MSG_BANDS[] = "a band of squares beyond the double range holds an Inf or NaN";
const char MOMENTS_MSG_COUNT_MAX[] = "the count is above 2^53";
const char MOMENTS_MSG_SPREAD[] =
    "the sums are not those of any values: count times the sum of squares is below the sum squared";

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

uint32_t checksum_of(const unsigned char *bytes, size_t end) {
  return mrv::crc32c_extend(0, bytes, end);
}

bool is_zero(const sacc_small_accumulator *acc) {
  return mrv::small_chunks_are_zero(acc) && acc->inf == 0 && acc->nan == 0;
}

bool is_finite(const sacc_small_accumulator *acc) { return acc->inf == 0 && acc->nan == 0; }

// Whether a finite band's exact value is negative (rounding keeps the sign).
bool is_negative(const sacc_small_accumulator *acc) {
  sacc_small_accumulator copy = *acc;
  return sacc_small_round(&copy) < 0;
}

}  // namespace

void moments_state_init(moments_state *state) {
  std::memset(state, 0, sizeof *state);
  sacc_small_init(&state->sum);
  sacc_small_init(&state->squares);
  sacc_small_init(&state->squares_low);
  sacc_small_init(&state->squares_high);
}

void moments_record_write(const moments_state *state, unsigned char *bytes) {
  // The state was zero-filled before use, so its padding goes out as zeros.
  std::memcpy(bytes, state, MOMENTS_RECORD_SIZE);
  record_header_write(bytes, MOMENTS_MAGIC, state->flags);
  bytes[RECORD_OFFSET_VERSION] = MOMENTS_VERSION;
  record_write_le32(bytes + MOMENTS_OFFSET_CHECKSUM, checksum_of(bytes, MOMENTS_OFFSET_CHECKSUM));
}

const char *moments_record_check(const unsigned char *bytes, size_t size, moments_state *out) {
  if (size != MOMENTS_RECORD_SIZE && size != MOMENTS_RECORD_SIZE_V2) return MOMENTS_MSG_SIZE;
  // The header first; each version has its own size.
  if (const char *message = record_header_check_upto(bytes, MOMENTS_MAGIC, MOMENTS_VERSION))
    return message;
  unsigned char version = bytes[RECORD_OFFSET_VERSION];
  if ((version == MOMENTS_VERSION) != (size == MOMENTS_RECORD_SIZE)) return MOMENTS_MSG_SIZE;
  size_t checksum_at = version == MOMENTS_VERSION ? MOMENTS_OFFSET_CHECKSUM : MOMENTS_OFFSET_CHECKSUM_V2;
  if (version != RECORD_VERSION_PLAIN &&
      record_read_le32(bytes + checksum_at) != checksum_of(bytes, checksum_at))
    return MOMENTS_MSG_CHECKSUM;

  // The body is checked on the copy that the caller will use.
  moments_state_init(out);
  out->flags = bytes[RECORD_OFFSET_FLAGS];
  std::memcpy(&out->count, bytes + MOMENTS_OFFSET_COUNT, sizeof out->count);
  std::memcpy(&out->sum, bytes + MOMENTS_OFFSET_SUM, sizeof out->sum);
  std::memcpy(&out->squares, bytes + MOMENTS_OFFSET_SQUARES, sizeof out->squares);
  if (version == MOMENTS_VERSION) {
    std::memcpy(&out->squares_low, bytes + MOMENTS_OFFSET_SQUARES_LOW, sizeof out->squares_low);
    std::memcpy(&out->squares_high, bytes + MOMENTS_OFFSET_SQUARES_HIGH, sizeof out->squares_high);
    out->squares_high.padding = 0;  // the checksum; the state's padding is zero
  } else if (version != RECORD_VERSION_PLAIN) {
    out->squares.padding = 0;
  }
  if (out->count > MOMENTS_COUNT_MAX) return MOMENTS_MSG_COUNT_MAX;
  for (const sacc_small_accumulator *acc :
       {&out->sum, &out->squares, &out->squares_low, &out->squares_high})
    if (const char *message = check_accumulator(acc)) return message;
  // The outer bands hold scaled squares of finite values only.
  if (!is_finite(&out->squares_low) || !is_finite(&out->squares_high)) return MOMENTS_MSG_BANDS;
  // A merge may hold both infinities as a NaN, so an infinity flag needs
  // only some non-finite field in the sum.
  if (out->sum.inf == 0 && out->sum.nan == 0 &&
      (out->flags & (ACC_FLAG_POSINF | ACC_FLAG_NEGINF)) != 0)
    return MOMENTS_MSG_INF_FLAG;
  // Only infinities met reach the sum's Inf field (the squares' may also
  // hold a square beyond the double range in a record of version 1 or 2,
  // which no flag records).
  int sum_inf = inf_field_flags(static_cast<uint64_t>(out->sum.inf));
  if ((sum_inf & ~(out->flags & kInfFlags)) != 0 ||
      !record_fields::nan_field_explained(static_cast<uint64_t>(out->sum.nan), out->flags))
    return MOMENTS_MSG_FLAG_FIELDS;
  // Every value met, missing or not, is counted.
  if (out->count == 0 &&
      (!is_zero(&out->sum) || !is_zero(&out->squares) || !is_zero(&out->squares_low) ||
       !is_zero(&out->squares_high) || out->flags != 0))
    return MOMENTS_MSG_COUNT;
  // Exact squares add up to a nonnegative sum in every band; rounding keeps
  // the sign.
  for (const sacc_small_accumulator *band : {&out->squares, &out->squares_low, &out->squares_high})
    if (is_finite(band) && is_negative(band)) return MOMENTS_MSG_SQUARES;
  // For finite sums of count values, n sum(x^2) - sum(x)^2 = n^2 times their
  // spread around the mean: never negative, and zero for one value. (Not for
  // versions 1 and 2, whose squares below 2^-969 were not held exactly.)
  if (version == MOMENTS_VERSION && out->count > 0 && is_finite(&out->sum) &&
      is_finite(&out->squares)) {
    sacc_product_sum squares = {&out->squares_low, &out->squares, &out->squares_high};
    int sign = sacc_variance_numerator_sign(&out->sum, &squares, out->count);
    if (sign < 0 || (out->count == 1 && sign != 0)) return MOMENTS_MSG_SPREAD;
  }
  return nullptr;
}

const char *moments_state_merge(moments_state *into, moments_state *other) {
  if (other->count > MOMENTS_COUNT_MAX - into->count) return MOMENTS_MSG_COUNT_MAX;
  into->flags = static_cast<uint8_t>(into->flags | other->flags);
  into->count += other->count;
  sacc_small_add_accumulator(&into->sum, &other->sum);
  sacc_small_add_accumulator(&into->squares, &other->squares);
  sacc_small_add_accumulator(&into->squares_low, &other->squares_low);
  sacc_small_add_accumulator(&into->squares_high, &other->squares_high);
  return nullptr;
}
