// The small superaccumulator, its representation and adding:
// chunk values after adds, carry propagation, normal form, the carry counter
// schedule, recording of infinities and NaNs, merging and negation.
#include <climits>
#include <random>

#include "test_support.h"

namespace {

using namespace t::names;

// ---------------------------------------------------------------------------
// Chunks after adding values (no carry propagation yet).

TEST(SmallAdd, ChunksAfterAdds) {
  // The want map lists just the nonzero chunks, before any carrying. An input with biased exponent
  // e goes to chunks k and k + 1, where k = e / 32 and s = e % 32: its 53-bit significand is
  // shifted left by s, the low 32 bits go to chunk k and the rest to chunk k + 1, both with the
  // sign of the input. One unit of chunk k is worth 2^(32k - 1075).
  struct Case {
    const char *name;
    std::vector<double> inputs;
    Chunks want;
  };
  // For example, 1.0 has e = 1023, so k = 31 and s = 31: 2^52 shifted by 31 is 2^83, whose low 32
  // bits are zero and whose upper part is 2^51. The largest finite double has e = 2046, so k = 63
  // and s = 30. Subnormals have e = 0 but are shifted by 1, as if e were 1, so the smallest one is
  // 2 units of chunk 0.
  const Case cases[] = {
      {"+0.0 changes no chunk", {0.0}, {}},
      {"-0.0 changes no chunk", {-0.0}, {}},
      {"1.0: 0 into chunk 31, 2^51 into chunk 32", {1.0}, {{32, p2(51)}}},
      {"-1.0", {-1.0}, {{32, -p2(51)}}},
      {"-3.0 then 1.0", {-3.0, 1.0}, {{32, p2(51)}, {33, -3 * p2(19)}}},
      {"1.0 then -1.0 cancel", {1.0, -1.0}, {}},
      {"smallest subnormal adds 2 to chunk 0", {t::kMinSub}, {{0, 2}}},
      {"negated smallest subnormal", {-t::kMinSub}, {{0, -2}}},
      {"largest subnormal (s = 1, no implicit bit)",
       {ieee(0, 0, t::kFracMask)},
       {{0, p2(32) - 2}, {1, p2(21) - 1}}},
      {"2^-1022 (biased exponent 1, implicit bit)", {t::kMinNormal}, {{1, p2(21)}}},
      {"biased exponent 31: k = 0, s = 31", {ieee(0, 31, 0)}, {{1, p2(51)}}},
      {"biased exponent 32: k = 1, s = 0",
       {ieee(0, 32, 0x123456789ABCDULL)},
       {{1, 0x6789ABCD}, {2, 0x112345}}},
      {"biased exponent 33 negative: k = 1, s = 1",
       {ieee(1, 33, 0xFFFFFFFFFFFFFULL)},
       {{1, -(p2(32) - 2)}, {2, -(p2(22) - 1)}}},
      {"largest finite double", {t::kMaxDouble}, {{63, p2(32) - p2(30)}, {64, p2(51) - 1}}},
      {"most negative finite double", {-t::kMaxDouble}, {{63, -(p2(32) - p2(30))}, {64, -(p2(51) - 1)}}},
      {"infinity and NaN change no chunk", {t::kInf, -t::kInf, double_of(t::kQNan)}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sacc_small_accumulator a = t::fresh_small();
    for (double x : c.inputs) sacc_small_add1(&a, x);
    EXPECT_EQ(t::nonzero_chunks(a), c.want) << t::describe_chunks(t::nonzero_chunks(a));
    // A fresh counter is 2047 and each input takes one from it, whether or not it changed a chunk.
    EXPECT_EQ(a.carry_counter, 2047 - static_cast<int32_t>(c.inputs.size()));
    // Independent check: the chunks hold the exact sum.
    Exact want;
    // Infinities and NaNs are kept out of the exact sum because they go to the inf and nan fields,
    // so the chunks must equal the sum of the finite inputs alone.
    for (double x : c.inputs)
      if (!oracle::is_nonfinite(bits_of(x))) want.add(x);
    EXPECT_TRUE(t::chunk_value(a) == want);
    // Invariant 3: bit 0 of chunk 0 is never set by adding doubles.
    EXPECT_EQ(a.chunk[0] & 1, 0);
  }
}

// ---------------------------------------------------------------------------
// Carry propagation: the documented examples, plus borrow cascades, cancelling
// carries, new top chunks and overflow.

TEST(SmallAdd, CarryPropagation) {
  // A case builds its record from inputs, from set, or from neither. When want_overflow is true
  // the returned top is not compared, and chunk 66 is the one entry of want that is looked at.
  struct Case {
    const char *name;
    std::vector<double> inputs;  // added first
    Chunks set;                  // then these chunks are set directly
    int32_t want_top;
    Chunks want;
    bool want_overflow;
  };
  const int64_t K32 = p2(32);
  // Carrying leaves each chunk below the top in [0, 2^32) and lets the top alone be negative. A
  // top of -1 is folded into the chunk below as -2^32, which is why {0: 6, 1: -1} becomes 6 - 2^32
  // in chunk 0. If the chunk below was 2^32 - 1, it becomes -1 in turn and the fold goes on down.
  // An all-zero record reports top 0.
  const Case cases[] = {
      {"1.0", {1.0}, {}, 33, {{33, p2(19)}}, false},
      {"-1.0", {-1.0}, {}, 33, {{33, -p2(19)}}, false},
      {"-3.0 and 1.0", {-3.0, 1.0}, {}, 33, {{33, -p2(20)}}, false},
      {"smallest subnormal", {t::kMinSub}, {}, 0, {{0, 2}}, false},
      {"negated smallest subnormal", {-t::kMinSub}, {}, 0, {{0, -2}}, false},
      {"largest finite double", {t::kMaxDouble}, {}, 65, {{63, K32 - p2(30)}, {64, K32 - 1}, {65, p2(19) - 1}}, false},
      {"chunk[1] = -1, chunk[0] = 6", {}, {{0, 6}, {1, -1}}, 0, {{0, 6 - K32}}, false},
      {"all zero", {}, {}, 0, {}, false},
      {"zeros only", {0.0, -0.0}, {}, 0, {}, false},
      {"1.0 - 1.0", {1.0, -1.0}, {}, 0, {}, false},
      {"lone -1 top chunk borrows downward", {}, {{5, -1}}, 4, {{4, -K32}}, false},
      {"borrow cascade over a chunk of all ones", {}, {{9, K32 - 1}, {10, -1}}, 8, {{8, -K32}}, false},
      {"carries cancel everything", {}, {{3, K32}, {4, -1}}, 0, {}, false},
      {"carry makes chunk 66 the top", {}, {{65, p2(33)}}, 66, {{66, 2}}, false},
      {"chunk 0 = -2^33 carries up", {}, {{0, -p2(33)}}, 1, {{1, -2}}, false},
      {"chunk 0 = -2^32 stays", {}, {{0, -K32}}, 0, {{0, -K32}}, false},
      {"chunk 0 = 2^32 carries into chunk 1", {}, {{0, K32}}, 1, {{1, 1}}, false},
      {"negative carry across a run of zero chunks", {}, {{2, 5}, {7, -p2(40)}}, 8, {{2, 5}, {8, -256}}, false},
      {"positive carry into a gap", {}, {{2, K32 + 7}, {5, 3}}, 5, {{2, 7}, {3, 1}, {5, 3}}, false},
      {"mixed signs below a positive top", {}, {{0, -4}, {1, -8}, {2, 1}}, 1, {{0, K32 - 4}, {1, K32 - 9}}, false},
      {"-2^1069 fits: chunk 66 = -2^32", {}, {{66, -K32}}, 66, {{66, -K32}}, false},
      {"2^1069 overflows: chunk 66 keeps its low bits", {}, {{66, K32}}, -1, {}, true},
      {"below -2^1069 overflows", {}, {{66, -K32 - 1}}, -1, {{66, K32 - 1}}, true},
      {"carry out of chunk 66 from below", {}, {{65, p2(40)}, {66, K32 - 1}}, -1, {{66, 255}}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sacc_small_accumulator a = t::fresh_small();
    for (double x : c.inputs) sacc_small_add1(&a, x);
    // Direct assignment reaches states that adding doubles would reach slowly or not at all, such
    // as an odd chunk 0 or a chunk 66 at its limit.
    for (auto [k, v] : c.set) a.chunk[k] = v;
    a.carry_counter = 100;  // any counter; every chunk here is within bounds
    // The value has to be taken before propagation, which rewrites the chunks in place.
    Exact before = t::chunk_value(a);
    int32_t top = sacc_small_propagate_carries(&a);
    // Propagation leaves 2046 and not 2047, whatever the counter was before. The leftover chunk,
    // of magnitude at most 2^32, uses up the room of one add.
    EXPECT_EQ(a.carry_counter, 2046);
    // Chunk 66 can hold -2^32 up to 2^32 - 1. Past that the nan field is set and the chunk is cut
    // to its low 32 bits, so the value is no longer preserved and the checks below do not apply.
    // With 2^40 in chunk 65, a carry of 256 meets 2^32 - 1 in chunk 66 and leaves 255.
    if (c.want_overflow) {
      EXPECT_EQ(static_cast<uint64_t>(a.nan), t::kOverflowNan);
      EXPECT_EQ(a.chunk[66], c.want.count(66) ? c.want.at(66) : 0) << "chunk 66 keeps only its low 32 bits";
      continue;
    }
    EXPECT_EQ(a.nan, 0);
    EXPECT_EQ(a.inf, 0);
    EXPECT_EQ(top, c.want_top);
    EXPECT_EQ(t::nonzero_chunks(a), c.want) << t::describe_chunks(t::nonzero_chunks(a));
    EXPECT_TRUE(t::InNormalForm(a, top));
    EXPECT_TRUE(t::chunk_value(a) == before) << "propagation changed the value";
  }
}

// Random records: after propagation the record is in normal form, holds the
// same value, and the top index and sign are those of the value.
TEST(SmallAdd, NormalFormOfRandomRecords) {
  std::mt19937_64 rng(2024);
  for (int iter = 0; iter < 3000; ++iter) {
    sacc_small_accumulator a = t::fresh_small();
    Exact want;
    // At most 2047 values are drawn, which is as many as a fresh record takes without propagating,
    // so the first check below still sees chunks that were never carried.
    int n = 1 + static_cast<int>(rng() % 2047);
    int centre = static_cast<int>(rng() % 2047);
    int spread = 1 + static_cast<int>(rng() % 200);
    std::vector<double> xs;
    for (int i = 0; i < n; ++i) {
      int e = centre + static_cast<int>(rng() % static_cast<uint64_t>(2 * spread + 1)) - spread;
      // Clamping to 0..2046 keeps the values finite, since 2047 is the exponent of infinities and
      // NaNs. It also piles up values at both ends of the range when centre lies near them.
      e = e < 0 ? 0 : e > 2046 ? 2046 : e;
      double x = ieee(static_cast<int>(rng() & 1), e, rng());
      // About a third of the values negate an earlier one, so high chunks often cancel and the top
      // index has to be found lower down.
      if (i > 0 && rng() % 3 == 0) x = -xs[rng() % xs.size()];  // cancellation
      xs.push_back(x);
      want.add(x);
    }
    t::add_all(&a, xs);
    ASSERT_TRUE(t::chunk_value(a) == want);
    int32_t top = sacc_small_propagate_carries(&a);
    ASSERT_EQ(a.nan, 0);
    ASSERT_TRUE(t::InNormalForm(a, top)) << "iteration " << iter;
    ASSERT_TRUE(t::chunk_value(a) == want) << "iteration " << iter;
    // The lower chunks are not negative and together are worth less than one unit of the top
    // chunk, so the sign of the top chunk is the sign of the whole sum. A zero sum has top 0 with
    // a zero chunk there.
    int s = want.sign();
    ASSERT_EQ(a.chunk[top] > 0 ? 1 : a.chunk[top] < 0 ? -1 : 0, s);
    // A second propagation is a no-op on the chunks.
    sacc_small_accumulator again = a;
    // The whole record can be compared here, counter included, because the first propagation
    // already left the counter at 2046.
    ASSERT_EQ(sacc_small_propagate_carries(&again), top);
    ASSERT_TRUE(t::same_bytes(a, again));
  }
}

// ---------------------------------------------------------------------------
// The carry counter schedule.

TEST(SmallAdd, CounterAfterInitAndEachAdd) {
  sacc_small_accumulator a = t::fresh_small();
  // The number of adds allowed follows from the chunk width: one add changes a chunk by less than
  // 2^52, and 2047 * 2^52 is still below 2^63, so an int64_t cannot overflow before the counter
  // reaches 0.
  EXPECT_EQ(a.carry_counter, 2047);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(a.chunk[i], 0);
  EXPECT_EQ(a.inf, 0);
  EXPECT_EQ(a.nan, 0);
  // Every value counts: zeros, infinities and NaNs too.
  const double specials[] = {0.0, -0.0, t::kInf, -t::kInf, double_of(t::kQNan), 1.0};
  int32_t counter = 2047;
  for (double x : specials) {
    sacc_small_add1(&a, x);
    EXPECT_EQ(a.carry_counter, --counter) << oracle::hex(x);
  }
}

TEST(SmallAdd, The2048thAddPropagatesFirst) {
  struct Case {
    const char *name;
    bool vector;  // addv instead of add1
  };
  for (Case c : {Case{"add1", false}, Case{"addv", true}}) {
    SCOPED_TRACE(c.name);
    std::vector<double> ones(2048, 1.0);
    sacc_small_accumulator a = t::fresh_small();
    if (c.vector)
      sacc_small_addv(&a, ones.data(), 2047);
    else
      for (int i = 0; i < 2047; ++i) sacc_small_add1(&a, 1.0);
    // Reaching counter 0 does not itself propagate. The work is put off until another value
    // arrives, so the 2047 ones still sit in chunk 32 as a single large number.
    EXPECT_EQ(t::nonzero_chunks(a), (Chunks{{32, 2047 * p2(51)}})) << "no propagation yet";
    EXPECT_EQ(a.carry_counter, 0);
    // The vector case starts again with one call of 2048 values, so that the propagation falls
    // inside the call and not between two calls.
    if (c.vector) {
      a = t::fresh_small();
      sacc_small_addv(&a, ones.data(), 2048);
    } else {
      sacc_small_add1(&a, 1.0);
    }
    // 2047 * 2^51 is a multiple of 2^32, so all of it moves up as 2047 * 2^19 and chunk 32 becomes
    // zero. The last 1.0 is added after that and leaves its 2^51 uncarried. The counter goes to
    // 2046 and then to 2045.
    EXPECT_EQ(t::nonzero_chunks(a), (Chunks{{32, p2(51)}, {33, 2047 * p2(19)}}));
    EXPECT_EQ(a.carry_counter, 2045);
  }
}

TEST(SmallAdd, ZerosInfinitiesAndNansCountTowardsTheSchedule) {
  std::vector<double> xs(2047, 0.0);
  // Multiples of 3 get +Inf at even indices and -0.0 at odd ones. Index 5 is not a multiple of 3,
  // so the NaN set next replaces a plain zero. With 2047 values the counter runs down to exactly
  // 0.
  for (size_t i = 0; i < xs.size(); i += 3) xs[i] = (i % 2) ? -0.0 : t::kInf;
  xs[5] = double_of(0x7FF0000000000001ULL);
  sacc_small_accumulator a = t::small_of(xs);
  EXPECT_EQ(a.carry_counter, 0);
  EXPECT_EQ(t::nonzero_chunks(a), Chunks{});
}

// The vector adders have exactly the effect of add1 applied element by element
// (byte for byte), for lengths around the batch boundaries and from several
// starting counters.
TEST(SmallAdd, VectorAddersEqualOneByOne) {
  std::mt19937_64 rng(7);
  // From a fresh record the batches end after 2047 and 2047 + 2046 = 4093 values, and the lengths
  // sit on both sides of these. The starting adds shift the ends: after 1 add they fall at 2046
  // and 4092, and after 2047 adds the first element already has to propagate.
  const int64_t lengths[] = {1, 2, 3, 100, 2045, 2046, 2047, 2048, 2049, 4092, 4093, 4094, 4095, 5000, 9000};
  const int starts[] = {0, 1, 2046, 2047};  // values added with add1 first
  for (int64_t n : lengths) {
    for (int start : starts) {
      SCOPED_TRACE("n = " + std::to_string(n) + ", after " + std::to_string(start) + " adds");
      std::vector<double> xs(static_cast<size_t>(n)), ys(static_cast<size_t>(n));
      // Biased exponents from 900 to 1099 keep squares and products of these values well inside
      // the normal range, so the infinity planted below is the one source of non-finite terms.
      for (auto &x : xs) x = ieee(static_cast<int>(rng() & 1), 900 + static_cast<int>(rng() % 200), rng());
      for (auto &y : ys) y = ieee(static_cast<int>(rng() & 1), 900 + static_cast<int>(rng() % 200), rng());
      // The shortest lengths have no index 7 or 3 to write to. The infinity meets a nonzero y, so
      // its product is an infinity and not a NaN.
      if (n > 10) {
        xs[7] = t::kInf;
        ys[3] = 0.0;
      }
      sacc_small_accumulator base = t::fresh_small();
      for (int i = 0; i < start; ++i) sacc_small_add1(&base, ieee(0, 1000 + i % 40, static_cast<uint64_t>(i)));

      // Both copies start from the same base, and so from the same counter. The byte comparison
      // therefore also fails if a batch propagates one element too early or too late.
      sacc_small_accumulator v = base, one = base;
      sacc_small_addv(&v, xs.data(), n);
      for (double x : xs) sacc_small_add1(&one, x);
      EXPECT_TRUE(t::same_bytes(v, one)) << "addv";

      sacc_small_accumulator sq = base, sq1 = base;
      sacc_small_add_sqnorm(&sq, xs.data(), n);
      for (double x : xs) {
        // The product is rounded to a double before it is added, which is what add_sqnorm must
        // sum. Adding the exact square would give other chunks.
        double p = x * x;
        sacc_small_add1(&sq1, p);
      }
      EXPECT_TRUE(t::same_bytes(sq, sq1)) << "add_sqnorm";

      sacc_small_accumulator dot = base, dot1 = base;
      sacc_small_add_dot(&dot, xs.data(), ys.data(), n);
      for (size_t i = 0; i < xs.size(); ++i) {
        double p = xs[i] * ys[i];
        sacc_small_add1(&dot1, p);
      }
      EXPECT_TRUE(t::same_bytes(dot, dot1)) << "add_dot";
    }
  }
}

TEST(SmallAdd, CounterAfterLongVector) {
  // 2047 + 2046 + 907 = 5000: two propagations, then 907 adds.
  std::vector<double> xs(5000, 0.5);
  sacc_small_accumulator a = t::small_of(xs);
  // The first propagation comes before the 2048th value and the second before the 4094th. The
  // remaining 5000 - 4093 = 907 values are then taken from 2046.
  EXPECT_EQ(a.carry_counter, 2046 - 907);
  EXPECT_BITS(sacc_small_round(&a), bits_of(2500.0));
}

TEST(SmallAdd, NonPositiveLengthsChangeNothing) {
  const double xs[] = {1.0, 2.0, 3.0};
  // INT64_MIN is among the lengths because negating it or subtracting from it overflows, so the
  // length has to be tested before any arithmetic on it.
  for (int64_t n : {int64_t{0}, int64_t{-1}, int64_t{-2047}, INT64_MIN}) {
    SCOPED_TRACE("n = " + std::to_string(n));
    sacc_small_accumulator a = t::fresh_small();
    sacc_small_add1(&a, 0.75);
    // With a nonzero chunk, a recorded infinity and a used counter, the record has something in
    // each place where a stray change would show.
    sacc_small_add1(&a, t::kInf);
    const sacc_small_accumulator before = a;
    sacc_small_addv(&a, xs, n);
    EXPECT_TRUE(t::same_bytes(a, before)) << "addv";
    sacc_small_add_sqnorm(&a, xs, n);
    EXPECT_TRUE(t::same_bytes(a, before)) << "add_sqnorm";
    sacc_small_add_dot(&a, xs, xs, n);
    EXPECT_TRUE(t::same_bytes(a, before)) << "add_dot";
    // Also at counter 0, where a positive n would propagate first.
    sacc_small_accumulator z = t::fresh_small();
    // A propagation here would leave the chunks at zero but move the counter to 2046, so the byte
    // comparison detects it even on an empty record.
    z.carry_counter = 0;
    const sacc_small_accumulator zb = z;
    sacc_small_addv(&z, xs, n);
    EXPECT_TRUE(t::same_bytes(z, zb));
  }
}

TEST(SmallAdd, SquaresAndProductsAreRoundedProducts) {
  struct Case {
    const char *name;
    std::vector<double> x, y;
    uint64_t want_sqnorm_x, want_dot;
  };
  // In the last case 3 * fl(1/3) is exactly 1 - 2^-54, halfway between two doubles, and the tie
  // goes to the even one, 1.0. For zero times infinity the sign of the NaN depends on the
  // processor, but NaNs are stored positive, so one expected pattern is enough.
  const Case cases[] = {
      {"small integers", {1, 2, 3}, {4, 5, 6}, bits_of(14.0), bits_of(32.0)},
      // 0.1 * 0.1 rounds; the rounded square is what is summed.
      {"0.1", {0.1}, {10.0}, bits_of(0.1 * 0.1), bits_of(1.0)},
      {"overflowing square is an infinity", {1e200, 1.0}, {1e200, -1.0}, t::kPosInf, t::kPosInf},
      {"zero times infinity is a NaN", {0.0}, {t::kInf}, 0, t::kQNan},
      {"3 * fl(1/3): rounding error lost", {3.0}, {1.0 / 3.0}, bits_of(9.0), bits_of(1.0)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sacc_small_accumulator a = t::fresh_small();
    sacc_small_add_sqnorm(&a, c.x.data(), t::size_of(c.x));
    EXPECT_BITS(sacc_small_round(&a), c.want_sqnorm_x);
    sacc_small_accumulator b = t::fresh_small();
    sacc_small_add_dot(&b, c.x.data(), c.y.data(), t::size_of(c.x));
    EXPECT_BITS(sacc_small_round(&b), c.want_dot);
  }
}

// ---------------------------------------------------------------------------
// Recording infinities and NaNs.

TEST(SmallAdd, NonFiniteRecording) {
  // The two wanted fields are the state after this step, not its own contribution, so a case also
  // shows that later steps leave an earlier record alone.
  struct Step {
    uint64_t pattern;
    uint64_t want_inf, want_nan;
  };
  struct Case {
    const char *name;
    std::vector<Step> steps;
    uint64_t want_round;
  };
  const uint64_t P = t::kPosInf, N = t::kNegInf, B = t::kBothInf;
  // Once both signs of infinity were seen, the inf field stays at kBothInf. Of several NaNs the
  // one with the greatest fraction is kept with its sign cleared: 0xFFF8000000000001 is stored as
  // 0x7FF8000000000001, and a later 0x7FF8000000000000 does not replace it.
  const Case cases[] = {
      {"+Inf", {{P, P, 0}}, P},
      {"-Inf", {{N, N, 0}}, N},
      {"+Inf twice", {{P, P, 0}, {P, P, 0}}, P},
      {"+Inf then -Inf, then either", {{P, P, 0}, {N, B, 0}, {P, B, 0}, {N, B, 0}}, B},
      {"-Inf then +Inf", {{N, N, 0}, {P, B, 0}}, B},
      {"documented NaN sequence",
       {{0xFFF8000000000001ULL, 0, 0x7FF8000000000001ULL},
        {0x7FF8000000000000ULL, 0, 0x7FF8000000000001ULL},
        {0x7FF0000000000002ULL, 0, 0x7FF8000000000001ULL}},
       0x7FF8000000000001ULL},
      {"signalling NaN is taken first, then displaced by a greater fraction",
       {{0x7FF0000000000001ULL, 0, 0x7FF0000000000001ULL}, {0xFFF8000000000000ULL, 0, 0x7FF8000000000000ULL}},
       0x7FF8000000000000ULL},
      {"equal fractions: stored positive",
       {{0x7FF8000000000005ULL, 0, 0x7FF8000000000005ULL}, {0xFFF8000000000005ULL, 0, 0x7FF8000000000005ULL}},
       0x7FF8000000000005ULL},
      {"negative NaN alone is stored positive", {{0xFFF0000000000003ULL, 0, 0x7FF0000000000003ULL}}, 0x7FF0000000000003ULL},
      {"OVERFLOW_NAN displaces any NaN and is never displaced",
       {{0x7FFFFFFFFFFFFFFEULL, 0, 0x7FFFFFFFFFFFFFFEULL},
        {t::kOverflowNan, 0, t::kOverflowNan},
        {0xFFFFFFFFFFFFFFFFULL, 0, t::kOverflowNan},
        {0x7FF8000000000000ULL, 0, t::kOverflowNan}},
       t::kOverflowNan},
      {"infinity and NaN are recorded apart; NaN wins the read-out",
       {{P, P, 0}, {0x7FF8000000000000ULL, P, 0x7FF8000000000000ULL}, {N, B, 0x7FF8000000000000ULL}},
       0x7FF8000000000000ULL},
  };
  for (const Case &c : cases) {
    // Recording directly and adding through add1 must leave the same inf and nan fields. The
    // counter is not compared here.
    for (bool direct : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (direct ? " (record_nonfinite)" : " (add1)"));
      sacc_small_accumulator a = t::fresh_small();
      sacc_small_add1(&a, 2.5);  // a finite value too: the record takes precedence
      int step = 0;
      for (const Step &s : c.steps) {
        SCOPED_TRACE("step " + std::to_string(step++));
        if (direct)
          sacc_small_record_nonfinite(&a, static_cast<int64_t>(s.pattern));
        else
          sacc_small_add1(&a, double_of(s.pattern));
        EXPECT_EQ(t::hexbits(static_cast<uint64_t>(a.inf)), t::hexbits(s.want_inf));
        EXPECT_EQ(t::hexbits(static_cast<uint64_t>(a.nan)), t::hexbits(s.want_nan));
      }
      // This is the 2.5 added first: its significand is 5 * 2^50 with no shift, so the low 32 bits
      // are zero and 5 * 2^18 goes to chunk 33.
      EXPECT_EQ(t::nonzero_chunks(a), (Chunks{{33, 5 * p2(18)}})) << "non-finite values change no chunk";
      EXPECT_BITS(sacc_small_round(&a), c.want_round);
    }
  }
}

// ---------------------------------------------------------------------------
// Merging.

TEST(SmallAdd, MergeDistinctRecords) {
  std::mt19937_64 rng(31);
  for (int iter = 0; iter < 500; ++iter) {
    std::vector<double> xs, ys;
    for (int i = 0; i < 1 + iter % 300; ++i) xs.push_back(ieee(static_cast<int>(rng() & 1), static_cast<int>(rng() % 2047), rng()));
    for (int i = 0; i < 1 + iter % 500; ++i) ys.push_back(ieee(static_cast<int>(rng() & 1), static_cast<int>(rng() % 2047), rng()));
    sacc_small_accumulator d = t::small_of(xs), s = t::small_of(ys);
    sacc_small_add_accumulator(&d, &s);
    // Both records are propagated to 2046 first, and taking in the source then costs the
    // destination one more, like a single add. The source is changed too, in its chunks and
    // counter, though not in its value.
    EXPECT_EQ(d.carry_counter, 2045);
    EXPECT_EQ(s.carry_counter, 2046);
    Exact want = Exact::of(xs);
    want.add(Exact::of(ys));
    ASSERT_TRUE(t::chunk_value(d) == want);
    ASSERT_TRUE(t::chunk_value(s) == Exact::of(ys)) << "the source keeps its value";
    int32_t top = 0;
    // The top is the highest nonzero chunk, or 0 when the source sums to zero, matching what
    // propagation returns.
    for (int k = 0; k < SMALL_CHUNKS; ++k)
      if (s.chunk[k] != 0) top = k;
    ASSERT_TRUE(t::InNormalForm(s, top)) << "the source is brought into normal form";
    // Each side is in normal form when the chunks are added, with magnitudes of at most 2^32, so a
    // merged chunk cannot exceed 2^33.
    for (int k = 0; k < SMALL_CHUNKS; ++k) ASSERT_LT(std::llabs(d.chunk[k]), p2(33) + 1);
    ASSERT_BITS(sacc_small_round(&d), want.round().bits);
  }
}

TEST(SmallAdd, SelfMergeDoublesChunksAndKeepsTheRecord) {
  sacc_small_accumulator a = t::small_of({1.0, t::kMinSub, -3.5, 0x1.fffffffffffffp+900, t::kInf,
                                          double_of(0x7FF8000000000123ULL)});
  // The copy is propagated separately to give the expected chunks. When source and destination are
  // the same record, it must be normalised before it is doubled, and each chunk must be doubled
  // exactly once.
  sacc_small_accumulator normal = a;
  sacc_small_propagate_carries(&normal);
  sacc_small_add_accumulator(&a, &a);
  for (int k = 0; k < SMALL_CHUNKS; ++k) EXPECT_EQ(a.chunk[k], 2 * normal.chunk[k]) << "chunk " << k;
  EXPECT_EQ(static_cast<uint64_t>(a.inf), t::kPosInf);
  EXPECT_EQ(static_cast<uint64_t>(a.nan), 0x7FF8000000000123ULL);
  EXPECT_EQ(a.carry_counter, 2045);
}

TEST(SmallAdd, RepeatedSelfMergeAtTheEdgeOfTheRange) {
  struct Case {
    const char *name;
    double value;
    int merges;
    bool want_overflow;
    int64_t want_chunk66;  // after the last propagation, when not overflowed
    uint64_t want_round;
  };
  // One unit of chunk 66 is 2^1037. The largest double times 2^45 is just below 2^1069, or 2^32
  // units, so chunk 66 holds 2^32 - 1. Its negative is rounded down to -2^32, because the chunks
  // below must not be negative. The range is thus uneven: -2^1069 fits and 2^1069 does not.
  const Case cases[] = {
      {"max * 2^45", t::kMaxDouble, 45, false, p2(32) - 1, t::kPosInf},
      {"max * 2^46 overflows", t::kMaxDouble, 46, true, 0, t::kOverflowNan},
      {"-max * 2^45", -t::kMaxDouble, 45, false, -p2(32), t::kNegInf},
      {"-max * 2^46 overflows", -t::kMaxDouble, 46, true, 0, t::kOverflowNan},
      {"-2^1023 * 2^46 = -2^1069 is held", -pow2(1023), 46, false, -p2(32), t::kNegInf},
      {"2^1023 * 2^46 = 2^1069 overflows", pow2(1023), 46, true, 0, t::kOverflowNan},
      {"2^1023 * 2^45 is held", pow2(1023), 45, false, p2(31), t::kPosInf},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sacc_small_accumulator a = t::small_of({c.value});
    for (int i = 0; i < c.merges; ++i) sacc_small_add_accumulator(&a, &a);
    EXPECT_EQ(a.nan, 0) << "merging propagates before doubling, so nothing is found yet";
    // Propagation works on a copy so that the rounding check further down still starts from the
    // uncarried record and has to find an overflow by itself.
    sacc_small_accumulator p = a;
    sacc_small_propagate_carries(&p);
    if (c.want_overflow) {
      EXPECT_EQ(static_cast<uint64_t>(p.nan), t::kOverflowNan);
    } else {
      EXPECT_EQ(p.nan, 0);
      EXPECT_EQ(p.chunk[66], c.want_chunk66);
      Exact want = Exact::of(c.value);
      for (int i = 0; i < c.merges; ++i) want.twice();
      EXPECT_TRUE(t::chunk_value(p) == want);
    }
    EXPECT_BITS(sacc_small_round(&a), c.want_round);
    if (!c.want_overflow) {
      EXPECT_EQ(a.nan, 0) << "beyond the double range is an infinity, not OVERFLOW_NAN";
    }
  }
}

TEST(SmallAdd, MergeRecordsInfinitiesAndNans) {
  struct Case {
    const char *name;
    std::vector<double> dest, source;
    uint64_t want_inf, want_nan;
  };
  const double qnan = double_of(t::kQNan);
  // A source that saw both infinities passes on a quiet NaN to the nan field and leaves the
  // destination's inf field as it was. That NaN then competes by fraction like any other, so
  // 0x7FF8000000000007 stays. Infinities of opposite sign held one on each side are combined in
  // the inf field instead.
  const Case cases[] = {
      {"source with both infinities into a clean destination", {1.0}, {t::kInf, -t::kInf}, 0, t::kQNan},
      {"... into a destination holding +Inf", {t::kInf}, {t::kInf, -t::kInf}, t::kPosInf, t::kQNan},
      {"... into a destination with a greater NaN", {double_of(0x7FF8000000000007ULL)}, {t::kInf, -t::kInf}, 0,
       0x7FF8000000000007ULL},
      {"opposite infinities meet in the destination", {-t::kInf}, {t::kInf}, t::kBothInf, 0},
      {"NaN of greater fraction wins", {double_of(0x7FF0000000000009ULL)}, {double_of(0xFFF000000000000AULL)}, 0,
       0x7FF000000000000AULL},
      {"source inf and nan both recorded", {}, {-t::kInf, qnan}, t::kNegInf, t::kQNan},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    sacc_small_accumulator d = t::small_of(c.dest), s = t::small_of(c.source);
    sacc_small_add_accumulator(&d, &s);
    EXPECT_EQ(t::hexbits(static_cast<uint64_t>(d.inf)), t::hexbits(c.want_inf));
    EXPECT_EQ(t::hexbits(static_cast<uint64_t>(d.nan)), t::hexbits(c.want_nan));
    EXPECT_EQ(s.carry_counter, 2046);
    EXPECT_EQ(d.carry_counter, 2045);
  }
}

// ---------------------------------------------------------------------------
// Negation.

TEST(SmallAdd, Negation) {
  for (const t::NegationCase &c : t::negation_cases()) {
    SCOPED_TRACE(c.name);
    sacc_small_accumulator a = t::small_of(c.values);
    const sacc_small_accumulator before = a;
    sacc_small_negate(&a);
    // Negation works chunk by chunk without carrying. Magnitudes stay the same, so the room left
    // for further adds does too, and the counter must not move.
    for (int k = 0; k < SMALL_CHUNKS; ++k) EXPECT_EQ(a.chunk[k], -before.chunk[k]);
    EXPECT_EQ(t::hexbits(static_cast<uint64_t>(a.inf)), t::hexbits(c.want_inf_after));
    // NaNs are stored without a sign, so there is nothing in this field to flip.
    EXPECT_EQ(a.nan, before.nan);
    EXPECT_EQ(a.carry_counter, before.carry_counter);
    sacc_small_negate(&a);
    EXPECT_TRUE(t::same_bytes(a, before)) << "negating twice gives back the same record";
  }
}

TEST(SmallAdd, NegationTwiceIsByteIdenticalOnRandomRecords) {
  std::mt19937_64 rng(5);
  for (int iter = 0; iter < 300; ++iter) {
    sacc_small_accumulator a = t::fresh_small();
    a.padding = static_cast<int32_t>(rng());  // not state, but must survive
    // Up to 5999 values cover records that were never propagated as well as ones propagated once
    // or twice, with uncarried adds on top.
    int n = static_cast<int>(rng() % 6000);
    for (int i = 0; i < n; ++i) sacc_small_add1(&a, ieee(static_cast<int>(rng() & 1), static_cast<int>(rng() % 2047), rng()));
    // Multiples of 77, including 0, take both infinities, so the state with both recorded is
    // negated twice as well.
    if (iter % 7 == 0) sacc_small_add1(&a, t::kInf);
    if (iter % 11 == 0) sacc_small_add1(&a, -t::kInf);
    const sacc_small_accumulator before = a;
    Exact v = t::chunk_value(a);
    sacc_small_negate(&a);
    Exact neg = t::chunk_value(a);
    neg.negate();
    ASSERT_TRUE(neg == v);
    sacc_small_negate(&a);
    ASSERT_TRUE(t::same_bytes(a, before)) << "iteration " << iter;
  }
}

}  // namespace
