// The accumulator record (record/record.h): the encoder and the validating
// decoder, and the state operations (adding blocks, merging, negating,
// reading the value) against the oracle.
#include <random>

#include "core/accumulator/acc_slot.h"
#include "record/record.h"
#include "test_support.h"

namespace {

using namespace t::names;

// A NaN whose low word is 0x7A2 = 1954, the payload by which R tells NA from other NaNs. It is
// built from bits because its quiet bit is clear, and arithmetic on it could change the pattern
// the tests compare.
const double kNA = double_of(0x7FF00000000007A2ULL);

acc_state fresh_state() {
  acc_state s;
  acc_state_init(&s);
  return s;
}

// The decoder is handed the count apart from the bytes, so a test must pass the same one to
// acc_record_check. The default of 1 suits states that hold data, since a count of 0 is accepted
// only with an empty state.
std::vector<unsigned char> encode(const acc_state &s, uint64_t count = 1) {
  std::vector<unsigned char> bytes(ACC_RECORD_SIZE);
  acc_record_encode(&s, count, bytes.data());
  return bytes;
}

// The same record in layout version 1: no checksum, padding zero.
std::vector<unsigned char> plain(std::vector<unsigned char> bytes) {
  // The bytes came in by value, so the caller's version 2 record stays as it was.
  bytes[RECORD_OFFSET_VERSION] = RECORD_VERSION_PLAIN;
  // The fill runs to the end of the record, so it also clears the last four bytes, where version 2
  // keeps its checksum.
  std::fill(bytes.begin() + ACC_OFFSET_PADDING, bytes.end(), 0);
  return bytes;
}

// CRC-32C bit by bit, apart from the table-driven code under test.
uint32_t slow_crc32c(const std::vector<unsigned char> &data) {
  // The register starts as all ones and is complemented on return; both belong to the CRC-32C
  // definition, and leaving out either would give another checksum.
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char byte : data) {
    c ^= byte;
    // 0u - (c & 1u) is all ones when the bit shifted out is 1 and zero otherwise, so the
    // polynomial is mixed in without a branch: c = 1 becomes 0x82F63B78, c = 2 becomes 1.
    for (int bit = 0; bit < 8; ++bit) c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1u)));
  }
  return ~c;
}

// Adds doubles as the R routine does, in blocks of `block` values.
void add_doubles(acc_state *state, const std::vector<double> &v, bool na_rm, size_t block) {
  // Owns the large accumulator until the function returns, so the pointer given to
  // acc_addition_start outlives acc_addition_finish.
  t::LargePtr large = t::fresh_large();
  acc_addition add;
  // Short inputs pass nullptr and do without the large accumulator, so a test reaches both kinds
  // by the length of its vector alone.
  acc_addition_start(&add, v.size() >= static_cast<size_t>(kLargeThreshold) ? large.get() : nullptr);
  std::vector<double> scratch(block);
  // `block` must be above zero or the loop would not advance. The last block takes what is left: 5
  // values in blocks of 2 go in as 2, 2 and 1.
  for (size_t i = 0; i < v.size(); i += block) {
    int64_t n = static_cast<int64_t>(std::min(block, v.size() - i));
    acc_addition_add_doubles(&add, v.data() + i, n, na_rm, scratch.data());
  }
  // When close returns true, the same blocks are read a second time to set the flags in the state.
  // This pass needs the same na_rm as the first, or removed NAs would be flagged.
  if (acc_addition_close(&add))
    for (size_t i = 0; i < v.size(); i += block)
      acc_addition_flag_doubles(state, v.data() + i, static_cast<int64_t>(std::min(block, v.size() - i)), na_rm);
  acc_addition_finish(&add, state);
}

