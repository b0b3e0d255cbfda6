// The moments record: what the writer emits is read back as the same state,
// and every damaged field is refused with the message of its check, in the
// order of the checks.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/sacc.h"
#include "record/moments_record.h"

namespace {

// Flags stay 0 here, so a test that wants a flag sets it on the returned state. The values {1, 2,
// 3, -7} give count 4, sum -1 and squares 63.
moments_state state_of(const std::vector<double> &values) {
  moments_state s;
  // Zeroing the whole struct also settles any bytes between fields, which the memcmp of entire
  // states in the read-back test depends on.
  std::memset(&s, 0, sizeof s);
  sacc_small_init(&s.sum);
  sacc_small_init(&s.squares);
  for (double v : values) {
    sacc_small_add1(&s.sum, v);
    sacc_small_add1(&s.squares, v * v);  // exact for these small integers
  }
  s.count = values.size();
  return s;
}

// The writer computes the checksum over whatever state it is given, so even an impossible state
// yields a record that passes the checksum and reaches the later checks.
std::vector<unsigned char> record_of(const moments_state &s) {
  std::vector<unsigned char> bytes(MOMENTS_RECORD_SIZE);
  moments_record_write(&s, bytes.data());
  return bytes;
}

// The same record in layout version 1: no checksum, padding zero.
std::vector<unsigned char> plain(std::vector<unsigned char> bytes) {
  bytes[MOMENTS_OFFSET_VERSION] = MOMENTS_VERSION_PLAIN;
  // In version 1 the checksum bytes count as padding, and a nonzero byte there is refused.
  std::fill(bytes.begin() + MOMENTS_OFFSET_CHECKSUM, bytes.end(), 0);
  return bytes;
}

// CRC-32C bit by bit, apart from the table-driven code under test.
uint32_t slow_crc32c(const unsigned char *data, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= data[i];
    // The subtraction makes a mask of all ones when the low bit is set and zero otherwise, so the
    // reflected polynomial is applied without a branch.
    for (int bit = 0; bit < 8; ++bit) c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1u)));
  }
  return ~c;
}

// Returns null for an accepted record, otherwise the message of the check that refused it; the
// decoded state is dropped.
const char *check(const std::vector<unsigned char> &bytes) {
  moments_state out;
  return moments_record_check(bytes.data(), &out);
}

TEST(MomentsRecord, WrittenRecordsReadBackAsTheirState) {
  moments_state s = state_of({1, 2, 3, -7});
  s.flags = ACC_FLAG_NA;
  std::vector<unsigned char> bytes = record_of(s);
  EXPECT_EQ(0, std::memcmp(bytes.data(), "MRVM", 4));
  moments_state out;
  ASSERT_EQ(nullptr, moments_record_check(bytes.data(), &out));
  EXPECT_EQ(0, std::memcmp(&out, &s, sizeof s));
  EXPECT_EQ(nullptr, check(record_of(state_of({}))));
  // Version 1 records are still read, to the same state.
  ASSERT_EQ(nullptr, moments_record_check(plain(bytes).data(), &out));
  EXPECT_EQ(0, std::memcmp(&out, &s, sizeof s));
}

