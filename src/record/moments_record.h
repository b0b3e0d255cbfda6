// The moments record: 1136 bytes holding the exact count, sum and sum of
// squares of a stream of values outside any call, and the checks that make
// an untrusted record safe to use.
//
// This header includes no R header, so the checks can be tested and fuzzed
// on plain bytes.
#ifndef MORVANE_RECORD_MOMENTS_RECORD_H
#define MORVANE_RECORD_MOMENTS_RECORD_H

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "core/accumulator/sacc.h"
#include "record/record.h"

// What the routines work on. Always zero-filled before use, so the bytes
// between the fields and the accumulators' padding are zero.
struct moments_state {
  uint8_t flags;   // ACC_FLAG_* bits (record.h): which non-finite values were met
  uint64_t count;  // values held
  sacc_small_accumulator sum;
  sacc_small_accumulator squares;  // exact squares: rounded value plus error
};

static_assert(std::is_trivially_copyable_v<moments_state>, "states are copied as bytes");
static_assert(offsetof(moments_state, count) == 8, "moments_state layout");
static_assert(offsetof(moments_state, sum) == 16, "moments_state layout");
static_assert(offsetof(moments_state, squares) == 576, "moments_state layout");
static_assert(sizeof(moments_state) == 1136, "moments_state layout");

// Record layout: the 8-byte header of record/header.h (magic "MRVM"), the
// count, then both accumulators exactly as they lie in memory, in this
// machine's byte order. Version 2,
// the one written, puts a CRC-32C of the first 1132 bytes in the padding of
// the squares' accumulator (little-endian), so that a record changed
// anywhere is caught; version 1 records (padding zero, no checksum) are
// still read, with every other check.
constexpr size_t MOMENTS_RECORD_SIZE = 1136;
constexpr size_t MOMENTS_OFFSET_COUNT = RECORD_HEADER_SIZE;
constexpr size_t MOMENTS_OFFSET_SUM = 16;
constexpr size_t MOMENTS_OFFSET_SQUARES = 576;
constexpr size_t MOMENTS_OFFSET_CHECKSUM = 1132;

constexpr unsigned char MOMENTS_MAGIC[4] = {'M', 'R', 'V', 'M'};

static_assert(MOMENTS_OFFSET_COUNT == offsetof(moments_state, count));
static_assert(MOMENTS_OFFSET_SUM == offsetof(moments_state, sum));
static_assert(MOMENTS_OFFSET_SQUARES == offsetof(moments_state, squares));
static_assert(MOMENTS_RECORD_SIZE == MOMENTS_OFFSET_SQUARES + sizeof(sacc_small_accumulator));
static_assert(MOMENTS_OFFSET_CHECKSUM ==
              MOMENTS_OFFSET_SQUARES + offsetof(sacc_small_accumulator, padding));

// The reader's messages, in the order of its checks (the header's five are
// RECORD_MSG_*, after the size).
extern const char MOMENTS_MSG_SIZE[];
extern const char MOMENTS_MSG_CHECKSUM[];  // version 2 only
extern const char MOMENTS_MSG_PADDING[];
extern const char MOMENTS_MSG_CARRY[];
extern const char MOMENTS_MSG_CHUNK[];
extern const char MOMENTS_MSG_CHUNK_BIT[];
extern const char MOMENTS_MSG_NONFINITE[];
extern const char MOMENTS_MSG_INF_FLAG[];
extern const char MOMENTS_MSG_FLAG_FIELDS[];
extern const char MOMENTS_MSG_COUNT[];
extern const char MOMENTS_MSG_SQUARES[];

// Writes the record of a state into `bytes` (MOMENTS_RECORD_SIZE of them).
void moments_record_write(const moments_state *state, unsigned char *bytes);

// Checks MOMENTS_RECORD_SIZE untrusted bytes. Null when they are a valid
// record, with *out holding its state; else the first failing check's
// message (a static string), and *out is to be discarded.
const char *moments_record_check(const unsigned char *bytes, moments_state *out);

// Merging: counts, flags and both sums add up.
void moments_state_merge(moments_state *into, moments_state *other);

#endif  // MORVANE_RECORD_MOMENTS_RECORD_H