TEST(AccumulatorRecord, EncodeThenDecodeGivesTheStateBack) {
  acc_state s = fresh_state();
  add_doubles(&s, {1e20, 1.0, -3.5, t::kInf}, false, 2);
  std::vector<unsigned char> bytes = encode(s, 4);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "MRVA");
  EXPECT_EQ(bytes[RECORD_OFFSET_VERSION], 2);
  EXPECT_EQ(bytes[RECORD_OFFSET_FLAGS], NF_POSINF);
  acc_state back;
  ASSERT_EQ(acc_record_check(bytes.data(), 4, &back), nullptr);
  // Compares the whole struct, so the decoder has to restore every field and not just a state of
  // equal value.
  EXPECT_EQ(std::memcmp(&back, &s, sizeof s), 0);
  EXPECT_EQ(encode(back, 4), bytes);
  // Version 1 records are read without a checksum, whatever the count.
  std::vector<unsigned char> old = plain(bytes);
  // The count 17 differs from the 4 encoded above; a version 2 record would be refused for that.
  ASSERT_EQ(acc_record_check(old.data(), 17, &back), nullptr);
  EXPECT_EQ(std::memcmp(&back, &s, sizeof s), 0);
  // A state read from a version 1 record is written back as version 2, with its checksum.
  EXPECT_EQ(encode(back, 4), bytes);
}

// The checksum: CRC-32C over the first 564 bytes and the count's eight
// little-endian bytes, stored little-endian in the last four.
TEST(AccumulatorRecord, ChecksumCoversTheBytesAndTheCount) {
  acc_state s = fresh_state();
  add_doubles(&s, {0.1, -2.5e300, double_of(t::kQNan)}, false, 3);
  // The counts reach both halves of the eight bytes: 2^32 has nothing in the low four, and 2^53 is
  // the largest count accepted.
  for (uint64_t count : {uint64_t{0}, uint64_t{3}, uint64_t{1} << 32, uint64_t{1} << 53}) {
    SCOPED_TRACE(count);
    // A count of zero goes with an empty state, since the decoder refuses any other.
    acc_state state = count == 0 ? fresh_state() : s;
    std::vector<unsigned char> bytes = encode(state, count);
    std::vector<unsigned char> data(bytes.begin(), bytes.begin() + ACC_OFFSET_CHECKSUM);
    for (int i = 0; i < 8; ++i) data.push_back(static_cast<unsigned char>(count >> (8 * i)));
    uint32_t stored = 0;
    // Reads from the highest byte down, so that the byte at the lowest offset ends up as the least
    // significant.
    for (int i = 3; i >= 0; --i) stored = (stored << 8) | bytes[ACC_OFFSET_CHECKSUM + static_cast<size_t>(i)];
    EXPECT_EQ(stored, slow_crc32c(data));
    acc_state out;
    double n = static_cast<double>(count);
    EXPECT_EQ(acc_record_check(bytes.data(), n, &out), nullptr);
    // At 2^53 the sum n + 1 rounds back to 2^53 in a double, so the count would be unchanged and
    // the record rightly accepted.
    if (n < ACC_COUNT_MAX) {
      EXPECT_EQ(acc_record_check(bytes.data(), n + 1, &out), ACC_MSG_CHECKSUM);
    }
    // For zero, n - 1 would be negative and refused as a count before the checksum had a say.
    if (count > 0) {
      EXPECT_EQ(acc_record_check(bytes.data(), n - 1, &out), ACC_MSG_CHECKSUM);
    }
  }
}

