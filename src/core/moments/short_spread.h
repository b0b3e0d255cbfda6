// The variance (or sd) of a short line, proven from sums kept in pairs of
// doubles (certified_variance.h) in one pass over its values. Building the
// exact sums and their big-integer finish costs more than the values of a
// short line do; the pairs settle almost every line of finite values that
// does not cancel. A line the pairs do not settle (a value not finite and
// kept, fewer than two values, cancellation, range) is refused and goes to
// the exact sums (moment_sums.h) unchanged: the result is the same double
// either way, so every thread count and every path gives the same bits.
//
// The caller holds the default floating-point modes (a DefaultFloatingModes
// of float_modes.h) around a block of lines: the pairs and the bounds hold
// only in them, and checking the control register per line would cost a
// tenth of a short line's time. The block must not unwind (an R caller
// checks for interrupts between blocks), or the caller's modes are lost.
#ifndef MORVANE_CORE_SHORT_SPREAD_H
#define MORVANE_CORE_SHORT_SPREAD_H

#include <cstdint>

#include "core/base/values.h"

namespace mrv {

// Lines longer than this go to the exact sums directly: their set-up and
// finish are a small part of the whole there.
constexpr int64_t kShortLine = 1024;

// The variance (sd) of p[0], p[stride], ..., n values into *out, NaNs
// (R's NA among them) left out with drop_nan, when proven; false leaves
// the line to the exact sums.
bool short_spread(const double *p, int64_t n, int64_t stride, bool drop_nan, bool sd,
                  double *out);
bool short_spread(const int *p, int64_t n, int64_t stride, bool drop_nan, bool sd, double *out);

// By the loader's type (values.h).
template <class Values>
inline bool short_spread_of(const typename Values::element *p, int64_t n, int64_t stride,
                            bool drop_nan, bool sd, double *out) {
  if (n > kShortLine || n < 2) return false;
  return short_spread(p, n, stride, drop_nan, sd, out);
}

}  // namespace mrv

#endif  // MORVANE_CORE_SHORT_SPREAD_H
