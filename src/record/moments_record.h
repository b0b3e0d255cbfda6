// The moments record: 2256 bytes holding the exact count, sum and sum of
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
// between the fields and the accumulators' padding are zero. The squares
// are the bands of core/moments/product_bands.h: squares_low 2^-1240 +
// squares + squares_high 2^1240, each band a sum of nonnegative squares.
struct moments_state {
  uint8_t flags;   // ACC_FLAG_* bits (record.h): which non-finite values were met
  uint64_t count;  // values held, at most MOMENTS_COUNT_MAX
  sacc_small_accumulator sum;
  sacc_small_accumulator squares;       // the middle band: rounded value plus error
  sacc_small_accumulator squares_low;   // squares below 2^-916, times 2^1240
  sacc_small_accumulator squares_high;  // squares above 2^1000, times 2^-1240
};

static_assert(std::is_trivially_copyable_v<moments_state>, "states are copied as bytes");
static_assert(offsetof(moments_state, count) == 8, "moments_state layout");
static_assert(offsetof(moments_state, sum) == 16, "moments_state layout");
static_assert(offsetof(moments_state, squares) == 576, "moments_state layout");
static_assert(offsetof(moments_state, squares_low) == 1136, "moments_state layout");
static_assert(offsetof(moments_state, squares_high) == 1696, "moments_state layout");
static_assert(sizeof(moments_state) == 2256, "moments_state layout");

// Record layout: the 8-byte header of record/header.h (magic "MRVM"), the
// count, then the accumulators exactly as they lie in memory, in this
// machine's byte order. Version 3, the one written, holds all four
// (MOMENTS_RECORD_SIZE bytes) and puts a CRC-32C of the first 2252 bytes in
// the padding of the last one (little-endian). Versions 2 and 1 (the
// releases before; 1136 bytes, the middle band only) are still read, the
// outer bands zero: version 2 with the checksum of its first 1132 bytes in
// the padding of its squares, version 1 with none.
constexpr unsigned char MOMENTS_VERSION = 3;
constexpr size_t MOMENTS_RECORD_SIZE = 2256;
constexpr size_t MOMENTS_RECORD_SIZE_V2 = 1136;  // versions 1 and 2
constexpr size_t MOMENTS_OFFSET_COUNT = RECORD_HEADER_SIZE;
constexpr size_t MOMENTS_OFFSET_SUM = 16;
constexpr size_t MOMENTS_OFFSET_SQUARES = 576;
constexpr size_t MOMENTS_OFFSET_SQUARES_LOW = 1136;
constexpr size_t MOMENTS_OFFSET_SQUARES_HIGH = 1696;
constexpr size_t MOMENTS_OFFSET_CHECKSUM = 2252;
constexpr size_t MOMENTS_OFFSET_CHECKSUM_V2 = 1132;

// The most values a moments object holds, as for an accumulator: every
// count up to it is exact as a double.
constexpr uint64_t MOMENTS_COUNT_MAX = uint64_t{1} << 53;

constexpr unsigned char MOMENTS_MAGIC[4] = {'M', 'R', 'V', 'M'};

static_assert(MOMENTS_OFFSET_COUNT == offsetof(moments_state, count));
static_assert(MOMENTS_OFFSET_SUM == offsetof(moments_state, sum));
static_assert(MOMENTS_OFFSET_SQUARES == offsetof(moments_state, squares));
static_assert(MOMENTS_OFFSET_SQUARES_LOW == offsetof(moments_state, squares_low));
static_assert(MOMENTS_OFFSET_SQUARES_HIGH == offsetof(moments_state, squares_high));
static_assert(MOMENTS_RECORD_SIZE == sizeof(moments_state));
static_assert(MOMENTS_RECORD_SIZE_V2 == MOMENTS_OFFSET_SQUARES + sizeof(sacc_small_accumulator));
static_assert(MOMENTS_OFFSET_CHECKSUM ==
              MOMENTS_OFFSET_SQUARES_HIGH + offsetof(sacc_small_accumulator, padding));
static_assert(MOMENTS_OFFSET_CHECKSUM_V2 ==
              MOMENTS_OFFSET_SQUARES + offsetof(sacc_small_accumulator, padding));

// The reader's messages, in the order of its checks (the header's five are
// RECORD_MSG_*, after the size).
extern const char MOMENTS_MSG_SIZE[];
extern const char MOMENTS_MSG_CHECKSUM[];  // versions 2 and 3
extern const char MOMENTS_MSG_PADDING[];
extern const char MOMENTS_MSG_CARRY[];
extern const char MOMENTS_MSG_CHUNK[];
extern const char MOMENTS_MSG_CHUNK_BIT[];
extern const char MOMENTS_MSG_NONFINITE[];
extern const char MOMENTS_MSG_INF_FLAG[];
extern const char MOMENTS_MSG_FLAG_FIELDS[];
extern const char MOMENTS_MSG_COUNT[];
extern const char MOMENTS_MSG_SQUARES[];
extern const char MOMENTS_MSG_BANDS[];
extern const char MOMENTS_MSG_COUNT_MAX[];
extern const char MOMENTS_MSG_SPREAD[];

// A zero state: no values.
void moments_state_init(moments_state *state);

// Writes the record of a state into `bytes` (MOMENTS_RECORD_SIZE of them).
void moments_record_write(const moments_state *state, unsigned char *bytes);

// Checks `size` untrusted bytes (a record of any version read). Null when
// they are a valid record, with *out holding its state; else the first
// failing check's message (a static string), and *out is to be discarded.
const char *moments_record_check(const unsigned char *bytes, size_t size, moments_state *out);

// Merging: counts, flags and every sum add up. Null, or MOMENTS_MSG_COUNT_MAX
// (and `into` unchanged) when the count would pass MOMENTS_COUNT_MAX.
const char *moments_state_merge(moments_state *into, moments_state *other);

#endif  // MORVANE_RECORD_MOMENTS_RECORD_H
