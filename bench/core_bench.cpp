// Nanoseconds per term of the core's vector adders, side by side in one run
// with three plain floating-point loops, and the ratios between them.
//
// Each measured call is what a user pays for one reduction: set-up, the
// vector add and the rounding ("small", "large"). The "_addv" variants time
// the vector add alone, into a record that keeps accumulating across calls.
// Repetitions are interleaved at random so that a noisy machine disturbs every
// function alike; the summary takes medians and minimums over repetitions.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/accumulator/sacc.h"
#include "oracle.h"

#ifndef MORVANE_BENCH_COMPILER
#define MORVANE_BENCH_COMPILER "unknown"
#endif
#ifndef MORVANE_BENCH_FLAGS
#define MORVANE_BENCH_FLAGS "unknown"
#endif

namespace {

constexpr uint64_t kSeed = 20240611;
constexpr int64_t kSizes[] = {100, 10'000, 1'000'000, 10'000'000};
constexpr int64_t kMaxSize = 10'000'000;
constexpr double kWideDecades = 40;      // exponent spread of the "wide" data
constexpr double kRepeatedValue = 1.0 / 3.0;  // full fraction field, one chunk
constexpr int kLanes = 16;  // independent sums: enough to hide the add latency

// Defaults, placed before the user's arguments so that those win.
const char *const kDefaultFlags[] = {
    "--benchmark_repetitions=9",
    "--benchmark_min_time=0.1",
    "--benchmark_enable_random_interleaving=true",
};

enum Distribution { kNormal, kUniform, kWide, kRepeated, kDistributions };
const char *const kDistributionNames[kDistributions] = {"normal", "uniform", "wide", "repeated"};

enum Kind { kLarge, kLargeAddv, kSmall, kSmallAddv, kDouble, kLongDouble, kVector, kKinds };
const char *const kKindNames[kKinds] = {"large",   "large_addv",  "small",  "small_addv",
                                        "double",  "long_double", "vector"};

std::vector<double> make_data(Distribution d) {
  std::mt19937_64 rng(kSeed + static_cast<uint64_t>(d));
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::uniform_real_distribution<double> decades(-kWideDecades / 2, kWideDecades / 2);
  std::vector<double> x(kMaxSize);
  for (double &v : x) {
    switch (d) {
      case kNormal: v = normal(rng); break;
      case kUniform: v = uniform(rng); break;
      case kWide: v = normal(rng) * std::pow(10.0, decades(rng)); break;
      default: v = kRepeatedValue; break;
    }
  }
  return x;
}

std::vector<double> g_data[kDistributions];

// The baselines. noinline and the memory clobber of DoNotOptimize on the
// input keep each call from being hoisted out of the timing loop.
[[gnu::noinline]] double sum_double(const double *x, int64_t n) {
  double s = 0;
  for (int64_t i = 0; i < n; ++i) s += x[i];
  return s;
}

// What base R's sum does on x86-64: one 80-bit accumulator, in order.
[[gnu::noinline]] double sum_long_double(const double *x, int64_t n) {
  long double s = 0;
  for (int64_t i = 0; i < n; ++i) s += x[i];
  return static_cast<double>(s);
}

// Independent lanes that the compiler turns into vector adds: the memory
// bandwidth floor for long inputs.
[[gnu::noinline]] double sum_vector(const double *x, int64_t n) {
  double lane[kLanes] = {};
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes)
    for (int j = 0; j < kLanes; ++j) lane[j] += x[i + j];
  double s = 0;
  for (; i < n; ++i) s += x[i];
  for (double v : lane) s += v;
  return s;
}

[[gnu::noinline]] double sum_small(const double *x, int64_t n) {
  sacc_small_accumulator acc;
  sacc_small_init(&acc);
  sacc_small_addv(&acc, x, n);
  return sacc_small_round(&acc);
}

[[gnu::noinline]] double sum_large(sacc_large_accumulator *acc, const double *x, int64_t n) {
  sacc_large_init(acc);
  sacc_large_addv(acc, x, n);
  return sacc_large_round(acc);
}

// Before any timing: the exact sums timed are the oracle's (tests/oracle)
// on every input, at every size up to 10^6 (prefixes of one vector, so one
// pass of the oracle per input). A wrong sum fails the run.
bool sums_are_the_oracles() {
  auto large = std::make_unique<sacc_large_accumulator>();
  for (int d = 0; d < kDistributions; ++d) {
    oracle::Exact exact;
    int64_t done = 0;
    for (int64_t n : kSizes) {
      if (n > 1'000'000) break;
      for (; done < n; ++done) exact.add(g_data[d][static_cast<size_t>(done)]);
      uint64_t want = exact.round().bits;
      const double *x = g_data[d].data();
      if (oracle::bits_of(sum_small(x, n)) != want || oracle::bits_of(sum_large(large.get(), x, n)) != want) {
        std::fprintf(stderr, "core_bench: the sum of %s/%lld is not the oracle's\n", kDistributionNames[d],
                     static_cast<long long>(n));
        return false;
      }
    }
  }
  return true;
}

void bench(benchmark::State &state, Kind kind, Distribution d, int64_t n) {
  const double *x = g_data[d].data();
  // One record per benchmark, as a caller would keep or allocate it.
  auto large = std::make_unique<sacc_large_accumulator>();
  sacc_small_accumulator small;
  sacc_large_init(large.get());
  sacc_small_init(&small);
  for (auto _ : state) {
    benchmark::DoNotOptimize(x);
    double r = 0;
    switch (kind) {
      case kLarge: r = sum_large(large.get(), x, n); break;
      case kLargeAddv: sacc_large_addv(large.get(), x, n); break;
      case kSmall: r = sum_small(x, n); break;
      case kSmallAddv: sacc_small_addv(&small, x, n); break;
      case kDouble: r = sum_double(x, n); break;
      case kLongDouble: r = sum_long_double(x, n); break;
      default: r = sum_vector(x, n); break;
    }
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(large.get());
    benchmark::DoNotOptimize(&small);
    benchmark::ClobberMemory();
  }
  state.counters["ns_per_term"] = benchmark::Counter(
      static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

struct Cell {
  Kind kind;
  Distribution d;
  int size_index;
};

// ns per term of every repetition, by kind, distribution and size.
std::vector<double> g_times[kKinds][kDistributions][std::size(kSizes)];
std::map<std::string, Cell> g_cells;

double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  size_t h = v.size() / 2;
  return v.size() % 2 ? v[h] : (v[h - 1] + v[h]) / 2;
}

double minimum(const std::vector<double> &v) {
  return v.empty() ? NAN : *std::min_element(v.begin(), v.end());
}

// (max - min) / median, in percent.
double spread(const std::vector<double> &v) {
  if (v.empty()) return NAN;
  auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return 100 * (*hi - *lo) / median(v);
}

std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
  return "unknown";
}

struct Ratio {
  Kind measured;
  Kind baseline;
};
const Ratio kRatios[] = {
    {kLarge, kLongDouble}, {kLarge, kVector},     {kLarge, kDouble},          {kSmall, kLongDouble},
    {kSmall, kVector},     {kLargeAddv, kLongDouble}, {kSmallAddv, kLongDouble},
};

struct Target {
  Kind kind;
  Kind baseline;
  int size_index;
  double bound;  // on normal data; twice this on the others
};
const Target kTargets[] = {
    {kLarge, kLongDouble, 2, 1.0},
    {kLarge, kLongDouble, 3, 1.0},
    {kLarge, kVector, 3, 2.0},
    {kSmall, kLongDouble, 0, 3.0},
};

// Shows the aggregates only, keeps every repetition for the summary, and
// prints the ratio tables at the end.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  SummaryReporter() : ConsoleReporter(OO_Tabular) {}  // no colour codes in saved output

