// Short lines' variances from pairs (short_spread.h).
#include "core/moments/short_spread.h"

#include <cmath>

#include "core/base/bits.h"
#include "core/base/build.h"
#include "core/exact_product/two_product.h"
#include "core/exact_product/two_product_fma.h"
#include "core/moments/certified_variance.h"

namespace mrv {

namespace {

// The pairs' bound for k values added from zero without renormalising, as
// for the grouped variances: |l| grows to 2 k u M, so k operations lose at
// most (k + 2)^2 2^-105 M, M bounding every term and partial sum. The
// squares' partial sums are at most (h2 + |l2|) (1 + 2^-20), those of the
// values at most sqrt(k S2) (Cauchy-Schwarz).
constexpr double kShortPerOperation = 0x1p-105;
constexpr double kShortSquaresWiden = 1 + 0x1p-20;

inline double loaded(const double *p) { return *p; }
// An integer NA loads as a NaN: refused, or left out with drop_nan.
inline double loaded(const int *p) { return int_values::at(p); }

template <bool kFma, class T>
[[gnu::always_inline]] inline bool line_pass(const T *p, int64_t n, int64_t stride,
                                             bool drop_nan, bool sd, double *out) {
  using namespace certified;
#ifdef MRV_HAVE_LANES2
  // As two lanes (h1, h2) and (l1, l2): pairs_add's steps, half the
  // operations (certified_variance.h).
  moment_lanes v{{0, 0}, {0, 0}};
#else
  moment_pairs s{0, 0, 0, 0};
#endif
  int64_t k = 0;
  for (int64_t i = 0; i < n; ++i) {
    double x = loaded(p + i * stride);
    uint64_t b = bits_of(x);
    if (is_nonfinite_bits(b)) [[unlikely]] {
      // An infinity, or a NaN kept: the exact sums give NaN or NA.
      if (!drop_nan || !is_nan_bits(b)) return false;
      continue;
    }
#ifdef MRV_HAVE_LANES2
    lanes_add<kFma>(v, x);
#else
    pairs_add<kFma>(s, x);
#endif
    ++k;
  }
#ifdef MRV_HAVE_LANES2
  moment_pairs s{v.h[0], v.l[0], v.h[1], v.l[1]};
#endif
  if (k < 2) return false;
  double kd = static_cast<double>(k);
  double m2 = (s.h2 + std::fabs(s.l2)) * kShortSquaresWiden;
  double m1 = std::sqrt(kd * m2) * kBoundWiden;
  double growth = (kd + 2) * (kd + 2) * kShortPerOperation * kBoundWiden;
  double d = kd * (kd - 1);
  return proven_moment<kFma>(s, growth * m1, growth * m2 + kd * kSquareUnderflow, kd, d, 1 / d,
                             sd, out);
}

template <class T>
bool line_split(const T *p, int64_t n, int64_t stride, bool drop_nan, bool sd, double *out) {
  return line_pass<false>(p, n, stride, drop_nan, sd, out);
}

#ifdef MRV_HAVE_FMA_LANES
template <class T>
MRV_FMA_TARGET bool line_fused(const T *p, int64_t n, int64_t stride, bool drop_nan, bool sd,
                               double *out) {
  return line_pass<true>(p, n, stride, drop_nan, sd, out);
}
#endif

template <class T>
bool line_by_path(const T *p, int64_t n, int64_t stride, bool drop_nan, bool sd, double *out) {
  // By fused multiply-add where the processor has it (the same outputs).
#ifdef MRV_HAVE_FMA_LANES
  if (product_path() == ProductPath::fma) return line_fused(p, n, stride, drop_nan, sd, out);
#endif
  return line_split(p, n, stride, drop_nan, sd, out);
}

}  // namespace

bool short_spread(const double *p, int64_t n, int64_t stride, bool drop_nan, bool sd,
                  double *out) {
  return line_by_path(p, n, stride, drop_nan, sd, out);
}

bool short_spread(const int *p, int64_t n, int64_t stride, bool drop_nan, bool sd, double *out) {
  return line_by_path(p, n, stride, drop_nan, sd, out);
}

}  // namespace mrv