// No single flipped bit goes through, in any field (nor in the count).
TEST(AccumulatorRecord, EverySingleBitFlipIsRefused) {
  acc_state s = fresh_state();
  add_doubles(&s, {1.0, -t::kInf, 0x1p-1074, 3e300}, false, 4);
  const std::vector<unsigned char> bytes = encode(s, 4);
  std::vector<unsigned char> flipped = bytes;
  acc_state out;
  for (size_t bit = 0; bit < 8 * ACC_RECORD_SIZE; ++bit) {
    flipped[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
    // Only a refusal is asked for, as the message depends on the field hit. Version 2 turns into 3
    // or 0 by a flip of its low bits, never into 1, which would be read without a checksum.
    ASSERT_NE(acc_record_check(flipped.data(), 4, &out), nullptr) << "bit " << bit;
    flipped[bit / 8] = bytes[bit / 8];
  }
  // Flips each of the count's low 53 bits in turn: bit 2 turns 4 into 0, bit 52 gives 2^52 + 4.
  // These are all in range and exact as doubles, so the count check alone cannot refuse them.
  for (int bit = 0; bit < 53; ++bit)
    ASSERT_NE(acc_record_check(bytes.data(), static_cast<double>(4 ^ (uint64_t{1} << bit)), &out), nullptr);
}

// The count that comes with a record.
TEST(AccumulatorRecord, CountMustBeAWholeNumberInRange) {
  // Version 1, so that a changed count is not refused by the checksum; an empty state, so that
  // zero is acceptable too.
  const std::vector<unsigned char> old = plain(encode(fresh_state(), 0));
  // 2^53 + 2 is the next double above the limit, -0.5 would truncate to zero, and 2^64 does not
  // fit a uint64_t, so the range has to be checked before any conversion.
  const double bad[] = {-1.0, 2.5, std::nan(""), t::kInf, 0x1p53 + 2, -0.5, 0x1p64};
  acc_state out;
  for (double count : bad) EXPECT_EQ(acc_record_check(old.data(), count, &out), ACC_MSG_COUNT) << count;
  for (double count : {0.0, -0.0, 1.0, 0x1p53}) EXPECT_EQ(acc_record_check(old.data(), count, &out), nullptr) << count;
  uint64_t n = 0;
  EXPECT_EQ(acc_count_check(0x1p53, &n), nullptr);
  EXPECT_EQ(n, uint64_t{1} << 53);
}

// Each check, by the first fault it finds: edits of a version 1 record, so
// that no checksum hides the later checks (count 1 unless given).
TEST(AccumulatorRecord, DecoderNamesTheFirstFault) {
  // Overwrites `bytes` bytes at `offset` with `value`, lowest byte first, as the record stores its
  // numbers.
  struct Edit {
    size_t offset;
    uint64_t value;
    int bytes;
  };
  struct Case {
    const char *name;
    std::vector<Edit> edits;
    const char *want;
    double count = 1;
  };
  constexpr uint64_t kPosInf = 0x7FF0000000000000ULL, kNegInf = 0xFFF0000000000000ULL;
  constexpr uint64_t kBothNan = 0xFFF8000000000000ULL, kQNan = 0x7FF8000000000000ULL;
  constexpr uint64_t kOverflow = 0x7FFFFFFFFFFFFFFFULL;
  const size_t F = RECORD_OFFSET_FLAGS, I = ACC_OFFSET_INF, N = ACC_OFFSET_NAN, C = ACC_OFFSET_CHUNKS;
  // Some rows hold two faults to pin the order of checks: the count of 0.5 is reported although
  // the carry counter is bad as well. A nullptr marks edits that must be accepted, often next to a
  // refused twin, such as 3 in chunk 1 against 3 in chunk 0.
  const std::vector<Case> cases = {
      {"magic", {{0, 'X', 1}}, RECORD_MSG_MAGIC},
      {"version", {{RECORD_OFFSET_VERSION, 3, 1}}, RECORD_MSG_VERSION},
      {"version 0", {{RECORD_OFFSET_VERSION, 0, 1}}, RECORD_MSG_VERSION},
      {"byte order", {{RECORD_OFFSET_BYTE_ORDER, 0, 1}}, RECORD_MSG_BYTE_ORDER},
      {"flags", {{F, 16, 1}}, RECORD_MSG_FLAGS},
      {"reserved", {{RECORD_OFFSET_RESERVED, 1, 1}}, RECORD_MSG_RESERVED},
      {"padding", {{ACC_OFFSET_PADDING, 1, 1}}, ACC_MSG_PADDING},
      {"count before the body", {{ACC_OFFSET_CARRY, 2048, 4}}, ACC_MSG_COUNT, 0.5},
      {"version 2 without its checksum", {{RECORD_OFFSET_VERSION, 2, 1}}, ACC_MSG_CHECKSUM},
      {"counter", {{ACC_OFFSET_CARRY, 2048, 4}}, ACC_MSG_CARRY},
      {"chunk beyond the bound", {{C + 8 * 5, uint64_t{1} << 34, 8}}, ACC_MSG_CHUNK},
      {"odd lowest chunk", {{C, 3, 8}}, ACC_MSG_CHUNK_BIT},
      {"odd higher chunk is fine", {{C + 8, 3, 8}}, nullptr},
      {"finite inf field", {{I, 0x3FF0000000000000ULL, 8}}, ACC_MSG_INF_FIELD},
      {"NaN in the inf field", {{I, kOverflow, 8}, {F, NF_POSINF | NF_NEGINF, 1}}, ACC_MSG_INF_FIELD},
      {"finite nan field", {{N, 1, 8}}, ACC_MSG_NAN_FIELD},
      {"infinity in the nan field", {{N, kPosInf, 8}, {F, NF_POSINF, 1}}, ACC_MSG_NAN_FIELD},
      {"negative NaN in the nan field", {{N, kBothNan, 8}, {F, NF_NAN, 1}}, ACC_MSG_NAN_FIELD},
      {"infinity flag alone", {{F, NF_NEGINF, 1}}, ACC_MSG_INF_FLAG},
      {"infinity without its flag", {{I, kPosInf, 8}}, ACC_MSG_FLAG_FIELDS},
      {"infinity of the other sign", {{I, kNegInf, 8}, {F, NF_POSINF, 1}}, ACC_MSG_FLAG_FIELDS},
      {"both infinities, one flag", {{I, kBothNan, 8}, {F, NF_NEGINF, 1}}, ACC_MSG_FLAG_FIELDS},
      {"two flags, one infinity", {{I, kNegInf, 8}, {F, NF_POSINF | NF_NEGINF, 1}}, ACC_MSG_FLAG_FIELDS},
      {"NaN without its flag", {{N, kQNan + 5, 8}}, ACC_MSG_FLAG_FIELDS},
      {"NaN flag without a NaN", {{F, NF_NAN, 1}}, ACC_MSG_FLAG_FIELDS},
      {"overflow needs no flag", {{N, kOverflow, 8}}, nullptr},
      {"a flagged infinity under the overflow", {{N, kOverflow, 8}, {F, NF_POSINF, 1}}, ACC_MSG_FLAG_FIELDS},
      {"an infinity under the overflow", {{N, kOverflow, 8}, {I, kPosInf, 8}, {F, NF_POSINF, 1}}, nullptr},
      {"NaN of both infinities after a merge", {{N, kQNan, 8}, {F, NF_POSINF | NF_NEGINF, 1}}, nullptr},
      {"an infinity and the NaN of both", {{I, kNegInf, 8}, {N, kQNan, 8}, {F, NF_POSINF | NF_NEGINF, 1}}, nullptr},
      {"infinity under a NaN", {{I, kPosInf, 8}, {N, kQNan, 8}, {F, NF_POSINF | NF_NAN, 1}}, nullptr},
      {"negated NaN of both", {{I, kQNan, 8}, {F, NF_POSINF | NF_NEGINF, 1}}, nullptr},
      {"NA flag alone is fine", {{F, NF_NA, 1}}, nullptr},
      {"empty with a chunk", {{C + 8 * 40, 2, 8}}, ACC_MSG_EMPTY, 0},
      {"empty with a flag", {{F, NF_NA, 1}}, ACC_MSG_EMPTY, 0},
      {"empty with the overflow mark", {{N, kOverflow, 8}}, ACC_MSG_EMPTY, 0},
      {"empty and zero", {}, nullptr, 0},
  };
  const std::vector<unsigned char> base = plain(encode(fresh_state()));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned char> bytes = base;
    for (const Edit &e : c.edits)
      for (int i = 0; i < e.bytes; ++i)
        bytes[e.offset + static_cast<size_t>(i)] = static_cast<unsigned char>(e.value >> (8 * i));
    acc_state out;
    // Both sides are const char pointers, so this compares addresses and not text: the decoder has
    // to return the very message constants named in the table.
    EXPECT_EQ(acc_record_check(bytes.data(), c.count, &out), c.want);
  }
}

