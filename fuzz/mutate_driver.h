// Shared by the seeded loops that need no fuzzing engine (core_loop,
// record_mutate, sparse_loop): their random numbers, command line, clock and
// seed files.
//
//   <loop> [--inputs N] [--seconds S] [--seed X] [--write-seeds DIR]
#ifndef MORVANE_FUZZ_MUTATE_DRIVER_H
#define MORVANE_FUZZ_MUTATE_DRIVER_H

#include <chrono>
#include <cstddef>
#include <cstdint>

struct rng {
  uint64_t state;
  uint64_t next() {  // splitmix64
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  uint64_t below(uint64_t n) { return next() % n; }
};

// Seeds the starting inputs (the core loop's pool, the record loop's valid
// records), so that they are the same in every run.
constexpr uint64_t kPoolSeed = 20261218;

struct driver_options {
  uint64_t inputs;       // --inputs, default 1000000
  double seconds;        // --seconds, default 30
  uint64_t seed;         // --seed, default taken from the clock
  const char *seed_dir;  // --write-seeds: write the seeds there and stop
};

// Reads the command line. Returns 0, or the exit status 2 after naming an
// unknown option.
int read_driver_options(int argc, char **argv, driver_options *options);

// The one main of the loops (mutate_driver.cpp) reads the options, then
// runs the loop's own run_loop with them and the random numbers that make
// its starting inputs (the same in every run, from kPoolSeed).
int run_loop(const driver_options &options, rng &seeding);

// Prints "<name>: seed X (replay with --seed X)" at once, so that a run
// that dies still says how to replay it.
void print_seed(const char *name, uint64_t seed);

// Writes DIR/<stem>-<index>. Returns false when the file cannot be made.
bool write_seed_file(const char *dir, const char *stem, int index, const unsigned char *data, size_t size);

// The exit status of --write-seeds: 0, or 1 after naming the folder.
int seeds_written(bool ok, const char *dir);

// Whether more than `seconds` have passed since `start`.
inline bool out_of_time(std::chrono::steady_clock::time_point start, double seconds) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() > seconds;
}

#endif  // MORVANE_FUZZ_MUTATE_DRIVER_H
