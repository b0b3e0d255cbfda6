// The accumulator record (record/record.h): the encoder and the validating
// decoder, and the state operations (adding blocks, merging, negating,
// reading the value) against the oracle.
#include <random>

#include "core/acc_slot.h"
#include "record/record.h"
#include "test_support.h"

namespace {

using namespace t::names;

// Built from its bits because the payload is what sets it apart from other NaNs; checks on it must
// compare bits, since it is not equal even to itself.
const double kNA = double_of(0x7FF00000000007A2ULL);

acc_state fresh_state() {
  acc_state s;
  acc_state_init(&s);
  return s;
}

std::vector<unsigned char> encode(const acc_state &s) {
  std::vector<unsigned char> bytes(ACC_RECORD_SIZE);
  acc_record_encode(&s, bytes.data());
  return bytes;
}

// Adds doubles as the R routine does, in blocks of `block` values.
void add_doubles(acc_state *state, const std::vector<double> &v, bool na_rm, size_t block) {
  // The calls have a fixed order: start, add every block, close, flag the blocks if close asks for
  // it, then finish, which is handed the state. The state is complete only after finish.
  t::LargePtr large = t::fresh_large();
  acc_addition add;
  // The large accumulator is handed over only from kLargeThreshold values on; shorter input passes
  // null.
  acc_addition_start(&add, v.size() >= static_cast<size_t>(kLargeThreshold) ? large.get() : nullptr);
  // Sized for one full block, the most that a single add call is given. A block must be at least
  // 1, or the loops would not advance.
  std::vector<double> scratch(block);
  for (size_t i = 0; i < v.size(); i += block) {
    // The last block may be short: 300 values in blocks of 7 make 42 full blocks and one of 6.
    int64_t n = static_cast<int64_t>(std::min(block, v.size() - i));
    acc_addition_add_doubles(&add, v.data() + i, n, na_rm, scratch.data());
  }
  // A true result means the values must be read a second time to find which flags to set, with the
  // same na_rm as in the first pass.
  if (acc_addition_close(&add))
    for (size_t i = 0; i < v.size(); i += block)
      acc_addition_flag_doubles(state, v.data() + i, static_cast<int64_t>(std::min(block, v.size() - i)), na_rm);
  acc_addition_finish(&add, state);
}

TEST(Record, EncodeThenDecodeGivesTheStateBack) {
  acc_state s = fresh_state();
  // Blocks of 2 split the four values over two add calls, and the infinity gives the record a flag
  // to carry through.
  add_doubles(&s, {1e20, 1.0, -3.5, t::kInf}, false, 2);
  std::vector<unsigned char> bytes = encode(s);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "MRVA");
  EXPECT_EQ(bytes[ACC_OFFSET_FLAGS], NF_POSINF);
  acc_state back;
  ASSERT_EQ(acc_record_check(bytes.data(), &back), nullptr);
  EXPECT_EQ(std::memcmp(&back, &s, sizeof s), 0);
  // Encoding the decoded state again must give the same bytes, so the decoder loses nothing that
  // the encoder writes.
  EXPECT_EQ(encode(back), bytes);
}

