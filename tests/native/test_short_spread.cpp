// The short lines' variances from pairs (short_spread.h): what the pairs
// settle must be the oracle's rounding of the exact moment, and every way
// out (a value not finite and kept, fewer than two values, cancellation, a
// range the pairs' steps cannot cover) must be refused and then finished by
// the exact sums, in every floating-point mode of the caller, on both
// product paths and for every thread count of the lines.
#include <cfenv>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "core/base/float_modes.h"
#include "core/base/values.h"
#include "core/moments/short_spread.h"
#include "core/moments/threaded_moments.h"
#include "fp_modes.h"
#include "product_paths.h"
#include "test_support.h"

namespace {

using t::bits_of;

const int kThreadCounts[] = {1, 2, 3, 7};
const double kNa = mrv::double_of(mrv::kRNaBits);
const double kNaN = std::nan("");
const double kInf = INFINITY;

// A short line and whether the pairs settle it (for the variance and the
// sd alike), kept and with NaNs dropped.
struct LineCase {
  const char *name;
  std::vector<double> x;
  bool settled, settled_dropping;
};

std::vector<LineCase> line_cases() {
  const double a = 0x1p27 + 1;
  std::vector<double> offset, far_offset, wide;
  std::mt19937_64 rng(7);
  std::normal_distribution<double> normal;
  for (int i = 0; i < 10; ++i) offset.push_back(100 + normal(rng));
  for (int i = 0; i < 10; ++i) far_offset.push_back(1e15 + normal(rng));
  for (int i = 0; i < 12; ++i) wide.push_back(normal(rng) * std::pow(10.0, i * 20 - 120));
  std::vector<double> longest(static_cast<size_t>(mrv::kShortLine));
  for (double &v : longest) v = normal(rng);
  return {
      {"ordinary", {1.5, -2.25, 3.0, 0.1, 7.0, -0.3}, true, true},
      {"two values", {0.1, 0.7}, true, true},
      {"offset 100", offset, true, true},
      {"wide range", wide, true, true},
      {"longest short line", longest, true, true},
      {"integers", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, true, true},
      // Ways out.
      {"one value", {3.5}, false, false},
      {"NA kept", {1.0, kNa, 2.0, 4.0}, false, true},
      {"NaN kept", {1.0, 2.0, kNaN, 4.0}, false, true},
      {"NaN leaves one", {kNaN, 2.0, kNa}, false, false},
      {"infinity", {1.0, kInf, 2.0}, false, false},
      {"infinity and NA", {-kInf, kNa, 2.0}, false, false},
      {"constant: zero variance", {0.1, 0.1, 0.1, 0.1}, false, false},
      {"offset 1e15: cancellation", far_offset, false, false},
      {"cancelling to a tiny spread", {a, a + 2, a, a + 2}, false, false},
      {"big values cancel", {1e300, -1e300, 1e300}, false, false},
      {"squares overflow", {1e160, 2e160, 3e160}, false, false},
      {"squares too small", {1e-300, 3e-300, -2e-300}, false, false},
      {"subnormal values", {4.9e-324, 1e-320, 0.0}, false, false},
  };
}

uint64_t want_bits(const std::vector<double> &x, bool drop, bool sd) {
  std::vector<double> kept;
  bool nan = false, inf = false;
  for (double v : x) {
    if (std::isnan(v)) {
      nan = true;
      if (drop) continue;
    }
    if (std::isinf(v)) inf = true;
    kept.push_back(v);
  }
  if ((nan && !drop) || kept.size() < 2) return mrv::kRNaBits;
  if (inf) return mrv::kRNanBits;
  return (sd ? oracle::standard_deviation(kept) : oracle::variance(kept)).bits;
}

// The caller's modes around a call: every rounding, with and without
// flushing; restored after.
template <class F>
void in_every_mode(F &&run) {
  for (int mode : {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
    for (bool flush : {false, true}) {
      std::fesetround(mode);
      SCOPED_TRACE("rounding " + std::to_string(mode) + (flush ? ", flushing" : ""));
#ifdef MORVANE_HAVE_FLUSH_MODES
      if (flush) {
        t::FlushToZero modes;
        run();
      } else {
        run();
      }
#else
      if (!flush) run();
#endif
      std::fesetround(FE_TONEAREST);
    }
  }
}

// Each line alone: settled or refused as the table says, and what is
// settled is the oracle's; a line stepped through a matrix (stride) alike.
TEST(ShortSpread, SettlesOrRefusesEachLine) {
  for (const t::ProductPathCase &path : t::product_paths()) {
    t::UsingProductPath using_path(path.path);
    for (const LineCase &c : line_cases()) {
      for (bool drop : {false, true}) {
        for (bool sd : {false, true}) {
          SCOPED_TRACE(std::string(c.name) + ", " + path.name + (drop ? ", dropping" : "") +
                       (sd ? ", sd" : ", variance"));
          int64_t n = static_cast<int64_t>(c.x.size());
          // Every third value of a longer buffer is the line.
          std::vector<double> strided(c.x.size() * 3, 99.0);
          for (size_t i = 0; i < c.x.size(); ++i) strided[i * 3] = c.x[i];
          in_every_mode([&] {
            mrv::DefaultFloatingModes modes;
            double got = -1, got_strided = -2;
            bool settled = mrv::short_spread_of<mrv::double_values>(c.x.data(), n, 1, drop, sd,
                                                                   &got);
            bool settled_strided = mrv::short_spread_of<mrv::double_values>(
                strided.data(), n, 3, drop, sd, &got_strided);
            EXPECT_EQ(settled, drop ? c.settled_dropping : c.settled);
            EXPECT_EQ(settled_strided, settled);
            if (settled) {
              EXPECT_BITS(got, want_bits(c.x, drop, sd));
              EXPECT_BITS(got_strided, want_bits(c.x, drop, sd));
            }
          });
        }
      }
    }
  }
}

// A line past kShortLine is left to the exact sums however plain it is;
// integer lines load R's NA as a NaN.
TEST(ShortSpread, LongLinesAndIntegers) {
  mrv::DefaultFloatingModes modes;
  std::vector<double> x(static_cast<size_t>(mrv::kShortLine + 1), 1.0);
  x[0] = 2.0;
  double out;
  EXPECT_FALSE(mrv::short_spread_of<mrv::double_values>(x.data(), mrv::kShortLine + 1, 1, false,
                                                        false, &out));
  std::vector<int> ints = {3, -7, mrv::kRNaInteger, 12, 0};
  EXPECT_FALSE(mrv::short_spread_of<mrv::int_values>(ints.data(), 5, 1, false, false, &out));
  ASSERT_TRUE(mrv::short_spread_of<mrv::int_values>(ints.data(), 5, 1, true, true, &out));
  EXPECT_BITS(out, oracle::standard_deviation({3, -7, 12, 0}).bits);
}

// Whole matrices of short lines on threads (threads_tried_lines), columns
// and rows, the settled and the refused mixed: every entry the oracle's,
// for every thread count, product path and mode of the caller.
TEST(ShortSpread, LinesOnThreadsThroughBothPaths) {
  std::vector<LineCase> cases = line_cases();
  // Columns of 6 values: each case's first six values, padded by a ramp.
  const int64_t nrow = 6, ncol = static_cast<int64_t>(cases.size()) * 3;
  std::vector<double> m(static_cast<size_t>(nrow * ncol));
  for (int64_t j = 0; j < ncol; ++j) {
    const std::vector<double> &x = cases[static_cast<size_t>(j) % cases.size()].x;
    for (int64_t i = 0; i < nrow; ++i) {
      size_t k = static_cast<size_t>(i);
      m[static_cast<size_t>(i + j * nrow)] = k < x.size() ? x[k] : 0.5 * static_cast<double>(i + j);
    }
  }
  std::vector<double> tr(m.size());
  for (int64_t i = 0; i < nrow; ++i)
    for (int64_t j = 0; j < ncol; ++j)
      tr[static_cast<size_t>(j + i * ncol)] = m[static_cast<size_t>(i + j * nrow)];
  for (const t::ProductPathCase &path : t::product_paths()) {
    t::UsingProductPath using_path(path.path);
    for (int nthreads : kThreadCounts) {
      std::vector<mrv::spread_sums> parts(static_cast<size_t>(nthreads));
      for (bool drop : {false, true}) {
        for (bool sd : {false, true}) {
          SCOPED_TRACE(std::string(path.name) + ", " + std::to_string(nthreads) + " threads" +
                       (drop ? ", dropping" : "") + (sd ? ", sd" : ", variance"));
          in_every_mode([&] {
            int settled = 0;
            std::vector<int> settled_by(static_cast<size_t>(ncol), 0);
            for (bool rows : {false, true}) {
              const double *data = rows ? tr.data() : m.data();
              int64_t step = rows ? 1 : nrow, stride = rows ? ncol : 1;
              std::vector<double> out(static_cast<size_t>(ncol));
              mrv::threads_tried_lines(
                  nrow, 0, ncol, sd, parts.data(), nullptr, nthreads, out.data(),
                  [&](int64_t k, double *v) {
                    bool ok = mrv::short_spread_of<mrv::double_values>(data + k * step, nrow,
                                                                      stride, drop, sd, v);
                    settled_by[static_cast<size_t>(k)] = ok ? 1 : 0;
                    return ok;
                  },
                  [&](mrv::spread_sums *s, int64_t k) {
                    mrv::spread_add<mrv::double_values>(s, data + k * step, nrow, stride, drop);
                  });
              for (int64_t j = 0; j < ncol; ++j) {
                std::vector<double> column(m.begin() + j * nrow, m.begin() + (j + 1) * nrow);
                EXPECT_BITS(out[static_cast<size_t>(j)], want_bits(column, drop, sd))
                    << (rows ? "row " : "column ") << j;
                settled += settled_by[static_cast<size_t>(j)];
              }
            }
            // Both ways reached: some lines settled, some left to the sums.
            EXPECT_GT(settled, 0);
            EXPECT_LT(settled, 2 * ncol);
          });
        }
      }
    }
  }
}

}  // namespace
