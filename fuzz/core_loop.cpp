// A seeded loop over the core programs that needs no fuzzing engine: the
// regression programs, then random programs and programs spliced and
// mutated from earlier ones, go through the harness.
//
//   core_loop [--inputs N] [--seconds S] [--seed X] [--write-seeds DIR]
//
// Prints its seed and how often each fact was reached, and fails when one of
// the facts that random programs reach easily was never reached, so a run
// cannot pass by missing the hard paths.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "core_harness.h"
#include "mutate_driver.h"

namespace {

constexpr size_t kMaxProgram = 4096;

// Programs that once found a fault, run first in every run (and written
// with the seeds): opcode 14 adds to the running sum, selector 200 takes
// the next 8 bytes as the value's pattern.
const unsigned char kRegressions[][64] = {
    // A negative running sum just above a power of two in magnitude, with
    // bits below the top two chunks: -2^34 + 2^-19 - 2^-100 rounds to
    // -(2^34 - 2^-19), not to -2^34.
    {14, 200, 0, 0, 0, 0, 0, 0, 0x10, 0xC2, 14, 200, 0, 0, 0, 0, 0, 0, 0xC0, 0x3E,
     14, 200, 0, 0, 0, 0, 0, 0, 0xB0, 0xB9},
    // -2^1023 doubled 46 times is -2^1069, held exactly; dividing it by
    // -65536 reports the overflow, whose magnitude cannot be held.
    {15, 16, 6, 45, 8, 10, 200, 0, 0, 0xFF, 0xFF},
};
const size_t kRegressionSize[] = {30, 11};
constexpr int kRegressionCount = sizeof kRegressionSize / sizeof kRegressionSize[0];
constexpr int kPool = 32;

unsigned char g_pool[kPool][kMaxProgram];
size_t g_pool_size[kPool];

// Opcodes weighted towards the checks: every few operations a rounding or a
// division, so that wrong intermediate states are caught where they arise.
unsigned char random_opcode(rng &r) {
  static const unsigned char weights[16] = {4, 2, 4, 2, 2, 2, 2, 1, 4, 2, 2, 1, 1, 1, 3, 4};
  unsigned total = 0;
  for (unsigned char w : weights) total += w;
  unsigned pick = static_cast<unsigned>(r.below(total));
  unsigned char op = 0;
  while (pick >= weights[op]) pick -= weights[op++];
  return static_cast<unsigned char>(op | (r.below(2) << 7));
}

size_t random_program(rng &r, unsigned char *out) {
  size_t n = 0;
  size_t ops = 1 + r.below(40);
  for (size_t i = 0; i < ops && n + 64 < kMaxProgram; ++i) {
    out[n++] = random_opcode(r);
    // Operand bytes: mostly small ones, which pick the interesting values
    // and short vectors.
    size_t operands = r.below(24);
    for (size_t k = 0; k < operands; ++k)
      out[n++] = static_cast<unsigned char>(r.below(3) ? r.below(96) : r.next());
  }
  return n;
}

size_t mutate(rng &r, unsigned char *out) {
  int from = static_cast<int>(r.below(kPool));
  size_t n = g_pool_size[from];
  std::memcpy(out, g_pool[from], n);
  int damages = 1 + static_cast<int>(r.below(4));
  for (int i = 0; i < damages; ++i) {
    switch (r.below(4)) {
      case 0:
        if (n > 0) out[r.below(n)] ^= static_cast<unsigned char>(1u << r.below(8));
        break;
      case 1:
        if (n > 0) out[r.below(n)] = static_cast<unsigned char>(r.next());
        break;
      case 2: {  // append a stretch of another program
        int other = static_cast<int>(r.below(kPool));
        size_t start = g_pool_size[other] ? r.below(g_pool_size[other]) : 0;
        size_t length = g_pool_size[other] - start;
        if (n + length > kMaxProgram) length = kMaxProgram - n;
        std::memcpy(out + n, g_pool[other] + start, length);
        n += length;
        break;
      }
      default:
        if (n > 1) n = 1 + r.below(n);  // truncate
        break;
    }
  }
  return n;
}

bool write_seeds(const char *dir) {
  for (int i = 0; i < kPool; ++i)
    if (!write_seed_file(dir, "seed", i, g_pool[i], g_pool_size[i])) return false;
  for (int i = 0; i < kRegressionCount; ++i)
    if (!write_seed_file(dir, "regression", i, kRegressions[i], kRegressionSize[i])) return false;
  return true;
}

}  // namespace

int run_loop(const driver_options &options, rng &seeding) {
  // The pool starts from fixed programs, the same in every run.
  for (int i = 0; i < kPool; ++i) g_pool_size[i] = random_program(seeding, g_pool[i]);
  if (options.seed_dir != nullptr) return seeds_written(write_seeds(options.seed_dir), options.seed_dir);

  print_seed("core_loop", options.seed);
  for (int i = 0; i < kRegressionCount; ++i) exercise_core_program(kRegressions[i], kRegressionSize[i]);
  rng r{options.seed};
  unsigned char program[kMaxProgram];
  auto start = std::chrono::steady_clock::now();
  uint64_t done = 0;
  uint64_t ops = 0;
  for (; done < options.inputs; ++done) {
    if ((done & 63) == 0 && out_of_time(start, options.seconds)) break;
    size_t n = r.below(2) ? random_program(r, program) : mutate(r, program);
    ops += exercise_core_program(program, n);
    // Some programs replace a pool entry, so that mutations build on them.
    if (r.below(8) == 0) {
      int slot = static_cast<int>(r.below(kPool));
      std::memcpy(g_pool[slot], program, n);
      g_pool_size[slot] = n;
    }
  }

  std::printf("core_loop: %" PRIu64 " programs, %" PRIu64 " operations, no violation\n", done, ops);
  // Ties, binade carries and windows need particular values; in a run this
  // short they are reported, not required.
  static const bool required[FACT_COUNT] = {true, true, true,  false, false, false, true, true,
                                            false, true, true, true, true,  true,  true,
                                            false, false, false, true, false, false, false,
                                            false, false, false, true, true, false};
  bool missed = false;
  for (int i = 0; i < FACT_COUNT; ++i) {
    std::printf("  %12" PRIu64 "  %s\n", core_facts[i], CORE_FACT_NAMES[i]);
    if (required[i] && core_facts[i] == 0) missed = true;
  }
  if (missed && done >= 10000) {
    std::fprintf(stderr, "core_loop: some fact was never reached\n");
    return 1;
  }
  return 0;
}
