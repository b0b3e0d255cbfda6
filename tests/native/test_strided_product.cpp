// Matrix products read by strides (core/matrix_product/strided_product.h): every entry
// of every tile, its terms added over two stretches, against the oracle's dot
// product of the row and column it stands for, for both layouts of each
// operand and tiles cut at the result's edges; and the same products on
// 1, 2, 3 and 7 threads (core/matrix_product/threaded_products.h).
#include <algorithm>
#include <bit>
#include <cfenv>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "fp_modes.h"
#include "product_paths.h"
#include "core/matrix_product/strided_product.h"
#include "core/matrix_product/threaded_products.h"
#include "test_support.h"

namespace {

// Signed values between 2^-200 and 2^200, a quarter of them cancelling
// neighbours: no product comes near underflow.
double random_value(std::mt19937_64 &rng) {
  double v = std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 400) - 253);
  return rng() % 2 ? v : -v;
}

// A rows x n operand, stored as row-major (entry step n) or column-major
// (term step rows).
struct Operand {
  std::vector<double> data;
  mrv::strided_rows view;
  std::vector<double> row(int64_t i, int64_t n) const {
    std::vector<double> out(static_cast<size_t>(n));
    for (int64_t k = 0; k < n; ++k) out[static_cast<size_t>(k)] = view.data[i * view.entry_step + k * view.term_step];
    return out;
  }
};

Operand random_operand(std::mt19937_64 &rng, int64_t rows, int64_t n, bool column_major) {
  Operand o;
  o.data.resize(static_cast<size_t>(rows * n));
  for (double &v : o.data) v = random_value(rng);
  o.view = {o.data.data(), column_major ? 1 : n, column_major ? rows : 1};
  return o;
}

void entries_match_the_oracle(int iters) {
  std::mt19937_64 rng(424242);
  auto large = std::make_unique<sacc_large_accumulator[]>(mrv::kTileRows * mrv::kTileRows);
  std::vector<acc_slot> slots(static_cast<size_t>(mrv::kTileRows * mrv::kTileRows));
  std::vector<mrv::tiny_products> tiny(slots.size());
  std::vector<double> scratch(static_cast<size_t>(mrv::kTileScratch));
  for (int iter = 0; iter < iters; ++iter) {
    int64_t p = 1 + static_cast<int64_t>(rng() % 19);
    int64_t q = 1 + static_cast<int64_t>(rng() % 19);
    int64_t n = iter % 6 == 0 ? static_cast<int64_t>(rng() % 4) : static_cast<int64_t>(rng() % 1500);
    bool use_large = 2 * n >= kLargeThreshold;
    Operand x = random_operand(rng, p, n, rng() % 2);
    Operand y = random_operand(rng, q, n, rng() % 2);
    int64_t cut = n > 0 ? static_cast<int64_t>(rng() % static_cast<uint64_t>(n + 1)) : 0;
    for (int64_t j0 = 0; j0 < q; j0 += mrv::kTileRows) {
      int64_t cols = std::min(mrv::kTileRows, q - j0);
      for (int64_t i0 = 0; i0 < p; i0 += mrv::kTileRows) {
        int64_t rows = std::min(mrv::kTileRows, p - i0);
        for (size_t k = 0; k < slots.size(); ++k) {
          acc_slot_start(&slots[k], use_large ? &large[k] : nullptr);
          mrv::tiny_start(&tiny[k]);
        }
        mrv::add_tile_products(x.view, i0, rows, y.view, j0, cols, 0, cut, slots.data(), tiny.data(),
                               scratch.data());
        mrv::add_tile_products(x.view, i0, rows, y.view, j0, cols, cut, n, slots.data(), tiny.data(),
                               scratch.data());
        for (int64_t c = 0; c < cols; ++c)
          for (int64_t r = 0; r < rows; ++r) {
            size_t s = static_cast<size_t>(r + c * mrv::kTileRows);
            double got = acc_slot_value_tiny(&slots[s], &tiny[s]);
            ASSERT_EQ(std::bit_cast<uint64_t>(got), oracle::dot(x.row(i0 + r, n), y.row(j0 + c, n)).bits)
                << "p " << p << " q " << q << " n " << n << " entry (" << i0 + r << ", " << j0 + c << ")";
          }
      }
    }
  }
}

TEST(StridedProduct, EveryEntryIsTheExactDotOfItsRows) {
  for (const t::ProductPathCase &path : t::product_paths()) {
    SCOPED_TRACE(path.name);
    t::UsingProductPath using_path(path.path);
    entries_match_the_oracle(60);
  }
}

