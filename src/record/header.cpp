/*
 * Stamps and checks the fixed bytes at the front of a record, and stores 32-bit values
 * independently of the machine's byte order. A failed check returns one of the static message
 * arrays, so the caller frees nothing. No function receives a length: callers must supply buffers
 * that are large enough.
 */
#include "record/header.h"

#include <cstring>

const char RECORD_MSG_MAGIC[] = "bad magic";
const char RECORD_MSG_VERSION[] = "unknown layout version";
const char RECORD_MSG_BYTE_ORDER[] = "made on a machine of the other byte order";
const char RECORD_MSG_FLAGS[] = "unknown flag bits";
const char RECORD_MSG_RESERVED[] = "reserved header byte is not zero";

namespace {
constexpr size_t kMagicSize = 4;
}  // namespace

void record_header_write(unsigned char *bytes, const unsigned char *magic, uint8_t flags) {
  std::memcpy(bytes + RECORD_OFFSET_MAGIC, magic, kMagicSize);
  bytes[RECORD_OFFSET_VERSION] = RECORD_VERSION;
  bytes[RECORD_OFFSET_BYTE_ORDER] = RECORD_BYTE_ORDER;
  bytes[RECORD_OFFSET_FLAGS] = flags;
  bytes[RECORD_OFFSET_RESERVED] = 0;
}

const char *record_header_check(const unsigned char *bytes, const unsigned char *magic) {
  return record_header_check_upto(bytes, magic, RECORD_VERSION);
}

const char *record_header_check_upto(const unsigned char *bytes, const unsigned char *magic,
                                     unsigned char newest) {
  if (std::memcmp(bytes + RECORD_OFFSET_MAGIC, magic, kMagicSize) != 0) return RECORD_MSG_MAGIC;
  unsigned char version = bytes[RECORD_OFFSET_VERSION];
  // Both ends are inclusive: with newest 2, versions 1 and 2 pass while 0 and 3 fail.
  if (version < RECORD_VERSION_PLAIN || version > newest) return RECORD_MSG_VERSION;
  if (bytes[RECORD_OFFSET_BYTE_ORDER] != RECORD_BYTE_ORDER) return RECORD_MSG_BYTE_ORDER;
  if (bytes[RECORD_OFFSET_FLAGS] > RECORD_FLAG_MAX) return RECORD_MSG_FLAGS;
  if (bytes[RECORD_OFFSET_RESERVED] != 0) return RECORD_MSG_RESERVED;
  return nullptr;
}

uint32_t record_read_le32(const unsigned char *p) {
  // Each byte is widened before shifting; otherwise it would promote to signed int, and 0x80 << 24
  // would not fit.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void record_write_le32(unsigned char *p, uint32_t value) {
  // Lowest byte first: 0x01020304 is stored as 04 03 02 01.
  for (size_t i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(value >> (8 * i));
}
