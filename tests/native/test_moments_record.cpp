// The moments record: what the writer emits is read back as the same state,
// and every damaged field is refused with the message of its check, in the
// order of the checks.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/accumulator/sacc.h"
#include "record/moments_record.h"

namespace {

moments_state state_of(const std::vector<double> &values) {
  moments_state s;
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

std::vector<unsigned char> record_of(const moments_state &s) {
  std::vector<unsigned char> bytes(MOMENTS_RECORD_SIZE);
  moments_record_write(&s, bytes.data());
  return bytes;
}

// The same record in layout version 1: no checksum, padding zero.
std::vector<unsigned char> plain(std::vector<unsigned char> bytes) {
  bytes[RECORD_OFFSET_VERSION] = RECORD_VERSION_PLAIN;
  std::fill(bytes.begin() + MOMENTS_OFFSET_CHECKSUM, bytes.end(), 0);
  return bytes;
}

// CRC-32C bit by bit, apart from the table-driven code under test.
uint32_t slow_crc32c(const unsigned char *data, size_t n) {
  uint32_t c = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    c ^= data[i];
    for (int bit = 0; bit < 8; ++bit) c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1u)));
  }
  return ~c;
}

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
  EXPECT_EQ(RECORD_VERSION, bytes[RECORD_OFFSET_VERSION]);
  uint32_t stored = 0;
  for (int i = 3; i >= 0; --i) stored = (stored << 8) | bytes[MOMENTS_OFFSET_CHECKSUM + static_cast<size_t>(i)];
  EXPECT_EQ(stored, slow_crc32c(bytes.data(), MOMENTS_OFFSET_CHECKSUM));
  std::vector<unsigned char> flipped = bytes;
  for (size_t bit = 0; bit < 8 * MOMENTS_RECORD_SIZE; ++bit) {
    flipped[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
    ASSERT_NE(nullptr, check(flipped)) << "bit " << bit;
    flipped[bit / 8] = bytes[bit / 8];
  }
  std::vector<unsigned char> body = bytes;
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
  const damage cases[] = {
      {0, 'X', RECORD_MSG_MAGIC},
      {RECORD_OFFSET_VERSION, 3, RECORD_MSG_VERSION},
      {RECORD_OFFSET_VERSION, 2, MOMENTS_MSG_CHECKSUM},
      {RECORD_OFFSET_BYTE_ORDER, static_cast<unsigned char>(1 - RECORD_BYTE_ORDER),
       RECORD_MSG_BYTE_ORDER},
      {RECORD_OFFSET_FLAGS, 16, RECORD_MSG_FLAGS},
      {RECORD_OFFSET_RESERVED, 1, RECORD_MSG_RESERVED},
      {sum + offsetof(sacc_small_accumulator, padding), 1, MOMENTS_MSG_PADDING},
      {MOMENTS_OFFSET_CHECKSUM, 1, MOMENTS_MSG_PADDING},
      {squares + offsetof(sacc_small_accumulator, carry_counter) + 1, 255, MOMENTS_MSG_CARRY},
      {sum + 8 * 30 + 7, 0x40, MOMENTS_MSG_CHUNK},
      {squares + offsetof(sacc_small_accumulator, inf), 1, MOMENTS_MSG_NONFINITE},
      {RECORD_OFFSET_FLAGS, ACC_FLAG_POSINF, MOMENTS_MSG_INF_FLAG},
  };
  for (const damage &d : cases) {
    std::vector<unsigned char> bytes = good;
    bytes[d.offset] = d.value;
    EXPECT_STREQ(d.message, check(bytes)) << "offset " << d.offset;
  }
  // Two faults: the earlier check speaks.
  std::vector<unsigned char> both = good;
  both[RECORD_OFFSET_VERSION] = 9;
  both[sum + offsetof(sacc_small_accumulator, padding)] = 1;
  EXPECT_STREQ(RECORD_MSG_VERSION, check(both));
}

TEST(MomentsRecord, SumsThatNoStreamGivesAreRefused) {
  moments_state empty = state_of({5});
  empty.count = 0;
  EXPECT_STREQ(MOMENTS_MSG_COUNT, check(record_of(empty)));
  EXPECT_STREQ(MOMENTS_MSG_COUNT, check(plain(record_of(empty))));
  moments_state negative = state_of({1, 2});
  sacc_small_negate(&negative.squares);
  EXPECT_STREQ(MOMENTS_MSG_SQUARES, check(record_of(negative)));
  moments_state infinite = state_of({1});
  sacc_small_add1(&infinite.sum, __builtin_inf());
  sacc_small_add1(&infinite.squares, __builtin_inf());
  infinite.flags = ACC_FLAG_POSINF;
  EXPECT_EQ(nullptr, check(record_of(infinite)));
}