// Each check, by the first fault it finds.
TEST(Record, DecoderNamesTheFirstFault) {
  // One case overwrites `bytes` bytes at `offset` with `value`; a null `want` means the record
  // must be accepted.
  struct Case {
    const char *name;
    size_t offset;
    uint64_t value;
    int bytes;
    const char *want;
  };
  const acc_state s = fresh_state();
  const Case cases[] = {
      {"magic", 0, 'X', 1, ACC_MSG_MAGIC},
      {"version", ACC_OFFSET_VERSION, 2, 1, ACC_MSG_VERSION},
      {"byte order", ACC_OFFSET_BYTE_ORDER, 0, 1, ACC_MSG_BYTE_ORDER},
      {"flags", ACC_OFFSET_FLAGS, 16, 1, ACC_MSG_FLAGS},
      {"reserved", ACC_OFFSET_RESERVED, 1, 1, ACC_MSG_RESERVED},
      {"padding", ACC_OFFSET_PADDING, 1, 1, ACC_MSG_PADDING},
      {"counter", ACC_OFFSET_CARRY, 2048, 4, ACC_MSG_CARRY},
      {"chunk beyond the bound", ACC_OFFSET_CHUNKS + 8 * 5, uint64_t{1} << 34, 8, ACC_MSG_CHUNK},
      {"finite inf field", ACC_OFFSET_INF, 0x3FF0000000000000ULL, 8, ACC_MSG_NONFINITE},
      {"finite nan field", ACC_OFFSET_NAN, 1, 8, ACC_MSG_NONFINITE},
      {"infinity flag alone", ACC_OFFSET_FLAGS, NF_NEGINF, 1, ACC_MSG_INF_FLAG},
      {"NA flag alone is fine", ACC_OFFSET_FLAGS, NF_NA, 1, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new encoding of the empty state, so only its own field is changed.
    std::vector<unsigned char> bytes = encode(s);
    // Writes the value low byte first: 2048 over 4 bytes becomes 00 08 00 00.
    for (int i = 0; i < c.bytes; ++i) bytes[c.offset + static_cast<size_t>(i)] = static_cast<unsigned char>(c.value >> (8 * i));
    acc_state out;
    EXPECT_EQ(acc_record_check(bytes.data(), &out), c.want);
  }
}

// Flags and values of added blocks: NA over NaN over opposite infinities,
// NA removal, integer NAs, blocks of any size and both accumulator kinds.
TEST(Record, AddingBlocksSetsFlagsAndTheExactSum) {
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
      // One value at a time, blocks with an uneven tail, and everything in one block: flags and
      // sum must not depend on how the input is cut.
      for (size_t block : {size_t{1}, size_t{7}, size_t{4096}}) {
        acc_state s = fresh_state();
        add_doubles(&s, v, c.na_rm, block);
        EXPECT_EQ(s.flags, c.want_flags);
        // The model adds the same values one by one, leaving out the NaNs that na_rm removes, so
        // it never sees blocks or flags.
        Model want;
        for (double x : v)
          if (!(c.na_rm && mrv::is_nan_value(x))) want.add(x);
        bool overflow = false;
        // A divisor of -1 reads the sum itself, undivided.
        double got = acc_state_value(&s, -1, &overflow);
        // The order of the branches is the precedence: NA wins over NaN, and opposite infinities
        // without either give NaN. Only the remaining cases compare with the model's rounded sum.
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
  for (bool na_rm : {false, true}) {
    acc_state s = fresh_state();
    acc_addition add;
    acc_addition_start(&add, nullptr);
    double scratch[4];
    // Unlike the call for doubles, this one is also given the state, and close must then report
    // that no second pass is needed.
    acc_addition_add_ints(&add, &s, ints, 4, na_rm, scratch);
    EXPECT_FALSE(acc_addition_close(&add));
    acc_addition_finish(&add, &s);
    EXPECT_EQ(s.flags, na_rm ? 0 : NF_NA);
    bool overflow = false;
    // With the NA removed, the sum 3 - 7 + 2147483647 halves to 1073741821.5. The expected value
    // starts from 3.0, so it is computed in doubles and cannot overflow an int.
    EXPECT_BITS(acc_state_value(&s, 2, &overflow),
                na_rm ? bits_of((3.0 - 7 + INT32_MAX) / 2) : bits_of(kNA));
  }
}

// merge(a, b) holds a's and b's values together; negation flips the value
// and the infinity flags and, twice, gives the same bytes; a quotient is
// the oracle's.
TEST(Record, MergeNegateAndDivideAgainstTheOracle) {
  std::mt19937_64 g(20261224);
  std::normal_distribution<double> normal;
  for (int rep = 0; rep < 2000; ++rep) {
    std::vector<double> a, b;
    int scale = static_cast<int>(g() % 1200) - 600;
    // The length may be 0, so empty states get merged as well.
    for (int i = 0, n = static_cast<int>(g() % 300); i < n; ++i) a.push_back(std::ldexp(normal(g), scale + static_cast<int>(g() % 60)));
    for (int i = 0, n = static_cast<int>(g() % 300); i < n; ++i) b.push_back(std::ldexp(normal(g), scale + static_cast<int>(g() % 60)));
    // Every seventh round b gets one infinity, negative in even rounds and positive in odd ones,
    // so the two signs never meet.
    if (rep % 7 == 0) b.push_back(rep % 2 ? t::kInf : -t::kInf);
    acc_state sa = fresh_state(), sb = fresh_state(), both = fresh_state();
    add_doubles(&sa, a, false, 64);
    add_doubles(&sb, b, false, 64);
    std::vector<double> ab = a;
    ab.insert(ab.end(), b.begin(), b.end());
    add_doubles(&both, ab, false, 64);
    // The merge writes into its first argument, so it works on a copy of sa.
    acc_state merged = sa;
    acc_state_merge(&merged, &sb);
    Model want;
    want.add_all(ab);
    SCOPED_TRACE(oracle::hex_list(ab));
    bool overflow = false;
    // Values are read through copies, so merged and both stay as they were for the flag, negation
    // and byte checks that follow.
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
    // Negating a model whose sum is zero rounds to -0, whose only set bit is the sign, while the
    // state reads an exact zero as +0.
    if (want_negated == t::kSign) want_negated = 0;  // an exact zero is +0
    ASSERT_BITS(acc_state_value(&m1, -1, &overflow), want_negated);
    if (merged.flags & NF_POSINF) {
      EXPECT_TRUE(neg.flags & NF_NEGINF);
    }
    acc_state_negate(&neg);
    // Compares encoded records, so the flags and the sum must both have returned to where they
    // were.
    EXPECT_EQ(encode(neg), encode(merged));
    // Magnitudes stay near 2^660 at most and there are under 600 values, so no finite sum comes
    // near the double range.
    EXPECT_FALSE(overflow);
  }
}

}  // namespace
