// The large superaccumulator: the chunk-index state machine, chunk
// capacity and transfers, zeros, subnormals, the top exponent, non-finite
// values, conversion to and from the small form, and the whole-value
// operations.
#include <climits>
#include <random>

#include "test_support.h"

namespace {

using namespace t::names;

// Tests an accumulator that sums doubles per index, the top 12 bits (sign and exponent), as
// wrapping 64-bit sums of their bit patterns; a small accumulator inside the record takes over
// what a chunk held. A chunk's count runs from 4096 (empty) down to 0 (full), and -1 marks an
// index not used since set-up. Adding to a full chunk transfers it first, and a read-out transfers
// the chunks in use, found through the two-level bitmap. Results are compared bit for bit with the
// exact oracle or the small accumulator, often repeatedly, since a read-out changes the record but
// must keep its value.
bool used_bit(const sacc_large_accumulator &a, int ix) { return ((a.used_bits[ix / 64] >> (ix % 64)) & 1) != 0; }
// One bit stands for 64 indexes, that is one element of used_bits, so index 2048 shows up as bit
// 32.
bool used_word(const sacc_large_accumulator &a, int ix) { return ((a.used_words >> (ix / 64)) & 1) != 0; }

// The bitmap invariants of the large accumulator for every index.
::testing::AssertionResult BitmapsConsistent(const sacc_large_accumulator &a) {
  for (int ix = 0; ix < LARGE_CHUNKS; ++ix) {
    // An index is marked from its first value on and stays marked when its chunk has been emptied;
    // only the idle count of -1 goes with a clear bit.
    if ((a.count[ix] >= 0) != used_bit(a, ix))
      return ::testing::AssertionFailure() << "index " << ix << ": count " << a.count[ix] << " vs used bit";
    if (a.count[ix] < -1 || a.count[ix] > 4096)
      return ::testing::AssertionFailure() << "index " << ix << ": count " << a.count[ix];
    // The count is what the chunk can still take, so at 4096 it holds nothing and its sum must be
    // 0.
    if (a.count[ix] == 4096 && a.chunk[ix] != 0)
      return ::testing::AssertionFailure() << "index " << ix << ": empty chunk holds " << a.chunk[ix];
  }
  // A word with marked indexes but no summary bit would be passed over by the transfer, and its
  // values would be missing from the sum.
  for (int w = 0; w < 64; ++w)
    if ((a.used_bits[w] != 0) != (((a.used_words >> w) & 1) != 0))
      return ::testing::AssertionFailure() << "used_words bit " << w;
  return ::testing::AssertionSuccess();
}

double large_round(const std::vector<double> &xs) {
  t::LargePtr a = t::fresh_large();
  t::add_all(a.get(), xs);
  return sacc_large_round(a.get());
}

TEST(Large, InitState) {
  t::LargePtr a(static_cast<sacc_large_accumulator *>(std::malloc(sizeof(sacc_large_accumulator))));
  std::memset(a.get(), 0xA5, sizeof(sacc_large_accumulator));  // garbage everywhere
  sacc_large_init(a.get());
  for (int ix = 0; ix < LARGE_CHUNKS; ++ix) ASSERT_EQ(a->count[ix], -1) << ix;
  for (int w = 0; w < 64; ++w) ASSERT_EQ(a->used_bits[w], 0u);
  EXPECT_EQ(a->used_words, 0u);
  for (int k = 0; k < SMALL_CHUNKS; ++k) ASSERT_EQ(a->small.chunk[k], 0);
  EXPECT_EQ(a->small.inf, 0);
  EXPECT_EQ(a->small.nan, 0);
  EXPECT_EQ(a->small.carry_counter, 2047);
  // The chunk table is garbage; a count of -1 makes it irrelevant.
  EXPECT_BITS(sacc_large_round(a.get()), 0);
  // The first value at an idle index must replace the 0xA5 bytes in its chunk; summed onto them it
  // would not read back as 1.5.
  sacc_large_add1(a.get(), 1.5);
  EXPECT_BITS(sacc_large_round(a.get()), bits_of(1.5));
}

// The state machine of one chunk index, state by state.
TEST(Large, ChunkIndexStateMachine) {
  enum class Op { Add, AddMany, ToSmall, Round };
  // The expected state after one operation. Each step starts from the state the one before it
  // left, so a row cannot be moved or dropped alone.
  struct Step {
    const char *what;
    Op op;
    int64_t n;              // AddMany: how many values
    int16_t want_count;
    // The chunk sums whole bit patterns modulo 2^64, sign and exponent included. 4096 times the
    // pattern of 1.0 is that pattern shifted left by 12 bits, which gives 0, so only the count
    // tells this full chunk from an empty one.
    uint64_t want_chunk;    // checked when want_count >= 0
    // Starts at 2047, falls by 1 for each transfer, even of a chunk that holds nothing, and stands
    // at 2046 after a rounding, which propagates the carries.
    int32_t want_small_counter;
    Chunks want_small;      // small's nonzero chunks
    uint64_t want_round;    // Round / ToSmall: value read out (ToSmall: via the copy)
  };
  struct Case {
    const char *name;
    double value;
    std::vector<Step> steps;
  };
  const uint64_t one = bits_of(1.0);  // index 0x3FF
  const uint64_t sub = 1;             // 2^-1074, index 0
  const uint64_t nsub = t::kSign | 1;  // -2^-1074, index 2048
  // Chunk k of the small accumulator has the weight 2^(32k - 1075). So 1.0 is 2^19 in chunk 33 and
  // 4096 of them are 2^31, while 2^-1074 is 2 in chunk 0 and 4096 of them are 8192.
  const Case cases[] = {
      {"1.0 (index 1023)",
       1.0,
       {
           {"idle -> holding", Op::Add, 1, 4095, one, 2047, {}, 0},
           {"holding -> holding", Op::Add, 1, 4094, 2 * one, 2047, {}, 0},
           {"holding -> full (4096 values, wrapped sum 0)", Op::AddMany, 4094, 0, 0, 2047, {}, 0},
           {"full -> transferred, holding", Op::Add, 1, 4095, one, 2046, {{33, p2(31)}}, 0},
           {"holding -> empty (transfer of all)", Op::ToSmall, 0, 4096, 0, 2045, {{33, p2(31) + p2(19)}},
            bits_of(4097.0)},
           {"empty -> empty (zero transferred, counter still steps)", Op::ToSmall, 0, 4096, 0, 2044,
            {{33, p2(31) + p2(19)}}, bits_of(4097.0)},
           {"empty -> holding", Op::Add, 1, 4095, one, 2044, {{33, p2(31) + p2(19)}}, 0},
           {"round: holding -> empty", Op::Round, 0, 4096, 0, 2046, {{33, 4098 * p2(19)}}, bits_of(4098.0)},
           {"round again", Op::Round, 0, 4096, 0, 2046, {{33, 4098 * p2(19)}}, bits_of(4098.0)},
       }},
      {"2^-1074 (index 0, exponent-0 split)",
       double_of(sub),
       {
           {"idle -> holding", Op::Add, 1, 4095, sub, 2047, {}, 0},
           {"to full", Op::AddMany, 4095, 0, 4096, 2047, {}, 0},
           {"full -> transferred (2 * 4096 into chunk 0)", Op::Add, 1, 4095, sub, 2046, {{0, 8192}}, 0},
           {"round", Op::Round, 0, 4096, 0, 2046, {{0, 8194}}, 4097},
       }},
      {"-2^-1074 (index 2048)",
       double_of(nsub),
       {
           {"idle -> holding", Op::Add, 1, 4095, nsub, 2047, {}, 0},
           {"to full", Op::AddMany, 4095, 0, 4096 * nsub, 2047, {}, 0},
           {"full -> transferred (subtracted)", Op::Add, 1, 4095, nsub, 2046, {{0, -8192}}, 0},
           {"round", Op::Round, 0, 4096, 0, 2046, {{0, -8194}}, t::kSign | 4097},
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    t::LargePtr a = t::fresh_large();
    // The shift leaves sign and exponent: 1.0 gives 1023, and -2^-1074 gives 2048, the sign bit
    // alone.
    const int ix = static_cast<int>(bits_of(c.value) >> 52);
    EXPECT_EQ(a->count[ix], -1) << "idle after set-up";
    EXPECT_FALSE(used_bit(*a, ix));
    for (const Step &s : c.steps) {
      SCOPED_TRACE(s.what);
      double got = 0;
      sacc_small_accumulator copy = t::fresh_small();
      switch (s.op) {
        case Op::Add: sacc_large_add1(a.get(), c.value); break;
        case Op::AddMany: {
          std::vector<double> xs(static_cast<size_t>(s.n), c.value);
          t::add_all(a.get(), xs);
          break;
        }
        case Op::ToSmall:
          sacc_large_to_small_accumulator(&copy, a.get());
          EXPECT_TRUE(std::memcmp(&copy, &a->small, sizeof copy) == 0) << "the whole 560-byte record is copied";
          // Rounding the copy keeps the carry propagation out of a, which is why the counter goes
          // on falling in these rows and does not return to 2046.
          got = sacc_small_round(&copy);
          break;
        case Op::Round: got = sacc_large_round(a.get()); break;
      }
      EXPECT_EQ(a->count[ix], s.want_count);
      if (s.want_count >= 0) {
        EXPECT_EQ(t::hexbits(a->chunk[ix]), t::hexbits(s.want_chunk));
      }
      EXPECT_TRUE(used_bit(*a, ix));
      EXPECT_TRUE(used_word(*a, ix));
      EXPECT_EQ(a->small.carry_counter, s.want_small_counter);
      EXPECT_EQ(t::nonzero_chunks(a->small), s.want_small) << t::describe_chunks(t::nonzero_chunks(a->small));
      if (s.op == Op::Round || s.op == Op::ToSmall) {
        EXPECT_BITS(got, s.want_round);
      }
      EXPECT_TRUE(BitmapsConsistent(*a));
      for (int other = 0; other < LARGE_CHUNKS; ++other)
        if (other != ix) {
          ASSERT_EQ(a->count[other], -1) << "index " << other << " was touched";
        }
    }
  }
}

// A transfer when small's counter is 0 propagates small first.
TEST(Large, TransferAtCounterZeroPropagatesFirst) {
  sacc_small_accumulator s = t::fresh_small();
  // Each add steps the counter once, so 2047 of them use it up without a propagation.
  for (int i = 0; i < 2047; ++i) sacc_small_add1(&s, 1.0);
  ASSERT_EQ(s.carry_counter, 0);
  t::LargePtr a = t::fresh_large();
  // The conversion carries the used-up counter over. The next 1.0 only waits in a chunk, and its
  // transfer comes with the conversion back to small, which then finds the counter at 0.
  sacc_small_to_large_accumulator(a.get(), &s);
  sacc_large_add1(a.get(), 1.0);
  sacc_small_accumulator out = t::fresh_small();
  sacc_large_to_small_accumulator(&out, a.get());
  EXPECT_EQ(out.carry_counter, 2045) << "propagated (2046), then one transfer";
  // The propagation moved 2047 * 2^51 from chunk 32 to chunk 33; the transfer of
  // one 1.0 adds 2^19 to chunk 33 (j + 2).
  EXPECT_EQ(t::nonzero_chunks(out), (Chunks{{33, 2048 * p2(19)}}));
  EXPECT_BITS(sacc_small_round(&out), bits_of(2048.0));
}

TEST(Large, CapacityOf4096PerIndex) {
  struct Case {
    const char *name;
    double value;
    int64_t n;
    // 0 stands for no literal: the oracle's rounding is then the expected value.
    uint64_t want_bits;
  };
  const double max_sub = ieee(0, 0, t::kFracMask);
  // Most lengths sit on or just past multiples of 4096, since a transfer comes with the value
  // after the last that fits. 12289 is 3 * 4096 + 1: three transfers while adding, and one value
  // left for the read-out. 4095 times the largest double is a finite sum, and its +Inf comes from
  // the rounding.
  const Case cases[] = {
      {"1.0 x 4096", 1.0, 4096, bits_of(4096.0)},
      {"1.0 x 4097", 1.0, 4097, bits_of(4097.0)},
      {"1.0 x 8192", 1.0, 8192, bits_of(8192.0)},
      {"1.0 x 8193", 1.0, 8193, bits_of(8193.0)},
      {"2^-1074 x 4096", t::kMinSub, 4096, 4096},
      {"2^-1074 x 4097", t::kMinSub, 4097, 4097},
      {"-2^-1074 x 4097", -t::kMinSub, 4097, t::kSign | 4097},
      {"largest subnormal x 4096 (fraction sum 2^64 - 2^12)", max_sub, 4096, 0},
      {"largest subnormal x 20483", max_sub, 20483, 0},
      {"1.9999999999999998 x 4096 (fraction sum near 2^64)", ieee(0, 1023, t::kFracMask), 4096, 0},
      {"-1.9999999999999998 x 12289", -ieee(0, 1023, t::kFracMask), 12289, 0},
      {"2^-1022 x 4097 (exponent 1: s = 1, j = 0, implicit bit)", t::kMinNormal, 4097, 0},
      {"max x 4095", t::kMaxDouble, 4095, t::kPosInf},
      {"0.1 x 40000", 0.1, 40000, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> xs(static_cast<size_t>(c.n), c.value);
    oracle::Exact e;
    e.add_times(c.value, static_cast<uint64_t>(c.n));
    uint64_t want = c.want_bits != 0 ? c.want_bits : e.round().bits;
    EXPECT_EQ(t::hexbits(e.round().bits), t::hexbits(want)) << "oracle";
    EXPECT_BITS(large_round(xs), want);
    t::LargePtr one_by_one = t::fresh_large();
    for (double x : xs) sacc_large_add1(one_by_one.get(), x);
    EXPECT_BITS(sacc_large_round(one_by_one.get()), want);
    sacc_small_accumulator s = t::small_of(xs);
    EXPECT_BITS(sacc_small_round(&s), want);
  }
}

TEST(Large, ZerosOfBothSigns) {
  t::LargePtr a = t::fresh_large();
  sacc_large_add1(a.get(), 0.0);
  EXPECT_EQ(a->count[0], 4095);
  EXPECT_TRUE(used_bit(*a, 0));
  EXPECT_EQ(a->count[2048], -1);
  sacc_large_add1(a.get(), -0.0);
  EXPECT_EQ(a->count[2048], 4095);
  EXPECT_TRUE(used_bit(*a, 2048));
  // Zeros take chunks like other values, and the sign picks the index: +0.0 is index 0 in word 0,
  // -0.0 is index 2048 in word 32.
  EXPECT_EQ(a->used_words, (1ULL << 0) | (1ULL << 32));
  // 6000 of these are +0.0 and 3000 are -0.0, so index 0 passes its 4096 values and a chunk of
  // zeros is transferred while adding.
  std::vector<double> zs(9000);
  for (size_t i = 0; i < zs.size(); ++i) zs[i] = (i % 3) ? 0.0 : -0.0;
  t::add_all(a.get(), zs);
  EXPECT_BITS(sacc_large_round(a.get()), 0);
  for (int k = 0; k < SMALL_CHUNKS; ++k) EXPECT_EQ(a->small.chunk[k], 0);
}

TEST(Large, SubnormalsAndExponentOne) {
  std::mt19937_64 rng(8);
  for (int iter = 0; iter < 40; ++iter) {
    std::vector<double> xs;
    int n = 4097 + static_cast<int>(rng() % 9000);
    for (int i = 0; i < n; ++i) {
      // Biased exponents 0 and 1 have the same spacing, 2^-1074, and differ only in the implicit
      // bit; counting that bit wrongly would shift the sum by 2^-1022 for each value.
      int e = static_cast<int>(rng() % 3);  // 0 (subnormal), 1 and 2
      xs.push_back(ieee(static_cast<int>(rng() % 4 == 0), e, rng()));
    }
    Exact want = Exact::of(xs);
    ASSERT_BITS(large_round(xs), want.round().bits) << "iteration " << iter;
  }
}

TEST(Large, OppositeSignsCancelAcrossChunks) {
  std::mt19937_64 rng(9);
  for (int iter = 0; iter < 30; ++iter) {
    double x = ieee(0, static_cast<int>(rng() % 2047), rng());
    int n = 1 + static_cast<int>(rng() % 20000);
    std::vector<double> xs;
    for (int i = 0; i < n; ++i) {
      // x and -x lie 2048 indexes apart, so they cannot cancel within a chunk. That happens only
      // in the small accumulator, after the transfers.
      xs.push_back(x);
      xs.push_back(-x);
    }
    if (iter % 2) std::shuffle(xs.begin(), xs.end(), rng);
    ASSERT_BITS(large_round(xs), 0) << oracle::hex(x) << " x " << n;
  }
}

TEST(Large, TopExponentPutsTheHighPieceIntoChunk65) {
  t::LargePtr a = t::fresh_large();
  // The 4097th value finds the chunk full and forces the transfer. It then waits alone in the
  // chunk, so the small accumulator holds exactly 4096 of them.
  std::vector<double> xs(4097, t::kMaxDouble);
  t::add_all(a.get(), xs);
  // One transfer of 4096 values of biased exponent 2046: s = 30, j = 63.
  EXPECT_EQ(t::nonzero_chunks(a->small), (Chunks{{64, p2(32) - 1024}, {65, p2(31) - 1}}));
  // 4096 * max is 2^1036 - 2^983, which is (2^31 - 1) * 2^1005 in chunk 65 plus (2^32 - 1024) *
  // 2^973 in chunk 64.
  Exact max4096;
  max4096.add_times(t::kMaxDouble, 4096);
  EXPECT_TRUE(t::chunk_value(a->small) == max4096);
  EXPECT_BITS(sacc_large_round(a.get()), t::kPosInf);
  EXPECT_EQ(a->small.nan, 0);
  // And back down: 4097 negative copies.
  std::vector<double> ys(4097, -t::kMaxDouble);
  // The infinity came from the rounding alone and was not recorded, so the sum inside is still
  // finite and the opposite values bring it back to 0.
  t::add_all(a.get(), ys);
  EXPECT_BITS(sacc_large_round(a.get()), 0);
}

TEST(Large, NonFiniteValuesInAnyPosition) {
  struct Case {
    const char *name;
    std::vector<uint64_t> specials;
  };
  const Case cases[] = {
      {"+Inf", {t::kPosInf}},
      {"-Inf", {t::kNegInf}},
      {"+Inf and -Inf", {t::kPosInf, t::kNegInf}},
      {"NaN", {0xFFF8000000000000ULL}},
      {"two NaNs", {0x7FF0000000000001ULL, 0xFFF8000000000002ULL}},
      {"NaN and both infinities", {t::kNegInf, 0x7FF8000000000000ULL, t::kPosInf}},
  };
  const size_t n = 9000;
  for (const Case &c : cases) {
    for (size_t pos : {size_t{0}, size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, n / 2, n - 1}) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(pos));
      std::vector<double> xs(n, 1.25);
      // Further special values follow 977 places on and wrap around: from position 8999 the second
      // lands at 976.
      for (size_t i = 0; i < c.specials.size(); ++i) xs[(pos + 977 * i) % n] = double_of(c.specials[i]);
      oracle::Model m;
      m.add_all(xs);
      t::LargePtr a = t::fresh_large();
      t::add_all(a.get(), xs);
      // 2047 and 4095 are the indexes with all exponent bits set. Infinities and NaNs are recorded
      // in the small accumulator, and these two chunks stay idle.
      EXPECT_EQ(a->count[2047], -1);
      EXPECT_EQ(a->count[4095], -1);
      EXPECT_BITS(sacc_large_round(a.get()), m.round_bits());
      sacc_small_accumulator s = t::small_of(xs);
      EXPECT_BITS(sacc_small_round(&s), m.round_bits());
      EXPECT_BITS(sacc_large_div_int(a.get(), -3), m.div_int_bits(-3));
      EXPECT_BITS(sacc_large_div_unsigned(a.get(), 0), m.div_unsigned_bits(0));
    }
  }
}

TEST(Large, SmallToLargeToSmallIsByteForByte) {
  std::mt19937_64 rng(10);
  t::LargePtr a = t::fresh_large();
  for (int iter = 0; iter < 200; ++iter) {
    // Dirty the large record first: conversion must reset it.
    for (int i = 0; i < 50; ++i) sacc_large_add1(a.get(), ieee(static_cast<int>(rng() & 1), static_cast<int>(rng() % 2047), rng()));
    sacc_small_accumulator s = t::fresh_small();
    int n = static_cast<int>(rng() % 5000);
    for (int i = 0; i < n; ++i) sacc_small_add1(&s, ieee(static_cast<int>(rng() & 1), static_cast<int>(rng() % 2047), rng()));
    // Every fifth round records an infinity and every seventh a NaN; rounds such as 0 and 35 have
    // both, so these fields must survive the copies as well.
    if (iter % 5 == 0) sacc_small_add1(&s, t::kInf);
    if (iter % 7 == 0) sacc_small_add1(&s, double_of(0x7FF0000000000042ULL));
    s.padding = static_cast<int32_t>(rng());  // copied unchanged as part of the 560 bytes
    sacc_small_to_large_accumulator(a.get(), &s);
    for (int ix = 0; ix < LARGE_CHUNKS; ++ix) ASSERT_EQ(a->count[ix], -1);
    for (int w = 0; w < 64; ++w) ASSERT_EQ(a->used_bits[w], 0u);
    ASSERT_EQ(a->used_words, 0u);
    ASSERT_EQ(std::memcmp(&a->small, &s, sizeof s), 0);
    sacc_small_accumulator back;
    // Filled with a pattern so that a byte the conversion leaves unwritten fails the comparison.
    std::memset(&back, 0x5A, sizeof back);
    // With no chunk in use there is nothing to transfer, so the counter and the padding must come
    // back unchanged too.
    sacc_large_to_small_accumulator(&back, a.get());
    ASSERT_EQ(std::memcmp(&back, &s, sizeof s), 0) << "iteration " << iter;
  }
}

TEST(Large, LargeToSmallKeepsTheSourceUsable) {
  t::LargePtr a = t::fresh_large();
  std::vector<double> xs(10000, 0.1);
  t::add_all(a.get(), xs);
  sacc_small_accumulator s = t::fresh_small();
  // The read-out moves the chunks of a into its own small accumulator before the copy, so a keeps
  // the whole value and can go on adding.
  sacc_large_to_small_accumulator(&s, a.get());
  Exact want;
  want.add_times(0.1, 10000);
  EXPECT_BITS(sacc_small_round(&s), want.round().bits);
  t::add_all(a.get(), xs);
  want.add_times(0.1, 10000);
  EXPECT_BITS(sacc_large_round(a.get()), want.round().bits);
}

TEST(Large, MergeSelfAndDistinct) {
  std::mt19937_64 rng(12);
  for (int iter = 0; iter < 50; ++iter) {
    std::vector<double> xs, ys;
    for (int i = 0; i < 6000 + iter * 37; ++i) xs.push_back(ieee(static_cast<int>(rng() & 1), 1000 + static_cast<int>(rng() % 50), rng()));
    for (int i = 0; i < 100 + iter * 131; ++i) ys.push_back(ieee(static_cast<int>(rng() & 1), 990 + static_cast<int>(rng() % 50), rng()));
    t::LargePtr a = t::fresh_large(), b = t::fresh_large();
    t::add_all(a.get(), xs);
    t::add_all(b.get(), ys);
    Exact va = Exact::of(xs), vb = Exact::of(ys);

    // Both operands can still have values in chunks. The merge may rearrange the source but must
    // keep its value, which the first check below confirms.
    sacc_large_add_accumulator(a.get(), b.get());
    va.add(vb);
    ASSERT_BITS(sacc_large_round(b.get()), vb.round().bits) << "the source keeps its value";
    ASSERT_BITS(sacc_large_round(a.get()), va.round().bits);
    EXPECT_EQ(a->small.carry_counter, 2046);

    // Self-merge doubles (also with chunks in use at the time).
    t::add_all(a.get(), ys);
    va.add(vb);
    // Source and destination are one record here, with ys still in its chunks; the chunks and the
    // small part must each be counted exactly twice.
    sacc_large_add_accumulator(a.get(), a.get());
    va.twice();
    ASSERT_BITS(sacc_large_round(a.get()), va.round().bits);
    ASSERT_TRUE(BitmapsConsistent(*a));
  }
}

// A destination whose small accumulator sits at -2^1069 while its chunks
// hold positive values: merging negative values lands the small part beyond
// the range although the whole value stays inside it, and the next merge's
// carry propagation must not mark an overflow. The sum is then a finite
// value beyond the double range (-Inf) or, with a NaN recorded, that NaN.
TEST(Large, MergeNearTheLowestValueIsNoOverflow) {
  for (bool with_nan : {false, true}) {
    SCOPED_TRACE(with_nan ? "a NaN recorded" : "finite");
    t::LargePtr a = t::fresh_large(), b = t::fresh_large();
    sacc_large_add1(a.get(), -0x1p1023);
    // Each self-merge doubles the value, so 46 of them take -2^1023 to -2^1069.
    for (int i = 0; i < 46; ++i) sacc_large_add_accumulator(a.get(), a.get());
    const double ones[] = {1.0, 1.0, 1.0, 1.0, 1.0, 1.0};
    // The six ones stay in a chunk during the merges below. After three merges of -1 the small
    // part is -2^1069 - 3, while the whole value is -2^1069 + 3.
    sacc_large_addv(a.get(), ones, 6);
    if (with_nan) sacc_large_add1(a.get(), double_of(0x7FF8000000000001ULL));
    sacc_large_add1(b.get(), -1.0);
    Exact want = Exact::power_of_two(1069);
    want.negate();
    want.add(6.0);
    for (int i = 0; i < 3; ++i) {
      sacc_large_add_accumulator(a.get(), b.get());
      want.add(-1.0);
    }
    ASSERT_TRUE(want.in_accumulator_range());
    // The oracle was given no NaN, so that case takes the recorded pattern directly.
    uint64_t expect = with_nan ? 0x7FF8000000000001ULL : want.round().bits;
    if (!with_nan) {
      EXPECT_EQ(expect, t::kNegInf);
    }
    // The division by 1 is the first read-out, so it meets the small part while it is still beyond
    // the range; the rounding after it sees a record already read once.
    EXPECT_BITS(sacc_large_div_unsigned(a.get(), 1), expect);
    EXPECT_BITS(sacc_large_round(a.get()), expect);
  }
}

// Reading out transfers the chunks in index order, the positive ones first:
// with the small accumulator near 2^1069 and chunks of +max and -max
// pending, the partial sum after the positive ones lies beyond the range.
// A carry propagation between them (the counter runs out) must not mark an
// overflow: the sum is finite, beyond the double range, so +Inf.
TEST(Large, ReadingOutNearTheTopIsNoOverflow) {
  const double max = t::kMaxDouble;
  t::LargePtr a = t::fresh_large();
  sacc_large_add1(a.get(), max);
  // 45 doublings give max * 2^45 = 2^1069 - 2^1016, just under the edge of the range.
  for (int i = 0; i < 45; ++i) sacc_large_add_accumulator(a.get(), a.get());
  Exact want = Exact::of(max);
  for (int i = 0; i < 45; ++i) want.twice();
  // Ones until the counter is 2: the transfers of the read-out then run it
  // out between the chunk of +max and that of -max.
  int64_t ones = 0;
  // Adding ones lowers the counter only when a full chunk is transferred, once for 4096 of them,
  // so this takes many adds. It ends right after a transfer, with one 1.0 left at index 1023. The
  // read-out then steps the counter to 1 for that chunk and to 0 for +max, and -max finds it used
  // up.
  while (a->small.carry_counter != 2) {
    sacc_large_add1(a.get(), 1.0);
    ++ones;
  }
  want.add(static_cast<double>(ones));  // exact: below 2^53
  // 4096 values just fill a chunk without a transfer. One more would be transferred while adding
  // and change the counter set above. The two fills cancel, so want stays as it is.
  std::vector<double> pending(4096, -max);
  t::add_all(a.get(), pending);
  std::fill(pending.begin(), pending.end(), max);
  t::add_all(a.get(), pending);
  ASSERT_TRUE(want.in_accumulator_range());
  EXPECT_EQ(want.round().bits, t::kPosInf);
  EXPECT_BITS(sacc_large_round(a.get()), t::kPosInf);
}

// More chunks in use than one carry counter allows (2046 after a
// propagation), read out with the small accumulator near either edge of
// the range: pairs +v, -v at every exponent cancel, but the positive
// chunks go in first, so a propagation on the way would see a partial sum
// beyond the range. Every read-out gives the oracle's rounding (an
// infinity here), and the record stays exact: taking the big part off
// again leaves the small remainder.
TEST(Large, ReadingOutManyChunksNearTheEdgeIsNoOverflow) {
  const double max = t::kMaxDouble;
  for (double sign : {1.0, -1.0}) {
    // The sizes lie around the 2046 transfers that a propagation allows: 1023 pairs take 2046
    // chunks and the 0.75 one more, and 1024 pairs take 2048. With 2046 pairs every normal
    // exponent is in use.
    for (int exponents : {1000, 1023, 1024, 1025, 1500, 2046}) {
      SCOPED_TRACE(std::to_string(2 * exponents) + " chunks, sign " + std::to_string(sign));
      t::LargePtr a = t::fresh_large(), big = t::fresh_large();
      sacc_large_add1(big.get(), sign * max);
      for (int i = 0; i < 45; ++i) sacc_large_add_accumulator(big.get(), big.get());
      // Merged in and not added value by value, so the big part goes to the small accumulator of a
      // and leaves its chunks free for the pairs. big keeps its value, which is needed again at
      // the end.
      sacc_large_add_accumulator(a.get(), big.get());
      Exact want = Exact::of(sign * max);
      for (int i = 0; i < 45; ++i) want.twice();
      // The pairs, the largest exponents first so that the +max and -max
      // chunks are always among them.
      std::vector<double> pending;
      for (int e = 2046; e > 2046 - exponents; --e) {
        double v = e == 2046 ? max : ieee(0, e, 0x5555555555555ULL);
        pending.push_back(v);
        pending.push_back(-v);
      }
      pending.push_back(0.75);
      want.add(0.75);
      t::add_all(a.get(), pending);
      ASSERT_TRUE(want.in_accumulator_range());
      const uint64_t expect = want.round().bits;
      EXPECT_EQ(expect, sign > 0 ? t::kPosInf : t::kNegInf);
      EXPECT_BITS(sacc_large_round(a.get()), expect);
      EXPECT_BITS(sacc_large_div_unsigned(a.get(), 1), expect);
      // Once more with the chunks refilled, then the big part taken off.
      t::add_all(a.get(), pending);
      want.add(0.75);
      // a now holds the big part and 0.75 twice. Taking the big part off must leave exactly 1.5,
      // which would fail if a read-out had rounded or lost bits in the record itself.
      sacc_large_negate(big.get());
      sacc_large_add_accumulator(a.get(), big.get());
      EXPECT_BITS(sacc_large_round(a.get()), bits_of(1.5));
    }
  }
}

TEST(Large, MergeRecordsNonFinite) {
  t::LargePtr a = t::fresh_large(), b = t::fresh_large();
  sacc_large_add1(a.get(), 2.0);
  sacc_large_add1(b.get(), t::kInf);
  // Opposite infinities amount to a NaN, so after the merge a must hold the quiet NaN and no
  // infinity.
  sacc_large_add1(b.get(), -t::kInf);
  sacc_large_add_accumulator(a.get(), b.get());
  EXPECT_EQ(a->small.inf, 0);
  EXPECT_EQ(static_cast<uint64_t>(a->small.nan), t::kQNan);
  EXPECT_BITS(sacc_large_round(a.get()), t::kQNan);
}

TEST(Large, NegateTwice) {
  for (const t::NegationCase &c : t::negation_cases()) {
    SCOPED_TRACE(c.name);
    // 5000 equal values pass the capacity of 4096, so at the negation 4096 of them are in the
    // small accumulator and 904 still in a chunk. The sign must change in both places.
    std::vector<double> xs(5000, 0.3);
    for (int i = 0; i < 5000; ++i) xs.push_back(-1e-300 * i);
    xs.insert(xs.end(), c.values.begin(), c.values.end());
    oracle::Model m;
    m.add_all(xs);
    t::LargePtr a = t::fresh_large();
    t::add_all(a.get(), xs);
    // Runs only the special values through a small accumulator to learn which NaN gets recorded.
    // Negating must leave that field as it is.
    const int64_t nan_before = [&] {
      sacc_small_accumulator s = t::fresh_small();
      for (double x : c.values) sacc_small_add1(&s, x);
      return s.nan;
    }();
    sacc_large_negate(a.get());
    EXPECT_EQ(t::hexbits(static_cast<uint64_t>(a->small.inf)), t::hexbits(c.want_inf_after));
    EXPECT_EQ(a->small.nan, nan_before);
    m.negate();
    EXPECT_BITS(sacc_large_div_unsigned(a.get(), 1), m.round_bits());
    sacc_large_negate(a.get());
    m.negate();
    EXPECT_BITS(sacc_large_round(a.get()), m.round_bits());
  }
}

// The magnitude 2^31 does not fit a 32-bit int, so negating the divisor in that type would
// overflow. 1 / -2^31 is -2^-31, with biased exponent 992, and -3 / -2^31 is 1.5 * 2^-30. An empty
// sum is +0 and comes out as -0.0.
TEST(Large, DivisionByMostNegativeInt) {
  struct Case {
    const char *name;
    std::vector<double> xs;
    uint64_t want;
  };
  const Case cases[] = {
      {"1.0", {1.0}, 0xBE00000000000000ULL},
      {"-3.0", {-3.0}, 0x3E18000000000000ULL},
      {"zero: -0.0", {}, t::kSign},
      {"recorded NaN: sign flipped", {double_of(t::kQNan)}, 0xFFF8000000000000ULL},
      {"recorded -Inf", {-t::kInf}, t::kPosInf},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> xs(5000, 0.0);
    xs.insert(xs.end(), c.xs.begin(), c.xs.end());
    t::LargePtr a = t::fresh_large();
    t::add_all(a.get(), xs);
    EXPECT_BITS(sacc_large_div_int(a.get(), INT32_MIN), c.want);
    EXPECT_BITS(sacc_large_div_int(a.get(), INT32_MIN), c.want) << "again";
  }
}

TEST(Large, RoundTwiceAndDivideKeepTheValue) {
  std::vector<double> xs;
  for (int i = 0; i < 20000; ++i) xs.push_back(ieee(i & 1, 1000 + i % 60, static_cast<uint64_t>(i) * 0x9E3779B97F4A7ULL));
  Exact want = Exact::of(xs);
  t::LargePtr a = t::fresh_large();
  t::add_all(a.get(), xs);
  const uint64_t r = want.round().bits;
  EXPECT_BITS(sacc_large_round(a.get()), r);
  EXPECT_BITS(sacc_large_round(a.get()), r);
  EXPECT_BITS(sacc_large_div_unsigned(a.get(), 1), r);
  EXPECT_BITS(sacc_large_div_unsigned(a.get(), 7), want.divide(7).bits);
  // Rounding to nearest, ties to even, is symmetric, so dividing by -7 differs from dividing by 7
  // in the sign bit only.
  EXPECT_BITS(sacc_large_div_int(a.get(), -7), want.divide(7).bits ^ t::kSign);
  EXPECT_BITS(sacc_large_round(a.get()), r);
  EXPECT_TRUE(BitmapsConsistent(*a));
}

TEST(Large, VectorAddersAgreeWithSmall) {
  std::mt19937_64 rng(13);
  // The lengths lie around short blocks, around 128 and around the chunk capacity of 4096; 0
  // passes the data of an empty vector.
  for (int64_t n : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 127, 128, 129, 4095, 4096, 4097, 10001}) {
    SCOPED_TRACE("n = " + std::to_string(n));
    std::vector<double> xs(static_cast<size_t>(n)), ys(static_cast<size_t>(n));
    // The mask clears the low 24 fraction bits and leaves 29 significant bits. A product can need
    // 58, so the products below are still rounded.
    for (auto &x : xs) x = ieee(static_cast<int>(rng() & 1), 1020 + static_cast<int>(rng() % 8), rng() & 0xFFFFFFF000000ULL);
    for (auto &y : ys) y = ieee(static_cast<int>(rng() & 1), 1020 + static_cast<int>(rng() % 8), rng() & 0xFFFFFFF000000ULL);
    t::LargePtr a = t::fresh_large(), b = t::fresh_large(), c = t::fresh_large();
    sacc_small_accumulator sa = t::fresh_small(), sb = t::fresh_small(), sc = t::fresh_small();
    sacc_large_addv(a.get(), xs.data(), n);
    sacc_small_addv(&sa, xs.data(), n);
    sacc_large_add_sqnorm(b.get(), xs.data(), n);
    sacc_small_add_sqnorm(&sb, xs.data(), n);
    sacc_large_add_dot(c.get(), xs.data(), ys.data(), n);
    sacc_small_add_dot(&sc, xs.data(), ys.data(), n);
    EXPECT_BITS(sacc_large_round(a.get()), bits_of(sacc_small_round(&sa)));
    EXPECT_BITS(sacc_large_round(b.get()), bits_of(sacc_small_round(&sb)));
    EXPECT_BITS(sacc_large_round(c.get()), bits_of(sacc_small_round(&sc)));
    EXPECT_BITS(sacc_large_div_unsigned(c.get(), 3), bits_of(sacc_small_div_unsigned(&sc, 3)));
    Exact sq, dot;
    for (size_t i = 0; i < xs.size(); ++i) {
      // Each product is rounded to a double before it is added, and the expected total is the
      // exact sum of these rounded products. Adding unrounded ones, as a fused multiply-add would,
      // can give other bits.
      double p = xs[i] * xs[i];
      double q = xs[i] * ys[i];
      sq.add(p);
      dot.add(q);
    }
    EXPECT_BITS(sacc_large_round(b.get()), sq.round().bits);
    EXPECT_BITS(sacc_large_round(c.get()), dot.round().bits);
  }
}

TEST(Large, NonPositiveLengthsChangeNothing) {
  const double xs[] = {1.0, 2.0};
  t::LargePtr a = t::fresh_large();
  sacc_large_add1(a.get(), 3.0);
  t::LargePtr before = t::fresh_large();
  // The whole record is copied, chunk table and bitmaps included, so the comparison notices even a
  // change that leaves the value alone.
  std::memcpy(before.get(), a.get(), sizeof(sacc_large_accumulator));
  for (int64_t n : {int64_t{0}, int64_t{-1}, INT64_MIN}) {
    sacc_large_addv(a.get(), xs, n);
    sacc_large_add_sqnorm(a.get(), xs, n);
    sacc_large_add_dot(a.get(), xs, xs, n);
    ASSERT_EQ(std::memcmp(a.get(), before.get(), sizeof(sacc_large_accumulator)), 0) << "n = " << n;
  }
}

// The transfer of all chunks walks the two-level bitmap: values placed at
// chosen indexes (edges of words and of the 8-word groups) are all found.
TEST(Large, BitmapWalkFindsEveryIndex) {
  struct Case {
    const char *name;
    std::vector<int> indexes;
  };
  // Takes every index but 2047 and 4095, whose exponent bits are all ones: those patterns are
  // infinities and NaNs and use no chunk.
  std::vector<int> all;
  for (int ix = 0; ix < LARGE_CHUNKS; ++ix)
    if (ix % 2048 != 2047) all.push_back(ix);
  std::vector<int> high_half;  // low 32 words of used_words empty
  // A step of 61 is shorter than a word of 64 indexes, so each of the words 32 to 63 gets at least
  // one.
  for (int ix = 2048; ix < 4095; ix += 61) high_half.push_back(ix);
  const Case cases[] = {
      {"index 0", {0}},
      {"index 63", {63}},
      {"index 64", {64}},
      {"index 511 and 512 (8-word group edge)", {511, 512}},
      {"index 2046", {2046}},
      {"index 2048", {2048}},
      {"index 3583 (word 55)", {3583}},
      {"index 3584 (word 56)", {3584}},
      {"index 4094", {4094}},
      {"0 and 4094", {0, 4094}},
      {"sparse high half", high_half},
      {"every finite index", all},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> xs;
    for (int ix : c.indexes) {
      // Two values per index with distinct fractions.
      xs.push_back(double_of((static_cast<uint64_t>(ix) << 52) | 0x5555555555555ULL));
      xs.push_back(double_of((static_cast<uint64_t>(ix) << 52) | 1ULL));
    }
    Exact want = Exact::of(xs);
    t::LargePtr a = t::fresh_large();
    t::add_all(a.get(), xs);
    sacc_small_accumulator s = t::fresh_small();
    sacc_large_to_small_accumulator(&s, a.get());
    // Compared as exact values, since a rounding could hide a missed chunk: with indexes 0 and
    // 4094 the larger values swallow the smaller ones.
    EXPECT_TRUE(t::chunk_value(s) == want);
    // A fresh small accumulator allows 2047 steps. With more chunks, as for the 4094 finite
    // indexes, a propagation on the way resets the counter and the plain subtraction no longer
    // holds.
    if (c.indexes.size() <= 2047) {
      EXPECT_EQ(s.carry_counter, 2047 - static_cast<int32_t>(c.indexes.size())) << "one step per transfer";
    }
    // The chunks are emptied but stay marked as used, so the rounding below goes through them
    // again as zeros and must give the same value.
    for (int ix : c.indexes) EXPECT_EQ(a->count[ix], 4096) << ix;
    EXPECT_BITS(sacc_large_round(a.get()), want.round().bits);
    EXPECT_TRUE(BitmapsConsistent(*a));
  }
}

}  // namespace
