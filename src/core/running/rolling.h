// Exact sums over windows that slide along a vector, and running sums that
// only grow. Values enter and leave the window exactly, so no window ever
// inherits an error from the ones before it; every output is the exact sum
// (or exact mean) of its window, rounded once (to nearest, ties to even).
//
// The sum is kept in one of two forms. While the values held span few
// enough bits, a 128-bit fixed-point integer in units of 2^unit holds it: an
// update is an integer add and a rounding reads two words. Otherwise the
// small accumulator holds it, in normal form. Infinities and NaNs never
// enter either: they are counted, so a window that has slid past one is
// finite again. Outputs resolve, in this order: a missing-value NaN (low
// word 1954, R's NA) held gives that NA; another NaN gives the quiet NaN;
// both infinities give the quiet NaN; one infinity gives it; otherwise the
// exact value. A mean of no values is the quiet NaN, a sum of none +0.
#ifndef MORVANE_CORE_ROLLING_H
#define MORVANE_CORE_ROLLING_H

#include "core/accumulator/sacc.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  SACC_ROLL_MEAN = 1,      // outputs are means (sum divided by the values held)
  SACC_ROLL_SKIP_NAN = 2,  // NaNs (NA included) are not held at all
  SACC_ROLL_MAX_WIDTH = 2147483647
};

// The exact sum of the values held. Private to the core; callers only
// allocate it (it is plain data, fine on the stack).
typedef struct sacc_exact_window {
  uint64_t fixed_low;   // the fixed-point sum, two's complement, low word
  uint64_t fixed_high;  // and high word
  int32_t unit;         // weight 2^unit of the fixed-point sum's bit 0
  int32_t slow;         // 1 when `acc` holds the sum instead
  int32_t top;          // `acc`'s top chunk (normal form)
  int32_t headroom;     // bits reserved for the count of values held
  int32_t flags;        // SACC_ROLL_*
  int32_t planned;      // the unit was chosen from a plan of every value
  int64_t held;         // values held (NaNs excluded under SKIP_NAN)
  int64_t nonzero;      // finite nonzero values held
  int64_t missing, nan, pos_inf, neg_inf;
  int64_t slow_steps;   // updates since the slow form was last chosen
  sacc_small_accumulator acc;
} sacc_exact_window;

// A window [lo, hi) over x[0, n). A sum or a mean slides through a
// certified pair while that decides the rounding (rolling.cpp), and
// through `window` otherwise.
typedef struct sacc_window {
  const double *x;
  int64_t n;
  int64_t lo;
  int64_t hi;
  sacc_exact_window window;
  int32_t stale;        // 1 when `window` missed the pair's slides: rebuild first
  int32_t paired;       // 1 when the pair holds the window's sum
  int32_t crowding;     // pair failures in a row soon after it was set
  int32_t padding;
  int64_t pair_steps;   // slides since the pair was set
  int64_t wait;         // slides through `window` before the pair is tried again
  int64_t certified;    // slides the pair certified, in all
  int64_t failures;     // slides the pair could not certify, in all
  int64_t resets;       // of those, slides whose output came from setting the pair
  double high, low;     // the pair: |S - (high + low)| <= 2 spread
  double spread;
} sacc_window;

// An empty window over x; no window later asked for may hold more than
// max_width values (at most SACC_ROLL_MAX_WIDTH).
void sacc_window_init(sacc_window *w, const double *x, int64_t n, int64_t max_width, int32_t flags);

// Moves the window to [lo, hi) (0 <= lo <= hi <= n) and returns its value.
double sacc_window_move(sacc_window *w, int64_t lo, int64_t hi);

// Slides the window by one, count times: out[j] is the value of
// [lo + j + 1, hi + j + 1). The window must stay within x.
void sacc_window_slide(sacc_window *w, int64_t count, double *out);

// A running sum: every output is the exact sum of all values taken so far.
typedef struct sacc_cumulative {
  sacc_exact_window window;
  int32_t plan_top;  // the planned values: |v| < 2^plan_top
  int32_t plan_low;  // and each a multiple of 2^plan_low
  int32_t started;
  int32_t padding;
} sacc_cumulative;

// A running sum that will take at most `terms` values.
void sacc_cumulative_init(sacc_cumulative *c, int64_t terms);
// Before the first value: widens the plan by n values, x[0], x[stride], ...
// The plan lets the running sum choose its form once, knowing its values.
void sacc_cumulative_expect(sacc_cumulative *c, const double *x, int64_t n, int64_t stride);
// Takes x[0], x[stride], ... (n values), writing each running value to
// out[0], out[out_stride], ...
void sacc_cumulative_along(sacc_cumulative *c, const double *x, int64_t n, int64_t stride,
                           double *out, int64_t out_stride);
// count running sums side by side: c[i] plans x[i], or takes x[i] and
// writes out[i].
void sacc_cumulative_expect_across(sacc_cumulative *c, int64_t count, const double *x);
void sacc_cumulative_across(sacc_cumulative *c, int64_t count, const double *x, double *out);

#ifdef __cplusplus
}  // extern "C"

static_assert(std::is_trivially_copyable_v<sacc_window>, "plain data");
static_assert(std::is_trivially_copyable_v<sacc_cumulative>, "plain data");
#endif

#endif  // MORVANE_CORE_ROLLING_H
