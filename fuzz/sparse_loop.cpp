// A seeded loop over the sparse dot product of the core (core/sparse_dot.h):
// random pairs of sparse columns, with repeated rows, cancelling values and
// now and then any bit pattern at all (subnormals, infinities, NaNs). Every
// input checks that the cursor gives exactly the pairs of a nested loop at
// a random capacity, that the small and the large accumulator agree bit for
// bit, and, where no product can lose bits to underflow, that the rounded
// sum is the oracle's.
//
//   sparse_loop [--inputs N] [--seconds S] [--seed X]
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "core/matrix_product/sparse_dot.h"
#include "mutate_driver.h"
#include "oracle.h"
#include "sparse_pairs.h"

namespace {

using sparse_test::column;

double random_value(rng &r, const column &so_far) {
  if (r.below(20) == 0) return oracle::double_of(r.next());
  if (!so_far.values.empty() && r.below(3) == 0)
    return -so_far.values[r.below(so_far.values.size())];
  double unit = 1.0 + static_cast<double>(r.next() >> 11) * 0x1p-53;
  double v = std::ldexp(unit, static_cast<int>(r.below(1001)) - 500);
  return r.below(2) ? -v : v;
}

column random_column(rng &r, int32_t nrow) {
  column c;
  uint64_t density = 1 + r.below(100);
  for (int32_t row = 0; row < nrow; ++row) {
    if (r.below(100) >= density) continue;
    do {
      c.rows.push_back(row);
      c.values.push_back(random_value(r, c));
    } while (r.below(5) == 0);
  }
  return c;
}

bool same_bits(double a, double b) { return oracle::bits_of(a) == oracle::bits_of(b); }

[[noreturn]] void violation(const char *what, uint64_t input) {
  std::fprintf(stderr, "sparse_loop: %s at input %" PRIu64 "\n", what, input);
  std::abort();
}

// The oracle's exact sum of the exact products rounded once, or false when
// a product is not finite.
bool exact_dot(const std::vector<std::pair<double, double>> &pairs, double *out) {
  for (auto [a, b] : pairs)
    if (!std::isfinite(a) || !std::isfinite(b) || !std::isfinite(a * b)) return false;
  *out = oracle::double_of(oracle::dot(pairs).bits);
  return true;
}

}  // namespace

// The loop draws its inputs from the seed alone: no pool, no seed files.
int run_loop(const driver_options &options, rng &) {
  if (options.seed_dir != nullptr) return 0;
  print_seed("sparse_loop", options.seed);
  rng r{options.seed};
  auto start = std::chrono::steady_clock::now();
  uint64_t done = 0, checked = 0, nonfinite = 0, long_runs = 0;
  std::vector<double> a(1024), b(1024);
  for (; done < options.inputs; ++done) {
    if ((done & 63) == 0) {
      std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
      if (spent.count() > options.seconds) break;
    }
    int32_t nrow = static_cast<int32_t>(1 + r.below(r.below(8) == 0 ? 4000 : 64));
    column x = random_column(r, nrow), y = random_column(r, nrow);
    sparse_column u = x.view(), v = y.view();
    auto want = sparse_test::reference_pairs(x, y);
    if (want.size() > 512) ++long_runs;

    int64_t capacity = static_cast<int64_t>(1 + r.below(a.size()));
    sparse_pairs cursor;
    sparse_pairs_init(&cursor);
    size_t at = 0;
    for (;;) {
      int64_t k = sparse_pairs_next(&cursor, &u, &v, a.data(), b.data(), capacity);
      if (k < 0 || k > capacity) violation("a count beyond the capacity", done);
      if (k == 0) break;
      for (size_t q = 0; q < static_cast<size_t>(k); ++q, ++at)
        if (at >= want.size() || !same_bits(a[q], want[at].first) ||
            !same_bits(b[q], want[at].second))
          violation("a pair the nested loop does not give", done);
    }
    if (at != want.size()) violation("a pair missed", done);

    sacc_small_accumulator small;
    sacc_small_init(&small);
    mrv::tiny_products small_tiny, large_tiny;
    mrv::tiny_start(&small_tiny);
    mrv::tiny_start(&large_tiny);
    sacc_small_add_sparse_dot(&small, &small_tiny, &u, &v);
    auto *large = static_cast<sacc_large_accumulator *>(std::calloc(1, sizeof(sacc_large_accumulator)));
    if (large == nullptr) violation("no memory", done);
    sacc_large_init(large);
    sacc_large_add_sparse_dot(large, &large_tiny, &u, &v);
    double s = sacc_small_round_tiny(&small, &small_tiny);
    double l = sacc_large_round_tiny(large, &large_tiny);
    bool nan_both = std::isnan(s) && std::isnan(l);
    if (!nan_both && !same_bits(s, l)) violation("the small and the large accumulator differ", done);
    std::free(large);
    double exact;
    if (exact_dot(want, &exact)) {
      ++checked;
      if (!same_bits(s, exact)) violation("a sum that is not the exact one rounded", done);
    } else if (!std::isfinite(s)) {
      ++nonfinite;
    }
  }
  std::printf("sparse_loop: %" PRIu64 " inputs, %" PRIu64 " against the oracle, %" PRIu64
              " non-finite, %" PRIu64 " beyond one block of pairs, no violation\n",
              done, checked, nonfinite, long_runs);
  if (done >= 1000 && (checked == 0 || nonfinite == 0 || long_runs == 0)) {
    std::fprintf(stderr, "sparse_loop: some kind of input was never reached\n");
    return 1;
  }
  return 0;
}
