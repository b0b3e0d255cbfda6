// What every fuzz input must satisfy:
//  - a rejected record names one of the sixteen messages, and the one of the
//    first failing check of the layout table (read here independently: byte
//    by byte, literal offsets, the chunk bound in 128-bit arithmetic, the
//    checksum bit by bit);
//  - an accepted record is one the table accepts, its state holds exactly
//    its bytes, and every core operation the routines apply to it (round,
//    divide, negate, merge, add, through the large accumulator too) runs
//    cleanly under the sanitizers and leaves a state whose record is valid
//    again, with the values that exact arithmetic demands where they follow
//    from the record alone.
#include "record_harness.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/base/bits.h"
#include "core/accumulator/small_internal.h"

namespace {

// The input being exercised, for reports.
const unsigned char *g_input = nullptr;
const unsigned char *g_other = nullptr;
const double *g_values = nullptr;
size_t g_value_count = 0;

[[noreturn]] void fail(const char *what) {
  std::fprintf(stderr, "record fuzz violation: %s\nrecord:", what);
  for (size_t i = 0; i < ACC_RECORD_SIZE; ++i)
    std::fprintf(stderr, "%s%02x", i % 32 == 0 ? "\n  " : " ", g_input[i]);
  if (g_other != nullptr) {
    std::fprintf(stderr, "\nsecond record:");
    for (size_t i = 0; i < ACC_RECORD_SIZE; ++i)
      std::fprintf(stderr, "%s%02x", i % 32 == 0 ? "\n  " : " ", g_other[i]);
  }
  std::fprintf(stderr, "\nvalues:");
  for (size_t i = 0; i < g_value_count; ++i)
    std::fprintf(stderr, " %a (0x%016llx)", g_values[i],
                 static_cast<unsigned long long>(mrv::bits_of(g_values[i])));
  std::fprintf(stderr, "\n");
  std::abort();
}

uint64_t read_le(const unsigned char *p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

bool exponent_all_ones(uint64_t f) { return ((f >> 52) & 0x7FF) == 0x7FF; }

// CRC-32C bit by bit over the first 564 bytes and the count.
uint32_t slow_checksum(const unsigned char *b, uint64_t count) {
  unsigned char data[572];
  std::memcpy(data, b, 564);
  for (int i = 0; i < 8; ++i) data[564 + i] = static_cast<unsigned char>(count >> (8 * i));
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char byte : data) {
    c ^= byte;
    for (int bit = 0; bit < 8; ++bit) c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1u)));
  }
  return ~c;
}

// The layout table, step by step, as message indices.
int reference_check(const unsigned char *b, double count) {
  if (b[0] != 'M' || b[1] != 'R' || b[2] != 'V' || b[3] != 'A') return 0;
  if (b[4] != 1 && b[4] != 2) return 1;
  if (b[5] != 1) return 2;
  if (b[6] > 15) return 3;
  if (b[7] != 0) return 4;
  if (b[4] == 1 && (b[564] != 0 || b[565] != 0 || b[566] != 0 || b[567] != 0)) return 5;
  if (!(count >= 0 && count <= 9007199254740992.0 && std::floor(count) == count)) return 6;
  uint64_t n = static_cast<uint64_t>(count);
  if (b[4] == 2 && read_le(b + 564, 4) != slow_checksum(b, n)) return 7;
  uint64_t counter = read_le(b + 560, 4);
  if (counter > 2047) return 8;
  __int128 bound = (static_cast<__int128>(1) << 33) +
                   static_cast<__int128>(2047 - counter) *
                       ((static_cast<__int128>(1) << 52) + (static_cast<__int128>(1) << 32));
  bool zero = true;
  for (int k = 0; k < 67; ++k) {
    __int128 v = static_cast<int64_t>(read_le(b + 8 + 8 * k, 8));
    if (v < -bound || v > bound) return 9;
    if (v != 0) zero = false;
  }
  if (b[8] & 1) return 10;
  uint64_t inf = read_le(b + 544, 8);
  uint64_t nan = read_le(b + 552, 8);
  int from_inf;  // the infinity flags (4, 8) that the inf field stands for
  if (inf == 0)
    from_inf = 0;
  else if (inf == 0x7FF0000000000000ULL)
    from_inf = 4;
  else if (inf == 0xFFF0000000000000ULL)
    from_inf = 8;
  else if (inf == 0x7FF8000000000000ULL || inf == 0xFFF8000000000000ULL)
    from_inf = 12;
  else
    return 11;
  if (nan != 0 && (nan >> 63 || !exponent_all_ones(nan) || (nan & 0xFFFFFFFFFFFFFULL) == 0)) return 12;
  int flags = b[6];
  if (inf == 0 && nan == 0 && (flags & 12) != 0) return 13;
  if ((from_inf & ~flags) != 0) return 14;
  if (((flags & 12) == 4 || (flags & 12) == 8) && from_inf != (flags & 12)) return 14;
  if (nan == 0 && from_inf != (flags & 12)) return 14;
  bool explained = nan == 0 || nan == 0x7FFFFFFFFFFFFFFFULL || (flags & 3) != 0 ||
                   (nan == 0x7FF8000000000000ULL && (flags & 12) == 12);
  if (!explained) return 14;
  if ((flags & 2) && nan == 0) return 14;
  if (n == 0 && (!zero || inf != 0 || nan != 0 || flags != 0)) return 15;
  return -1;
}

