// Matrix products read by strides (src/core/strided_product.h): every entry
// of every tile, its terms added over two stretches, against the MPFR dot
// product of the row and column it stands for, for both layouts of each
// operand and tiles cut at the result's edges.
#include <mpfr.h>

#include <algorithm>
#include <bit>
#include <cfenv>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "fp_modes.h"
#include "strided_product.h"
#include "test_support.h"

namespace {

uint64_t mpfr_dot_bits(const std::vector<double> &a, const std::vector<double> &b) {
  mpfr_t sum, product, factor;
  mpfr_init2(sum, 4400);
  mpfr_init2(product, 106);
  mpfr_init2(factor, 53);
  mpfr_set_zero(sum, 1);
  for (size_t k = 0; k < a.size(); ++k) {
    mpfr_set_d(product, a[k], MPFR_RNDN);
    mpfr_set_d(factor, b[k], MPFR_RNDN);
    mpfr_mul(product, product, factor, MPFR_RNDN);  // exact in 106 bits
    mpfr_add(sum, sum, product, MPFR_RNDN);         // exact in 4400 bits
  }
  double d = mpfr_get_d(sum, MPFR_RNDN);
  mpfr_clears(sum, product, factor, static_cast<mpfr_ptr>(nullptr));
  return std::bit_cast<uint64_t>(d);
}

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
        for (size_t k = 0; k < slots.size(); ++k) acc_slot_start(&slots[k], use_large ? &large[k] : nullptr);
        mrv::add_tile_products(x.view, i0, rows, y.view, j0, cols, 0, cut, slots.data(), scratch.data());
        mrv::add_tile_products(x.view, i0, rows, y.view, j0, cols, cut, n, slots.data(), scratch.data());
        for (int64_t c = 0; c < cols; ++c)
          for (int64_t r = 0; r < rows; ++r) {
            double got = acc_slot_value(&slots[static_cast<size_t>(r + c * mrv::kTileRows)]);
            ASSERT_EQ(std::bit_cast<uint64_t>(got), mpfr_dot_bits(x.row(i0 + r, n), y.row(j0 + c, n)))
                << "p " << p << " q " << q << " n " << n << " entry (" << i0 + r << ", " << j0 + c << ")";
          }
      }
    }
  }
}

TEST(StridedProduct, EveryEntryIsTheExactDotOfItsRows) { entries_match_the_oracle(60); }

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
  t::FlushToZero modes;
  ASSERT_TRUE(t::flushing_subnormals());
  entries_match_the_oracle(20);
  EXPECT_TRUE(t::flushing_subnormals());
#endif
}

}  // namespace
