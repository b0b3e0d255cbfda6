// The accumulator record: 568 bytes that hold one exact partial sum outside
// any call, its encoder, the checks that make an untrusted record safe to
// use, and the operations on the state it holds.
//
// No R header: the record code is tested and fuzzed on plain bytes, and the
// R routines (rapi/acc_routines.cpp) only move bytes and blocks to it.
#ifndef MORVANE_RECORD_RECORD_H
#define MORVANE_RECORD_RECORD_H

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/base/nonfinite.h"
#include "core/accumulator/sacc.h"
#include "record/header.h"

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

// The flags byte: the nonfinite flags of core/nonfinite.h.
constexpr uint8_t ACC_FLAG_NA = NF_NA;
constexpr uint8_t ACC_FLAG_NAN = NF_NAN;
constexpr uint8_t ACC_FLAG_POSINF = NF_POSINF;
constexpr uint8_t ACC_FLAG_NEGINF = NF_NEGINF;
constexpr uint8_t ACC_FLAG_MAX = RECORD_FLAG_MAX;  // the upper four bits are never set

// Record layout: the 8-byte header of record/header.h (magic "MRVA"), then
// the accumulator exactly as it lies in memory, in this machine's byte order. Version 2, the one written, keeps
// every field of version 1 and puts a CRC-32C in the accumulator's four
// padding bytes (little-endian), over the other 564 bytes followed by the
// accumulator's count as a little-endian 64-bit integer: a record edited
// anywhere, or given another count, is caught. Version 1 records (padding
// zero, no checksum) are still read, with every other check.
constexpr size_t ACC_RECORD_SIZE = 568;
constexpr size_t ACC_OFFSET_ACC = RECORD_HEADER_SIZE;  // the sacc_small_accumulator
constexpr size_t ACC_OFFSET_CHUNKS = 8;
constexpr size_t ACC_OFFSET_INF = 544;
constexpr size_t ACC_OFFSET_NAN = 552;
constexpr size_t ACC_OFFSET_CARRY = 560;
constexpr size_t ACC_OFFSET_PADDING = 564;   // version 1: zero
constexpr size_t ACC_OFFSET_CHECKSUM = 564;  // version 2

constexpr unsigned char ACC_MAGIC[4] = {'M', 'R', 'V', 'A'};

// Counts are doubles at R level: whole numbers up to 2^53 are exact (the
// C table's MORVANE_MAX_COUNT too).
constexpr double ACC_COUNT_MAX = 9007199254740992.0;

static_assert(ACC_OFFSET_CHUNKS == ACC_OFFSET_ACC + offsetof(sacc_small_accumulator, chunk));
static_assert(ACC_OFFSET_INF == ACC_OFFSET_ACC + offsetof(sacc_small_accumulator, inf));
static_assert(ACC_OFFSET_NAN == ACC_OFFSET_ACC + offsetof(sacc_small_accumulator, nan));
static_assert(ACC_OFFSET_CARRY == ACC_OFFSET_ACC + offsetof(sacc_small_accumulator, carry_counter));
static_assert(ACC_OFFSET_PADDING == ACC_OFFSET_ACC + offsetof(sacc_small_accumulator, padding));
static_assert(ACC_OFFSET_CHECKSUM + 4 == ACC_RECORD_SIZE);
static_assert(ACC_RECORD_SIZE == ACC_OFFSET_ACC + sizeof(sacc_small_accumulator));

// The reader's messages, in the order of its checks, after the header's
// five (RECORD_MSG_*). A record that fails several checks reports the first.
extern const char ACC_MSG_PADDING[];    // version 1 only
extern const char ACC_MSG_COUNT[];
extern const char ACC_MSG_CHECKSUM[];   // version 2 only
extern const char ACC_MSG_CARRY[];
extern const char ACC_MSG_CHUNK[];
extern const char ACC_MSG_CHUNK_BIT[];
extern const char ACC_MSG_INF_FIELD[];
extern const char ACC_MSG_NAN_FIELD[];
extern const char ACC_MSG_INF_FLAG[];
extern const char ACC_MSG_FLAG_FIELDS[];
extern const char ACC_MSG_EMPTY[];
constexpr int ACC_MESSAGE_COUNT = 16;
extern const char *const ACC_MESSAGES[ACC_MESSAGE_COUNT];

// What the routines answer for anything but a raw vector of ACC_RECORD_SIZE.
extern const char ACC_MSG_SIZE[];

// Null when `count` is a whole number from 0 to ACC_COUNT_MAX, with *out
// holding it; else ACC_MSG_COUNT.
const char *acc_count_check(double count, uint64_t *out);

// The checksum of a version 2 record's first 564 bytes and its count.
uint32_t acc_record_checksum(const unsigned char *bytes, uint64_t count);

// The 568 bytes of a version 2 record holding `state` with this count.
// Checks nothing.
void acc_record_encode(const acc_state *state, uint64_t count, unsigned char *bytes);

// Checks 568 untrusted bytes and the count that came with them. Returns
// null when they are a valid record, with *out holding its state; else the
// first failing check's message (a static string), and *out is to be
// discarded. A valid record is one that the operations can make: beyond
// its fields' ranges, the core's invariants hold, the flags agree with the
// Inf and NaN fields, and a count of 0 holds nothing.
const char *acc_record_check(const unsigned char *bytes, double count, acc_state *out);


// The state operations (flags and sum together). A state is set up by
// acc_state_init, or read from a record.
void acc_state_init(acc_state *state);
void acc_state_merge(acc_state *into, acc_state *other);
void acc_state_negate(acc_state *state);

// The value: the sum rounded (divisor < 0) or divided exactly by the
// divisor (below 2^32) and rounded once, resolved by the flags
// (mrv::resolve). May bring the sum into normal form, which keeps its value.
double acc_state_value(acc_state *state, int64_t divisor, bool *overflow);

// Adding values, a block at a time: they go to a fresh accumulator first,
// which acc_addition_finish merges into the state, so that the state's own
// non-finite record never calls for reading the values again. Doubles keep
// their NaNs unless na_rm, and their flags are read afterwards, in a second
// pass of acc_addition_flag_doubles over the same blocks, and only when
// acc_addition_close says that a non-finite value (or an overflow) reached
// the fresh accumulator: the common case reads every value once. Integer and
// logical NAs never reach it: they are dropped and, unless na_rm, raise
// NF_NA at once.
struct acc_addition {
  sacc_small_accumulator fresh;
  sacc_large_accumulator *large;  // the caller's, for kLargeThreshold doubles on; or null
};

// `large` is used for the doubles when not null (it is set up here).
void acc_addition_start(acc_addition *add, sacc_large_accumulator *large);
// Each returns the values of the block that the state now holds: all of
// them, less the missing ones that na_rm removes (the count that a record
// carries). `scratch` holds n doubles; block may be scratch itself.
int64_t acc_addition_add_doubles(acc_addition *add, const double *block, int64_t n, bool na_rm,
                                 double *scratch);
int64_t acc_addition_add_ints(acc_addition *add, acc_state *state, const int *block, int64_t n,
                              bool na_rm, double *scratch);
// Ends the adds; true when the flags of the doubles are to be read.
bool acc_addition_close(acc_addition *add);
void acc_addition_flag_doubles(acc_state *state, const double *block, int64_t n, bool na_rm);
void acc_addition_finish(acc_addition *add, acc_state *state);

#endif  // MORVANE_RECORD_RECORD_H
