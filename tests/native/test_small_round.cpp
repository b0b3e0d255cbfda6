// Rounding the small accumulator's value to a double and dividing
// it exactly by a 32-bit integer, rounded once, ties to even.
#include <climits>
#include <random>

#include "test_support.h"

namespace {

using namespace t::names;

// max is 2^1024 - 2^971, so adding 2^970 gives the exact halfway point to 2^1024; max has an odd
// significand, so that tie goes to infinity.
const double kMax = t::kMaxDouble;
// Every finite double is a multiple of this, so adding or taking it away is the smallest possible
// push off a tie.
const double kSub = t::kMinSub;  // 2^-1074

// The outcome is compared as a bit pattern, which tells +0.0 from -0.0. In the row -1 + 2^-54 the
// magnitude 1 - 2^-54 lies below 1, where doubles are 2^-53 apart, so it is a tie between 1 -
// 2^-53 and 1, and the even one is 1. Another 2^-1074 added brings the magnitude below the tie and
// the result is -(1 - 2^-53).
struct RoundCase {
  const char *name;
  std::vector<double> inputs;
  uint64_t want_bits;
};

// The documented rounding edge cases, then the three ways of filling the window with
// positive and negative values, subnormal results and the overflow threshold.
const RoundCase kRoundCases[] = {
    {"fresh accumulator", {}, 0},
    {"only -0.0 values", {-0.0, -0.0}, 0},
    {"x + (-x) is +0.0", {-2.5, 2.5}, 0},
    {"0.1 + 0.2 + 0.3 exactly", {0.1, 0.2, 0.3}, 0x3FE3333333333333ULL},
    {"1 + 2^-53: tie, to even", {1.0, pow2(-53)}, 0x3FF0000000000000ULL},
    {"1 + 2^-53 + 2^-1074: tie broken far below", {1.0, pow2(-53), kSub}, 0x3FF0000000000001ULL},
    {"1 + 2^-53 - 2^-1074: just below the tie", {1.0, pow2(-53), -kSub}, 0x3FF0000000000000ULL},
    {"1 + 3*2^-53: tie, odd, up", {1.0, 3 * pow2(-53)}, 0x3FF0000000000002ULL},
    {"1 + 2^-52 + 2^-53: tie, odd, up", {1.0, pow2(-52), pow2(-53)}, 0x3FF0000000000002ULL},
    {"-1 - 2^-53", {-1.0, -pow2(-53)}, 0xBFF0000000000000ULL},
    {"-(1 + 2^-52) - 2^-53", {-ieee(0, 1023, 1), -pow2(-53)}, 0xBFF0000000000002ULL},
    {"-1 + 2^-54: tie in the binade below, window one bit short", {-1.0, pow2(-54)}, 0xBFF0000000000000ULL},
    {"-1 + 2^-54 + 2^-1074", {-1.0, pow2(-54), kSub}, 0xBFEFFFFFFFFFFFFFULL},
    {"-1 + 2^-54 - 2^-1074", {-1.0, pow2(-54), -kSub}, 0xBFF0000000000000ULL},
    {"-1 + 2^-53: exact, one bit short", {-1.0, pow2(-53)}, 0xBFEFFFFFFFFFFFFFULL},
    {"-1 exactly: full window", {-1.0}, 0xBFF0000000000000ULL},
    {"-2^24 + 2^-30: top chunk 2^23 (window case 4.1), tie", {-pow2(24), pow2(-30)}, 0xC170000000000000ULL},
    {"-2^24 + 2^-30 + 2^-1074", {-pow2(24), pow2(-30), kSub}, 0xC16FFFFFFFFFFFFFULL},
    {"2^24 + 2^-29 - 2^-1074 (case 4.1, positive, sticky)", {pow2(24), pow2(-29), -kSub}, 0x4170000000000000ULL},
    {"2^24 + 2^-29 + 2^-1074", {pow2(24), pow2(-29), kSub}, 0x4170000000000001ULL},
    {"max + 2^970: tie, odd, to Inf", {kMax, pow2(970)}, t::kPosInf},
    {"max + 2^970 - 2^-1074", {kMax, pow2(970), -kSub}, 0x7FEFFFFFFFFFFFFFULL},
    {"-max - 2^970", {-kMax, -pow2(970)}, t::kNegInf},
    {"-max - 2^970 + 2^-1074", {-kMax, -pow2(970), kSub}, 0xFFEFFFFFFFFFFFFFULL},
    {"max + max", {kMax, kMax}, t::kPosInf},
    {"max + max - max: beyond the double range and back", {kMax, kMax, -kMax}, 0x7FEFFFFFFFFFFFFFULL},
    {"2^1023 + 2^1023", {pow2(1023), pow2(1023)}, t::kPosInf},
    {"max + 2^969 (below the tie)", {kMax, pow2(969)}, 0x7FEFFFFFFFFFFFFFULL},
    {"2^-1022 - 2^-1074: largest subnormal", {t::kMinNormal, -kSub}, 0x000FFFFFFFFFFFFFULL},
    {"-2^-1022 + 2^-1074", {-t::kMinNormal, kSub}, 0x800FFFFFFFFFFFFFULL},
    {"three smallest subnormals (t = 0)", {kSub, kSub, kSub}, 3},
    {"-2^-1074 (t = 0, negative)", {-kSub}, 0x8000000000000001ULL},
    {"2^-1042 (t = 1, subnormal)", {pow2(-1042)}, 0x0000000100000000ULL},
    {"-2^-1042 (t = 1, negative subnormal)", {-pow2(-1042)}, 0x8000000100000000ULL},
    {"2^-1022 (t = 1, case 4.3)", {t::kMinNormal}, 0x0010000000000000ULL},
    {"-2^-1022 (t = 1, case 4.3, negative)", {-t::kMinNormal}, 0x8010000000000000ULL},
    {"2^-1021 - 2^-1074 (t = 1)", {pow2(-1021), -kSub}, 0x001FFFFFFFFFFFFFULL},
    {"-2^-1021 + 2^-1074 (t = 1, one bit short)", {-pow2(-1021), kSub}, 0x801FFFFFFFFFFFFFULL},
    {"2^-1020 + 2^-1074: quarter of a last place", {pow2(-1020), kSub}, 0x0030000000000000ULL},
    {"2^-1020 + 2^-1073: tie, to even", {pow2(-1020), pow2(-1073)}, 0x0030000000000000ULL},
    {"2^-1020 + 3*2^-1073: tie, odd, up", {pow2(-1020), 3 * pow2(-1073)}, 0x0030000000000002ULL},
    {"-(2^-1020 + 3*2^-1073)", {-pow2(-1020), -3 * pow2(-1073)}, 0x8030000000000002ULL},
    {"2^53 + 1: tie at the integers", {pow2(53), 1.0}, 0x4340000000000000ULL},
    {"2^53 + 3: tie, odd, up", {pow2(53), 3.0}, 0x4340000000000002ULL},
    {"-(2^53) - 1 - 2^-1074", {-pow2(53), -1.0, -kSub}, 0xC340000000000001ULL},
    {"2^63 - 1: rounds up into the next binade", {pow2(63), -1.0}, 0x43E0000000000000ULL},
    {"2^-1074 * 2^52 spread: 2^-1022 from subnormals", {ieee(0, 0, t::kFracMask), kSub}, 0x0010000000000000ULL},
};

// All rows hold finite inputs, so the exact sum alone decides the result. 1 + 2^-53 is a tie and
// goes to 1, but one 2^-1074 more, down in chunk 0 while the top is chunk 33, makes it 1 + 2^-52.
TEST(SmallRound, Table) {
  for (const RoundCase &c : kRoundCases) {
    SCOPED_TRACE(c.name);
    // The documented value agrees with the oracle: both are checked.
    EXPECT_EQ(t::hexbits(Exact::of(c.inputs).round().bits), t::hexbits(c.want_bits)) << "oracle";
    sacc_small_accumulator a = t::small_of(c.inputs);
    EXPECT_BITS(sacc_small_round(&a), c.want_bits);
    // Rounding propagates the record in place, whatever the counter was, so it stands at 2046 with
    // the value unchanged.
    EXPECT_EQ(a.carry_counter, 2046);
    EXPECT_EQ(a.nan, 0) << "a value beyond the double range is an infinity, nan stays 0";
    EXPECT_TRUE(t::chunk_value(a) == Exact::of(c.inputs)) << "rounding keeps the value";
    // Rounding again, and in either order of the inputs, gives the same.
    EXPECT_BITS(sacc_small_round(&a), c.want_bits);
    std::vector<double> rev(c.inputs.rbegin(), c.inputs.rend());
    sacc_small_accumulator b = t::small_of(rev);
    EXPECT_BITS(sacc_small_round(&b), c.want_bits);
    // sacc_small_round_chunks gives the same when nothing is recorded.
    sacc_small_accumulator d = t::small_of(c.inputs);
    EXPECT_BITS(sacc_small_round_chunks(&d), c.want_bits);
  }
}

// The result is one last place above the 0x3FE3333333333333 that the table expects from the same
// inputs, as the two additions round separately. The volatile reads keep the compiler from working
// the sum out beforehand.
TEST(SmallRound, DoubleArithmeticDiffers) {
  // The exact sum is contrasted with the left-to-right double sum.
  volatile double x = 0.1, y = 0.2, z = 0.3;
  double naive = (x + y) + z;
  EXPECT_EQ(bits_of(naive), 0x3FE3333333333334ULL);
}

TEST(SmallRound, RoundingKeepsTheRecordUsable) {
  sacc_small_accumulator a = t::small_of({1.0, pow2(-60)});
  EXPECT_BITS(sacc_small_round(&a), 0x3FF0000000000000ULL);
  sacc_small_add1(&a, pow2(-53));  // 1 + 2^-53 + 2^-60: above the tie now
  // One add after the 2046 that rounding left.
  EXPECT_EQ(a.carry_counter, 2045);
  EXPECT_BITS(sacc_small_round(&a), 0x3FF0000000000001ULL);
}

// ---------------------------------------------------------------------------
// Division.

enum class Div { Unsigned, Int };

// A zero divisor gives an infinity with the sign of the sum, or a NaN when the sum is zero. A
// recorded NaN comes before all of this, and a recorded infinity next.
struct DivCase {
  const char *name;
  std::vector<double> inputs;
  Div kind;
  // 64 bits wide so that one field can hold both 4294967295 and INT32_MIN.
  int64_t divisor;  // uint32 or int32 by kind
  uint64_t want_bits;
};

// The cast takes the divisor modulo 2^32, so a row has to give a value that fits its kind.
double divide(const sacc_small_accumulator *a, Div kind, int64_t d) {
  if (kind == Div::Unsigned) return sacc_small_div_unsigned(a, static_cast<uint32_t>(d));
  return sacc_small_div_int(a, static_cast<int32_t>(d));
}

const double kQNanD = double_of(t::kQNan);

// The sum is divided before any rounding. (3*2^52 + 1.5) / 3 is 2^52 + 0.5, a tie that goes to the
// even 2^52; rounding the sum first would give 3*2^52 + 2 and a quotient of 2^52 + 1. Adding
// 2^-1074 leaves a remainder, which breaks the tie upwards. For a negative int divisor the sign
// bit of the result is flipped at the end, which is why 0 / -1 is -0.0 and a recorded NaN / -1 has
// its sign bit set.
const DivCase kDivCases[] = {
    {"3*2^-1074 / 2: tie, to even", {3 * kSub}, Div::Unsigned, 2, 2},
    {"5*2^-1074 / 2: tie, to even", {5 * kSub}, Div::Unsigned, 2, 2},
    {"7*2^-1074 / 2: tie, odd, up", {7 * kSub}, Div::Unsigned, 2, 4},
    {"2^-1074 / 2: tie, to zero", {kSub}, Div::Unsigned, 2, 0},
    {"2^-1074 / 3", {kSub}, Div::Unsigned, 3, 0},
    {"2*2^-1074 / 3: above half", {2 * kSub}, Div::Unsigned, 3, 1},
    {"1 / 3", {1.0}, Div::Unsigned, 3, 0x3FD5555555555555ULL},
    {"-1 / 3", {-1.0}, Div::Unsigned, 3, 0xBFD5555555555555ULL},
    {"-1 / 3 via div_int", {-1.0}, Div::Int, 3, 0xBFD5555555555555ULL},
    {"1 / -3", {1.0}, Div::Int, -3, 0xBFD5555555555555ULL},
    {"-1 / -3", {-1.0}, Div::Int, -3, 0x3FD5555555555555ULL},
    {"-2^-1074 / 3: -0.0", {-kSub}, Div::Unsigned, 3, t::kSign},
    {"2^-1074 / -3: -0.0", {kSub}, Div::Int, -3, t::kSign},
    {"-2^-1074 / -3: +0.0", {-kSub}, Div::Int, -3, 0},
    {"(0.1 + 0.2 + 0.3) / 3", {0.1, 0.2, 0.3}, Div::Unsigned, 3, 0x3FC999999999999AULL},
    {"1 / 0", {1.0}, Div::Unsigned, 0, t::kPosInf},
    {"-1 / 0", {-1.0}, Div::Unsigned, 0, t::kNegInf},
    {"0 / 0", {}, Div::Unsigned, 0, t::kQNan},
    {"0 / 0 via div_int", {0.0, -0.0}, Div::Int, 0, t::kQNan},
    {"-2^-1074 / 0", {-kSub}, Div::Int, 0, t::kNegInf},
    {"0 / 5", {}, Div::Unsigned, 5, 0},
    {"2 / -1", {2.0}, Div::Int, -1, 0xC000000000000000ULL},
    {"0 / -1: -0.0", {}, Div::Int, -1, t::kSign},
    {"recorded NaN / -1: sign bit set", {kQNanD}, Div::Int, -1, 0xFFF8000000000000ULL},
    {"recorded NaN / 0", {kQNanD, 1.0}, Div::Unsigned, 0, t::kQNan},
    {"1 / -2147483648 = -2^-31", {1.0}, Div::Int, INT32_MIN, 0xBE00000000000000ULL},
    {"-3 / -2147483648", {-3.0}, Div::Int, INT32_MIN, 0x3E18000000000000ULL},
    {"1 / 2147483648 unsigned", {1.0}, Div::Unsigned, 2147483648LL, 0x3E00000000000000ULL},
    {"recorded +Inf / 0: the infinity takes precedence", {t::kInf}, Div::Unsigned, 0, t::kPosInf},
    {"recorded +Inf / -1", {t::kInf, -5.0}, Div::Int, -1, t::kNegInf},
    {"both infinities / -7", {t::kInf, -t::kInf}, Div::Int, -7, 0x7FF8000000000000ULL},
    {"NaN before infinity", {t::kInf, double_of(0x7FF0000000000001ULL)}, Div::Unsigned, 3, 0x7FF0000000000001ULL},
    {"max / 1", {kMax}, Div::Unsigned, 1, 0x7FEFFFFFFFFFFFFFULL},
    {"(max + max) / 2: a sum beyond the double range comes back", {kMax, kMax}, Div::Unsigned, 2,
     0x7FEFFFFFFFFFFFFFULL},
    {"(max + max + max) / 2: Inf", {kMax, kMax, kMax}, Div::Unsigned, 2, t::kPosInf},
    {"(max + max + max) / -2: -Inf", {kMax, kMax, kMax}, Div::Int, -2, t::kNegInf},
    {"(max + 2^970) / 1: tie to Inf", {kMax, pow2(970)}, Div::Unsigned, 1, t::kPosInf},
    {"(2^-1021 + 2^-1074) / 2: tie at 2^-1022, to even", {pow2(-1021), kSub}, Div::Unsigned, 2,
     0x0010000000000000ULL},
    {"(2^-1021 + 3*2^-1074) / 2: tie, odd, up", {pow2(-1021), 3 * kSub}, Div::Unsigned, 2, 0x0010000000000002ULL},
    {"(2^-1021 - 2^-1074) / 2: tie below 2^-1022, up", {pow2(-1021), -kSub}, Div::Unsigned, 2,
     0x0010000000000000ULL},
    {"(2^-1021 - 3*2^-1074) / 2: tie, to even", {pow2(-1021), -3 * kSub}, Div::Unsigned, 2, 0x000FFFFFFFFFFFFEULL},
    {"(2^54 + 2) / 4: tie, to even", {pow2(54), 2.0}, Div::Unsigned, 4, 0x4330000000000000ULL},
    {"(2^54 + 6) / 4: tie, odd, up", {pow2(54), 6.0}, Div::Unsigned, 4, 0x4330000000000002ULL},
    {"(3*2^52 + 1.5) / 3: exact tie with remainder 0", {3 * pow2(52), 1.5}, Div::Unsigned, 3, 0x4330000000000000ULL},
    {"(3*2^52 + 1.5 + 2^-1074) / 3: remainder breaks the tie", {3 * pow2(52), 1.5, kSub}, Div::Unsigned, 3,
     0x4330000000000001ULL},
    {"(3*2^52 + 1.5 - 2^-1074) / 3", {3 * pow2(52), 1.5, -kSub}, Div::Unsigned, 3, 0x4330000000000000ULL},
    {"-(3*2^52 + 1.5 + 2^-1074) / 3", {-3 * pow2(52), -1.5, -kSub}, Div::Unsigned, 3, 0xC330000000000001ULL},
    {"(3*2^52 + 1.5 + 2^-1074) / -3", {3 * pow2(52), 1.5, kSub}, Div::Int, -3, 0xC330000000000001ULL},
    {"(1 + 2^-52) / 2: exact", {ieee(0, 1023, 1)}, Div::Unsigned, 2, 0x3FE0000000000001ULL},
    {"1 / (2^32 - 1)", {1.0}, Div::Unsigned, 4294967295LL, 0x3DF0000000100000ULL},
    {"3*2^-1074 / 4294967295: underflow to +0", {3 * kSub}, Div::Unsigned, 4294967295LL, 0},
    {"(2^-1022 + 2^-1074) / 1 (small-quotient path)", {t::kMinNormal, kSub}, Div::Unsigned, 1, 0x0010000000000001ULL},
};

TEST(SmallDivide, Table) {
  for (const DivCase &c : kDivCases) {
    SCOPED_TRACE(std::string(c.name) + " (divisor " + std::to_string(c.divisor) + ")");
    // The oracle here is a Model and not an Exact, as rows may also hold infinities and NaNs.
    oracle::Model m;
    m.add_all(c.inputs);
    uint64_t oracle_bits = c.kind == Div::Unsigned ? m.div_unsigned_bits(static_cast<uint32_t>(c.divisor))
                                                   : m.div_int_bits(static_cast<int32_t>(c.divisor));
    EXPECT_EQ(t::hexbits(oracle_bits), t::hexbits(c.want_bits)) << "oracle";
    sacc_small_accumulator a = t::small_of(c.inputs);
    const sacc_small_accumulator before = a;
    // Division takes a const record, so the carries it needs are worked out in a copy and the
    // bytes here stay as they were.
    EXPECT_BITS(divide(&a, c.kind, c.divisor), c.want_bits);
    EXPECT_TRUE(t::same_bytes(a, before)) << "division must not write the accumulator";
    // Also from normal form (after a rounding).
    sacc_small_round(&a);
    EXPECT_BITS(divide(&a, c.kind, c.divisor), c.want_bits);
  }
}

TEST(SmallDivide, DivIntEqualsDivUnsignedForNonNegativeDivisors) {
  std::mt19937_64 rng(11);
  for (int i = 0; i < 2000; ++i) {
    sacc_small_accumulator a = t::small_of({ieee(static_cast<int>(rng() & 1), static_cast<int>(rng() % 2047), rng()),
                                            ieee(static_cast<int>(rng() & 1), static_cast<int>(rng() % 2047), rng())});
    int32_t d = static_cast<int32_t>(rng() >> 33);  // 0 to 2^31 - 1
    // Zero would hardly ever be drawn from 2^31 values, so every tenth divisor is forced to it.
    if (i % 10 == 0) d = 0;
    ASSERT_EQ(bits_of(sacc_small_div_int(&a, d)), bits_of(sacc_small_div_unsigned(&a, static_cast<uint32_t>(d))));
    // A negative divisor flips exactly the sign bit.
    if (d > 0) {
      // d is positive here, so -d cannot overflow; 0 is left out because -0 is 0 as an integer and
      // flips nothing.
      ASSERT_EQ(bits_of(sacc_small_div_int(&a, -d)), bits_of(sacc_small_div_unsigned(&a, static_cast<uint32_t>(d))) ^ t::kSign);
    }
  }
}

TEST(SmallDivide, DivideChunksDirectly) {
  sacc_small_accumulator a = t::small_of({1.0, pow2(-70)});
  const sacc_small_accumulator before = a;
  // 1 + 2^-70 is far below the tie at 1 + 2^-53, so dividing by 1 gives plain 1.0, while the zero
  // divisor below gives the infinity with the sum's sign.
  EXPECT_BITS(sacc_small_divide_chunks(&a, 1), 0x3FF0000000000000ULL);
  EXPECT_BITS(sacc_small_divide_chunks(&a, 0), t::kPosInf);
  EXPECT_BITS(sacc_small_divide_chunks(&a, 10), Exact::of({1.0, pow2(-70)}).divide(10).bits);
  EXPECT_TRUE(t::same_bytes(a, before));
}

// ---------------------------------------------------------------------------
// Sums beyond the accumulator's range, and its lower edge.

TEST(SmallDivide, OverflowedSumGivesOverflowNanEverywhere) {
  // The 45th doubling gives 2^1068, or 2^31 in chunk 66. The 46th propagates that and then makes
  // it 2^32, one past the largest value the chunk may hold, and no propagation has seen it yet.
  sacc_small_accumulator a = t::small_of({pow2(1023)});
  for (int i = 0; i < 46; ++i) sacc_small_add_accumulator(&a, &a);  // 2^1069: not yet propagated
  ASSERT_EQ(a.nan, 0);
  const sacc_small_accumulator before = a;
  struct Case {
    Div kind;
    int64_t d;
    uint64_t want;
  };
  const Case cases[] = {
      {Div::Unsigned, 0, t::kOverflowNan}, {Div::Unsigned, 1, t::kOverflowNan},
      {Div::Unsigned, 3, t::kOverflowNan}, {Div::Unsigned, 4294967295LL, t::kOverflowNan},
      {Div::Int, 0, t::kOverflowNan},      {Div::Int, 7, t::kOverflowNan},
      // A negative divisor flips the sign bit of whatever the result is.
      {Div::Int, -1, 0xFFFFFFFFFFFFFFFFULL}, {Div::Int, INT32_MIN, 0xFFFFFFFFFFFFFFFFULL},
  };
  // Runs before the rounding, while the overflow is still unrecorded, so each division has to find
  // it anew.
  for (const Case &c : cases) {
    SCOPED_TRACE("divisor " + std::to_string(c.d));
    EXPECT_BITS(divide(&a, c.kind, c.d), c.want);
    EXPECT_TRUE(t::same_bytes(a, before)) << "the overflow is reported, not recorded, by division";
  }
  EXPECT_BITS(sacc_small_round(&a), t::kOverflowNan);
  EXPECT_EQ(static_cast<uint64_t>(a.nan), t::kOverflowNan) << "rounding records it";
  // The same quotients come out now that the NaN is recorded, including the flipped sign for
  // negative divisors.
  for (const Case &c : cases) EXPECT_BITS(divide(&a, c.kind, c.d), c.want);
  // Recorded for good: more adds do not bring the value back.
  sacc_small_add1(&a, -pow2(1023));
  // The exact sum would now be back in range, but OVERFLOW_NAN has the greatest fraction a NaN can
  // have and is not displaced.
  EXPECT_BITS(sacc_small_round(&a), t::kOverflowNan);
}

TEST(SmallDivide, MinusTwoToThe1069) {
  // -2^1069 is held exactly; its magnitude is outside the range, so division
  // (which negates a negative value first) reports OVERFLOW_NAN, which the
  // final change of sign leaves unchanged.
  sacc_small_accumulator a = t::small_of({-pow2(1023)});
  for (int i = 0; i < 46; ++i) sacc_small_add_accumulator(&a, &a);
  // Chunk 66 holds -2^32 after this, the lowest value allowed, so propagation finds no overflow
  // and rounding gives a plain -Inf.
  EXPECT_BITS(sacc_small_round(&a), t::kNegInf);
  EXPECT_EQ(a.nan, 0);
  EXPECT_EQ(a.chunk[66], -t::p2(32));
  // Division by zero depends only on the sign of the sum, so it gives -Inf here and not
  // OVERFLOW_NAN.
  EXPECT_BITS(sacc_small_div_unsigned(&a, 0), t::kNegInf);
  EXPECT_BITS(sacc_small_div_unsigned(&a, 1), t::kOverflowNan);
  EXPECT_BITS(sacc_small_div_unsigned(&a, 2147483648u), t::kOverflowNan);
  // Unlike the unsigned division, a negative int divisor flips the sign bit of the NaN too.
  EXPECT_BITS(sacc_small_div_int(&a, -1), 0xFFFFFFFFFFFFFFFFULL);
  EXPECT_EQ(a.nan, 0) << "division found the overflow in its copy only";
}

// Rounding and dividing agree with the oracle on random sums (a smaller
// version of the differential test, kept here for quick diagnosis).
TEST(SmallDivide, RandomAgainstOracle) {
  std::mt19937_64 rng(2718);
  for (int i = 0; i < 20000; ++i) {
    std::vector<double> xs;
    int n = 1 + static_cast<int>(rng() % 8);
    int centre = static_cast<int>(rng() % 2047);
    for (int j = 0; j < n; ++j) {
      // Exponents lie within 60 of the centre, so sums can both cancel and leave bits below the 53
      // of the result. The clamp that follows stops at 2046, which keeps infinities and NaNs out.
      int e = centre + static_cast<int>(rng() % 120) - 60;
      e = e < 0 ? 0 : e > 2046 ? 2046 : e;
      xs.push_back(ieee(static_cast<int>(rng() & 1), e, rng()));
    }
    oracle::Model m;
    m.add_all(xs);
    sacc_small_accumulator a = t::small_of(xs);
    // Odd iterations take any 32-bit divisor, even ones 1 to 12, where small powers of two allow
    // exact quotients and ties.
    uint32_t d = (i & 1) ? static_cast<uint32_t>(rng()) : static_cast<uint32_t>(1 + rng() % 12);
    ASSERT_EQ(bits_of(sacc_small_div_unsigned(&a, d)), m.div_unsigned_bits(d))
        << oracle::hex_list(xs) << " / " << d;
    // Covers the whole int32 range, so about half the divisors are negative.
    int32_t sd = static_cast<int32_t>(static_cast<uint32_t>(rng()));
    ASSERT_EQ(bits_of(sacc_small_div_int(&a, sd)), m.div_int_bits(sd)) << oracle::hex_list(xs) << " / " << sd;
    // Rounding comes last because it propagates the record; the two divisions above thus start
    // from plain adds.
    ASSERT_EQ(bits_of(sacc_small_round(&a)), m.round_bits()) << oracle::hex_list(xs);
  }
}

}  // namespace
