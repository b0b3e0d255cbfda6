#include "threads_harness.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/running/running.h"
#include "core/threads/threaded.h"
#include "core/moments/threaded_moments.h"
#include "core/running/threaded_prefix.h"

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

mrv::tiny_products *tiny_pool(int parts) {
  static std::vector<mrv::tiny_products> tiny(kMostParts);
  for (int t = 0; t < parts; ++t) mrv::tiny_start(&tiny[static_cast<size_t>(t)]);
  return tiny.data();
}

// With the tiny products of the parts merged and folded in.
uint64_t merged_dot_bits(sacc_large_accumulator *accs, mrv::tiny_products *tiny, int parts) {
  mrv::threads_merge(accs, parts);
  mrv::threads_merge_tiny(tiny, parts);
  return mrv::bits_of(sacc_large_round_tiny(accs, tiny));
}

// The moments' sums cut into `parts` and merged: the variance, sd,
// covariance and correlation of one part of the same values, bit for bit.
void check_spreads(const double *x, const double *y, int64_t n, int parts) {
  static std::vector<mrv::spread_sums> spreads(kMostParts);
  static std::vector<mrv::pair_sums> pairs(kMostParts);
  static std::vector<sacc_large_accumulator> large(mrv::kPairLarge * kMostParts);
  uint64_t want[4], got[4];
  for (int cut : {1, parts}) {
    uint64_t *out = cut == 1 ? want : got;
    for (bool sd : {false, true}) {
      mrv::threads_spread_start(spreads.data(), large.data(), cut);
      mrv::threads_spread_add<double_loader>(spreads.data(), cut, x, n, false);
      bool odd = mrv::spread_merge(spreads.data(), cut);
      out[sd ? 1 : 0] = mrv::bits_of(mrv::spread_value(&spreads[0], sd, odd));
    }
    for (bool cor : {false, true}) {
      mrv::threads_pair_start(pairs.data(), large.data(), cut);
      mrv::threads_pair_add<double_loader, double_loader>(pairs.data(), cut, x, y, n, true, cor);
      bool odd = mrv::pair_merge(pairs.data(), cut);
      bool constant = false;
      out[cor ? 3 : 2] = mrv::bits_of(mrv::pair_value(&pairs[0], cor, &constant, odd));
    }
  }
  const char *what[4] = {"a variance", "an sd", "a covariance", "a correlation"};
  for (int k = 0; k < 4; ++k)
    if (got[k] != want[k]) fail(what[k], parts, got[k], want[k]);
}

// The moments' sums fed in the blocks of one stream, as the R routines feed
// them, against the merged parts and against other cuts: the same bits.
// One choice of NaN removal and of the squares per vector, and every
// other length only, so that the fuzzer keeps its pace.
void check_moment_blocks(const double *x, const double *y, int64_t n, int parts) {
  static std::vector<double> interleaved, scratch, zeros;
  static std::vector<sacc_large_accumulator> large(mrv::kPairLarge);
  static std::vector<mrv::spread_sums> spreads(kMostParts);
  static std::vector<mrv::pair_sums> pairs(kMostParts);
  static std::vector<sacc_large_accumulator> part_large(mrv::kPairLarge * kMostParts);
  sacc_large_accumulator *on_large = n >= kLargeThreshold ? large.data() : nullptr;
  const int64_t cut = 1 + n % 7;
  const bool drop = n % 2 == 1, cor = n % 4 >= 2;
  {
    mrv::threads_spread_start(spreads.data(), part_large.data(), parts);
    mrv::threads_spread_add<double_loader>(spreads.data(), parts, x, n, drop);
    bool odd = mrv::spread_merge(spreads.data(), parts);
    uint64_t want = mrv::bits_of(mrv::spread_value(&spreads[0], false, odd));
    // Compacted block by block.
    scratch.assign(x, x + n);
    mrv::spread_sums s;
    mrv::spread_start(&s, on_large);
    for (int64_t at = 0; at < n; at += cut)
      mrv::spread_add_kept(&s, x + at, n - at < cut ? n - at : cut, drop, scratch.data() + at);
    uint64_t got = mrv::bits_of(mrv::spread_value(&s, false));
    if (got != want) fail("a variance fed in blocks", parts, got, want);
    // Along a stride, beside the other stream.
    interleaved.resize(2 * static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) interleaved[2 * i] = x[i], interleaved[2 * i + 1] = y[i];
    mrv::spread_start(&s, on_large);
    mrv::spread_add<double_loader>(&s, interleaved.data(), n, 2, drop);
    got = mrv::bits_of(mrv::spread_value(&s, false));
    if (got != want) fail("a variance along a stride", parts, got, want);
    // As integer halves of (x, 0): the halves add nothing but x. (With
    // drop they leave out every non-finite value: an integer has none but
    // NA.)
    zeros.assign(static_cast<size_t>(n), 0.0);
    if (!drop) {
      mrv::spread_start(&s, on_large);
      mrv::spread_add_halves(&s, x, zeros.data(), n, 1, drop);
      got = mrv::bits_of(mrv::spread_value(&s, false));
      if (got != want) fail("a variance of halves", parts, got, want);
    }
  }
  {
    mrv::threads_pair_start(pairs.data(), part_large.data(), parts, cor);
    mrv::threads_pair_add<double_loader, double_loader>(pairs.data(), parts, x, y, n, true, cor);
    bool odd = mrv::pair_merge(pairs.data(), parts);
    bool constant = false;
    uint64_t want = mrv::bits_of(mrv::pair_value(&pairs[0], cor, &constant, odd));
    mrv::pair_sums s;
    mrv::pair_start(&s, on_large, !cor);  // the squares on large or not: no matter
    for (int64_t at = 0; at < n; at += cut)
      mrv::pair_add<double_loader, double_loader>(&s, x + at, y + at, n - at < cut ? n - at : cut,
                                                  true, cor);
    uint64_t got = mrv::bits_of(mrv::pair_value(&s, cor, &constant));
    if (got != want) fail(cor ? "a correlation fed in blocks" : "a covariance fed in blocks", parts, got, want);
    mrv::pair_start(&s, nullptr);
    mrv::pair_add_halves(&s, x, zeros.data(), y, zeros.data(), n, true, cor);
    got = mrv::bits_of(mrv::pair_value(&s, cor, &constant));
    if (got != want) fail("a pair of halves", parts, got, want);
  }
  // The weighted mean, x weighted by y: the non-finite rules read the same
  // whatever the blocks, and the threads' quotient, where they give one,
  // is the same.
  static std::vector<mrv::weighted_sums> weighted(kMostParts);
  {
    uint64_t bits[2];
    for (int64_t block : {n, cut}) {
      mrv::weighted_sums s;
      mrv::weighted_start(&s, on_large);
      for (int64_t at = 0; at < n; at += block)
        mrv::weighted_add<double_loader, double_loader>(&s, x + at, y + at,
                                                        n - at < block ? n - at : block, drop);
      bits[block == n ? 0 : 1] = mrv::bits_of(mrv::weighted_mean_value(&s));
    }
    if (bits[1] != bits[0]) fail("a weighted mean fed in blocks", parts, bits[1], bits[0]);
    mrv::threads_weighted_start(weighted.data(), part_large.data(), parts);
    mrv::threads_weighted_add<double_loader, double_loader>(weighted.data(), parts, x, y, n, drop);
    mrv::weighted_merge(weighted.data(), parts);
    double v;
    if (mrv::weighted_value(&weighted[0], &v) && mrv::bits_of(v) != bits[0])
      fail("a weighted mean on threads", parts, mrv::bits_of(v), bits[0]);
  }
}

}  // namespace