// The products, their accumulation and the rounding give the same bits
// under the directed roundings and under flush-to-zero and
// denormals-are-zero; the caller's modes are back afterwards.
TEST(StridedProduct, EntriesIgnoreTheFloatingPointModes) {
  const int roundings[] = {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO};
  for (int mode : roundings) {
    SCOPED_TRACE(testing::Message() << "rounding mode " << mode);
    std::fesetround(mode);
    entries_match_the_oracle(20);
    int after = std::fegetround();
    std::fesetround(FE_TONEAREST);
    EXPECT_EQ(after, mode);
    if (HasFatalFailure()) return;
  }
#ifdef MORVANE_HAVE_FLUSH_MODES
  for (const t::ProductPathCase &path : t::product_paths()) {
    SCOPED_TRACE(path.name);
    t::UsingProductPath using_path(path.path);
    t::FlushToZero modes;
    ASSERT_TRUE(t::flushing_subnormals());
    entries_match_the_oracle(20);
    EXPECT_TRUE(t::flushing_subnormals());
  }
#endif
}

// The whole product on nthreads threads, as the package runs it: entries
// of at most `stretch` terms as whole tiles, three per thread at a time;
// longer ones one tile per thread, the terms in stretches of `stretch`.
std::vector<double> threaded_product(const mrv::strided_rows &x, const mrv::strided_rows &y,
                                     const mrv::product_tiling &g, int nthreads, int64_t stretch) {
  const size_t per_thread = static_cast<size_t>(mrv::kTileRows * mrv::kTileRows);
  std::vector<acc_slot> slots(per_thread * static_cast<size_t>(nthreads));
  auto large = std::make_unique<sacc_large_accumulator[]>(per_thread * static_cast<size_t>(nthreads));
  std::vector<double> scratch(static_cast<size_t>(mrv::kTileScratch * nthreads));
  std::vector<mrv::tiny_products> tiny(per_thread * static_cast<size_t>(nthreads));
  std::vector<mrv::tile_workspace> work(static_cast<size_t>(nthreads));
  bool use_large = 2 * g.terms >= kLargeThreshold;
  for (size_t t = 0; t < work.size(); ++t)
    work[t] = {&slots[t * per_thread], use_large ? &large[t * per_thread] : nullptr,
               &tiny[t * per_thread], &scratch[t * static_cast<size_t>(mrv::kTileScratch)], 0, 0, 1};
  std::vector<double> out(static_cast<size_t>(g.p * g.q), -1.0);
  const bool whole = g.terms <= stretch;
  const int64_t batch = whole ? 3 * nthreads : nthreads;
  for (int64_t first = 0; first < mrv::tile_count(g); first += batch) {
    if (whole)
      mrv::threads_whole_tiles(x, y, g, first, std::min(batch, mrv::tile_count(g) - first), nthreads,
                               work.data(), out.data());
    for (int64_t from = 0; !whole && from < g.terms; from += stretch) {
      int64_t to = std::min(g.terms, from + stretch);
      mrv::threads_tile_stretch(x, y, g, first, nthreads, from, to, from == 0, to == g.terms,
                                work.data(), out.data());
    }
  }
  return out;
}

// Every entry on every thread count and path is the oracle's: short entries
// (their accumulators set up afresh for each tile) and long ones (their
// chunk tables kept from tile to tile, over values of a wide range that
// differ from tile to tile), square and symmetric results and others, the
// terms in one stretch or several.
TEST(StridedProduct, ThreadedEntriesAreTheOraclesForEveryThreadCount) {
  struct Case {
    const char *name;
    int64_t p, q, n, stretch;
    bool symmetric;
    bool tiny_rows;  // x's rows 4 to 7 scaled by 2^-600: products too small to split
  };
  const Case cases[] = {
      {"short entries, 9 x 7, whole tiles", 9, 7, 300, 300, false, false},
      {"short entries, symmetric 10, by stretches", 10, 10, 200, 64, true, false},
      {"long entries, 9 x 9, kept tables, by stretches", 9, 9, mrv::kKeepTableTerms + 404, 1000, false, false},
      {"long entries, symmetric 13, kept tables, whole tiles", 13, 13, mrv::kKeepTableTerms, 1 << 20, true, false},
      {"one entry, by stretches", 1, 1, 5000, 2000, false, false},
      {"tiles the cascades leave among others, 24 x 21, whole tiles", 24, 21, 300, 300, false, true},
  };
  const int thread_counts[] = {1, 2, 3, 7};
  std::mt19937_64 rng(8080);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Operand x = random_operand(rng, c.p, c.n, rng() % 2);
    if (c.tiny_rows)
      for (int64_t i = 4; i < 8; ++i)
        for (int64_t k = 0; k < c.n; ++k) {
          double &v = x.data[static_cast<size_t>(i * x.view.entry_step + k * x.view.term_step)];
          v = std::ldexp(v, -600);
        }
    Operand y = c.symmetric ? x : random_operand(rng, c.q, c.n, rng() % 2);
    std::vector<uint64_t> want(static_cast<size_t>(c.p * c.q));
    for (int64_t j = 0; j < c.q; ++j)
      for (int64_t i = 0; i < c.p; ++i)
        want[static_cast<size_t>(i + j * c.p)] = oracle::dot(x.row(i, c.n), y.row(j, c.n)).bits;
    const mrv::product_tiling g = {c.p, c.q, c.symmetric, c.n};
    for (const t::ProductPathCase &path : t::product_paths()) {
      t::UsingProductPath using_path(path.path);
      for (int nthreads : thread_counts) {
        SCOPED_TRACE(testing::Message() << path.name << ", " << nthreads << " threads");
        std::vector<double> got = threaded_product(x.view, y.view, g, nthreads, c.stretch);
        for (size_t k = 0; k < got.size(); ++k)
          ASSERT_EQ(t::hexbits(std::bit_cast<uint64_t>(got[k])), t::hexbits(want[k])) << "entry " << k;
      }
    }
  }
}

