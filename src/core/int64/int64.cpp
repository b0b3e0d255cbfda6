#include "core/int64/int64.h"

#include "core/accumulator/sacc.h"

namespace mrv {

namespace {

constexpr double kTwo32 = 4294967296.0;  // 2^32
constexpr double kTwo64 = kTwo32 * kTwo32;
constexpr double kTwo96 = kTwo64 * kTwo32;

// Values per block of the halves' sums: 2^30 lower halves (each below
// 2^32) sum below 2^62, and as many upper halves to at most 2^61.
constexpr int64_t kHalvesBlock = int64_t{1} << 30;

// s += h * 2^32, h signed.
void int128_add_times_2_32(int128 *s, int64_t h) {
  uint64_t lo = static_cast<uint64_t>(h) << 32;
  uint64_t hi = static_cast<uint64_t>(h >> 32);  // the sign extends
  uint64_t sum = s->lo + lo;
  s->hi += hi + (sum < lo ? 1 : 0);
  s->lo = sum;
}

// The 128-bit value as four exact doubles: the signed top 32 bits and three
// unsigned 32-bit pieces, each scaled by its power of two (exactly, as a
// value of at most 32 bits times a power of two is a double).
void int128_pieces(int128 s, double piece[4]) {
  piece[0] = static_cast<double>(static_cast<int32_t>(static_cast<uint32_t>(s.hi >> 32))) * kTwo96;
  piece[1] = static_cast<double>(static_cast<uint32_t>(s.hi)) * kTwo64;
  piece[2] = static_cast<double>(static_cast<uint32_t>(s.lo >> 32)) * kTwo32;
  piece[3] = static_cast<double>(static_cast<uint32_t>(s.lo));
}

void int128_to_accumulator(int128 s, sacc_small_accumulator *acc) {
  double piece[4];
  int128_pieces(s, piece);
  sacc_small_init(acc);
  sacc_small_addv(acc, piece, 4);
}

}  // namespace

void int64_sum_add(int64_sum *s, const int64_t *v, int64_t n, bool na_rm) {
  for (int64_t start = 0; start < n; start += kHalvesBlock) {
    int64_t m = n - start < kHalvesBlock ? n - start : kHalvesBlock;
    const int64_t *p = v + start;
    // Each value as its signed upper and unsigned lower 32 bits, summed
    // apart without a carry chain: the sums of 2^30 halves cannot overflow.
    uint64_t low = 0;
    int64_t high = 0;
    int64_t nas = 0;
    for (int64_t i = 0; i < m; ++i) {
      bool na = p[i] == kInt64Na;
      int64_t x = na ? 0 : p[i];
      nas += na;
      low += static_cast<uint32_t>(static_cast<uint64_t>(x));
      high += x >> 32;
    }
    int128_add(&s->sum, static_cast<int64_t>(low));  // below 2^62
    int128_add_times_2_32(&s->sum, high);
    s->kept += m - nas;
    if (nas > 0 && !na_rm) s->saw_na = true;
  }
}

void int64_rows_add(int64_sum *sums, const int64_t *v, int64_t n, bool na_rm) {
  for (int64_t i = 0; i < n; ++i) {
    if (v[i] == kInt64Na) [[unlikely]] {
      if (!na_rm) sums[i].saw_na = true;
      continue;
    }
    int128_add(&sums[i].sum, v[i]);
    ++sums[i].kept;
  }
}

void int64_groups_add(int64_sum *sums, const int64_t *v, const int *group, int64_t n,
                      bool na_rm) {
  for (int64_t i = 0; i < n; ++i) {
    int64_sum *s = &sums[group[i] - 1];
    if (v[i] == kInt64Na) [[unlikely]] {
      if (!na_rm) s->saw_na = true;
      continue;
    }
    int128_add(&s->sum, v[i]);
    ++s->kept;
  }
}

bool int128_to_int64(int128 s, int64_t *out) {
  int64_t low = static_cast<int64_t>(s.lo);
  // It fits when the high word is the sign extension of the low one.
  uint64_t extension = low < 0 ? ~uint64_t{0} : 0;
  if (s.hi != extension || low == kInt64Na) return false;
  *out = low;
  return true;
}

double int128_round(int128 s) {
  sacc_small_accumulator acc;
  int128_to_accumulator(s, &acc);
  return sacc_small_round(&acc);
}

double int128_div(int128 s, uint32_t divisor) {
  sacc_small_accumulator acc;
  int128_to_accumulator(s, &acc);
  return sacc_small_div_unsigned(&acc, divisor);
}

bool int64_cumsum(const int64_t *v, int64_t *out, int64_t n, int64_t start) {
  int64_t i = 0;
  bool overflow = false;
  if (start != kInt64Na) {
    int128 running = {0, 0};
    int128_add(&running, start);
    for (; i < n && v[i] != kInt64Na; ++i) {
      int128_add(&running, v[i]);
      if (!int128_to_int64(running, &out[i])) {
        overflow = true;
        break;
      }
    }
  }
  for (; i < n; ++i) out[i] = kInt64Na;
  return overflow;
}

void int64_window_init(int64_window *w, const int64_t *v) {
  *w = int64_window{v, 0, 0, {0, 0}, 0};
}

namespace {

// The minimum value is NA, so -v never overflows.
inline void window_step(int64_window *w, int64_t v, bool enter) {
  if (v == kInt64Na) [[unlikely]] {
    w->nas += enter ? 1 : -1;
    return;
  }
  int128_add(&w->sum, enter ? v : -v);
}

}  // namespace

void int64_window_move(int64_window *w, int64_t lo, int64_t hi) {
  if (lo < w->lo || hi < w->hi || lo >= w->hi) {
    w->sum = {0, 0};
    w->nas = 0;
    w->lo = w->hi = lo;
  }
  for (int64_t i = w->hi; i < hi; ++i) window_step(w, w->v[i], true);
  for (int64_t i = w->lo; i < lo; ++i) window_step(w, w->v[i], false);
  w->lo = lo;
  w->hi = hi;
}

int64_sum int64_window_state(const int64_window *w, bool na_rm) {
  return int64_sum{w->sum, w->hi - w->lo - w->nas, w->nas > 0 && !na_rm};
}

void int64_halves(const int64_t *v, int64_t n, double na, bool negate, double *high,
                  double *low) {
  for (int64_t i = 0; i < n; ++i) {
    if (v[i] == kInt64Na) [[unlikely]] {
      high[i] = na;
      low[i] = na;
      continue;
    }
    int64_t x = negate ? -v[i] : v[i];
    // The arithmetic shift keeps the sign in the high half; the low half is
    // what the shift dropped, always nonnegative.
    high[i] = static_cast<double>(x >> 32) * kTwo32;
    low[i] = static_cast<double>(static_cast<uint32_t>(static_cast<uint64_t>(x)));
  }
}

}  // namespace mrv