// Version 2: a CRC-32C of the first 1132 bytes in the last four, and no
// single flipped bit goes through.
TEST(MomentsRecord, ChecksumCatchesEveryFlippedBit) {
  moments_state s = state_of({4, -9, 2.5});
  s.flags = ACC_FLAG_NA;
  const std::vector<unsigned char> bytes = record_of(s);
  EXPECT_EQ(MOMENTS_VERSION, bytes[MOMENTS_OFFSET_VERSION]);
  uint32_t stored = 0;
  // The checksum is stored low byte first: bytes 01 02 03 04 are read as 0x04030201.
  for (int i = 3; i >= 0; --i) stored = (stored << 8) | bytes[MOMENTS_OFFSET_CHECKSUM + static_cast<size_t>(i)];
  EXPECT_EQ(stored, slow_crc32c(bytes.data(), MOMENTS_OFFSET_CHECKSUM));
  std::vector<unsigned char> flipped = bytes;
  // The loop also flips the checksum's own bits. Only refusal is asserted, since a flip in the
  // magic or version may be caught by another check. No single flip turns version 2 into version
  // 1, as they differ in two bits, so the checksum can't be switched off this way.
  for (size_t bit = 0; bit < 8 * MOMENTS_RECORD_SIZE; ++bit) {
    flipped[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
    ASSERT_NE(nullptr, check(flipped)) << "bit " << bit;
    flipped[bit / 8] = bytes[bit / 8];
  }
  std::vector<unsigned char> body = bytes;
  // With the low byte first, the count goes from 3 to 2, a plausible value that the checksum has
  // to catch.
  body[MOMENTS_OFFSET_COUNT] ^= 1;
  EXPECT_STREQ(MOMENTS_MSG_CHECKSUM, check(body));
}

TEST(MomentsRecord, EachDamageIsReportedByItsCheck) {
  // Version 1, so that no checksum hides the later checks.
  const std::vector<unsigned char> good = plain(record_of(state_of({1, 2, 3})));
  struct damage {
    size_t offset;
    unsigned char value;
    const char *message;
  };
  const size_t sum = MOMENTS_OFFSET_SUM;
  const size_t squares = MOMENTS_OFFSET_SQUARES;
  // Each row overwrites one byte of a good record. Setting version 2 fails on the checksum because
  // those bytes are zero. The chunk row hits the top byte of chunk 30 when the low byte comes
  // first, lifting it to at least 2^62. The last row claims an infinity that the sums don't hold.
  const damage cases[] = {
      {0, 'X', MOMENTS_MSG_MAGIC},
      {MOMENTS_OFFSET_VERSION, 3, MOMENTS_MSG_VERSION},
      {MOMENTS_OFFSET_VERSION, 2, MOMENTS_MSG_CHECKSUM},
      {MOMENTS_OFFSET_BYTE_ORDER, static_cast<unsigned char>(1 - MOMENTS_BYTE_ORDER),
       MOMENTS_MSG_BYTE_ORDER},
      {MOMENTS_OFFSET_FLAGS, 16, MOMENTS_MSG_FLAGS},
      {MOMENTS_OFFSET_RESERVED, 1, MOMENTS_MSG_RESERVED},
      {sum + offsetof(sacc_small_accumulator, padding), 1, MOMENTS_MSG_PADDING},
      {MOMENTS_OFFSET_CHECKSUM, 1, MOMENTS_MSG_PADDING},
      {squares + offsetof(sacc_small_accumulator, carry_counter) + 1, 255, MOMENTS_MSG_CARRY},
      {sum + 8 * 30 + 7, 0x40, MOMENTS_MSG_CHUNK},
      {squares + offsetof(sacc_small_accumulator, inf), 1, MOMENTS_MSG_NONFINITE},
      {MOMENTS_OFFSET_FLAGS, ACC_FLAG_POSINF, MOMENTS_MSG_INF_FLAG},
  };
  for (const damage &d : cases) {
    std::vector<unsigned char> bytes = good;
    bytes[d.offset] = d.value;
    EXPECT_STREQ(d.message, check(bytes)) << "offset " << d.offset;
  }
  // Two faults: the earlier check speaks.
  std::vector<unsigned char> both = good;
  both[MOMENTS_OFFSET_VERSION] = 9;
  both[sum + offsetof(sacc_small_accumulator, padding)] = 1;
  EXPECT_STREQ(MOMENTS_MSG_VERSION, check(both));
}

TEST(MomentsRecord, SumsThatNoStreamGivesAreRefused) {
  moments_state empty = state_of({5});
  // A count of zero with a sum of 5 contradicts itself, and is refused in both layouts.
  empty.count = 0;
  EXPECT_STREQ(MOMENTS_MSG_COUNT, check(record_of(empty)));
  EXPECT_STREQ(MOMENTS_MSG_COUNT, check(plain(record_of(empty))));
  moments_state negative = state_of({1, 2});
  // The squares go from 5 to -5, which no sum of squares can be.
  sacc_small_negate(&negative.squares);
  EXPECT_STREQ(MOMENTS_MSG_SQUARES, check(record_of(negative)));
  moments_state infinite = state_of({1});
  sacc_small_add1(&infinite.sum, __builtin_inf());
  sacc_small_add1(&infinite.squares, __builtin_inf());
  // With the infinity in both sums, the flag agrees with them and the record is accepted.
  infinite.flags = ACC_FLAG_POSINF;
  EXPECT_EQ(nullptr, check(record_of(infinite)));
}

TEST(MomentsRecord, MergesAddCountsFlagsAndSums) {
  moments_state a = state_of({1, 2});
  moments_state b = state_of({3});
  b.flags = ACC_FLAG_NAN;
  moments_state_merge(&a, &b);
  moments_state whole = state_of({1, 2, 3});
  EXPECT_EQ(3u, a.count);
  EXPECT_EQ(ACC_FLAG_NAN, a.flags);
  // Rounded values are compared, not bytes, because accumulators can hold the same sum in
  // different inner forms. Here the sums are 6 and 14.
  EXPECT_EQ(sacc_small_round(&whole.sum), sacc_small_round(&a.sum));
  EXPECT_EQ(sacc_small_round(&whole.squares), sacc_small_round(&a.squares));
  EXPECT_EQ(nullptr, check(record_of(a)));
}

}  // namespace
