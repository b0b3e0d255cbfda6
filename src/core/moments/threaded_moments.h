// The exact sums under the moments (moment_sums.h, weighted_sums.h) on
// threads. The input is cut into one contiguous part per thread, each part
// summed into sums of its own, and the parts merged exactly: the merged
// sums are the exact sums of the whole, so the moment finished from them
// (moments.h) has the same bits for every thread count. A matrix's columns
// or rows may instead be cut among the threads, each thread forming whole
// columns (rows) and writing its own range of the result.
//
// The parts and their large accumulators are the caller's memory.
#ifndef MORVANE_CORE_THREADED_MOMENTS_H
#define MORVANE_CORE_THREADED_MOMENTS_H

#include <cstdint>

#include "core/base/float_modes.h"
#include "core/moments/moment_sums.h"
#include "core/moments/short_spread.h"
#include "core/moments/weighted_sums.h"
#include "core/threads/threaded.h"

namespace mrv {

// Sets up the nthreads parts, each on the thread that fills it and on its
// own kSpreadLarge large accumulators of `large`.
inline void threads_spread_start(spread_sums *parts, sacc_large_accumulator *large,
                                 int nthreads) {
  threads_for_parts(nthreads, nthreads, [&](int t, int64_t, int64_t) {
    spread_start(&parts[t], large + kSpreadLarge * t);
  });
}

// The same for pairs (the squares as pair_start takes them).
inline void threads_pair_start(pair_sums *parts, sacc_large_accumulator *large, int nthreads,
                               bool squares = true) {
  threads_for_parts(nthreads, nthreads, [&](int t, int64_t, int64_t) {
    pair_start(&parts[t], large + kPairLarge * t, squares);
  });
}

// x[0, n) cut among the threads, part t into parts[t].
template <class Values>
void threads_spread_add(spread_sums *parts, int nthreads, const typename Values::element *x,
                        int64_t n, bool drop_nan) {
  threads_for_parts(nthreads, n, [&](int t, int64_t first, int64_t count) {
    spread_add<Values>(&parts[t], x + first, count, 1, drop_nan);
  });
}

template <class XValues, class YValues>
void threads_pair_add(pair_sums *parts, int nthreads, const typename XValues::element *x,
                      const typename YValues::element *y, int64_t n, bool pairwise, bool cor) {
  threads_for_parts(nthreads, n, [&](int t, int64_t first, int64_t count) {
    pair_add<XValues, YValues>(&parts[t], x + first, y + first, count, pairwise, cor);
  });
}

// The spreads of lines [first, end) of a matrix cut among the threads;
// out[k] gets line k, of `length` values, which add_line(sums, k) adds.
// Each thread forms its lines one after another in parts[t], on its own
// large accumulators from kLargeThreshold values on.
template <class AddLine>
void threads_lines(int64_t length, int64_t first, int64_t end, bool sd, spread_sums *parts,
                   sacc_large_accumulator *large, int nthreads, double *out, AddLine add_line) {
  bool use_large = length >= kLargeThreshold;
  threads_for_parts(nthreads, end - first, [&](int t, int64_t begin, int64_t count) {
    for (int64_t k = first + begin; k < first + begin + count; ++k) {
      spread_start(&parts[t], use_large ? large + kSpreadLarge * t : nullptr);
      add_line(&parts[t], k);
      out[k] = spread_value(&parts[t], sd);
    }
  });
}

// threads_lines with each short line first offered to try_line(k, &out[k])
// (short_spread.h), which may settle it; the others as threads_lines forms
// them. Each thread holds the default floating-point modes the pairs need
// over its lines (the exact sums do not depend on them).
template <class TryLine, class AddLine>
void threads_tried_lines(int64_t length, int64_t first, int64_t end, bool sd, spread_sums *parts,
                         sacc_large_accumulator *large, int nthreads, double *out,
                         TryLine try_line, AddLine add_line) {
  bool use_large = length >= kLargeThreshold;
  bool short_lines = length <= kShortLine;
  threads_for_parts(nthreads, end - first, [&](int t, int64_t begin, int64_t count) {
    DefaultFloatingModes modes;
    for (int64_t k = first + begin; k < first + begin + count; ++k) {
      if (short_lines && try_line(k, &out[k])) continue;
      spread_start(&parts[t], use_large ? large + kSpreadLarge * t : nullptr);
      add_line(&parts[t], k);
      out[k] = spread_value(&parts[t], sd);
    }
  });
}

// Lines of loaded values: line k has `length` values from
// data + k * line_step, `stride` apart (columns: line_step nrow, stride 1;
// rows: line_step 1, stride nrow).
template <class Values>
void threads_line_spreads(const typename Values::element *data, int64_t length,
                          int64_t line_step, int64_t stride, int64_t first, int64_t end,
                          bool drop_nan, bool sd, spread_sums *parts,
                          sacc_large_accumulator *large, int nthreads, double *out) {
  threads_lines(length, first, end, sd, parts, large, nthreads, out,
                [&](spread_sums *s, int64_t k) {
                  spread_add<Values>(s, data + k * line_step, length, stride, drop_nan);
                });
}

// The integer halves of values [0, n) cut among the threads.
inline void threads_spread_add_halves(spread_sums *parts, int nthreads, const double *high,
                                      const double *low, int64_t n, bool drop_nan) {
  threads_for_parts(nthreads, n, [&](int t, int64_t first, int64_t count) {
    spread_add_halves(&parts[t], high + first, low + first, count, 1, drop_nan);
  });
}

inline void threads_pair_add_halves(pair_sums *parts, int nthreads, const double *xh,
                                    const double *xl, const double *yh, const double *yl,
                                    int64_t n, bool pairwise, bool cor) {
  threads_for_parts(nthreads, n, [&](int t, int64_t first, int64_t count) {
    pair_add_halves(&parts[t], xh + first, xl + first, yh + first, yl + first, count, pairwise,
                    cor);
  });
}

inline void threads_weighted_add_halves(weighted_sums *parts, int nthreads, const double *xh,
                                        const double *xl, const double *wh, const double *wl,
                                        int64_t n, bool drop_nan) {
  threads_for_parts(nthreads, n, [&](int t, int64_t first, int64_t count) {
    weighted_add_halves(&parts[t], xh + first, xl + first, wh + first, wl + first, count,
                        drop_nan);
  });
}

inline void threads_weighted_start(weighted_sums *parts, sacc_large_accumulator *large,
                                   int nthreads) {
  threads_for_parts(nthreads, nthreads, [&](int t, int64_t, int64_t) {
    weighted_start(&parts[t], large + kWeightedLarge * t);
  });
}

template <class XValues, class WValues>
void threads_weighted_add(weighted_sums *parts, int nthreads, const typename XValues::element *x,
                          const typename WValues::element *w, int64_t n, bool drop_nan) {
  threads_for_parts(nthreads, n, [&](int t, int64_t first, int64_t count) {
    weighted_add<XValues, WValues>(&parts[t], x + first, w + first, count, drop_nan);
  });
}

}  // namespace mrv

#endif  // MORVANE_CORE_THREADED_MOMENTS_H