  bool ReportContext(const Context &context) override {
    GetOutputStream() << "cpu: " << cpu_model() << "\ncompiler: " << MORVANE_BENCH_COMPILER
                      << "\nflags: " << MORVANE_BENCH_FLAGS << "\n";
    return ConsoleReporter::ReportContext(context);
  }

  void ReportRuns(const std::vector<Run> &runs) override {
    // Repetitions come in one call and their aggregates in the next.
    std::vector<Run> shown;
    for (const Run &r : runs) {
      if (r.run_type == Run::RT_Aggregate || r.repetitions <= 1) shown.push_back(r);
      if (r.run_type == Run::RT_Aggregate || r.error_occurred) continue;
      auto it = g_cells.find(r.run_name.function_name);
      if (it == g_cells.end()) continue;
      const Cell &c = it->second;
      g_times[c.kind][c.d][c.size_index].push_back(r.GetAdjustedCPUTime() /
                                                   static_cast<double>(kSizes[c.size_index]));
    }
    if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
  }

  void Finalize() override {
    std::ostream &out = GetOutputStream();
    out << "\nns per term: median over repetitions, and (max - min) / median\n";
    print("%-9s %9s", "data", "n");
    for (const char *k : kKindNames) print(" %17s", k);
    out << "\n";
    for (int d = 0; d < kDistributions; ++d)
      for (size_t s = 0; s < std::size(kSizes); ++s) {
        if (g_times[kLarge][d][s].empty() && g_times[kLongDouble][d][s].empty()) continue;
        print("%-9s %9lld", kDistributionNames[d], static_cast<long long>(kSizes[s]));
        for (int k = 0; k < kKinds; ++k)
          print(" %9.3f (%4.0f%%)", median(g_times[k][d][s]), spread(g_times[k][d][s]));
        out << "\n";
      }

    out << "\nratios: of medians [of minimums]\n";
    print("%-9s %9s", "data", "n");
    for (const Ratio &r : kRatios) {
      std::string h = std::string(kKindNames[r.measured]) + " / " + kKindNames[r.baseline];
      print(" %22s", h.c_str());
    }
    out << "\n";
    for (int d = 0; d < kDistributions; ++d)
      for (size_t s = 0; s < std::size(kSizes); ++s) {
        if (g_times[kLarge][d][s].empty() && g_times[kLongDouble][d][s].empty()) continue;
        print("%-9s %9lld", kDistributionNames[d], static_cast<long long>(kSizes[s]));
        for (const Ratio &r : kRatios)
          print(" %12.2f [%6.2f]", ratio_of_medians(r.measured, r.baseline, d, s),
                ratio_of_minimums(r.measured, r.baseline, d, s));
        out << "\n";
      }

    out << "\ntargets: bound on normal data, twice it on the others\n";
    for (const Target &t : kTargets)
      for (int d = 0; d < kDistributions; ++d) {
        double bound = d == kNormal ? t.bound : 2 * t.bound;
        double med = ratio_of_medians(t.kind, t.baseline, d, t.size_index);
        double min = ratio_of_minimums(t.kind, t.baseline, d, t.size_index);
        if (std::isnan(med)) continue;
        print("  %s / %s, n = %lld, %s: <= %.1f; median %.2f %s, minimum %.2f %s\n",
              kKindNames[t.kind], kKindNames[t.baseline], static_cast<long long>(kSizes[t.size_index]),
              kDistributionNames[d], bound, med, med <= bound ? "met" : "MISSED", min,
              min <= bound ? "met" : "MISSED");
      }
    out.flush();
  }

