// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78), in portable code:
// the checksum that version 2 records carry over their bytes and count.
#ifndef MORVANE_RECORD_CHECKSUM_H
#define MORVANE_RECORD_CHECKSUM_H

#include <array>
#include <cstddef>
#include <cstdint>

namespace mrv {

constexpr uint32_t kCrc32cPolynomial = 0x82F63B78u;

constexpr std::array<uint32_t, 256> make_crc32c_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1u) ? (c >> 1) ^ kCrc32cPolynomial : c >> 1;
    table[i] = c;
  }
  return table;
}

inline constexpr std::array<uint32_t, 256> kCrc32cTable = make_crc32c_table();

// Extends a running CRC (start from 0) by n bytes.
constexpr uint32_t crc32c_extend(uint32_t crc, const unsigned char *bytes, size_t n) {
  uint32_t c = ~crc;
  for (size_t i = 0; i < n; ++i) c = kCrc32cTable[(c ^ bytes[i]) & 0xFFu] ^ (c >> 8);
  return ~c;
}

constexpr uint32_t crc32c_check_value() {
  const unsigned char digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  return crc32c_extend(0, digits, sizeof digits);
}
static_assert(crc32c_check_value() == 0xE3069283u, "the standard CRC-32C check value");

}  // namespace mrv

#endif  // MORVANE_RECORD_CHECKSUM_H
