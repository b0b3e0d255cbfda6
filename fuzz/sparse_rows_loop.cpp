// A seeded loop over the row sums and means of a column-compressed matrix
// (core/margins/sparse_rows.h): random matrices of any shape, with rows that
// cancel, repeated rows in a column (a triplet's duplicates), values of wide
// exponents and now and then any bit pattern (subnormals, infinities, NaNs,
// NA), taken in blocks of a random number of rows. Every row is compared
// bit for bit with the oracle's exact sum, or quotient by ncol less the
// values dropped, rounded once, by the package's rules for NA, NaN and
// infinities. The loop fails unless it reached every path: pairs settled,
// rows summed again, blocks split again and blocks not split.
//
//   sparse_rows_loop [--inputs N] [--seconds S] [--seed X]
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "core/margins/sparse_rows.h"
#include "mutate_driver.h"
#include "oracle.h"

namespace {

constexpr uint64_t kNaBits = 0x7FF00000000007A2ULL;

std::vector<std::unique_ptr<char[]>> arena;
void *arena_alloc(size_t count, size_t size) {
  arena.emplace_back(new char[count * size + 1]);
  return arena.back().get();
}

struct no_tick {
  void operator()(int64_t) const {}
};

double random_value(rng &r, int scale, const std::vector<double> &so_far) {
  const uint64_t pick = r.below(40);
  if (pick == 0) return oracle::double_of(r.next());
  if (pick == 1) return oracle::double_of(kNaBits);
  if (pick == 2) return oracle::double_of(0x7FF8000000000000ULL);
  if (pick == 3) return r.below(2) ? HUGE_VAL : -HUGE_VAL;
  if (pick < 12 && !so_far.empty()) return -so_far[r.below(so_far.size())];
  const double unit = 1.0 + static_cast<double>(r.next() >> 11) * 0x1p-53;
  const double v = std::ldexp(unit, scale + static_cast<int>(r.below(41)) - 20);
  return r.below(2) ? -v : v;
}

[[noreturn]] void violation(const char *what, uint64_t input, int64_t row) {
  std::fprintf(stderr, "sparse_rows_loop: %s at input %" PRIu64 ", row %" PRId64 "\n", what, input, row);
  std::abort();
}

// The expected bits of one row's sum or mean, or false where the exact sum
// is beyond the doubles (the kernel reports an overflow there).
bool expected(const std::vector<double> &v, bool na_rm, bool mean, int64_t ncol, uint64_t *out) {
  bool na = false, nan = false, pos = false, neg = false;
  oracle::Exact sum;
  int64_t dropped = 0;
  for (double x : v) {
    const uint64_t b = oracle::bits_of(x);
    if (std::isnan(x)) {
      if (na_rm)
        ++dropped;
      else
        ((b & 0xFFFFFFFFULL) == 1954 ? na : nan) = true;
      continue;
    }
    if (std::isinf(x))
      (x > 0 ? pos : neg) = true;
    else
      sum.add(x);
  }
  if (na) return *out = kNaBits, true;
  if (nan || (pos && neg)) return *out = 0x7FF8000000000000ULL, true;
  // No value kept (only with more entries than columns): 0 / 0 whatever
  // the infinities.
  if (mean && ncol - dropped <= 0) return *out = 0x7FF8000000000000ULL, true;
  if (pos) return *out = 0x7FF0000000000000ULL, true;
  if (neg) return *out = 0xFFF0000000000000ULL, true;
  const oracle::Rounded s = sum.round();
  if (std::isinf(oracle::double_of(s.bits))) return false;
  if (!mean) return *out = s.bits, true;
  *out = sum.divide(static_cast<uint64_t>(ncol - dropped)).bits;
  return true;
}

}  // namespace