#ifdef MRV_CASCADE_DOTS
// A whole tile by its entries' cascades: written, each entry the oracle's,
// when they all settle; left whole to the accumulators (nothing written)
// when one of its rows makes products too small to split.
TEST(StridedProduct, TilesSettleByCascadesOrGoToTheAccumulators) {
  std::mt19937_64 rng(9090);
  const int64_t p = 4, q = 4, n = 700;
  Operand x = random_operand(rng, p, n, false);
  Operand y = random_operand(rng, q, n, true);
  const mrv::product_tiling g = {p, q, false, n};
  std::vector<double> scratch(static_cast<size_t>(mrv::kTileScratch));
  for (const t::ProductPathCase &path : t::product_paths()) {
    SCOPED_TRACE(path.name);
    t::UsingProductPath using_path(path.path);
    std::vector<double> out(static_cast<size_t>(p * q), -1.0);
    ASSERT_TRUE(mrv::tile_by_cascades(x.view, y.view, g, 0, 0, p, q, scratch.data(), out.data()));
    for (int64_t j = 0; j < q; ++j)
      for (int64_t i = 0; i < p; ++i)
        ASSERT_EQ(t::hexbits(std::bit_cast<uint64_t>(out[static_cast<size_t>(i + j * p)])),
                  t::hexbits(oracle::dot(x.row(i, n), y.row(j, n)).bits));
    Operand tiny = x;
    tiny.view.data = tiny.data.data();
    for (int64_t k = 0; k < n; ++k) tiny.data[static_cast<size_t>(2 * n + k)] = std::ldexp(tiny.data[static_cast<size_t>(2 * n + k)], -900);
    std::vector<double> untouched(static_cast<size_t>(p * q), -1.0);
    EXPECT_FALSE(mrv::tile_by_cascades(tiny.view, y.view, g, 0, 0, p, q, scratch.data(), untouched.data()));
    for (double v : untouched) EXPECT_EQ(v, -1.0);
  }
}
#endif

// Tiles in column-major order, those above the diagonal only for a
// symmetric result: each once, and all of them.
TEST(StridedProduct, TilesCoverTheResultOnce) {
  for (int64_t m : {1, 3, 4, 5, 17, 40}) {
    for (bool symmetric : {false, true}) {
      mrv::product_tiling g = {m, symmetric ? m : m + 3, symmetric, 10};
      std::vector<int> seen(static_cast<size_t>(g.p * g.q), 0);
      for (int64_t k = 0; k < mrv::tile_count(g); ++k) {
        int64_t i0, j0;
        mrv::tile_origin(g, k, i0, j0);
        ASSERT_TRUE(i0 < g.p && j0 < g.q) << "tile " << k;
        if (symmetric) {
          ASSERT_LE(i0, j0);
        }
        for (int64_t j = j0; j < std::min(g.q, j0 + mrv::kTileRows); ++j)
          for (int64_t i = i0; i < std::min(g.p, i0 + mrv::kTileRows); ++i) {
            ++seen[static_cast<size_t>(i + j * g.p)];
            if (symmetric && i != j) ++seen[static_cast<size_t>(j + i * g.p)];
          }
      }
      for (size_t k = 0; k < seen.size(); ++k) {
        size_t i = k % static_cast<size_t>(g.p), j = k / static_cast<size_t>(g.p);
        // A diagonal tile of a symmetric result writes each entry and its mirror.
        int want = symmetric && i / mrv::kTileRows == j / mrv::kTileRows && i != j ? 2 : 1;
        ASSERT_EQ(seen[k], want) << "m " << m << " entry " << k;
      }
    }
  }
}

}  // namespace