int message_index(const char *message) {
  for (int i = 0; i < ACC_MESSAGE_COUNT; ++i)
    if (message == ACC_MESSAGES[i]) return i;
  return -2;
}

void expect_valid(const acc_state &state, const char *what) {
  unsigned char bytes[ACC_RECORD_SIZE];
  write_record(&state, bytes);
  acc_state back;
  if (reference_check(bytes, 1) != -1 || acc_record_check(bytes, 1, &back) != nullptr) fail(what);
}

void fresh_state(acc_state *state) { acc_state_init(state); }

double rounded(const acc_state &state) {
  acc_state copy = state;
  return sacc_small_round(&copy.acc);
}

bool is_nan(double x) { return mrv::is_nan_bits(mrv::bits_of(x)); }
bool same_bits(double a, double b) { return mrv::bits_of(a) == mrv::bits_of(b); }

// Equal results, where two NaNs are alike (which NaN pattern a merge keeps
// depends on its direction), unless `mark` asks for the same overflow mark.
bool same_result(double a, double b, bool mark) {
  if (is_nan(a) || is_nan(b))
    return is_nan(a) && is_nan(b) &&
           (!mark || mrv::is_overflow_nan_bits(mrv::bits_of(a)) ==
                         mrv::is_overflow_nan_bits(mrv::bits_of(b)));
  return same_bits(a, b);
}

// Non-finite fields the core itself can write: `inf` zero, an infinity or
// the NaN of both infinities (either sign); `nan` zero or a positive NaN.
// The checks accept any pattern with the exponent all ones in either field,
// and a merge files the source's fields by their fraction: a forged NaN in
// `inf` (the overflow pattern, say) or an infinity in `nan` changes places
// and meaning with the direction of the merge.
bool natural_fields(const acc_state &s) {
  uint64_t inf = static_cast<uint64_t>(s.acc.inf) & ~mrv::kSignMask;
  uint64_t nan = static_cast<uint64_t>(s.acc.nan);
  return (inf == 0 || inf == mrv::kPosInfBits || inf == mrv::kQuietNanBits) &&
         (nan == 0 || mrv::is_nan_bits(nan)) && (nan & mrv::kSignMask) == 0;
}

// Adds values as the routines do (record/state.cpp): into a fresh
// accumulator, flags from the values only when a non-finite value reached
// it, then one merge.
void add_values(acc_state *state, const double *values, size_t n) {
  acc_addition add;
  acc_addition_start(&add, nullptr);
  double scratch[64];
  acc_addition_add_doubles(&add, values, static_cast<int64_t>(n), false, scratch);
  if (acc_addition_close(&add)) acc_addition_flag_doubles(state, values, static_cast<int64_t>(n), false);
  acc_addition_finish(&add, state);
}

sacc_large_accumulator g_large;  // too big for the stack of a fuzz driver