 private:
  template <typename... Args>
  void print(const char *format, Args... args) {
    char line[256];
    std::snprintf(line, sizeof line, format, args...);
    GetOutputStream() << line;
  }
  static double ratio_of_medians(Kind m, Kind b, int d, size_t s) {
    return median(g_times[m][d][s]) / median(g_times[b][d][s]);
  }
  static double ratio_of_minimums(Kind m, Kind b, int d, size_t s) {
    return minimum(g_times[m][d][s]) / minimum(g_times[b][d][s]);
  }
};

}  // namespace

int main(int argc, char **argv) {
  std::vector<char *> args{argv[0]};
  for (const char *f : kDefaultFlags) args.push_back(const_cast<char *>(f));
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int n_args = static_cast<int>(args.size());
  benchmark::Initialize(&n_args, args.data());
  if (benchmark::ReportUnrecognizedArguments(n_args, args.data())) return 1;

  for (int d = 0; d < kDistributions; ++d) g_data[d] = make_data(static_cast<Distribution>(d));
  if (!sums_are_the_oracles()) return 1;
  for (int d = 0; d < kDistributions; ++d)
    for (size_t s = 0; s < std::size(kSizes); ++s)
      for (int k = 0; k < kKinds; ++k) {
        std::string name = std::string(kKindNames[k]) + "/" + kDistributionNames[d] + "/" +
                           std::to_string(kSizes[s]);
        g_cells[name] = Cell{static_cast<Kind>(k), static_cast<Distribution>(d), static_cast<int>(s)};
        benchmark::RegisterBenchmark(name.c_str(), bench, static_cast<Kind>(k),
                                     static_cast<Distribution>(d), kSizes[s])
            ->Unit(benchmark::kNanosecond);
      }

  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