// Fields that no stream gives: the checks the accumulator record makes too.
TEST(MomentsRecord, NonFiniteFieldsAndFlagsMustAgree) {
  constexpr uint64_t pos_inf = 0x7FF0000000000000ULL, neg_inf = 0xFFF0000000000000ULL;
  constexpr uint64_t both = 0xFFF8000000000000ULL, quiet = 0x7FF8000000000000ULL;
  constexpr uint64_t na = 0x7FF00000000007A2ULL;
  struct Case {
    const char *name;
    bool squares;  // the field of the squares, else of the sum
    bool nan;      // the NaN field, else the Inf field
    uint64_t value;
    uint8_t flags;
    const char *want;  // null: accepted
  };
  const Case cases[] = {
      {"+Inf flagged", false, false, pos_inf, ACC_FLAG_POSINF, nullptr},
      {"both infinities flagged", false, false, both, ACC_FLAG_POSINF | ACC_FLAG_NEGINF, nullptr},
      {"both, sign flipped by a negation", false, false, both & ~(1ULL << 63),
       ACC_FLAG_POSINF | ACC_FLAG_NEGINF, nullptr},
      {"a square beyond the doubles, unflagged", true, false, pos_inf, 0, nullptr},
      {"the NaN of a square beyond the doubles", true, true, quiet, 0, nullptr},
      {"NA met", false, true, na, ACC_FLAG_NA, nullptr},
      {"Inf field holding a NaN payload", false, false, na, ACC_FLAG_POSINF, MOMENTS_MSG_NONFINITE},
      {"squares' Inf field holding a NaN payload", true, false, quiet | 5, 0, MOMENTS_MSG_NONFINITE},
      {"NaN field with its sign set", false, true, quiet | (1ULL << 63), ACC_FLAG_NAN,
       MOMENTS_MSG_NONFINITE},
      {"NaN field holding an infinity", true, true, pos_inf, 0, MOMENTS_MSG_NONFINITE},
      {"-Inf in the sum, only +Inf flagged", false, false, neg_inf, ACC_FLAG_POSINF,
       MOMENTS_MSG_FLAG_FIELDS},
      {"both in the sum, one flagged", false, false, both, ACC_FLAG_NEGINF, MOMENTS_MSG_FLAG_FIELDS},
      {"a NaN in the sum, unflagged", false, true, na, 0, MOMENTS_MSG_FLAG_FIELDS},
      {"a NaN in the sum, only an infinity flagged", false, true, quiet, ACC_FLAG_POSINF,
       MOMENTS_MSG_FLAG_FIELDS},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    moments_state s = state_of({1, 2, 3});
    sacc_small_accumulator *acc = c.squares ? &s.squares : &s.sum;
    int64_t field = static_cast<int64_t>(c.value);
    if (c.nan)
      acc->nan = field;
    else
      acc->inf = field;
    s.flags = c.flags;
    EXPECT_EQ(c.want, check(record_of(s)));
  }

  // The lowest chunk's lowest bit, which no sum of doubles sets.
  moments_state odd = state_of({1, 2, 3});
  odd.squares.chunk[0] |= 1;
  EXPECT_STREQ(MOMENTS_MSG_CHUNK_BIT, check(record_of(odd)));
  // No values, yet a missing value flagged.
  moments_state flagged = state_of({});
  flagged.flags = ACC_FLAG_NA;
  EXPECT_STREQ(MOMENTS_MSG_COUNT, check(record_of(flagged)));
  EXPECT_EQ(nullptr, check(record_of(state_of({}))));
}

TEST(MomentsRecord, MergesAddCountsFlagsAndSums) {
  moments_state a = state_of({1, 2});
  moments_state b = state_of({3});
  b.flags = ACC_FLAG_NAN;
  moments_state_merge(&a, &b);
  moments_state whole = state_of({1, 2, 3});
  EXPECT_EQ(3u, a.count);
  EXPECT_EQ(ACC_FLAG_NAN, a.flags);
  EXPECT_EQ(sacc_small_round(&whole.sum), sacc_small_round(&a.sum));
  EXPECT_EQ(sacc_small_round(&whole.squares), sacc_small_round(&a.squares));
  EXPECT_EQ(nullptr, check(record_of(a)));
}

}  // namespace