void check_rounding_and_division(const acc_state &s, bool plain, bool even, bool lowest,
                                 double r) {
  acc_state copy = s;
  double once = sacc_small_round(&copy.acc);
  expect_valid(copy, "rounding left a record that is not valid");
  if (!same_bits(once, r) || !same_bits(once, sacc_small_round(&copy.acc)))
    fail("rounding the same record twice gives two results");

  static const uint32_t divisors[] = {0, 1, 2, 3, 10, 641, 2147483648u, 4294967295u};
  for (uint32_t d : divisors) {
    double q = sacc_small_div_unsigned(&s.acc, d);
    // A recorded NaN or infinity comes back whatever the divisor.
    if (s.acc.nan != 0 && !same_bits(q, mrv::double_of(static_cast<uint64_t>(s.acc.nan))))
      fail("division does not return the recorded NaN");
    // Dividing by one is rounding, for every sum of doubles; -2^1069 is the
    // exception, whose magnitude the division cannot hold.
    if (d == 1 && plain && even && !lowest && !same_bits(q, r))
      fail("dividing by one differs from rounding");
  }
}

void check_negation(const acc_state &s, bool plain, bool even, bool lowest, double r) {
  acc_state t = s;
  acc_state_negate(&t);
  expect_valid(t, "negation left a record that is not valid");
  double nr = rounded(t);
  if (s.acc.nan == 0 && s.acc.inf != 0 &&
      mrv::bits_of(nr) != (static_cast<uint64_t>(s.acc.inf) ^ mrv::kSignMask))
    fail("negation does not flip the recorded infinity");
  if (plain && even && !lowest) {
    double want = r == 0 ? 0.0 : -r;
    if (!same_bits(nr, want)) fail("the negated record does not round to the negated sum");
  }
  acc_state_negate(&t);
  if (std::memcmp(&t, &s, sizeof t) != 0) fail("negating twice does not give back the record");

  // x + (-x) is exactly zero whenever -x is representable.
  if (plain && !lowest) {
    acc_state a = s;
    acc_state b = s;
    acc_state_negate(&b);
    acc_state_merge(&a, &b);
    expect_valid(a, "merging with the negation left a record that is not valid");
    if (!same_bits(rounded(a), 0.0)) fail("a sum minus itself is not zero");
  }
}

void check_merging(const acc_state &s, const acc_state &other, double r) {
  acc_state a = s;
  acc_state b = other;
  acc_state_merge(&a, &b);
  expect_valid(a, "merging left a destination that is not valid");
  expect_valid(b, "merging left a source that is not valid");
  if (a.flags != (s.flags | other.flags)) fail("merged flags are not the union");

  acc_state c = other;
  acc_state d = s;
  acc_state_merge(&c, &d);
  if (natural_fields(s) && natural_fields(other) && !same_result(rounded(a), rounded(c), true))
    fail("merging depends on the order");

  acc_state e = s;
  acc_state zero;
  fresh_state(&zero);
  acc_state_merge(&e, &zero);
  // With a NaN or an infinity recorded, reading out does not look at the
  // chunks, while the merge's carry propagation may find them out of range
  // and mark an overflow: then the result may turn into that NaN.
  double er = rounded(e);
  bool recorded = s.acc.nan != 0 || s.acc.inf != 0;
  if (!same_bits(er, r) && !(recorded && is_nan(er)))
    fail("merging an empty accumulator changes the value");

  acc_state f = s;
  sacc_small_add_accumulator(&f.acc, &f.acc);
  expect_valid(f, "merging into itself left a record that is not valid");
}

