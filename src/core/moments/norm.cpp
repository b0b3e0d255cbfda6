// The norms of norm.h: blocks whose values all square exactly go to the
// exact products of the moments; a block with a value out of that range, or
// not finite, is taken value by value.
#include "core/moments/norm.h"

#include <cmath>

#include "core/base/bits.h"
#include "core/base/float_modes.h"
#include "core/base/nonfinite.h"
#include "core/moments/moment_sums.h"
#include "core/moments/moments.h"
#include "core/running/window_moments.h"

namespace mrv {

namespace {

constexpr double kSquareHigh = 0x1p511;  // as in window_moments.cpp
constexpr double kSquareLow = 0x1p-485;

}  // namespace

void squares_start(square_sums *s, sacc_large_accumulator *large) {
  acc_slot_start(&s->squares, large);
  sacc_small_init(&s->squares_high);
  sacc_small_init(&s->squares_low);
  s->scaled = 0;
  s->flags = 0;
}

void squares_add(square_sums *s, const double *x, int64_t n) {
  DefaultFloatingModes modes;  // the squares and scalings hold in these
  for (int64_t start = 0; start < n; start += kThreadBlock) {
    int64_t length = n - start < kThreadBlock ? n - start : kThreadBlock;
    const double *p = x + start;
    // Whether every value squares exactly as it is (zeros do; NaNs fail
    // both comparisons).
    bool plain = true;
    for (int64_t i = 0; i < length; ++i) {
      double a = std::fabs(p[i]);
      plain &= (a >= kSquareLow && a < kSquareHigh) || a == 0.0;
    }
    if (plain) {
      add_exact_products(&s->squares, p, p, length);
      continue;
    }
    for (int64_t i = 0; i < length; ++i) {
      uint8_t flag = nonfinite_flag(p[i]);
      if (flag != 0) {
        s->flags |= flag;
        continue;
      }
      double a = std::fabs(p[i]);
      if ((a >= kSquareLow && a < kSquareHigh) || a == 0.0) {
        add_exact_products(&s->squares, p + i, p + i, 1);
      } else {
        s->scaled += square_into(&s->squares.small, &s->squares_high, &s->squares_low, p[i], 1.0);
      }
    }
  }
}

double squares_root(square_sums *s) {
  slot_finish(&s->squares);
  if (s->flags & NF_NA) return double_of(kRNaBits);
  if (s->flags & NF_NAN) return double_of(kRNanBits);
  if (s->flags & (NF_POSINF | NF_NEGINF)) return double_of(kPosInfBits);
  sacc_small_accumulator zero;
  sacc_small_init(&zero);
  // sqrt(S2) is the standard deviation of n = 2 values with S1 = 0:
  // sqrt((2 S2 - 0) / 2).
  if (s->scaled == 0) return sacc_sd(&zero, &s->squares.small, 2);
  return double_of(scaled_moment(&zero, &s->squares.small, &s->squares_high, &s->squares_low, 2, true));
}

}  // namespace mrv