// The loop draws its inputs from the seed alone: no pool, no seed files.
int run_loop(const driver_options &options, rng &) {
  if (options.seed_dir != nullptr) return 0;
  print_seed("sparse_rows_loop", options.seed);
  rng r{options.seed};
  auto start = std::chrono::steady_clock::now();
  uint64_t done = 0, checked = 0, resummed = 0, resplit = 0, unsplit = 0, settled = 0;
  for (; done < options.inputs; ++done) {
    if ((done & 15) == 0) {
      std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
      if (spent.count() > options.seconds) break;
      arena.clear();
    }
    const int64_t nrow = static_cast<int64_t>(1 + r.below(r.below(8) == 0 ? 3000 : 100));
    const int64_t ncol = static_cast<int64_t>(r.below(r.below(8) == 0 ? 200 : 12));
    const uint64_t density = 1 + r.below(100);
    const bool repeats = r.below(6) == 0;
    const bool wide = r.below(4) == 0;
    std::vector<int> p{0}, rows;
    std::vector<double> x;
    std::vector<std::vector<double>> by_row(static_cast<size_t>(nrow));
    for (int64_t j = 0; j < ncol; ++j) {
      for (int64_t i = 0; i < nrow; ++i) {
        if (r.below(100) >= density) continue;
        do {
          // The scale drifts with the row, so that blocks differ.
          const int scale = wide ? static_cast<int>(r.below(1200)) - 600 : static_cast<int>(i / 50) % 30;
          const double v = random_value(r, scale, by_row[static_cast<size_t>(i)]);
          rows.push_back(static_cast<int>(i));
          x.push_back(v);
          by_row[static_cast<size_t>(i)].push_back(v);
        } while (repeats && r.below(4) == 0);
      }
      p.push_back(static_cast<int>(rows.size()));
    }
    const bool na_rm = r.below(2) == 0;
    const bool mean = r.below(2) == 0;
    mrv::sparse_rows_shape a{nrow, ncol, p.data(), rows.data(), na_rm, mean};
    auto alloc = arena_alloc;
    mrv::sparse_rows_state s = mrv::make_sparse_rows_state(a, static_cast<int64_t>(rows.size()), alloc);
    if (r.below(2) == 0) s.rows = static_cast<int64_t>(1 + r.below(static_cast<uint64_t>(s.rows)));
    std::vector<double> out(static_cast<size_t>(nrow), -1.0);
    bool overflow = false;
    const int64_t bad = mrv::sparse_row_sums<mrv::double_values>(x.data(), a, s, arena_alloc,
                                                                 out.data(), &overflow, no_tick());
    if (bad != -1) violation("a valid row index reported", done, bad);
    resummed += s.resummed > 0;
    resplit += s.resplit_blocks > 0;
    unsplit += s.unsplit_blocks > 0;
    settled += s.resummed < nrow;
    for (int64_t i = 0; i < nrow; ++i) {
      std::vector<double> v = by_row[static_cast<size_t>(i)];
      uint64_t want;
      if (mean && ncol == 0) {
        want = 0x7FF8000000000000ULL;
      } else if (!expected(v, na_rm, mean, ncol, &want)) {
        // A mean's quotient may come back within range; a sum's may not.
        if (!mean && !overflow) violation("an overflow not reported", done, i);
        continue;
      }
      ++checked;
      if (oracle::bits_of(out[static_cast<size_t>(i)]) != want) {
        std::fprintf(stderr, "got %s, want %s (%s, na_rm %d, %" PRId64 " x %" PRId64 ", block %" PRId64
                     ") of %s\n", oracle::hex(out[static_cast<size_t>(i)]).c_str(),
                     oracle::hex(oracle::double_of(want)).c_str(), mean ? "mean" : "sum", na_rm, nrow,
                     ncol, s.rows, oracle::hex_list(v, 12).c_str());
        violation("a row that is not the exact result rounded", done, i);
      }
    }
  }
  std::printf("sparse_rows_loop: %" PRIu64 " inputs, %" PRIu64 " rows against the oracle; with rows"
              " settled %" PRIu64 ", summed again %" PRIu64 ", blocks split again %" PRIu64
              ", not split %" PRIu64 "; no violation\n",
              done, checked, settled, resummed, resplit, unsplit);
  if (done >= 1000 && (resummed == 0 || resplit == 0 || unsplit == 0 || settled == 0)) {
    std::fprintf(stderr, "sparse_rows_loop: some path was never reached\n");
    return 1;
  }
  return 0;
}
