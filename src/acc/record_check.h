// The accumulator record: 568 bytes that hold one exact partial sum outside
// any call, and the checks that make an untrusted record safe to use.
//
// This header includes no R header, so the checks can be tested and fuzzed
// on plain bytes.
#ifndef MORVANE_ACC_RECORD_CHECK_H
#define MORVANE_ACC_RECORD_CHECK_H

#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/sacc.h"

// What one routine works on: the nonfinite flags byte and the exact sum.
// Always zero-filled before use, so the bytes between the fields and the
// accumulator's padding are zero.
struct acc_state {
  uint8_t flags;  // ACC_FLAG_* bits: which non-finite values were met
  sacc_small_accumulator acc;
};

static_assert(std::is_trivially_copyable_v<acc_state>, "states are copied as bytes");
static_assert(offsetof(acc_state, flags) == 0, "acc_state layout");
static_assert(offsetof(acc_state, acc) == 8, "acc_state layout");
static_assert(sizeof(acc_state) == 568, "acc_state layout");

// The flags byte (the same bits as the R routines' nonfinite flags).
constexpr uint8_t ACC_FLAG_NA = 1;
constexpr uint8_t ACC_FLAG_NAN = 2;
constexpr uint8_t ACC_FLAG_POSINF = 4;
constexpr uint8_t ACC_FLAG_NEGINF = 8;
constexpr uint8_t ACC_FLAG_MAX = 15;  // the upper four bits are never set

// Record layout: an 8-byte header, then the accumulator exactly as it lies
// in memory, in this machine's byte order.
constexpr size_t ACC_RECORD_SIZE = 568;
constexpr size_t ACC_OFFSET_MAGIC = 0;       // "MRVA"
constexpr size_t ACC_OFFSET_VERSION = 4;
constexpr size_t ACC_OFFSET_BYTE_ORDER = 5;
constexpr size_t ACC_OFFSET_FLAGS = 6;
constexpr size_t ACC_OFFSET_RESERVED = 7;
constexpr size_t ACC_OFFSET_ACC = 8;         // the sacc_small_accumulator
constexpr size_t ACC_OFFSET_CHUNKS = 8;
constexpr size_t ACC_OFFSET_INF = 544;
constexpr size_t ACC_OFFSET_NAN = 552;
constexpr size_t ACC_OFFSET_CARRY = 560;
constexpr size_t ACC_OFFSET_PADDING = 564;
constexpr size_t ACC_HEADER_SIZE = ACC_OFFSET_ACC;

constexpr unsigned char ACC_MAGIC[4] = {'M', 'R', 'V', 'A'};
constexpr unsigned char ACC_VERSION = 1;
// The marker this machine writes and the only one it reads: records are
// never converted between byte orders.
constexpr unsigned char ACC_BYTE_ORDER = std::endian::native == std::endian::little ? 1 : 0;

static_assert(ACC_OFFSET_CHUNKS == ACC_OFFSET_ACC + offsetof(sacc_small_accumulator, chunk));
static_assert(ACC_OFFSET_INF == ACC_OFFSET_ACC + offsetof(sacc_small_accumulator, inf));
static_assert(ACC_OFFSET_NAN == ACC_OFFSET_ACC + offsetof(sacc_small_accumulator, nan));
static_assert(ACC_OFFSET_CARRY == ACC_OFFSET_ACC + offsetof(sacc_small_accumulator, carry_counter));
static_assert(ACC_OFFSET_PADDING == ACC_OFFSET_ACC + offsetof(sacc_small_accumulator, padding));
static_assert(ACC_RECORD_SIZE == ACC_OFFSET_ACC + sizeof(sacc_small_accumulator));

// The reader's messages, in the order of its checks. A record that fails
// several checks reports the first.
extern const char ACC_MSG_MAGIC[];
extern const char ACC_MSG_VERSION[];
extern const char ACC_MSG_BYTE_ORDER[];
extern const char ACC_MSG_FLAGS[];
extern const char ACC_MSG_RESERVED[];
extern const char ACC_MSG_PADDING[];
extern const char ACC_MSG_CARRY[];
extern const char ACC_MSG_CHUNK[];
extern const char ACC_MSG_NONFINITE[];  // the inf field, then the nan field
extern const char ACC_MSG_INF_FLAG[];
constexpr int ACC_MESSAGE_COUNT = 10;
extern const char *const ACC_MESSAGES[ACC_MESSAGE_COUNT];

// What the routines answer for anything but a raw vector of ACC_RECORD_SIZE.
extern const char ACC_MSG_SIZE[];

// Checks 568 untrusted bytes. Returns null when they are a valid record,
// with *out holding its state; else the first failing check's message (a
// static string), and *out is to be discarded.
const char *acc_record_check(const unsigned char *bytes, acc_state *out);

// The largest chunk magnitude a record with this carry counter (0 to 2047)
// may hold: the core's chunk invariant.
constexpr int64_t acc_chunk_bound(uint32_t carry_counter) {
  int64_t left = static_cast<int64_t>(SMALL_CARRY_TERMS) - static_cast<int64_t>(carry_counter);
  return (int64_t{1} << 33) + left * ((int64_t{1} << 52) + (int64_t{1} << 32));
}
static_assert(acc_chunk_bound(2047) == 8589934592LL);
static_assert(acc_chunk_bound(0) == 0x7FF0080100000000LL);

// The state operations of merging and negation (flags and sum together).
void acc_state_merge(acc_state *into, acc_state *other);
void acc_state_negate(acc_state *state);

#endif  // MORVANE_ACC_RECORD_CHECK_H
