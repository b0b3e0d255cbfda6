// A seeded mutation loop over the record checks that needs no fuzzing
// engine: valid records made by the core are damaged in the ways that
// matter (bits, header bytes, chunks at and beyond their bound, counters,
// non-finite fields, splices) and every result goes through the harness.
//
//   record_mutate [--inputs N] [--seconds S] [--seed X] [--write-seeds DIR]
//
// Prints its seed and how often each outcome was reached, and fails when an
// outcome (any of the sixteen messages, or acceptance) was never reached,
// so a run cannot pass by missing the deep checks. Most damaged records are
// then signed again (a forger who knows the checksum) or turned into
// version 1 records, which have none, so that the checks behind the
// checksum are reached too.
#include <chrono>
#include <cmath>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "core/base/bits.h"
#include "mutate_driver.h"
#include "record_harness.h"

namespace {

constexpr int kMaxSeeds = 64;
unsigned char g_seeds[kMaxSeeds][ACC_RECORD_SIZE];
int g_seed_count = 0;

void fresh(acc_state *s) { acc_state_init(s); }

void keep(const acc_state &s) {
  if (g_seed_count < kMaxSeeds) write_record(&s, g_seeds[g_seed_count++]);
}

double from_bits(uint64_t b) { return mrv::double_of(b); }

const double kNA = from_bits(0x7FF00000000007A2ULL);  // R's NA: low word 1954

// A record holding the given values, with the flags the routines raise.
void keep_values(std::initializer_list<double> values) {
  acc_state s;
  fresh(&s);
  for (double v : values) {
    sacc_small_add1(&s.acc, v);
    s.flags |= mrv::nonfinite_flag(v);
  }
  keep(s);
}

double random_double(rng &r) {
  switch (r.below(3)) {
    case 0: return from_bits(r.next());  // any pattern, NaNs and infinities included
    case 1: return std::ldexp(static_cast<double>(r.next() >> 11), static_cast<int>(r.below(2098)) - 1127);
    default: return static_cast<double>(static_cast<int64_t>(r.next()) >> 40);
  }
}

void make_seeds(rng &r) {
  const double max = 1.7976931348623157e308;
  const double inf = from_bits(mrv::kPosInfBits);
  acc_state s;
  fresh(&s);
  keep(s);
  keep_values({0.1, 0.2, 0.3});
  keep_values({1e308, 1e308});
  keep_values({max});
  keep_values({-max, 1.0});
  keep_values({5e-324, -1e-320});
  keep_values({1.0, -3.0});
  keep_values({inf});
  keep_values({-inf, 2.0});
  keep_values({inf, -inf});
  keep_values({from_bits(0x7FF8000000000000ULL)});
  keep_values({kNA, 1.0});
  keep_values({from_bits(0xFFF8000000000001ULL), 3.5});

  // Both infinities merged in from another accumulator: the NaN standing for
  // them lands in `nan`, with `inf` zero.
  acc_state both;
  fresh(&both);
  sacc_small_add1(&both.acc, inf);
  sacc_small_add1(&both.acc, -inf);
  fresh(&s);
  s.flags = ACC_FLAG_POSINF | ACC_FLAG_NEGINF;
  sacc_small_add_accumulator(&s.acc, &both.acc);
  keep(s);

  // Thousands of values: the counter somewhere in the middle.
  fresh(&s);
  for (int i = 0; i < 3000; ++i) {
    double v = random_double(r);
    if (!mrv::is_nonfinite_bits(mrv::bits_of(v))) sacc_small_add1(&s.acc, v);
  }
  keep(s);

  // The largest sum that overflows, and the lowest one held exactly.
  fresh(&s);
  sacc_small_add1(&s.acc, max);
  for (int i = 0; i < 46; ++i) sacc_small_add_accumulator(&s.acc, &s.acc);
  (void)sacc_small_round(&s.acc);
  keep(s);
  fresh(&s);
  sacc_small_add1(&s.acc, -std::ldexp(1.0, 1023));
  for (int i = 0; i < 46; ++i) sacc_small_add_accumulator(&s.acc, &s.acc);
  (void)sacc_small_round(&s.acc);
  keep(s);

  // Records only a forger makes, that the checks still accept: chunks at
  // their bound for the counter, random even chunks within it, an NA flag
  // with nothing behind it, every flag over the overflow mark.
  for (uint32_t counter : {0u, 1u, 2046u, 2047u}) {
    fresh(&s);
    s.acc.carry_counter = static_cast<int32_t>(counter);
    int64_t b = mrv::small_chunk_bound(counter);
    for (int k = 0; k < SMALL_CHUNKS; ++k) s.acc.chunk[k] = (k % 2) ? b : -b;
    keep(s);
  }
  for (int i = 0; i < 8; ++i) {
    fresh(&s);
    uint32_t counter = static_cast<uint32_t>(r.below(2048));
    s.acc.carry_counter = static_cast<int32_t>(counter);
    uint64_t span = 2 * static_cast<uint64_t>(mrv::small_chunk_bound(counter)) + 1;
    for (int k = 0; k < SMALL_CHUNKS; ++k)
      s.acc.chunk[k] = static_cast<int64_t>(r.below(span) - static_cast<uint64_t>(mrv::small_chunk_bound(counter)));
    s.acc.chunk[0] &= ~int64_t{1};
    s.flags = static_cast<uint8_t>(r.below(2));
    keep(s);
  }
  fresh(&s);
  s.acc.chunk[1] = 3;
  s.flags = ACC_FLAG_NA;
  keep(s);
  fresh(&s);
  s.acc.nan = static_cast<int64_t>(mrv::kOverflowNanBits);
  s.acc.inf = static_cast<int64_t>(mrv::kBothInfNanBits);
  s.flags = ACC_FLAG_MAX;
  keep(s);
}

int64_t interesting_chunk(rng &r, uint32_t counter) {
  constexpr uint32_t kMostCarries = SMALL_CARRY_TERMS;
  int64_t b = mrv::small_chunk_bound(counter <= kMostCarries ? counter : kMostCarries);
  switch (r.below(12)) {
    case 0: return b;
    case 1: return b + 1;
    case 2: return -b;
    case 3: return -b - 1;
    case 4: return b - 1;
    case 5: return static_cast<int64_t>(r.below(3)) - 1;
    case 6: return INT64_MAX;
    case 7: return INT64_MIN;
    case 8: return (r.below(2) ? 1 : -1) * (int64_t{1} << (32 + r.below(2)));
    case 9: return static_cast<int64_t>(r.below(2 * static_cast<uint64_t>(b) + 1) - static_cast<uint64_t>(b));
    default: return static_cast<int64_t>(r.next());
  }
}

uint64_t interesting_field(rng &r) {
  static const uint64_t patterns[] = {
      0,
      mrv::kPosInfBits,
      mrv::kNegInfBits,
      mrv::kQuietNanBits,
      mrv::kBothInfNanBits,
      mrv::kOverflowNanBits,
      0xFFFFFFFFFFFFFFFFULL,
      0x7FF0000000000001ULL,
      0x3FF0000000000000ULL,  // 1.0
      0x7FEFFFFFFFFFFFFFULL,  // the largest finite double
      0x7FE0000000000000ULL,
      0x0000000000000001ULL,
      mrv::kSignMask,
  };
  switch (r.below(3)) {
    case 0: return r.next() | mrv::kExponentMask;
    case 1: return r.next();
    default: return patterns[r.below(sizeof patterns / sizeof patterns[0])];
  }
}

uint32_t interesting_counter(rng &r) {
  static const uint32_t counters[] = {0, 1, 2045, 2046, 2047, 2048, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu};
  switch (r.below(3)) {
    case 0: return static_cast<uint32_t>(r.below(2048));
    case 1: return static_cast<uint32_t>(r.next());
    default: return counters[r.below(sizeof counters / sizeof counters[0])];
  }
}

unsigned char interesting_byte(rng &r) {
  static const unsigned char bytes[] = {0, 1, 2, 15, 16, 0x7F, 0x80, 0xFF, 'M', 'A'};
  return r.below(2) ? static_cast<unsigned char>(r.next()) : bytes[r.below(sizeof bytes)];
}

void put_le(unsigned char *p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

uint32_t counter_of(const unsigned char *b) {
  return static_cast<uint32_t>(b[560]) | static_cast<uint32_t>(b[561]) << 8 |
         static_cast<uint32_t>(b[562]) << 16 | static_cast<uint32_t>(b[563]) << 24;
}

// One to four damages to a copy of a seed. Most go to the body, so that the
// header checks do not hide the deeper ones.
void mutate(rng &r, unsigned char *b) {
  std::memcpy(b, g_seeds[r.below(static_cast<uint64_t>(g_seed_count))], ACC_RECORD_SIZE);
  int damages = 1 + static_cast<int>(r.below(4));
  for (int i = 0; i < damages; ++i) {
    switch (r.below(16)) {
      case 0: b[r.below(ACC_RECORD_SIZE)] ^= static_cast<unsigned char>(1u << r.below(8)); break;
      case 1: b[r.below(ACC_RECORD_SIZE)] = interesting_byte(r); break;
      case 2: b[r.below(RECORD_HEADER_SIZE)] = interesting_byte(r); break;
      case 3: b[RECORD_OFFSET_FLAGS] = static_cast<unsigned char>(r.below(2) ? r.below(16) : r.below(256)); break;
      case 4: b[ACC_OFFSET_PADDING + r.below(4)] = interesting_byte(r); break;
      case 5:
      case 6: put_le(b + ACC_OFFSET_CARRY, interesting_counter(r), 4); break;
      case 7:
      case 8:
      case 9: {
        size_t k = r.below(SMALL_CHUNKS);
        put_le(b + ACC_OFFSET_CHUNKS + 8 * k, static_cast<uint64_t>(interesting_chunk(r, counter_of(b))), 8);
        break;
      }
      case 10:
      case 11: put_le(b + (r.below(2) ? ACC_OFFSET_INF : ACC_OFFSET_NAN), interesting_field(r), 8); break;
      case 12: {  // a stretch of another seed
        const unsigned char *from = g_seeds[r.below(static_cast<uint64_t>(g_seed_count))];
        size_t start = r.below(ACC_RECORD_SIZE);
        size_t length = 1 + r.below(ACC_RECORD_SIZE - start);
        std::memcpy(b + start, from + start, length);
        break;
      }
      default: break;  // leave as is: some inputs stay valid seeds
    }
  }
}

double interesting_count(rng &r) {
  static const double counts[] = {0.0, 2.0, 3.0, 4294967296.0, 9007199254740992.0,
                                  9007199254740994.0, 2.5, -1.0, -0.0};
  if (r.below(4) != 0) return 1.0;
  if (r.below(8) == 0) return std::nan("");
  return counts[r.below(sizeof counts / sizeof counts[0])];
}

// After the damage: signed again for the count, or made version 1, or left.
void reseal(rng &r, unsigned char *b, double count) {
  switch (r.below(4)) {
    case 0:
    case 1: {
      if (!(count >= 0 && count <= 9007199254740992.0)) break;
      uint32_t crc = acc_record_checksum(b, static_cast<uint64_t>(count));
      put_le(b + ACC_OFFSET_CHECKSUM, crc, 4);
      break;
    }
    case 2:
      b[RECORD_OFFSET_VERSION] = RECORD_VERSION_PLAIN;
      if (r.below(4) != 0) std::memset(b + ACC_OFFSET_PADDING, 0, 4);
      break;
    default: break;
  }
}

double interesting_value(rng &r) {
  static const double values[] = {0.0, -0.0, 1.0, -1.0, 0.1, 1e308, -1e308, 1.7976931348623157e308,
                                  5e-324, -5e-324, 2.2250738585072014e-308};
  switch (r.below(8)) {
    case 0: return from_bits(mrv::kPosInfBits);
    case 1: return from_bits(mrv::kNegInfBits);
    case 2: return r.below(2) ? kNA : from_bits(mrv::kQuietNanBits);
    case 3:
    case 4: return values[r.below(sizeof values / sizeof values[0])];
    default: return random_double(r);
  }
}

bool write_seeds(const char *dir) {
  for (int i = 0; i < g_seed_count; ++i) {
    // Every other seed carries a second record and a few values.
    unsigned char file[2 * ACC_RECORD_SIZE + 4 * sizeof(double)];
    size_t size = ACC_RECORD_SIZE;
    std::memcpy(file, g_seeds[i], ACC_RECORD_SIZE);
    if (i % 3 == 2) {  // some as version 1 records: the fuzzer cannot sign its edits
      file[RECORD_OFFSET_VERSION] = RECORD_VERSION_PLAIN;
      std::memset(file + ACC_OFFSET_PADDING, 0, 4);
    }
    if (i % 2 == 1) {
      std::memcpy(file + size, g_seeds[(i + 1) % g_seed_count], ACC_RECORD_SIZE);
      size += ACC_RECORD_SIZE;
      const double values[] = {0.1, -3.0, 1e308, 5e-324};
      std::memcpy(file + size, values, sizeof values);
      size += sizeof values;
    }
    if (!write_seed_file(dir, "seed", i, file, size)) return false;
  }
  return true;
}

}  // namespace

int run_loop(const driver_options &options, rng &seeding) {
  // The seeds are the same for every run; the run's seed drives the damage.
  make_seeds(seeding);
  for (int i = 0; i < g_seed_count; ++i) {
    if (exercise_record(g_seeds[i], 1.0, nullptr, nullptr, 0) != -1) {
      std::fprintf(stderr, "seed %d is not a valid record\n", i);
      return 1;
    }
  }
  if (options.seed_dir != nullptr) return seeds_written(write_seeds(options.seed_dir), options.seed_dir);

  print_seed("record_mutate", options.seed);
  rng r{options.seed};
  uint64_t outcomes[ACC_MESSAGE_COUNT + 1] = {};  // [0] accepted, [i + 1] message i
  unsigned char record[ACC_RECORD_SIZE];
  unsigned char other[ACC_RECORD_SIZE];
  double values[8];
  auto start = std::chrono::steady_clock::now();
  uint64_t done = 0;
  for (; done < options.inputs; ++done) {
    if ((done & 1023) == 0 && out_of_time(start, options.seconds)) break;
    mutate(r, record);
    double count = interesting_count(r);
    reseal(r, record, count);
    bool with_other = r.below(2) == 0;
    if (with_other) {
      mutate(r, other);
      reseal(r, other, 1.0);
    }
    size_t n = r.below(9);
    for (size_t i = 0; i < n; ++i) values[i] = interesting_value(r);
    ++outcomes[exercise_record(record, count, with_other ? other : nullptr, values, n) + 1];
  }

  std::printf("record_mutate: %" PRIu64 " inputs, no violation\n", done);
  std::printf("  %10" PRIu64 "  accepted\n", outcomes[0]);
  bool missed = outcomes[0] == 0;
  for (int i = 0; i < ACC_MESSAGE_COUNT; ++i) {
    std::printf("  %10" PRIu64 "  %s\n", outcomes[i + 1], ACC_MESSAGES[i]);
    if (outcomes[i + 1] == 0) missed = true;
  }
  if (missed) {
    std::fprintf(stderr, "record_mutate: some outcome was never reached\n");
    return 1;
  }
  return 0;
}
