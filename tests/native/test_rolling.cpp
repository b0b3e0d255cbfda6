// Sliding windows and running sums: every window of adversarial series must
// be the oracle's rounding of its exact sum (or its exact mean), across both
// forms of the sum and the switches between them, with infinities and NaNs
// counted in and out.
#include <cmath>
#include <random>

#include "core/running/rolling.h"
#include "test_support.h"
#include "core/running/threaded_roll.h"

namespace {

using namespace t::names;

constexpr uint64_t kNaBits = 0x7FF00000000007A2ULL;  // R's NA
const double kNa = double_of(kNaBits);
const double kNaN = double_of(t::kQNan);

std::vector<double> series(std::mt19937_64 &g, int kind, int n) {
  std::normal_distribution<double> normal;
  return t::series(g, n, [&](int i, double sign) {
    double v = 0;
    switch (kind) {
      case 0: v = normal(g); break;
      case 1: v = i % 3 == 0 ? 1e20 : (i % 3 == 1 ? 1.0 : -1e20); break;  // cancellation
      case 2: v = (i == n / 3) ? 1e20 : (i == n / 3 + 1 ? -1e20 : normal(g)); break;  // a spike pair
      case 3: v = sign * t::kMinSub * static_cast<double>(g() % 5000); break;       // subnormals
      case 4: v = sign * t::kMaxDouble * (0.5 + std::ldexp(static_cast<double>(g() % 512), -10)); break;
      case 5: v = i % 5 == 0 ? 1.0 : sign * pow2(-53 - static_cast<int>(g() % 2)); break;  // ties
      case 6: v = std::ldexp(normal(g), static_cast<int>(g() % 2094) - 1074); break;  // anywhere
      case 7: v = static_cast<double>(static_cast<int>(g() % 2001) - 1000); break;    // integers
      case 8:  // large values that overflow the double range, then leave
        v = (i / 7) % 2 ? t::kMaxDouble : normal(g);
        break;
      default: {  // non-finite values among ordinary ones
        double pick[] = {kNa, kNaN, t::kInf, -t::kInf, 0.0, -0.0};
        v = g() % 5 == 0 ? pick[g() % 6] : normal(g) * 1e10;
        break;
      }
    }
    return v;
  });
}

bool missing(double v) { return std::isnan(v) && static_cast<uint32_t>(bits_of(v)) == 1954; }

// What a window [lo, hi) must give, from the oracle and a plain count.
uint64_t want(const std::vector<double> &x, int64_t lo, int64_t hi, int flags) {
  bool skip = (flags & SACC_ROLL_SKIP_NAN) != 0;
  long na = 0, nan = 0, pinf = 0, ninf = 0, held = 0;
  Exact sum;
  for (int64_t i = lo; i < hi; ++i) {
    double v = x[static_cast<size_t>(i)];
    if (std::isnan(v)) {
      if (skip) continue;
      (missing(v) ? na : nan) += 1;
    } else if (std::isinf(v)) {
      (v > 0 ? pinf : ninf) += 1;
    } else {
      sum.add(v);
    }
    ++held;
  }
  if (na) return kNaBits;
  if (nan || (pinf && ninf)) return t::kQNan;
  if (pinf) return t::kPosInf;
  if (ninf) return t::kNegInf;
  if (flags & SACC_ROLL_MEAN) {
    if (held == 0) return t::kQNan;
    return sum.divide(static_cast<uint64_t>(held)).bits;
  }
  return sum.round().bits;
}

constexpr int kKinds = 10;

TEST(Rolling, EverySlidingWindowMatchesTheOracle) {
  std::mt19937_64 g(20261219);
  long ties = 0;
  for (int kind = 0; kind < kKinds; ++kind) {
    for (int rep = 0; rep < 6; ++rep) {
      int n = 1 + static_cast<int>(g() % 300);
      std::vector<double> x = series(g, kind, n);
      int widths[] = {1, 2, 3, 7, 50, n};
      for (int width : widths) {
        if (width > n) continue;
        for (int flags = 0; flags < 4; ++flags) {
          sacc_window w;
          sacc_window_init(&w, x.data(), n, width, flags);
          std::vector<double> out(static_cast<size_t>(n - width + 1));
          out[0] = sacc_window_move(&w, 0, width);
          sacc_window_slide(&w, n - width, out.data() + 1);
          for (int lo = 0; lo + width <= n; ++lo) {
            ASSERT_BITS(out[static_cast<size_t>(lo)], want(x, lo, lo + width, flags))
                << "kind " << kind << ", rep " << rep << ", width " << width << ", flags " << flags
                << ", window at " << lo;
            if (flags == 0 && kind == 5) {
              Exact e;
              for (int i = lo; i < lo + width; ++i) e.add(x[static_cast<size_t>(i)]);
              ties += e.round().tie;
            }
          }
        }
      }
    }
  }
  EXPECT_GT(ties, 0);
}

TEST(Rolling, WindowsThatMoveAnyWayMatchTheOracle) {
  std::mt19937_64 g(7);
  for (int kind = 0; kind < kKinds; ++kind) {
    int n = 200;
    std::vector<double> x = series(g, kind, n);
    for (int flags = 0; flags < 4; ++flags) {
      sacc_window w;
      sacc_window_init(&w, x.data(), n, n, flags);
      for (int step = 0; step < 400; ++step) {
        int64_t hi = static_cast<int64_t>(g() % static_cast<uint64_t>(n + 1));
        int64_t lo = hi - static_cast<int64_t>(g() % static_cast<uint64_t>(std::min<int64_t>(hi, 40) + 1));
        if (step % 50 == 0) lo = 0;
        ASSERT_BITS(sacc_window_move(&w, lo, hi), want(x, lo, hi, flags))
            << "kind " << kind << ", flags " << flags << ", [" << lo << ", " << hi << ")";
      }
    }
  }
}

// Long enough for the slow form to be left again once a spike has gone:
// slides (through the pair, set again after the spike) and moves by one
// (through the exact window alone) give the oracle's windows, and the
// exact window is back in its fast form.
TEST(Rolling, ASpikeLeavesAndTheFastFormComesBack) {
  std::mt19937_64 g(11);
  std::normal_distribution<double> normal;
  int n = 20000, width = 100;
  std::vector<double> x(static_cast<size_t>(n));
  for (double &v : x) v = normal(g);
  x[50] = 1e300;
  x[51] = -1e300;
  x[9000] = 1e-300;
  sacc_window w;
  sacc_window_init(&w, x.data(), n, width, 0);
  std::vector<double> out(static_cast<size_t>(n - width + 1));
  out[0] = sacc_window_move(&w, 0, width);
  sacc_window_slide(&w, n - width, out.data() + 1);
  for (int lo = 0; lo + width <= n; lo += 1 + lo % 7)
    ASSERT_BITS(out[static_cast<size_t>(lo)], want(x, lo, lo + width, 0)) << "window at " << lo;
  EXPECT_GT(w.resets, 0);
  sacc_window_init(&w, x.data(), n, width, 0);
  for (int lo = 0; lo + width <= n; ++lo) {
    double v = sacc_window_move(&w, lo, lo + width);
    if (lo % 8 == 0) {
      ASSERT_BITS(v, want(x, lo, lo + width, 0)) << "moved to " << lo;
    }
  }
  EXPECT_EQ(w.window.slow, 0);
}

TEST(Rolling, RunningSumsAlongAndAcrossMatchTheOracle) {
  std::mt19937_64 g(13);
  for (int kind = 0; kind < kKinds; ++kind) {
    for (int planned = 0; planned < 2; ++planned) {
      int n = 1 + static_cast<int>(g() % 400);
      std::vector<double> x = series(g, kind, n);
      // Along: the values in two calls; across: each value its own sum,
      // fed twice (so every output is the exact double of one value).
      sacc_cumulative c;
      sacc_cumulative_init(&c, n);
      if (planned) sacc_cumulative_expect(&c, x.data(), n, 1);
      std::vector<double> out(static_cast<size_t>(n));
      sacc_cumulative_along(&c, x.data(), n / 2, 1, out.data(), 1);
      sacc_cumulative_along(&c, x.data() + n / 2, n - n / 2, 1, out.data() + n / 2, 1);
      std::vector<sacc_cumulative> each(static_cast<size_t>(n));
      for (auto &e : each) sacc_cumulative_init(&e, 2);
      if (planned) sacc_cumulative_expect_across(each.data(), n, x.data());
      std::vector<double> first(static_cast<size_t>(n)), second(static_cast<size_t>(n));
      sacc_cumulative_across(each.data(), n, x.data(), first.data());
      sacc_cumulative_across(each.data(), n, x.data(), second.data());
      for (int i = 0; i < n; ++i) {
        ASSERT_BITS(out[static_cast<size_t>(i)], want(x, 0, i + 1, 0)) << "kind " << kind << ", prefix " << i;
        std::vector<double> twice = {x[static_cast<size_t>(i)], x[static_cast<size_t>(i)]};
        ASSERT_BITS(first[static_cast<size_t>(i)], want(x, i, i + 1, 0)) << "kind " << kind << ", " << i;
        ASSERT_BITS(second[static_cast<size_t>(i)], want(twice, 0, 2, 0)) << "kind " << kind << ", " << i;
      }
    }
  }
}

TEST(Rolling, EdgeCases) {
  // An empty window: sum +0, mean NaN.
  double x[] = {1.0, -1.0, 2.0};
  sacc_window w;
  sacc_window_init(&w, x, 3, 3, 0);
  EXPECT_BITS(sacc_window_move(&w, 1, 1), t::bits_of(0.0));
  sacc_window_init(&w, x, 3, 3, SACC_ROLL_MEAN);
  EXPECT_BITS(sacc_window_move(&w, 2, 2), t::kQNan);
  // Exact cancellation gives +0, not -0.
  sacc_window_init(&w, x, 3, 3, 0);
  EXPECT_BITS(sacc_window_move(&w, 0, 2), t::bits_of(0.0));
  // NA wins over NaN whatever the order; both infinities give NaN.
  double y[] = {kNaN, kNa, t::kInf, -t::kInf, 5.0};
  sacc_window_init(&w, y, 5, 5, 0);
  EXPECT_BITS(sacc_window_move(&w, 0, 2), kNaBits);
  EXPECT_BITS(sacc_window_move(&w, 2, 4), t::kQNan);
  EXPECT_BITS(sacc_window_move(&w, 3, 5), t::kNegInf);
  EXPECT_BITS(sacc_window_move(&w, 4, 5), t::bits_of(5.0));
  // Under NaN skipping, the mean divides by the values kept.
  double z[] = {1.0, kNa, 2.0, kNaN};
  sacc_window_init(&w, z, 4, 4, SACC_ROLL_MEAN | SACC_ROLL_SKIP_NAN);
  EXPECT_BITS(sacc_window_move(&w, 0, 4), t::bits_of(1.5));
  EXPECT_BITS(sacc_window_move(&w, 3, 4), t::kQNan);
  // The mean of the largest doubles is finite though their sum is not.
  double big[] = {t::kMaxDouble, t::kMaxDouble};
  sacc_window_init(&w, big, 2, 2, SACC_ROLL_MEAN);
  EXPECT_BITS(sacc_window_move(&w, 0, 2), t::bits_of(t::kMaxDouble));
}

const int kThreadCounts[] = {1, 2, 3, 7};

// Windows on threads: each part's first window built on its own, the parts
// taken a step at a time; every output is the oracle's, for every thread
// count, width, alignment and step.
TEST(Rolling, ThreadedWindowsMatchTheOracle) {
  std::mt19937_64 g(23);
  for (int kind = 0; kind < kKinds; ++kind) {
    int n = 900;
    std::vector<double> x = series(g, kind, n);
    for (int width : {1, 5, 60}) {
      // Right and left alignment: the window of output i starts at i + shift.
      for (int64_t shift : {int64_t{1} - width, int64_t{0}}) {
        int64_t first = shift < 0 ? -shift : 0, end = shift < 0 ? n : n - width + 1;
        // Sums with every value, and means with NaNs left out.
        for (int flags : {0, SACC_ROLL_MEAN | SACC_ROLL_SKIP_NAN}) {
          std::vector<uint64_t> wants(static_cast<size_t>(n));
          for (int64_t i = first; i < end; ++i) wants[static_cast<size_t>(i)] = want(x, i + shift, i + shift + width, flags);
          for (int nthreads : kThreadCounts) {
            for (int64_t step : {int64_t{n}, int64_t{97}}) {
              std::vector<sacc_window> windows(static_cast<size_t>(nthreads));
              std::vector<double> out(static_cast<size_t>(n), 42.0);
              for (int64_t done = 0; done < end - first; done += step)
                mrv::threads_roll_step(windows.data(), nthreads, x.data(), n, width, flags, first, end,
                                       shift, done, step, out.data());
              for (int64_t i = 0; i < n; ++i) {
                size_t k = static_cast<size_t>(i);
                if (i < first || i >= end) {
                  ASSERT_EQ(out[k], 42.0) << "output " << i << " is not the kernel's";
                } else {
                  ASSERT_BITS(out[k], wants[k]) << "kind " << kind << ", width " << width << ", shift " << shift
                                                << ", flags " << flags << ", " << nthreads << " threads, step "
                                                << step << ", output " << i;
                }
              }
            }
          }
        }
      }
    }
  }
}

// Running sums of a matrix on threads, down columns (whole columns to a
// thread, the certified sum or, with an infinity or NaN, the exact one) and
// along rows (row blocks to a thread), against the oracle's prefixes.
TEST(Rolling, ThreadedMatrixRunningSumsMatchTheOracle) {
  std::mt19937_64 g(29);
  const int64_t nrow = 70, ncol = 30;
  std::vector<double> v;
  for (int64_t j = 0; j < ncol; ++j) {
    std::vector<double> column = series(g, static_cast<int>(j % kKinds), static_cast<int>(nrow));
    v.insert(v.end(), column.begin(), column.end());
  }
  auto at = [&](int64_t i, int64_t j) { return v[static_cast<size_t>(j * nrow + i)]; };
  std::vector<uint64_t> down(v.size()), along(v.size());
  for (int64_t j = 0; j < ncol; ++j) {
    std::vector<double> column(v.begin() + j * nrow, v.begin() + (j + 1) * nrow);
    for (int64_t i = 0; i < nrow; ++i) down[static_cast<size_t>(j * nrow + i)] = want(column, 0, i + 1, 0);
  }
  for (int64_t i = 0; i < nrow; ++i) {
    std::vector<double> row;
    for (int64_t j = 0; j < ncol; ++j) row.push_back(at(i, j));
    for (int64_t j = 0; j < ncol; ++j) along[static_cast<size_t>(j * nrow + i)] = want(row, 0, j + 1, 0);
  }
  for (int nthreads : kThreadCounts) {
    std::vector<sacc_large_accumulator> scratch(static_cast<size_t>(nthreads));
    std::vector<double> cols(v.size()), rows(v.size());
    // In uneven calls: columns [0, 1), [1, 12), [12, ncol); rows likewise.
    for (auto [from, to] : {std::pair<int64_t, int64_t>{0, 1}, {1, 12}, {12, ncol}})
      mrv::threads_column_cumsums(v.data(), nrow, from, to - from, nthreads, cols.data(),
                                  from == 1 ? nullptr : scratch.data());
    const int64_t block = 16;
    std::vector<sacc_cumulative> sums(static_cast<size_t>(nthreads * block));
    for (auto [from, to] : {std::pair<int64_t, int64_t>{0, 5}, {5, 40}, {40, nrow}})
      mrv::threads_row_cumsums(v.data(), nrow, ncol, from, to - from, block, nthreads, sums.data(), rows.data());
    for (size_t k = 0; k < v.size(); ++k) {
      ASSERT_BITS(cols[k], down[k]) << nthreads << " threads, cell " << k << " down its column";
      ASSERT_BITS(rows[k], along[k]) << nthreads << " threads, cell " << k << " along its row";
    }
  }
}

// Sums and means slide through the certified pair where it decides, and
// through the exact run where it cannot (ties, a cancelling spike,
// non-finite values), each window the oracle's either way. A mean's window
// of a power-of-two width is its sum scaled exactly, so the sums' ties are
// its ties too: an exact pair settles them, one with tails rounded off
// cannot.
TEST(Rolling, TheCertifiedPairAndItsFallback) {
  struct Case {
    const char *name;
    int kind;
    int width;
    bool tails;       // a tail far below the low part in every window
    bool most;        // the pair must certify most windows (sums and means)
    bool fails;       // the sums' pair must fail on some, and certify some
    bool mean_fails;  // the means' pair must fail on some, and certify some
    bool exact;       // the pair is exact: it must settle every window, ties too
    bool resets;      // a fresh pair must fail, and the next window set it again
  };
  const Case kCases[] = {
      {"normal", 0, 40, false, true, false, false, false, false},
      {"ties, exact in the pair", 5, 40, false, true, false, false, true, false},
      {"ties with tails the pair rounds off", 5, 40, true, false, true, false, false, false},
      {"ties at a power-of-two width, exact in the pair", 5, 32, false, true, false, false, true, false},
      {"ties with tails at a power-of-two width", 5, 32, true, false, true, true, false, false},
      {"cancellation", 1, 40, false, true, false, false, false, false},
      {"spike pair, its error left behind", 2, 40, true, false, true, false, false, true},
      {"anywhere in the double range", 6, 40, false, false, false, false, false, true},
      // Windows the pair cannot start from: all through the run.
      {"non-finite in every window", 9, 40, false, false, false, false, false, false},
      {"beyond the double range", 8, 40, false, false, false, false, false, false},
  };
  const int kMean = SACC_ROLL_MEAN;
  std::mt19937_64 g(31);
  for (const Case &c : kCases) {
    int n = 6000, width = c.width;
    std::vector<double> x = series(g, c.kind, n);
    if (c.tails)
      for (int i = 3; i < n; i += 7) x[static_cast<size_t>(i)] = 0x1p-200;
    for (int flags : {0, int{SACC_ROLL_SKIP_NAN}, kMean, kMean | SACC_ROLL_SKIP_NAN}) {
      sacc_window w;
      sacc_window_init(&w, x.data(), n, width, flags);
      std::vector<double> out(static_cast<size_t>(n - width + 1));
      out[0] = sacc_window_move(&w, 0, width);
      // In pieces, with a move (which must rebuild a stale run) between.
      sacc_window_slide(&w, 2500, out.data() + 1);
      out[2501] = sacc_window_move(&w, 2501, 2501 + width);
      sacc_window_slide(&w, n - width - 2501, out.data() + 2502);
      long mean_ties = 0;
      for (int lo = 0; lo + width <= n; ++lo) {
        ASSERT_BITS(out[static_cast<size_t>(lo)], want(x, lo, lo + width, flags))
            << c.name << ", flags " << flags << ", window at " << lo;
        if (flags == kMean && c.kind == 5) {
          Exact e;
          for (int i = lo; i < lo + width; ++i) e.add(x[static_cast<size_t>(i)]);
          mean_ties += e.divide(static_cast<uint64_t>(width)).tie;
        }
      }
      // The cases of ties without tails hold exact ties of the mean, which
      // the pair settles, being exact; the tails leave only near ties.
      if (flags == kMean && c.kind == 5 && !c.tails) {
        EXPECT_GT(mean_ties, 0) << c.name;
      }
      bool mean = (flags & kMean) != 0;
      bool fails = mean ? c.mean_fails : c.fails;
      EXPECT_TRUE(!c.most || w.certified > n / 2) << c.name << ", flags " << flags;
      EXPECT_TRUE(!fails || (w.failures > 0 && w.certified > 0)) << c.name << ", flags " << flags;
      EXPECT_TRUE(!c.exact || w.failures == 0) << c.name << ", flags " << flags;
      EXPECT_TRUE(!c.resets || w.resets > 0) << c.name << ", flags " << flags;
    }
  }
}

}  // namespace
