// The certified dot products of core/cascade/cascade_dot.h against the oracle, under
// both product paths: every dot product they settle, cut into blocks and
// threads' parts in several ways, on data that makes them hard (products
// over the whole range, cancelling pairs, ties, products near and below
// 2^-960, zeros beside tiny values); and the ones they must leave to an
// accumulator (a product that may not split exactly, an infinity, a NaN,
// partial sums that overflow). The expected value is the oracle's sum of
// each product's p + e, checked to be the exact product.
#include <climits>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "product_paths.h"
#include "core/cascade/cascade_dot.h"
#include "test_support.h"
#include "core/threads/threaded.h"

namespace {

using namespace t::names;

#ifdef MRV_CASCADE_DOTS

const int kThreadCounts[] = {1, 2, 3, 7};

// The exact dot product rounded, or false when some product of the split
// is not exact (the oracle says which): then nothing may be settled.
bool oracle_dot(const std::vector<double> &x, const std::vector<double> &y, uint64_t *bits) {
  oracle::Exact want;
  for (size_t i = 0; i < x.size(); ++i) {
    mrv::TwoProduct r = mrv::two_product(x[i], y[i]);
    if (!std::isfinite(r.product) || !oracle::product_split_is_exact(x[i], y[i], r.product, r.error))
      return false;
    want.add(r.product);
    want.add(r.error);
  }
  *bits = want.round().bits;
  return true;
}

// One cascade over x and y fed in pieces of `piece` pairs, or false.
bool cascade_dot(const std::vector<double> &x, const std::vector<double> &y, int64_t piece,
                 double *out) {
  mrv::dot_cascade c = mrv::dot_cascade_start();
  int64_t n = t::size_of(x);
  for (int64_t at = 0; at < n; at += piece)
    mrv::dot_cascade_add(&c, x.data() + at, y.data() + at, n - at < piece ? n - at : piece);
  return mrv::dot_cascade_settle(c, out);
}

bool threaded_dot(const std::vector<double> &x, const std::vector<double> &y, int nthreads,
                  double *out) {
  std::vector<mrv::dot_cascade> parts(static_cast<size_t>(nthreads), mrv::dot_cascade_start());
  mrv::threads_cascade_products<mrv::double_values, mrv::double_values>(parts.data(), nthreads, x.data(),
                                                                        y.data(), t::size_of(x));
  for (int k = 1; k < nthreads; ++k) mrv::dot_cascade_merge(&parts[0], parts[static_cast<size_t>(k)]);
  return mrv::dot_cascade_settle(parts[0], out);
}

double draw(std::mt19937_64 &g, int kind) {
  std::normal_distribution<double> normal;
  double sign = (g() & 1) ? -1.0 : 1.0;
  switch (kind) {
    case 0: return normal(g);
    case 1: return std::ldexp(normal(g), static_cast<int>(g() % 1200) - 600);  // wide
    case 2: return sign * (1.0 + static_cast<double>(g() % 8) / 8);            // ties
    case 3: return std::ldexp(normal(g), -480 - static_cast<int>(g() % 20));   // products near 2^-960
    case 4: return (g() % 3) ? 0.0 : std::ldexp(normal(g), -1060);             // zeros beside tiny values
    default: return sign * std::ldexp(1.0 + static_cast<double>(g() % 1024) / 1024, 500);  // huge
  }
}
constexpr int kKinds = 6;

TEST(CascadeDot, SettledDotProductsAreExactHoweverTheyAreCut) {
  for (const t::ProductPathCase &path : t::product_paths()) {
    SCOPED_TRACE(path.name);
    t::UsingProductPath using_path(path.path);
    std::mt19937_64 g(20270103);
    long settled = 0, left = 0, inexact = 0;
    for (int rep = 0; rep < 600; ++rep) {
      int kind = rep % kKinds;
      int64_t n = 1 + static_cast<int64_t>(g() % (rep % 5 == 0 ? 5000 : 60));
      std::vector<double> x, y;
      for (int64_t i = 0; i < n; ++i) {
        x.push_back(draw(g, kind));
        y.push_back(draw(g, kind == 4 ? 0 : kind));
      }
      // Every third case cancels: half its products come back negated.
      if (rep % 3 == 1)
        for (int64_t i = 0; i < n / 2; ++i) {
          x[static_cast<size_t>(n - 1 - i)] = -x[static_cast<size_t>(i)];
          y[static_cast<size_t>(n - 1 - i)] = y[static_cast<size_t>(i)];
        }
      uint64_t want = 0;
      bool exact = oracle_dot(x, y, &want);
      double got;
      bool ok = cascade_dot(x, y, n, &got);
      if (!exact) {
        ++inexact;
        EXPECT_FALSE(ok) << rep;
        continue;
      }
      if (!ok) {
        ++left;
        continue;
      }
      ++settled;
      ASSERT_BITS(got, want) << rep;
      for (int64_t piece : {int64_t{1}, int64_t{3}, int64_t{1024}, int64_t{1025}}) {
        double other;
        if (cascade_dot(x, y, piece, &other)) {
          EXPECT_BITS(other, want) << rep << " pieces of " << piece;
        }
      }
      for (int nthreads : kThreadCounts) {
        double other;
        if (threaded_dot(x, y, nthreads, &other)) {
          EXPECT_BITS(other, want) << rep << ", " << nthreads << " threads";
        }
      }
    }
    std::printf("%s: %ld settled, %ld left, %ld with an inexact split\n", path.name, settled, left, inexact);
    EXPECT_GT(settled, 250);
    EXPECT_GT(left, 20);     // cancelling and tie cases reach the accumulator
    EXPECT_GT(inexact, 20);  // and products too small to split, which must
  }
}

// Cases whose outcome is known: what settles, and what must be left.
TEST(CascadeDot, EdgeCases) {
  struct Case {
    const char *name;
    std::vector<double> x, y;
    bool settles;
  };
  const double big = t::kMaxDouble;
  const double nan = t::double_of(t::kQNan);
  const Case cases[] = {
      {"plain", {1.5, 2.0}, {2.0, 0.25}, true},
      {"cancellation beyond the bound", {1e300, 1.0, -1e300}, {1.0, 3.0, 1.0}, false},
      {"a zero times the smallest subnormal", {0.0, 2.0}, {t::kMinSub, 3.0}, true},
      {"a product of 2^-1000", {pow2(-500), 1.0}, {pow2(-500), 1.0}, false},
      {"a product that underflows to zero", {pow2(-600), 1.0}, {pow2(-600), 1.0}, false},
      {"an infinity", {t::kInf, 1.0}, {1.0, 1.0}, false},
      {"infinity times zero", {t::kInf, 1.0}, {0.0, 1.0}, false},
      {"a NaN", {1.0, nan}, {1.0, 1.0}, false},
      {"partial sums that overflow", {big, big, -big}, {1.0, 1.0, 1.0}, false},
      {"a product that overflows", {big, 1.0}, {2.0, 1.0}, false},
      {"empty", {}, {}, true},
  };
  for (const t::ProductPathCase &path : t::product_paths()) {
    t::UsingProductPath using_path(path.path);
    for (const Case &k : cases) {
      SCOPED_TRACE(std::string(path.name) + ": " + k.name);
      double got;
      bool ok = cascade_dot(k.x, k.y, 1024, &got);
      EXPECT_EQ(ok, k.settles);
      uint64_t want;
      if (ok && oracle_dot(k.x, k.y, &want)) {
        EXPECT_BITS(got, want);
      }
    }
  }
}

// A long dot product with a NaN, an infinity or a tiny product anywhere
// closes the cascade, and the threads' cascades too.
TEST(CascadeDot, ABadPairAnywhereClosesTheCascade) {
  std::mt19937_64 g(7);
  std::normal_distribution<double> normal;
  const int64_t n = 9001;
  std::vector<double> x(static_cast<size_t>(n)), y(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    x[static_cast<size_t>(i)] = normal(g);
    y[static_cast<size_t>(i)] = normal(g);
  }
  double got;
  uint64_t want;
  ASSERT_TRUE(oracle_dot(x, y, &want));
  ASSERT_TRUE(cascade_dot(x, y, 2048, &got));
  EXPECT_BITS(got, want);
  for (int64_t at : {int64_t{0}, int64_t{1023}, int64_t{1024}, int64_t{5000}, n - 1}) {
    for (double bad : {t::double_of(t::kQNan), t::kInf, pow2(-700)}) {
      std::vector<double> u = x;
      u[static_cast<size_t>(at)] = bad;
      std::vector<double> v = y;
      if (bad == pow2(-700)) v[static_cast<size_t>(at)] = pow2(-300);
      SCOPED_TRACE(std::to_string(at) + " " + std::to_string(bad));
      EXPECT_FALSE(cascade_dot(u, v, 2048, &got));
      for (int nthreads : kThreadCounts) EXPECT_FALSE(threaded_dot(u, v, nthreads, &got));
    }
  }
}

// Integer operands load through their own loader, R's NA as a NaN.
TEST(CascadeDot, IntegerOperandsAndTheirNA) {
  std::mt19937_64 g(11);
  std::vector<int> xi;
  std::vector<double> x, y;
  for (int i = 0; i < 7000; ++i) {
    int v = static_cast<int>(g() % 2001) - 1000;
    xi.push_back(v);
    x.push_back(v);
    y.push_back(std::ldexp(1.0 + static_cast<double>(g() % 4096) / 4096, static_cast<int>(g() % 80) - 40));
  }
  uint64_t want;
  ASSERT_TRUE(oracle_dot(x, y, &want));
  for (int nthreads : kThreadCounts) {
    std::vector<mrv::dot_cascade> parts(static_cast<size_t>(nthreads), mrv::dot_cascade_start());
    mrv::threads_cascade_products<mrv::int_values, mrv::double_values>(parts.data(), nthreads, xi.data(),
                                                                       y.data(), t::size_of(y));
    for (int k = 1; k < nthreads; ++k) mrv::dot_cascade_merge(&parts[0], parts[static_cast<size_t>(k)]);
    double got;
    ASSERT_TRUE(mrv::dot_cascade_settle(parts[0], &got)) << nthreads;
    EXPECT_BITS(got, want) << nthreads;
    xi[3000] = INT_MIN;  // R's NA from now on
    std::vector<mrv::dot_cascade> with_na(static_cast<size_t>(nthreads), mrv::dot_cascade_start());
    mrv::threads_cascade_products<mrv::int_values, mrv::double_values>(with_na.data(), nthreads, xi.data(),
                                                                       y.data(), t::size_of(y));
    bool open = true;
    for (const mrv::dot_cascade &c : with_na) open = open && mrv::dot_cascade_open(c);
    EXPECT_FALSE(open) << nthreads;
    xi[3000] = static_cast<int>(x[3000]);
  }
}

#endif  // MRV_CASCADE_DOTS

}  // namespace
