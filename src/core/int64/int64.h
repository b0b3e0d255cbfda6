// Exact arithmetic on 64-bit integers, as R's integer64 class holds them (the
// bits of each double are a two's complement int64; the minimum value stands
// for NA). Sums are kept in 128 bits, so they never overflow on the way, and
// every value reaches the double accumulators as two halves that are exact
// doubles.
#ifndef MORVANE_CORE_INT64_H
#define MORVANE_CORE_INT64_H

#include <cstdint>

namespace mrv {

constexpr int64_t kInt64Na = INT64_MIN;

// A signed 128-bit integer in two's complement: hi * 2^64 + lo, hi read as
// signed. Any sum of fewer than 2^64 int64 values fits, so no sum of an R
// vector (at most 2^52 elements) can overflow it.
struct int128 {
  uint64_t lo;
  uint64_t hi;
};

inline void int128_add(int128 *s, int64_t v) {
  uint64_t u = static_cast<uint64_t>(v);
  uint64_t lo = s->lo + u;
  // The sign extension of v, then the carry out of the low word.
  s->hi += (v < 0 ? ~uint64_t{0} : 0) + (lo < u ? 1 : 0);
  s->lo = lo;
}

// The state of one exact integer sum: the sum of the values kept, their
// number, and whether an NA was met (and not removed).
struct int64_sum {
  int128 sum;
  int64_t kept;
  bool saw_na;
};

inline void int64_sum_init(int64_sum *s) { *s = int64_sum{{0, 0}, 0, false}; }

// Adds n values; NAs are dropped under na_rm, else remembered.
void int64_sum_add(int64_sum *s, const int64_t *v, int64_t n, bool na_rm);

// Adds a column of n values into n row sums: sums[i] += v[i].
void int64_rows_add(int64_sum *sums, const int64_t *v, int64_t n, bool na_rm);

// Adds n values into the sums of their groups: sums[group[i] - 1] += v[i]
// (groups are 1-based, as R's match() gives them).
void int64_groups_add(int64_sum *sums, const int64_t *v, const int *group, int64_t n,
                      bool na_rm);

// The sum as an int64: false when it does not fit (the minimum value is NA,
// so it does not fit either).
bool int128_to_int64(int128 s, int64_t *out);

// The sum of `s` as a double, rounded once to nearest (ties to even).
double int128_round(int128 s);

// s / divisor rounded once to nearest (ties to even); divisor > 0.
double int128_div(int128 s, uint32_t divisor);

// Running sums: out[i] = start + v[0] + ... + v[i] as an int64, and NA from
// the first NA or the first sum that does not fit on (all NA when start is
// NA). Returns true when a sum did not fit (before any NA). A long vector is
// summed in blocks, each started from the last sum of the one before.
bool int64_cumsum(const int64_t *v, int64_t *out, int64_t n, int64_t start);

// A window [lo, hi) sliding along v: moving it adds the values that enter
// and subtracts those that leave, exactly, so every window's sum is exact
// whatever came before. A move that goes back starts over from the new
// window, so it never costs more than the new window's width plus the
// distance moved.
struct int64_window {
  const int64_t *v;
  int64_t lo;
  int64_t hi;
  int128 sum;    // of the values other than NA in [lo, hi)
  int64_t nas;   // the NAs in [lo, hi)
};

void int64_window_init(int64_window *w, const int64_t *v);

void int64_window_move(int64_window *w, int64_t lo, int64_t hi);

// The window as an int64_sum: its NAs are dropped under na_rm, else met.
int64_sum int64_window_state(const int64_window *w, bool na_rm);

// Each value as two exact doubles, high[i] + low[i] == v[i]: the upper 32
// bits (signed, times 2^32) and the lower 32 bits (unsigned). An NA gives
// `na` in both; `negate` gives the halves of -v[i] (never out of range, as
// the minimum value is NA).
void int64_halves(const int64_t *v, int64_t n, double na, bool negate, double *high,
                  double *low);

}  // namespace mrv

#endif  // MORVANE_CORE_INT64_H
