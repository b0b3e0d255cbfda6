// The 8-byte header that the accumulator and the moments records both start
// with: a magic of four letters, the layout version, the byte-order marker,
// the nonfinite flags byte and a reserved zero byte. Its writer and its
// checks, in the order the readers make them, and the little-endian 32-bit
// field in which version 2 records carry their checksum.
#ifndef MORVANE_RECORD_HEADER_H
#define MORVANE_RECORD_HEADER_H

#include <bit>
#include <cstddef>
#include <cstdint>

constexpr size_t RECORD_OFFSET_MAGIC = 0;
constexpr size_t RECORD_OFFSET_VERSION = 4;
constexpr size_t RECORD_OFFSET_BYTE_ORDER = 5;
constexpr size_t RECORD_OFFSET_FLAGS = 6;
constexpr size_t RECORD_OFFSET_RESERVED = 7;
constexpr size_t RECORD_HEADER_SIZE = 8;

constexpr unsigned char RECORD_VERSION = 2;        // written: with a checksum
constexpr unsigned char RECORD_VERSION_PLAIN = 1;  // read: no checksum
// The marker this machine writes and the only one it reads: records are
// never converted between byte orders.
constexpr unsigned char RECORD_BYTE_ORDER = std::endian::native == std::endian::little ? 1 : 0;
// The flags byte: only the four nonfinite flags are ever set.
constexpr unsigned char RECORD_FLAG_MAX = 15;

// The header checks' messages, in their order.
extern const char RECORD_MSG_MAGIC[];
extern const char RECORD_MSG_VERSION[];
extern const char RECORD_MSG_BYTE_ORDER[];
extern const char RECORD_MSG_FLAGS[];
extern const char RECORD_MSG_RESERVED[];

// Writes the header of a version 2 record with this magic and flags.
void record_header_write(unsigned char *bytes, const unsigned char *magic, uint8_t flags);

// Null when the header has this magic, a version that is read, this
// machine's marker, known flags and a zero reserved byte; else the first
// failing check's message. The magic is compared in memory order, so a
// record of the other byte order passes it and is caught by the marker
// before any multi-byte field is read.
const char *record_header_check(const unsigned char *bytes, const unsigned char *magic);
// The same for a record kind whose layouts run from version 1 to `newest`.
const char *record_header_check_upto(const unsigned char *bytes, const unsigned char *magic,
                                     unsigned char newest);

uint32_t record_read_le32(const unsigned char *p);
void record_write_le32(unsigned char *p, uint32_t value);

#endif  // MORVANE_RECORD_HEADER_H