// The references are one large accumulator fed the same values in order,
// which the core harness checks against the oracle's model.
void exercise_threaded_kernels(const double *terms, const double *terms2, size_t n) {
  const int64_t len = static_cast<int64_t>(n);
  static std::vector<double> kept;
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

  // The reference by the split, the threads by FMA where there is one: the
  // two paths of the exact products must give the same bits.
  sacc_large_init(&reference);
  mrv::ProductPath before = mrv::set_product_path(mrv::ProductPath::split);
  mrv::tiny_products *reference_tiny = tiny_pool(1);
  mrv::add_products_part<double_loader, double_loader>(&reference, reference_tiny, terms, terms2, len);
  mrv::set_product_path(mrv::ProductPath::fma);
  const uint64_t want_dot = mrv::bits_of(sacc_large_round_tiny(&reference, reference_tiny));

  // One cut per program, so that the fuzzer keeps its pace.
  const int parts = (n % 3 == 0) ? 2 : (n % 3 == 1) ? 3 : kMostParts;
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

  // The same in one claimed region, in blocks taken by whichever thread is free.
  bool stopped = false;
  dropped = mrv::threads_sum_claimed<double_loader>(accs, parts, terms, len, true,
                                                    [] { return false; }, &stopped);
  got = mrv::bits_of(sacc_large_round(accs));
  if (got != want_kept) fail("a claimed sum without NaNs", parts, got, want_kept);
  if (dropped != nans) fail("the claimed NaN count", parts, static_cast<uint64_t>(dropped), static_cast<uint64_t>(nans));

  mrv::threads_init(accs, parts);
  mrv::tiny_products *tiny = tiny_pool(parts);
  mrv::threads_add_products<double_loader, double_loader>(accs, tiny, parts, terms, terms2, len);
  got = merged_dot_bits(accs, tiny, parts);
  mrv::set_product_path(before);
  if (!nan_pairs && got != want_dot) fail("a dot product", parts, got, want_dot);

  check_spreads(terms, terms2, len, parts);
  if (len % 8 < 4) check_moment_blocks(terms, terms2, len, parts);
  // The running sums in parts: every prefix up to the first part with an
  // infinity or NaN is the exact running sum's, which the core harness
  // checks against the oracle's model.
  static std::vector<double> prefixes, reference_prefixes;
  static std::vector<sacc_certified_running_sum> sums(kMostParts);
  prefixes.assign(n, 0.0);
  reference_prefixes.assign(n, 0.0);
  sacc_running_sum running;
  sacc_running_init(&running);
  int64_t first_nonfinite = len;
  for (int64_t i = 0; i < len; ++i) {
    if (first_nonfinite == len && !std::isfinite(terms[i])) first_nonfinite = i;
    reference_prefixes[static_cast<size_t>(i)] = sacc_running_add(&running, terms[i]);
  }
  sacc_small_accumulator carry;
  sacc_small_init(&carry);
  int64_t taken = mrv::threads_prefix(terms, len, parts, &carry, accs, sums.data(), prefixes.data());
  int part = 0;
  while (part < parts && mrv::part_start(len, parts, part + 1) <= first_nonfinite) ++part;
  int64_t want_taken = first_nonfinite == len ? len : mrv::part_start(len, parts, part);
  if (taken != want_taken) fail("the running sums' stop", parts, static_cast<uint64_t>(taken), static_cast<uint64_t>(want_taken));
  for (int64_t i = 0; i < taken; ++i) {
    uint64_t p = mrv::bits_of(prefixes[static_cast<size_t>(i)]);
    uint64_t w = mrv::bits_of(reference_prefixes[static_cast<size_t>(i)]);
    if (p != w) fail("a running sum", parts, p, w);
  }
}
