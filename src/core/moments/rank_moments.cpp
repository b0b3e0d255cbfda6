#include "core/moments/rank_moments.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "core/accumulator/sacc.h"
#include "core/base/bits.h"
#include "core/base/nonfinite.h"
#include "core/exact_product/two_product.h"
#include "core/moments/bigint.h"
#include "core/moments/moments.h"

namespace mrv {

namespace {

// s + e == a + b exactly (Knuth's two-sum; no product, so no contraction).
inline void two_sum(double a, double b, double &s, double &e) {
  s = rounded(a + b);
  double bb = rounded(s - a);
  e = rounded(rounded(a - rounded(s - bb)) + rounded(b - bb));
}

inline void add_product(sacc_small_accumulator *acc, double u, double v, bool &odd) {
  TwoProduct p = two_product(u, v);
  if (is_nonfinite_value(p.product)) odd = true;
  sacc_small_add1(acc, p.product);
  sacc_small_add1(acc, p.error);
}

}  // namespace

double centered_spread(const double *x, int64_t n, int64_t stride, double center, bool drop_nan,
                       bool root) {
  const double na = double_of(kRNaBits);
  if (is_nan_value(center)) return na;
  sacc_small_accumulator squares;
  sacc_small_init(&squares);
  uint64_t count = 0;
  bool missing = false, odd = !std::isfinite(center);
  for (int64_t i = 0; i < n; ++i) {
    double v = x[i * stride];
    if (is_nan_value(v)) {
      missing = missing || !drop_nan;
      continue;
    }
    ++count;
    if (odd || missing) continue;  // the result is decided; only the count goes on
    double s, e;
    two_sum(v, -center, s, e);
    if (!std::isfinite(s)) {
      odd = true;
      continue;
    }
    add_product(&squares, s, s, odd);
    add_product(&squares, s, 2 * e, odd);  // 2 e is exact: |e| <= ulp(s) / 2
    add_product(&squares, e, e, odd);
  }
  if (missing || count < 2) return na;
  if (odd || squares.nan != 0 || squares.inf != 0) return double_of(kRNanBits);
  // (n T - 0^2) / (n (n - 1)) is T / (n - 1): the variance of a zero sum.
  sacc_small_accumulator zero;
  sacc_small_init(&zero);
  return root ? sacc_sd(&zero, &squares, count) : sacc_variance(&zero, &squares, count);
}

namespace {

inline u128 tied_pairs(uint64_t run) {
  return static_cast<u128>(run) * (run - 1) / 2;
}

// Sorts y[0, n) with `spare` as the buffer; returns the pairs i < j with
// y[i] > y[j]. Bottom-up, stable: an equal value on the right is taken
// after the left one, so ties count no inversion.
u128 sort_counting_inversions(double *y, double *spare, int64_t n) {
  u128 inversions = 0;
  double *from = y, *to = spare;
  for (int64_t width = 1; width < n; width *= 2) {
    for (int64_t lo = 0; lo < n; lo += 2 * width) {
      int64_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
      int64_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) {
        if (from[j] < from[i]) {
          inversions += static_cast<uint64_t>(mid - i);
          to[k++] = from[j++];
        } else {
          to[k++] = from[i++];
        }
      }
      while (i < mid) to[k++] = from[i++];
      while (j < hi) to[k++] = from[j++];
    }
    std::swap(from, to);
  }
  if (from != y) std::memcpy(y, from, static_cast<size_t>(n) * sizeof(double));
  return inversions;
}

}  // namespace

