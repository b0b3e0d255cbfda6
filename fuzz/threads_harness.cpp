/*
 * Sums one vector, and the products of two, with a single large accumulator, then again with the
 * threaded kernels cut into parts, and aborts when the rounded results differ in any compared bit.
 * Each threaded pass sets up the shared pool, fills it, merges it and rounds the first
 * accumulator, in that order. The pool and the reference are static, so calls must not overlap.
 */
#include "threads_harness.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/threaded.h"

namespace {

struct double_loader {
  using element = double;
  static double at(const double *p) { return *p; }
};

// Sizes the pool, so no choice of parts may exceed it.
constexpr int kMostParts = 7;

[[noreturn]] void fail(const char *what, int parts, uint64_t got, uint64_t want) {
  // The NaN count goes through here too, so 3 dropped NaNs print as 0x0000000000000003.
  std::fprintf(stderr, "threaded kernels: %s with %d parts: got 0x%016" PRIX64 ", want 0x%016" PRIX64 "\n",
               what, parts, got, want);
  std::abort();
}

// Allocated once and reused with its old contents, hence the threads_init before each pass.
sacc_large_accumulator *pool() {
  static std::vector<sacc_large_accumulator> accs(kMostParts);
  return accs.data();
}

// Only the first accumulator is rounded, so the merge has to come before it.
uint64_t merged_bits(sacc_large_accumulator *accs, int parts) {
  mrv::threads_merge(accs, parts);
  return mrv::bits_of(sacc_large_round(accs));
}

}  // namespace

// The references are one large accumulator fed the same values in order,
// which the core harness checks against the oracle's model.
void exercise_threaded_kernels(const double *terms, const double *terms2, size_t n) {
  const int64_t len = static_cast<int64_t>(n);
  static std::vector<double> kept;
  // Empties the vector but keeps its capacity for later calls.
  kept.clear();
  for (size_t i = 0; i < n; ++i)
    if (!std::isnan(terms[i])) kept.push_back(terms[i]);
  const int64_t nans = len - static_cast<int64_t>(kept.size());
  static sacc_large_accumulator reference;
  sacc_large_init(&reference);
  sacc_large_addv(&reference, terms, len);
  const uint64_t want_all = mrv::bits_of(sacc_large_round(&reference));
  sacc_large_init(&reference);
  sacc_large_addv(&reference, kept.data(), static_cast<int64_t>(kept.size()));
  const uint64_t want_kept = mrv::bits_of(sacc_large_round(&reference));
  // A product of two NaNs records either one (see the core harness).
  bool nan_pairs = false;
  for (size_t i = 0; i < n; ++i) nan_pairs = nan_pairs || (std::isnan(terms[i]) && std::isnan(terms2[i]));

  sacc_large_init(&reference);
  mrv::add_products_part<double_loader, double_loader>(&reference, terms, terms2, len);
  const uint64_t want_dot = mrv::bits_of(sacc_large_round(&reference));

  // One cut per program, so that the fuzzer keeps its pace.
  const int parts = (n % 3 == 0) ? 2 : (n % 3 == 1) ? 3 : kMostParts;
  // The remainder of n picks the cut: n = 6 gives 2 parts, 7 gives 3, and 2 gives 7, more parts
  // than terms.
  sacc_large_accumulator *accs = pool();
  mrv::threads_init(accs, parts);
  mrv::threads_addv<double_loader>(accs, parts, terms, len, false);
  uint64_t got = merged_bits(accs, parts);
  if (got != want_all) fail("a sum", parts, got, want_all);

  mrv::threads_init(accs, parts);
  int64_t dropped = mrv::threads_addv<double_loader>(accs, parts, terms, len, true);
  got = merged_bits(accs, parts);
  if (got != want_kept) fail("a sum without NaNs", parts, got, want_kept);
  if (dropped != nans) fail("the NaN count", parts, static_cast<uint64_t>(dropped), static_cast<uint64_t>(nans));

  mrv::threads_init(accs, parts);
  mrv::threads_add_products<double_loader, double_loader>(accs, parts, terms, terms2, len);
  got = merged_bits(accs, parts);
  // The kernel runs even with a NaN pair; only the comparison is skipped.
  if (!nan_pairs && got != want_dot) fail("a dot product", parts, got, want_dot);
}