// `tame`: the record's value is far inside the accumulator's range, so no
// partial sum with a few doubles can leave it. Otherwise an overflow is
// noticed or not depending on when carry propagations run, which differs
// between the small and the large accumulator.
void check_adding(const acc_state &s, const double *values, size_t n, bool tame) {
  acc_state a = s;
  add_values(&a, values, n);
  expect_valid(a, "adding values left a record that is not valid");

  // The same values one by one, and through the large accumulator, with
  // the flags that the routines raise for them.
  uint8_t flags = s.flags;
  for (size_t i = 0; i < n; ++i) flags = static_cast<uint8_t>(flags | mrv::nonfinite_flag(values[i]));
  acc_state one = s;
  one.flags = flags;
  for (size_t i = 0; i < n; ++i) sacc_small_add1(&one.acc, values[i]);
  expect_valid(one, "adding values one by one left a record that is not valid");
  sacc_small_to_large_accumulator(&g_large, &s.acc);
  sacc_large_addv(&g_large, values, static_cast<int64_t>(n));
  acc_state big;
  std::memset(&big, 0, sizeof big);
  big.flags = flags;
  sacc_large_to_small_accumulator(&big.acc, &g_large);
  expect_valid(big, "the large accumulator gave back a record that is not valid");
  // Reading out skips the chunks when a NaN or infinity is recorded, so
  // whether an out-of-range chunk value is noticed depends on when a carry
  // propagation last ran; a merge into an empty accumulator runs one on both.
  acc_state one_merged;
  acc_state big_merged;
  fresh_state(&one_merged);
  fresh_state(&big_merged);
  acc_state_merge(&one_merged, &one);
  acc_state_merge(&big_merged, &big);
  double small_sum = rounded(one_merged);
  double large_sum = rounded(big_merged);
  bool overflowed = mrv::is_overflow_nan_bits(mrv::bits_of(small_sum)) ||
                    mrv::is_overflow_nan_bits(mrv::bits_of(large_sum));
  if ((tame || !overflowed) && !same_result(small_sum, large_sum, tame && natural_fields(s))) {
    std::fprintf(stderr, "small: %a, large: %a\n", small_sum, large_sum);
    fail("small and large accumulators disagree");
  }

  // More values than a full carry counter allows, so that a carry
  // propagation runs in the middle whatever counter the record came with.
  if (n > 0) {
    acc_state many = s;
    many.flags = flags;
    double buffer[1050];
    for (size_t i = 0; i < 1050; ++i) buffer[i] = values[i % n];
    for (int round = 0; round < 2; ++round) sacc_small_addv(&many.acc, buffer, 1050);
    expect_valid(many, "many adds left a record that is not valid");
    (void)rounded(many);
  }
}

void exercise_core(const acc_state &s, const unsigned char *other, const double *values,
                   size_t n) {
  // Facts about the record's value: overflowed or not, the parity of its
  // lowest bit (an odd one cannot come from adding doubles, so rounding
  // identities are not asked of it) and whether it is exactly -2^1069.
  acc_state norm = s;
  sacc_small_propagate_carries(&norm.acc);
  bool plain = s.acc.inf == 0 && norm.acc.nan == 0;
  bool even = (norm.acc.chunk[0] & 1) == 0;
  bool lowest = norm.acc.chunk[66] == -(int64_t{1} << 32);
  for (int k = 0; k < 66 && lowest; ++k) lowest = norm.acc.chunk[k] == 0;
  double r = rounded(s);

  check_rounding_and_division(s, plain, even, lowest, r);
  check_negation(s, plain, even, lowest, r);

  acc_state second;
  if (other == nullptr || acc_record_check(other, 1, &second) != nullptr) {
    fresh_state(&second);
    add_values(&second, values, n);
  }
  check_merging(s, second, r);
  bool tame = norm.acc.nan == s.acc.nan && norm.acc.chunk[66] == 0;
  check_adding(s, values, n, tame);
}

}  // namespace

int exercise_record(const unsigned char *bytes, double count, const unsigned char *other,
                    const double *values, size_t value_count) {
  g_input = bytes;
  g_other = other;
  g_values = values;
  g_value_count = value_count;
  acc_state s;
  std::memset(&s, 0xA5, sizeof s);  // the check must not depend on what was there
  const char *message = acc_record_check(bytes, count, &s);
  int want = reference_check(bytes, count);
  if (message != nullptr) {
    int index = message_index(message);
    if (index < 0) fail("the message is not one of the sixteen");
    if (index != want) fail("the message is not that of the first failing check");
    return index;
  }
  if (want != -1) fail("accepted a record that the layout table rejects");

  // Written again with its count, the record is the same but for the
  // version and checksum of a version 1 record.
  unsigned char again[ACC_RECORD_SIZE];
  write_record(&s, again, static_cast<uint64_t>(count));
  if (bytes[4] == 1) {
    again[4] = 1;
    std::memset(again + 564, 0, 4);
  }
  if (std::memcmp(again, bytes, ACC_RECORD_SIZE) != 0) fail("the state does not hold the record");
  const unsigned char *raw = reinterpret_cast<const unsigned char *>(&s);
  for (size_t i = 1; i < offsetof(acc_state, acc); ++i)
    if (raw[i] != 0) fail("the state's bytes between its fields are not zero");
  if (s.acc.padding != 0) fail("the state's padding is not zero");

  exercise_core(s, other, values, value_count);
  return -1;
}