// Every state the operations make passes the checks, in both versions.
TEST(AccumulatorRecord, StatesOfTheOperationsAreAccepted) {
  const std::vector<std::vector<double>> inputs = {
      {}, {1.0}, {t::kInf}, {-t::kInf}, {t::kInf, -t::kInf}, {kNA}, {double_of(t::kQNan), 2.0},
      {0x1p-1074, -0x1p-1074, 0x1p-1073}, {0x1.fffffffffffffp1023, 0x1.fffffffffffffp1023},
  };
  std::vector<acc_state> states;
  for (const auto &v : inputs) {
    acc_state s = fresh_state();
    add_doubles(&s, v, false, 2);
    states.push_back(s);
  }
  acc_state big = fresh_state();  // doubled up to the overflow
  add_doubles(&big, {0x1p1023}, false, 1);
  for (int i = 0; i < 50; ++i) {
    // Merging a copy of the state into itself doubles the value, so 50 rounds would bring 2^1023
    // to 2^1073.
    acc_state copy = big;
    acc_state_merge(&big, &copy);
  }
  states.push_back(big);
  // Fixed before the loops because they append to `states`: 10 starting states give 100 ordered
  // pairs, each adding a merged and a negated state, 210 in all.
  size_t n = states.size();
  for (size_t i = 0; i < n; ++i)
    for (size_t j = 0; j < n; ++j) {
      // Copies, not references, since push_back may move the vector's elements.
      acc_state m = states[i];
      acc_state other = states[j];
      acc_state_merge(&m, &other);
      states.push_back(m);
      acc_state_negate(&m);
      states.push_back(m);
    }
  for (const acc_state &s : states) {
    // Reading the value takes a pointer to a mutable state, so it is done on a copy, and the state
    // is encoded both as it was and as the reading left it.
    acc_state copy = s;
    bool overflow = false;
    acc_state_value(&copy, 3, &overflow);
    // The cast gives both pointers one type, without which the braced list would not compile.
    for (const acc_state *state : {&s, static_cast<const acc_state *>(&copy)}) {
      std::vector<unsigned char> bytes = encode(*state, 5);
      acc_state out;
      ASSERT_EQ(acc_record_check(bytes.data(), 5, &out), nullptr) << std::hex << state->acc.inf << " " << state->acc.nan << " " << int(state->flags);
      ASSERT_EQ(acc_record_check(plain(bytes).data(), 5, &out), nullptr);
    }
  }
}

