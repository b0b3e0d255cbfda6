/*
 * Holds the entry point and the helpers shared by the seeded loops. main reads the options,
 * returns status 2 if one is unknown, and otherwise hands them to run_loop with a generator
 * started from the fixed kPoolSeed. The loop calls back here to print its seed or write its seed
 * files.
 */
#include "mutate_driver.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>

int read_driver_options(int argc, char **argv, driver_options *options) {
  // Defaults go in first, so an option left out keeps its default. seed_dir will point into argv,
  // not at a copy.
  options->inputs = 1000000;
  options->seconds = 30;
  options->seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  options->seed_dir = nullptr;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "--inputs") options->inputs = std::strtoull(argv[i + 1], nullptr, 10);
    else if (opt == "--seconds") options->seconds = std::strtod(argv[i + 1], nullptr);
    else if (opt == "--seed") options->seed = std::strtoull(argv[i + 1], nullptr, 10);
    else if (opt == "--write-seeds") options->seed_dir = argv[i + 1];
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  return 0;
}

void print_seed(const char *name, uint64_t seed) {
  std::printf("%s: seed %" PRIu64 " (replay with --seed %" PRIu64 ")\n", name, seed, seed);
  std::fflush(stdout);
}

bool write_seed_file(const char *dir, const char *stem, int index, const unsigned char *data, size_t size) {
  std::string path = std::string(dir) + "/" + stem + "-" + std::to_string(index);
  // Binary mode keeps the bytes unchanged; an existing file is replaced, but a missing folder is
  // not created.
  FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  return true;
}

int seeds_written(bool ok, const char *dir) {
  if (ok) return 0;
  std::fprintf(stderr, "cannot write seeds to %s\n", dir);
  return 1;
}

int main(int argc, char **argv) {
  driver_options options;
  if (int status = read_driver_options(argc, argv, &options)) return status;
  rng seeding{kPoolSeed};
  return run_loop(options, seeding);
}
