// The moments record: what the writer emits is read back as the same state,
// and every damaged field is refused with the message of its check, in the
// order of the checks.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/accumulator/sacc.h"
#include "record/moments_record.h"

namespace {

moments_state state_of(const std::vector<double> &values) {
  moments_state s;
  moments_state_init(&s);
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

// The same record in layout version 1 (the middle band only, no checksum,
// padding zero), as the releases before wrote it.
std::vector<unsigned char> plain(std::vector<unsigned char> bytes) {
  bytes.resize(MOMENTS_RECORD_SIZE_V2);
  bytes[RECORD_OFFSET_VERSION] = RECORD_VERSION_PLAIN;
  std::fill(bytes.begin() + MOMENTS_OFFSET_CHECKSUM_V2, bytes.end(), 0);
  return bytes;
}

uint32_t slow_crc32c(const unsigned char *data, size_t n);

// The same in version 2: a CRC-32C of the first 1132 bytes in the last four.
std::vector<unsigned char> version_2(std::vector<unsigned char> bytes) {
  bytes = plain(bytes);
  bytes[RECORD_OFFSET_VERSION] = 2;
  uint32_t crc = slow_crc32c(bytes.data(), MOMENTS_OFFSET_CHECKSUM_V2);
  for (size_t i = 0; i < 4; ++i) bytes[MOMENTS_OFFSET_CHECKSUM_V2 + i] = static_cast<unsigned char>(crc >> (8 * i));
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

std::string text(const char *message) { return message == nullptr ? "(accepted)" : message; }

const char *check(const std::vector<unsigned char> &bytes) {
  moments_state out;
  return moments_record_check(bytes.data(), bytes.size(), &out);
}

TEST(MomentsRecord, WrittenRecordsReadBackAsTheirState) {
  moments_state s = state_of({1, 2, 3, -7});
  s.flags = ACC_FLAG_NA;
  std::vector<unsigned char> bytes = record_of(s);
  EXPECT_EQ(0, std::memcmp(bytes.data(), "MRVM", 4));
  EXPECT_EQ(MOMENTS_VERSION, bytes[RECORD_OFFSET_VERSION]);
  moments_state out;
  ASSERT_EQ(nullptr, moments_record_check(bytes.data(), bytes.size(), &out));
  EXPECT_EQ(0, std::memcmp(&out, &s, sizeof s));
  EXPECT_EQ(nullptr, check(record_of(state_of({}))));
  // Records of versions 1 and 2 are still read, to the same state.
  for (const std::vector<unsigned char> &old : {plain(bytes), version_2(bytes)}) {
    ASSERT_EQ(nullptr, moments_record_check(old.data(), old.size(), &out));
    EXPECT_EQ(0, std::memcmp(&out, &s, sizeof s));
  }
  // A size that no version has, or one of the other version's.
  std::vector<unsigned char> cut = bytes;
  cut.resize(MOMENTS_RECORD_SIZE_V2);
  EXPECT_STREQ(MOMENTS_MSG_SIZE, check(cut));
  cut.resize(100);
  EXPECT_STREQ(MOMENTS_MSG_SIZE, check(cut));
}

// Version 3: a CRC-32C of the first 2252 bytes in the last four, and no
// single flipped bit goes through.
TEST(MomentsRecord, ChecksumCatchesEveryFlippedBit) {
  moments_state s = state_of({4, -9, 2.5});
  s.flags = ACC_FLAG_NA;
  const std::vector<unsigned char> bytes = record_of(s);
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
      {RECORD_OFFSET_VERSION, 4, RECORD_MSG_VERSION},
      {RECORD_OFFSET_VERSION, MOMENTS_VERSION, MOMENTS_MSG_SIZE},
      {RECORD_OFFSET_VERSION, 2, MOMENTS_MSG_CHECKSUM},
      {RECORD_OFFSET_BYTE_ORDER, static_cast<unsigned char>(1 - RECORD_BYTE_ORDER),
       RECORD_MSG_BYTE_ORDER},
      {RECORD_OFFSET_FLAGS, 16, RECORD_MSG_FLAGS},
      {RECORD_OFFSET_RESERVED, 1, RECORD_MSG_RESERVED},
      {sum + offsetof(sacc_small_accumulator, padding), 1, MOMENTS_MSG_PADDING},
      {MOMENTS_OFFSET_CHECKSUM_V2, 1, MOMENTS_MSG_PADDING},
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

// Sums that no values give, each in a record with a correct checksum: the
// invariants that every operation keeps are checked, not only the fields'.
TEST(MomentsRecord, SumsOfNoValuesAreRefusedWhateverTheChecksum) {
  struct Case {
    const char *name;
    void (*forge)(moments_state *);
    const char *want;
  };
  const Case cases[] = {
      {"squares zeroed", [](moments_state *s) { sacc_small_init(&s->squares); }, MOMENTS_MSG_SPREAD},
      {"sum doubled", [](moments_state *s) { sacc_small_add_accumulator(&s->sum, &s->sum); },
       MOMENTS_MSG_SPREAD},
      {"count lowered to 1",  [](moments_state *s) { s->count = 1; }, MOMENTS_MSG_SPREAD},
      {"count 2^53, the most", [](moments_state *s) { s->count = MOMENTS_COUNT_MAX; }, nullptr},
      {"count 2^53 + 1", [](moments_state *s) { s->count = MOMENTS_COUNT_MAX + 1; },
       MOMENTS_MSG_COUNT_MAX},
      {"count 2^64 - 1", [](moments_state *s) { s->count = UINT64_MAX; }, MOMENTS_MSG_COUNT_MAX},
      {"a negative low band",
       [](moments_state *s) {
         sacc_small_add1(&s->squares_low, -1.0);
       },
       MOMENTS_MSG_SQUARES},
      {"a high band with an infinity",
       [](moments_state *s) {
         sacc_small_add1(&s->squares_high, __builtin_inf());
       },
       MOMENTS_MSG_BANDS},
      {"a high band, as two opposite values near 2^620 give",
       [](moments_state *s) { sacc_small_add1(&s->squares_high, 1.0); }, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    moments_state s = state_of({1, 2, 3});
    c.forge(&s);
    EXPECT_EQ(text(c.want), text(check(record_of(s))));
  }
  // One value: its square is the sum's square exactly, in whichever band.
  // A rounded square in the middle band is the exact one only when no bit
  // was lost.
  const struct {
    double v;
    bool exact_square;
  } ones[] = {{3.0, true}, {0x1.8p-480, true}, {0x1p-1074, false}, {-0x1.8p-600, false},
              {0x1.0000000000001p-500, false}};
  for (const auto &c : ones) {
    SCOPED_TRACE(c.v);
    moments_state one = state_of({});
    one.count = 1;
    sacc_small_add1(&one.sum, c.v);
    sacc_small_add1(&one.squares, c.v * c.v);
    EXPECT_EQ(text(c.exact_square ? nullptr : MOMENTS_MSG_SPREAD), text(check(record_of(one))));
  }
  // Records of earlier versions held tiny squares inexactly, so theirs are
  // not held to the spread (zeroed squares give a NaN variance there, as
  // they always did).
  moments_state zeroed = state_of({1e-170, 3e-170});
  sacc_small_init(&zeroed.squares);
  EXPECT_EQ(nullptr, check(version_2(record_of(zeroed))));
  EXPECT_STREQ(MOMENTS_MSG_SPREAD, check(record_of(zeroed)));
}

TEST(MomentsRecord, MergesAddCountsFlagsAndSums) {
  moments_state a = state_of({1, 2});
  moments_state b = state_of({3});
  b.flags = ACC_FLAG_NAN;
  sacc_small_add1(&a.squares_low, 4.0);
  sacc_small_add1(&b.squares_high, 8.0);
  ASSERT_EQ(nullptr, moments_state_merge(&a, &b));
  moments_state whole = state_of({1, 2, 3});
  EXPECT_EQ(3u, a.count);
  EXPECT_EQ(ACC_FLAG_NAN, a.flags);
  EXPECT_EQ(sacc_small_round(&whole.sum), sacc_small_round(&a.sum));
  EXPECT_EQ(sacc_small_round(&whole.squares), sacc_small_round(&a.squares));
  EXPECT_EQ(4.0, sacc_small_round(&a.squares_low));
  EXPECT_EQ(8.0, sacc_small_round(&a.squares_high));
  EXPECT_EQ(nullptr, check(record_of(a)));
  // A merged count past 2^53 is refused and leaves the state as it was.
  moments_state big = state_of({});
  big.count = MOMENTS_COUNT_MAX;
  moments_state before = a;
  EXPECT_STREQ(MOMENTS_MSG_COUNT_MAX, moments_state_merge(&a, &big));
  EXPECT_EQ(0, std::memcmp(&a, &before, sizeof a));
}

}  // namespace