// Flags and values of added blocks: NA over NaN over opposite infinities,
// NA removal, integer NAs, blocks of any size and both accumulator kinds.
TEST(AccumulatorRecord, AddingBlocksSetsFlagsAndTheExactSum) {
  struct Case {
    const char *name;
    std::vector<double> values;
    bool na_rm;
    uint8_t want_flags;
  };
  const std::vector<Case> cases = {
      {"finite", {0.1, 0.2, 0.3}, false, 0},
      {"NA and NaN", {1.0, kNA, double_of(t::kQNan)}, false, NF_NA | NF_NAN},
      {"NA removed", {1.0, kNA, double_of(t::kQNan), 2.0}, true, 0},
      {"both infinities", {t::kInf, 2.0, -t::kInf}, false, NF_POSINF | NF_NEGINF},
      {"infinity kept under removal", {kNA, -t::kInf}, true, NF_NEGINF},
  };
  std::mt19937_64 g(20261223);
  std::normal_distribution<double> normal;
  for (const Case &c : cases) {
    for (size_t n : {size_t{0}, size_t{300}}) {  // padded to a large accumulator's length
      SCOPED_TRACE(testing::Message() << c.name << ", " << n << " more values");
      std::vector<double> v = c.values;
      for (size_t i = 0; i < n; ++i) v.push_back(std::ldexp(normal(g), static_cast<int>(g() % 200) - 100));
      // 4096 exceeds every length here, so all values go in as one block; with 7, the 303 values
      // of the padded finite case end in a block of 2.
      for (size_t block : {size_t{1}, size_t{7}, size_t{4096}}) {
        acc_state s = fresh_state();
        add_doubles(&s, v, c.na_rm, block);
        EXPECT_EQ(s.flags, c.want_flags);
        Model want;
        for (double x : v)
          if (!(c.na_rm && mrv::is_nan_value(x))) want.add(x);
        bool overflow = false;
        // A divisor of -1 asks for the rounded sum itself, with no division.
        double got = acc_state_value(&s, -1, &overflow);
        // The order of the branches is the precedence under test: the case with both NA and NaN
        // sets both flags, yet must read as NA.
        if (c.want_flags & NF_NA)
          EXPECT_BITS(got, bits_of(kNA));
        else if (c.want_flags & (NF_NAN))
          EXPECT_BITS(got, t::kQNan);
        else if ((c.want_flags & NF_POSINF) && (c.want_flags & NF_NEGINF))
          EXPECT_BITS(got, t::kQNan);
        else
          EXPECT_BITS(got, want.round_bits());
        EXPECT_FALSE(overflow);
      }
    }
  }
  // Integer data: NA dropped, flagged unless removed.
  const int ints[] = {3, INT32_MIN, -7, INT32_MAX};
  // INT32_MIN is R's integer NA.
  for (bool na_rm : {false, true}) {
    acc_state s = fresh_state();
    acc_addition add;
    acc_addition_start(&add, nullptr);
    double scratch[4];
    // Unlike the doubles, integers are added with the state at hand, so the NA flag needs no
    // second pass and close is expected to return false.
    acc_addition_add_ints(&add, &s, ints, 4, na_rm, scratch);
    EXPECT_FALSE(acc_addition_close(&add));
    acc_addition_finish(&add, &s);
    EXPECT_EQ(s.flags, na_rm ? 0 : NF_NA);
    bool overflow = false;
    // With the NA dropped, the sum is 2147483643 and the divisor 2 gives 1073741821.5; the 3.0
    // keeps the expected value out of integer division.
    EXPECT_BITS(acc_state_value(&s, 2, &overflow),
                na_rm ? bits_of((3.0 - 7 + INT32_MAX) / 2) : bits_of(kNA));
  }
}