kendall_counts kendall_count(const double *x, const double *y, int64_t n, kendall_pair *p,
                             double *ys, double *spare) {
  kendall_counts out{0, 0, 0};
  if (n < 2) return out;
  for (int64_t i = 0; i < n; ++i) p[i] = {x[i], y[i]};
  // -0 and +0 compare equal, so they tie as the values they are.
  std::sort(p, p + n, [](const kendall_pair &a, const kendall_pair &b) {
    return a.x < b.x || (a.x == b.x && a.y < b.y);
  });
  u128 n0 = tied_pairs(static_cast<uint64_t>(n)), n1 = 0, n2 = 0, n3 = 0;
  uint64_t run_x = 1, run_xy = 1;
  for (int64_t i = 1; i <= n; ++i) {
    bool same_x = i < n && p[i].x == p[i - 1].x;
    bool same_xy = same_x && p[i].y == p[i - 1].y;
    if (same_xy)
      ++run_xy;
    else {
      n3 += tied_pairs(run_xy);
      run_xy = 1;
    }
    if (same_x)
      ++run_x;
    else {
      n1 += tied_pairs(run_x);
      run_x = 1;
    }
  }
  // Sorted by x then y, a pair i < j with y[i] > y[j] has x[i] < x[j]: the
  // inversions of y are exactly the discordant pairs.
  for (int64_t i = 0; i < n; ++i) ys[i] = p[i].y;
  u128 discordant = sort_counting_inversions(ys, spare, n);
  uint64_t run_y = 1;
  for (int64_t i = 1; i <= n; ++i) {
    if (i < n && ys[i] == ys[i - 1])
      ++run_y;
    else {
      n2 += tied_pairs(run_y);
      run_y = 1;
    }
  }
  // concordant = n0 - n1 - n2 + n3 - discordant (the pairs tied in both
  // were taken off twice).
  u128 untied = n0 - n1 - n2 + n3;
  out.score = static_cast<i128>(untied) - 2 * static_cast<i128>(discordant);
  out.x_pairs = n0 - n1;
  out.y_pairs = n0 - n2;
  return out;
}

namespace {

void set_u128(big::Natural &out, u128 v) {
  big::Natural low;
  big::set_u64(out, static_cast<uint64_t>(v >> 64));
  big::shift_left(out, 64);
  big::set_u64(low, static_cast<uint64_t>(v));
  big::add(out, out, low);
}

u128 integer_sqrt(u128 v, bool &inexact) {
  u128 root = 0, bit = static_cast<u128>(1) << 126;
  while (bit > v) bit >>= 2;
  u128 rest = v;
  while (bit != 0) {
    if (rest >= root + bit) {
      rest -= root + bit;
      root = (root >> 1) + bit;
    } else {
      root >>= 1;
    }
    bit >>= 2;
  }
  inexact = rest != 0;
  return root;
}

}  // namespace

double kendall_tau(const kendall_counts &c) {
  if (c.x_pairs == 0 || c.y_pairs == 0) return double_of(kQuietNanBits);
  if (c.score == 0) return 0.0;
  bool negative = c.score < 0;
  u128 s =
      negative ? -static_cast<u128>(c.score) : static_cast<u128>(c.score);
  // s^2 <= x_pairs y_pairs (|tau| <= 1), each below 2^126 for n < 2^32.
  big::Natural a, b, p, q, shifted, quotient;
  set_u128(a, s);
  big::multiply(p, a, a);
  set_u128(a, c.x_pairs);
  set_u128(b, c.y_pairs);
  big::multiply(q, a, b);
  // floor(p 2^k / q) in [2^108, 2^112) for an even k >= 108: its root has
  // 55 or 56 bits, two or three beyond the 53 kept, and the remainders say
  // whether the exact root lies beyond it.
  int64_t k = 110 - (big::bit_length(p) - big::bit_length(q));
  k += k & 1;
  big::assign(shifted, p);
  big::shift_left(shifted, k);
  bool inexact = big::divide(quotient, shifted, q);
  u128 value = 0;
  for (int i = quotient.size - 1; i >= 0; --i) value = (value << 32) | quotient.limb[i];
  bool root_inexact;
  u128 root = integer_sqrt(value, root_inexact);
  inexact = inexact || root_inexact;
  // floor(sqrt(floor(v))) == floor(sqrt(v)); round root + (inexact ? a bit
  // : 0) to 53 bits, ties to even.
  int width = 0;
  for (u128 r = root; r != 0; r >>= 1) ++width;
  int drop = width - 53;
  uint64_t kept = static_cast<uint64_t>(root >> drop);
  u128 rest = root & ((static_cast<u128>(1) << drop) - 1);
  u128 half = static_cast<u128>(1) << (drop - 1);
  if (rest > half || (rest == half && (inexact || (kept & 1) != 0))) ++kept;
  double magnitude = std::ldexp(static_cast<double>(kept), drop - static_cast<int>(k / 2));
  return negative ? -magnitude : magnitude;
}

}  // namespace mrv
