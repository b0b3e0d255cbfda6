// The certificate of the variances from pairs (certified_variance.h): what
// it accepts must be the oracle's rounding of the exact moment, and it must
// refuse exact ties, cancellations and the ranges its steps cannot cover.
// Then the rolling and grouped paths built on it, through their fallbacks,
// in every floating-point mode and on both product paths.
#include <cfenv>
#include <cmath>
#include <random>

#include "core/grouped/grouped_moments.h"
#include "core/moments/certified_variance.h"
#include "core/running/window_moments.h"
#include "fp_modes.h"
#include "product_paths.h"
#include "test_support.h"

namespace {

using namespace t::names;
namespace cv = mrv::certified;
const double kNaND = double_of(t::kQNan);

// The pairs of x added from zero and the grouped path's bound for them
// (grouped_moments.cpp): (k + 2)^2 2^-105 times the largest partial sum.
struct Pairs {
  cv::moment_pairs s{0, 0, 0, 0};
  double b1 = 0, b2 = 0;
};

template <bool kFma>
Pairs pairs_of(const std::vector<double> &x) {
  Pairs p;
  double abs_sum = 0, k = static_cast<double>(x.size());
  for (double v : x) {
    cv::pairs_add<kFma>(p.s, v);
    abs_sum += std::fabs(v);
  }
  double growth = (k + 2) * (k + 2) * 0x1p-105 * 2;
  p.b1 = growth * abs_sum * 2;
  p.b2 = growth * (p.s.h2 + std::fabs(p.s.l2)) * 2 + k * cv::kSquareUnderflow;
  return p;
}

// Whether the certificate accepts x; its output into *out.
template <bool kFma>
bool certify(const std::vector<double> &x, bool sd, double *out) {
  Pairs p = pairs_of<kFma>(x);
  double n = static_cast<double>(x.size());
  return cv::proven_moment<kFma>(p.s, p.b1, p.b2, n, n * (n - 1), 1 / (n * (n - 1)), sd, out);
}

uint64_t oracle_moment(const std::vector<double> &x, bool sd) {
  return (sd ? oracle::standard_deviation(x) : oracle::variance(x)).bits;
}

// How many of the calls were accepted, each one checked against the oracle.
template <bool kFma>
int accepted_right(const std::vector<double> &x, const char *what) {
  int accepted = 0;
  for (bool sd : {false, true}) {
    double got;
    if (!certify<kFma>(x, sd, &got)) continue;
    ++accepted;
    EXPECT_EQ(bits_of(got), oracle_moment(x, sd))
        << what << (sd ? ", sd" : ", variance") << ": " << oracle::hex_list(x);
  }
  return accepted;
}

std::vector<double> sample(std::mt19937_64 &g, int kind, int n) {
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> unit;
  std::vector<double> x(static_cast<size_t>(n));
  for (double &v : x) {
    switch (kind) {
      case 0: v = normal(g); break;
      case 1: v = unit(g); break;
      case 2: v = normal(g) * std::pow(10.0, 40 * unit(g) - 20); break;  // wide
      case 3: v = std::ldexp(normal(g), 300); break;
      case 4: v = std::ldexp(normal(g), -300); break;
      case 5: v = std::round(normal(g) * 1000); break;  // whole numbers
      default: v = 1e3 + normal(g); break;              // a mean over the spread
    }
  }
  return x;
}

TEST(CertifiedVariance, AcceptsOnlyTheOraclesRounding) {
  std::mt19937_64 g(20270104);
  for (int kind = 0; kind < 7; ++kind) {
    int accepted = 0, calls = 0;
    for (int n : {2, 3, 10, 100, 1000}) {
      for (int rep = 0; rep < 20; ++rep) {
        std::vector<double> x = sample(g, kind, n);
        accepted += accepted_right<false>(x, "split") + accepted_right<true>(x, "fma");
        calls += 4;
      }
    }
    // Ordinary data is settled here, not by the exact finish.
    EXPECT_GT(accepted, calls * 9 / 10) << "kind " << kind;
  }
}

// Cases the certificate must refuse: the exact moment at a midpoint (only
// the exact finish can break the tie), cancellations that leave the pairs
// too few bits, and the ranges outside its steps.
TEST(CertifiedVariance, RefusesTiesCancellationsAndTheEdges) {
  double a = 0x1p27 - 1;  // a^2 / 2 lies halfway between two doubles
  struct Case {
    const char *name;
    std::vector<double> x;
    bool sd;
  };
  std::vector<double> sd_tie(9, 3.0);
  sd_tie[8] = -3 * 0x1p-53;  // sd (3 + 3 2^-53) / 3 = 1 + 2^-53, a midpoint
  std::vector<double> shifted;
  for (int i = 0; i < 100; ++i) shifted.push_back(1e8 + i * 0x1p-20);
  const Case kCases[] = {
      {"a variance at a midpoint", {0, a}, false},
      {"a root at a midpoint", sd_tie, true},
      {"a small spread over a large mean", shifted, false},
      {"its root", shifted, true},
      {"a zero variance", {2.5, 2.5, 2.5}, false},
      {"one value", {1.0}, false},
      {"squares beyond 2^800", {0x1p420, -0x1p420}, false},
      {"squares below 2^-800", {0x1p-420, -0x1p-420}, false},
      {"an overflowing square", {1e300, 1.0}, true},
      {"a NaN", {1.0, kNaND}, false},
  };
  for (const Case &c : kCases) {
    double got;
    EXPECT_FALSE(certify<false>(c.x, c.sd, &got)) << c.name << ", split";
    EXPECT_FALSE(certify<true>(c.x, c.sd, &got)) << c.name << ", fma";
  }
  // The ties are real: the oracle rounds them to the even neighbour.
  EXPECT_EQ(oracle::variance({0, a}).bits, bits_of(a * a / 2));
  EXPECT_EQ(oracle::standard_deviation(sd_tie).bits, bits_of(1.0));
}

// Around the ties, values a few units of the last place or of the pairs'
// low part away: each is certified right, or refused; some are refused.
TEST(CertifiedVariance, NearTiesAreRightOrRefused) {
  double a = 0x1p27 - 1;
  int refused = 0;
  for (int k = 20; k <= 110; k += 5) {
    for (double sign : {-1.0, 1.0}) {
      std::vector<double> x = {sign * std::ldexp(1.0, -k), a};
      std::vector<double> y(9, 3.0);
      y[8] = -3 * 0x1p-53 + sign * std::ldexp(1.0, -k);
      int right = accepted_right<false>(x, "near the variance tie") +
                  accepted_right<true>(x, "near the variance tie") +
                  accepted_right<false>(y, "near the root tie") +
                  accepted_right<true>(y, "near the root tie");
      refused += 8 - right;
    }
  }
  EXPECT_GT(refused, 0);
}

// The pairs add and remove exactly what the integers would: a value in
// then out leaves the same exact sums (the oracle's moment of what is left).
TEST(CertifiedVariance, RemovalUndoesAnAddition) {
  std::mt19937_64 g(7);
  for (int kind : {0, 1, 5, 6}) {
    std::vector<double> x = sample(g, kind, 50);
    cv::moment_pairs s{0, 0, 0, 0};
    for (double v : x) cv::pairs_add<true>(s, v);
    cv::pairs_add<true>(s, 1e3);
    cv::pairs_remove<true>(s, 1e3);
    cv::pairs_renormalise(s);
    double n = 50, got;
    // 52 operations, every term and partial sum below 2^18, every square
    // and sum of squares below 2^31.
    double growth = 54 * 54 * 0x1p-104;
    double b1 = growth * 0x1p18, b2 = growth * 0x1p31 + 52 * cv::kSquareUnderflow;
    ASSERT_TRUE(cv::proven_moment<true>(s, b1, b2, n, n * (n - 1), 1 / (n * (n - 1)), false, &got))
        << "kind " << kind;
    EXPECT_EQ(bits_of(got), oracle_moment(x, false)) << "kind " << kind;
  }
}

#ifdef MRV_HAVE_LANES2
// The grouped pass's two lanes take the scalar pairs' steps: the same
// values (a zero's sign aside), so the same bounds hold.
TEST(CertifiedVariance, LanesTakeThePairsSteps) {
  std::mt19937_64 g(9);
  for (int kind = 0; kind < 7; ++kind) {
    std::vector<double> x = sample(g, kind, 300);
    cv::moment_pairs s{0, 0, 0, 0};
    cv::moment_lanes l{{0, 0}, {0, 0}};
    for (double v : x) {
      cv::pairs_add<false>(s, v);
      cv::lanes_add<false>(l, v);
      ASSERT_TRUE(s.h1 == l.h[0] && s.h2 == l.h[1] && s.l1 == l.l[0] && s.l2 == l.l[1])
          << "kind " << kind;
    }
  }
}
#endif

// The caller's modes, set around a call; restored after.
template <class F>
void in_every_mode(F &&run) {
  for (int mode : {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
    for (bool flush : {false, true}) {
      std::fesetround(mode);
#ifdef MORVANE_HAVE_FLUSH_MODES
      if (flush) {
        t::FlushToZero modes;
        run(mode, flush);
      } else {
        run(mode, flush);
      }
#else
      if (!flush) run(mode, flush);
#endif
      std::fesetround(FE_TONEAREST);
    }
  }
}

// A series that meets every way out of the certified slides: ordinary
// values, a constant stretch (zero variances, one window at a time), a
// large mean over a small spread (failing long enough to leave for the
// exact slides), subnormal squares, values that cancel to a small sum,
// then ordinary values again.
std::vector<double> mixed_series(std::mt19937_64 &g) {
  std::normal_distribution<double> normal;
  std::vector<double> x;
  for (int i = 0; i < 400; ++i) x.push_back(normal(g));
  for (int i = 0; i < 30; ++i) x.push_back(1.5);
  for (int i = 0; i < 300; ++i) x.push_back(normal(g));
  for (int i = 0; i < 300; ++i) x.push_back(1e8 + std::ldexp(normal(g), -20));
  for (int i = 0; i < 200; ++i) x.push_back(std::ldexp(normal(g), -540));
  for (int i = 0; i < 90; ++i) x.push_back(i % 3 == 0 ? 1e20 : (i % 3 == 1 ? 1.0 : -1e20));
  for (int i = 0; i < 300; ++i) x.push_back(normal(g) * 1e5);
  return x;
}

TEST(CertifiedVariance, RollingInEveryModeAndOnBothPaths) {
  std::mt19937_64 g(3);
  std::vector<double> x = mixed_series(g);
  int64_t n = static_cast<int64_t>(x.size());
  for (const t::ProductPathCase &path : t::product_paths()) {
    t::UsingProductPath using_path(path.path);
    for (int64_t width : {2, 5, 40}) {
      for (int32_t flags : {0, int32_t{mrv::kWindowSd}}) {
        int64_t outputs = n - width + 1;
        std::vector<uint64_t> want(static_cast<size_t>(outputs));
        for (int64_t i = 0; i < outputs; ++i)
          want[static_cast<size_t>(i)] = oracle_moment(
              std::vector<double>(x.begin() + i, x.begin() + i + width), flags != 0);
        in_every_mode([&](int mode, bool flush) {
          std::vector<double> out(static_cast<size_t>(outputs));
          int64_t block = mrv::window_moments_block(width);
          mrv::window_moments_blocks(x.data(), width, flags, 0, outputs, 0, 0,
                                     (outputs + block - 1) / block, 1, out.data());
          EXPECT_EQ(std::fegetround(), mode);
          for (int64_t i = 0; i < outputs; ++i)
            ASSERT_BITS(out[static_cast<size_t>(i)], want[static_cast<size_t>(i)])
                << path.name << ", width " << width << ", flags " << flags << ", mode " << mode
                << (flush ? ", flushing" : "") << ", window at " << i;
        });
      }
    }
  }
}

TEST(CertifiedVariance, GroupedInEveryModeAndOnBothPaths) {
  std::mt19937_64 g(5);
  std::normal_distribution<double> normal;
  const int64_t ngroups = 12, nrow = 3000;
  std::vector<double> x(nrow);
  std::vector<int> codes(nrow);
  for (int64_t i = 0; i < nrow; ++i) {
    int code = 1 + static_cast<int>(g() % ngroups);
    double v = normal(g);
    if (code == 2) v = 1e8 + std::ldexp(v, -20);  // refused: the exact sums
    if (code == 3) v = 4.0;                        // a zero variance
    // Squares below the certificate's range, too wide for the integers:
    // gathered.
    if (code == 4) v = std::ldexp(v, i % 2 ? -420 : -560);
    if (code == 5) v = std::ldexp(v, -530);        // subnormal squares
    if (code == 6 && i % 7 == 0) v = kNaND;     // NA or skipped
    if (code == 7 && i % 11 == 0) v = t::kInf;
    x[i] = v;
    codes[i] = code;
  }
  codes[0] = ngroups;  // a group of one row
  for (int64_t i = 1; i < nrow; ++i)
    if (codes[i] == ngroups) codes[i] = 1;
  std::vector<int64_t> sizes(ngroups), start(ngroups + 1);
  std::vector<int> order(nrow);
  mrv::group_sizes(codes.data(), nrow, ngroups, sizes.data());
  mrv::group_rows(codes.data(), nrow, ngroups, order.data(), start.data());
  for (const t::ProductPathCase &path : t::product_paths()) {
    t::UsingProductPath using_path(path.path);
    for (int32_t flags = 0; flags < 4; ++flags) {
      std::vector<uint64_t> want(ngroups);
      for (int64_t grp = 0; grp < ngroups; ++grp) {
        std::vector<double> values;
        for (int64_t i = 0; i < nrow; ++i)
          if (codes[i] == grp + 1) values.push_back(x[i]);
        bool skip = (flags & mrv::kWindowSkipNan) != 0;
        std::vector<double> finite;
        bool nan = false, inf = false;
        int64_t held = 0;
        for (double v : values) {
          if (std::isnan(v) && skip) continue;
          ++held;
          if (std::isnan(v)) nan = true;
          else if (std::isinf(v)) inf = true;
          else finite.push_back(v);
        }
        want[grp] = nan || held < 2 ? 0x7FF00000000007A2ULL
                    : inf           ? t::kQNan
                                    : oracle_moment(finite, (flags & mrv::kWindowSd) != 0);
      }
      in_every_mode([&](int mode, bool flush) {
        std::vector<mrv::group_pairs> pairs(ngroups);
        std::vector<mrv::group_sums> sums(ngroups);
        std::vector<double> out(ngroups), scratch(nrow);
        int64_t refused;
        int64_t slow = mrv::grouped_moments_stream(x.data(), nrow, codes.data(), ngroups,
                                                   sizes.data(), flags, true, pairs.data(),
                                                   sums.data(), out.data(), &refused);
        EXPECT_GT(slow, 0);
        EXPECT_GE(refused, 4);  // the large mean, the zero variance and the two tiny ones
        mrv::grouped_moments_column(x.data(), order.data(), start.data(), ngroups, flags,
                                    scratch.data(), out.data(), sums.data());
        EXPECT_EQ(std::fegetround(), mode);
        for (int64_t grp = 0; grp < ngroups; ++grp)
          ASSERT_BITS(out[grp], want[grp]) << path.name << ", flags " << flags << ", mode "
                                           << mode << (flush ? ", flushing" : "") << ", group "
                                           << grp + 1;
      });
    }
  }
}

}  // namespace