// merge(a, b) holds a's and b's values together; negation flips the value
// and the infinity flags and, twice, gives the same bytes; a quotient is
// the oracle's.
TEST(AccumulatorRecord, MergeNegateAndDivideAgainstTheOracle) {
  std::mt19937_64 g(20261224);
  std::normal_distribution<double> normal;
  for (int rep = 0; rep < 2000; ++rep) {
    std::vector<double> a, b;
    // Each round picks a scale from -600 to 599, and its values spread over 60 binary orders above
    // it, so their sums stay far from overflow.
    int scale = static_cast<int>(g() % 1200) - 600;
    for (int i = 0, n = static_cast<int>(g() % 300); i < n; ++i) a.push_back(std::ldexp(normal(g), scale + static_cast<int>(g() % 60)));
    for (int i = 0, n = static_cast<int>(g() % 300); i < n; ++i) b.push_back(std::ldexp(normal(g), scale + static_cast<int>(g() % 60)));
    // Even rounds add negative infinity and odd ones positive: round 0 gives -Inf, round 7 gives
    // +Inf.
    if (rep % 7 == 0) b.push_back(rep % 2 ? t::kInf : -t::kInf);
    acc_state sa = fresh_state(), sb = fresh_state(), both = fresh_state();
    add_doubles(&sa, a, false, 64);
    add_doubles(&sb, b, false, 64);
    std::vector<double> ab = a;
    ab.insert(ab.end(), b.begin(), b.end());
    add_doubles(&both, ab, false, 64);
    acc_state merged = sa;
    acc_state_merge(&merged, &sb);
    Model want;
    want.add_all(ab);
    SCOPED_TRACE(oracle::hex_list(ab));
    bool overflow = false;
    // The readings work on copies, so that `merged` keeps the bytes that the comparison after the
    // double negation relies on.
    acc_state m1 = merged, m2 = both;
    ASSERT_BITS(acc_state_value(&m1, -1, &overflow), bits_of(acc_state_value(&m2, -1, &overflow)));
    EXPECT_EQ(merged.flags, both.flags);
    uint32_t d = 1 + static_cast<uint32_t>(g() % 1000);
    m1 = merged;
    ASSERT_BITS(acc_state_value(&m1, d, &overflow), want.div_unsigned_bits(d));

    acc_state neg = merged;
    acc_state_negate(&neg);
    Model negated = want;
    negated.negate();
    m1 = neg;
    uint64_t want_negated = negated.round_bits();
    // Negating the oracle's zero can give the pattern of -0, which the core does not return.
    if (want_negated == t::kSign) want_negated = 0;  // an exact zero is +0
    ASSERT_BITS(acc_state_value(&m1, -1, &overflow), want_negated);
    if (merged.flags & NF_POSINF) {
      EXPECT_TRUE(neg.flags & NF_NEGINF);
    }
    acc_state_negate(&neg);
    // Both are encoded with the default count, so the checksums agree exactly when the states'
    // bytes do.
    EXPECT_EQ(encode(neg), encode(merged));
    EXPECT_FALSE(overflow);
  }
}

}  // namespace
