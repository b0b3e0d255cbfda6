// Running sums by group (grouped_running.h).
//
// Each group's pair takes the group's terms by the tracked loop proven in
// certified_running.cpp (steps 1, 2T, 3T, 4, 5T and 6): (T) holds for every
// group on its own, from (0, 0, 0) at the start (B = 0), with k the
// group's terms so far (below 2^44 when n is, as (T) needs). The tracked
// bound, not the bounded loop's u L, because the pair is never resynced
// from an exact sum here: the low part gathers the groups' rounding errors,
// often of one bit each, until s + low' sits on a midpoint, which only a
// bound of zero decides, and the tracked bound stays zero while those
// errors add up exactly. Between stretches of rows every pair is
// renormalized, (high, low) = (RN(high + low), the exact rest), which keeps
// high + low and so (T), and keeps the low part from growing with the
// group's length.
//
// A term the test does not certify leaves the pair sound: the pair goes on
// and the row waits, to be settled after its stretch by the bits the low
// part lost (settle_step). A row that stays undecided, or a pair that met
// an infinity or a NaN, drops the group for good: its pair becomes a NaN,
// which certifies nothing after (w is then a NaN), so the dropped group's
// later rows take the failing branch too and are left for the second pass.
// The second pass sums the whole group afresh, so the outputs certified
// before the drop are written again, with the same bits.
#include "core/running/grouped_running.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/base/bits.h"
#include "core/base/float_modes.h"
#include "core/base/tick.h"
#include "core/exact_product/two_product.h"
#include "core/running/certified_pair.h"
#include "core/running/rolling.h"

namespace mrv {

namespace {

using namespace certified;

// Below this many rows no group reaches 2^44 terms (see the proof's kMaxTaken).
constexpr int64_t kMaxCertifiedRows = int64_t{1} << 44;

// From this many groups the pairs outgrow a core's cache.
constexpr int64_t kFetchedGroups = int64_t{1} << 14;

struct group_pair {
  double high, low, spread;
};

// Round to nearest with gradual underflow and double evaluation, probed
// inside the default modes.
bool default_arithmetic() {
  volatile double one = 1.0, least = 0x1p-1074, least_normal = 0x1p-1022;
  bool nearest = one + 0x1.8p-53 == 1.0 + 0x1p-52 && one + 0x1p-54 == 1.0;
  bool gradual = least + 0.0 != 0.0 && least_normal * 0.5 != 0.0;
  return FLT_EVAL_METHOD == 0 && nearest && gradual;
}

// The group of a code from 0 to ngroups - 1; ngroups or beyond (as
// unsigned) for kNoGroup and for codes out of range.
inline uint64_t group_of(int32_t code, const group_codes &groups) {
  return static_cast<uint64_t>(static_cast<int64_t>(code) - groups.base);
}

// proven() without its early exit, for the rows where the bound is zero
// only now and then: a group's bound turns nonzero at a row of its own, the
// exit is then mispredicted, and the whole test costs less than the miss.
// Both decide alike.
inline bool proven_flat(double s, double low, double r, double bound) {
  double margin = std::fabs(sum_error(s, low, r)) + bound;
  uint64_t bits = bits_of(r);
  uint64_t field = bits & kExponentMask;
  uint64_t half = field - kHalfUlpBelow - ((bits & kFractionMask) == 0 ? kOneBinade : 0);
  return (bound == 0.0) | ((field - kLowestCertified <= kCertifiedSpan) & (margin < double_of(half)));
}

// A term that leaves the pair at a midpoint: low + e lost its last bits f
// (f = low + e - low' exactly) to a low' that sits half a gap from r. The
// sum is s + low' + f + d, |d| <= w = 2 spread before the term (zero when
// the pair was exact), and an f beyond w decides it: nearer to r when f
// points back, beyond the midpoint (to the neighbour 2t away) when it
// points on, as long as |f| + w stays below |t|. An exact pair also gets
// the test with the exact bound |f| in place of 2 spread'. Returns whether
// the output, or a NaN when it stays undecided.
[[gnu::noinline]] double settle_step(double s, double low1, double f, double w, double r) {
  const double undecided = std::numeric_limits<double>::quiet_NaN();
  if (w == 0.0 && proven(s, low1, r, std::fabs(f))) return r;
  const double t = sum_error(s, low1, r);
  const uint64_t bits = bits_of(r);
  const uint64_t field = bits & kExponentMask;
  if (t == 0.0 || !(std::fabs(f) > w) || field - kLowestCertified > kCertifiedSpan) return undecided;
  // The neighbour on t's side: one up in magnitude when t points away from 0.
  const bool outward = std::signbit(t) == std::signbit(r);
  const double next = double_of(outward ? bits + 1 : bits - 1);
  // Adjacent doubles: their difference is exact.
  const double gap = std::fabs(next - r);
  if (!(std::fabs(t + t) == gap) || !(std::fabs(f) + w < std::fabs(t))) return undecided;
  return std::signbit(f) == std::signbit(t) ? next : r;
}

// Rows [begin, end) through the pairs; returns the groups dropped, and the
// first row with a bad code in *bad (-1 for none). With many groups the
// pairs of the rows ahead are fetched early: they are then read from
// memory beyond the cache.
// A row the test left undecided: the group's pair went on (a failed test
// leaves it sound), and the row waits for settle_step() after its stretch,
// out of the loop, whose registers a call would cost.
struct pending_row {
  int64_t row, group;
  double s, low1, f, w;
};
constexpr int64_t kPendingRows = 64;
struct pending_rows {
  pending_row *rows;
  int64_t count;
};

// The pending rows settled, or their groups dropped; returns the groups
// dropped.
int64_t settle_pending(pending_rows *pending, group_pair *pairs, double *out, int64_t *settled) {
  const double dropped = std::numeric_limits<double>::quiet_NaN();
  int64_t drops = 0;
  for (int64_t k = 0; k < pending->count; ++k) {
    const pending_row &w = pending->rows[k];
    group_pair &p = pairs[w.group];
    if (std::isnan(p.high)) continue;
    const double q = settle_step(w.s, w.low1, w.f, w.w, w.s + w.low1);
    if (q == q) {
      out[w.row] = q;
      ++*settled;
    } else {
      p.high = dropped;
      ++drops;
    }
  }
  pending->count = 0;
  return drops;
}

template <bool kManyGroups, bool kFlat>
int64_t certify_rows(const double *x, const group_codes &groups, int64_t begin, int64_t end,
                     group_pair *pairs, double *out, int64_t *bad, pending_rows *pending,
                     int64_t *settled, int64_t *exact) {
  constexpr int64_t kAhead = 16;
  const double dropped = std::numeric_limits<double>::quiet_NaN();
  const uint64_t ngroups = static_cast<uint64_t>(groups.ngroups);
  int64_t drops = 0, zeros = 0;
  for (int64_t i = begin; i < end; ++i) {
    if constexpr (kManyGroups) {
      if (i + kAhead < end) {
        const uint64_t ahead = group_of(groups.codes[i + kAhead], groups);
        __builtin_prefetch(pairs + (ahead < ngroups ? ahead : 0), 1);
      }
    }
    const int32_t c = groups.codes[i];
    const double v = x[i];
    const uint64_t g = group_of(c, groups);
    if (g >= ngroups) [[unlikely]] {
      if (c != kNoGroup) {
        *bad = i;
        break;
      }
      out[i] = v;
      continue;
    }
    group_pair &p = pairs[g];
    // Steps 1, 2T, 3T, 4, 5T, 6 (certified_running.cpp).
    const double high = p.high, low = p.low;
    double s = high + v;
    double e = sum_error(high, v, s);
    double low1 = low + e;
    double f = sum_error(low, e, low1);
    double spread1 = p.spread + std::fabs(f);
    double r = s + low1;
    const double bound = spread1 + spread1;
    if constexpr (kManyGroups) zeros += bound == 0.0;
    if (!(kFlat ? proven_flat(s, low1, r, bound) : proven(s, low1, r, bound))) [[unlikely]] {
      // Only a finite pair goes on: one that met an infinity or a NaN is
      // dropped here, so that every NaN pair is a counted drop.
      const bool finite = std::isfinite(s) && std::isfinite(low1) && std::isfinite(spread1);
      if (pending->count < kPendingRows && finite) {
        pending->rows[pending->count++] = {i, static_cast<int64_t>(g), s, low1, f, p.spread + p.spread};
      } else {
        if (!std::isnan(high)) {
          p.high = dropped;
          ++drops;
        }
        continue;
      }
    }
    out[i] = r;
    p.high = s;
    p.low = low1;
    p.spread = spread1;
  }
  *exact = zeros;
  return drops + settle_pending(pending, pairs, out, settled);
}

// Rows [begin, end) by blocks, each through the form of proven() that
// suits the rows before it: the early exit while nearly every bound is
// zero (sums the pairs hold exactly), the flat test otherwise.
int64_t certify_blocks(const double *x, const group_codes &groups, int64_t begin, int64_t end,
                       group_pair *pairs, double *out, int64_t *bad, pending_rows *pending,
                       int64_t *settled) {
  constexpr int64_t kBlock = 4096;
  int64_t drops = 0;
  bool flat = false;
  for (int64_t i = begin; i < end && *bad < 0; i += kBlock) {
    const int64_t stop = end - i < kBlock ? end : i + kBlock;
    int64_t exact = 0;
    drops += flat ? certify_rows<true, true>(x, groups, i, stop, pairs, out, bad, pending, settled, &exact)
                  : certify_rows<true, false>(x, groups, i, stop, pairs, out, bad, pending, settled, &exact);
    flat = exact * 16 < (stop - i) * 15;
  }
  return drops;
}

// (high, low) = (RN(high + low), the exact rest) for every group not
// dropped: a NaN pair stays one.
void renormalize(group_pair *pairs, int64_t ngroups) {
  for (int64_t g = 0; g < ngroups; ++g) {
    group_pair &p = pairs[g];
    double r = p.high + p.low;
    p.low = sum_error(p.high, p.low, r);
    p.high = r;
  }
}

// The dropped groups' rows, counting-sorted: the rows of the d-th dropped
// group (by group) sit at order[bounds[d], bounds[d + 1]), increasing.
struct dropped_rows {
  int64_t groups;
  int64_t *bounds;
  int64_t *order;
  int64_t largest;
};

dropped_rows sort_dropped(const group_codes &groups, int64_t n, const group_pair *pairs,
                          grouped_alloc alloc) {
  const int64_t ngroups = groups.ngroups;
  const uint64_t limit = static_cast<uint64_t>(ngroups);
  dropped_rows d;
  auto *slot = static_cast<int64_t *>(alloc(static_cast<size_t>(ngroups), sizeof(int64_t)));
  d.groups = 0;
  for (int64_t g = 0; g < ngroups; ++g) slot[g] = std::isnan(pairs[g].high) ? d.groups++ : -1;
  d.bounds = static_cast<int64_t *>(alloc(static_cast<size_t>(d.groups + 1), sizeof(int64_t)));
  std::memset(d.bounds, 0, static_cast<size_t>(d.groups + 1) * sizeof(int64_t));
  for (int64_t i = 0; i < n; ++i) {
    uint64_t g = group_of(groups.codes[i], groups);
    if (g < limit && slot[g] >= 0) ++d.bounds[slot[g] + 1];
  }
  d.largest = 0;
  for (int64_t k = 0; k < d.groups; ++k) {
    d.largest = d.bounds[k + 1] > d.largest ? d.bounds[k + 1] : d.largest;
    d.bounds[k + 1] += d.bounds[k];
  }
  // slot[g] becomes the next free position of the group's rows.
  for (int64_t g = 0; g < ngroups; ++g)
    if (slot[g] >= 0) slot[g] = d.bounds[slot[g]];
  const int64_t rows = d.bounds[d.groups];
  d.order = static_cast<int64_t *>(alloc(static_cast<size_t>(rows > 0 ? rows : 1), sizeof(int64_t)));
  for (int64_t i = 0; i < n; ++i) {
    uint64_t g = group_of(groups.codes[i], groups);
    if (g < limit && slot[g] >= 0) d.order[slot[g]++] = i;
  }
  return d;
}

// Every dropped group afresh, through the exact running sum of its values.
void sum_dropped(const double *x, const dropped_rows &d, grouped_alloc alloc, grouped_tick tick,
                 double *out) {
  const size_t largest = static_cast<size_t>(d.largest > 0 ? d.largest : 1);
  auto *values = static_cast<double *>(alloc(largest, sizeof(double)));
  auto *sums = static_cast<double *>(alloc(largest, sizeof(double)));
  auto *running = static_cast<sacc_cumulative *>(alloc(1, sizeof(sacc_cumulative)));
  int64_t work = 0;
  for (int64_t k = 0; k < d.groups; ++k) {
    const int64_t *rows = d.order + d.bounds[k];
    const int64_t count = d.bounds[k + 1] - d.bounds[k];
    for (int64_t p = 0; p < count; ++p) values[p] = x[rows[p]];
    sacc_cumulative_init(running, count);
    sacc_cumulative_expect(running, values, count, 1);
    sacc_cumulative_along(running, values, count, 1, sums, 1);
    for (int64_t p = 0; p < count; ++p) out[rows[p]] = sums[p];
    work += count + 1;
    if (work >= kTickWork) {
      tick.call(tick.context, work);
      work = 0;
    }
  }
}

}  // namespace

int64_t grouped_running_sums(const double *x, group_codes groups, int64_t n, grouped_alloc alloc,
                             grouped_tick tick, double *out, grouped_running_stats *stats) {
  const int64_t ngroups = groups.ngroups;
  auto *pairs = static_cast<group_pair *>(
      alloc(static_cast<size_t>(ngroups > 0 ? ngroups : 1), sizeof(group_pair)));
  bool usable;
  {
    DefaultFloatingModes modes;
    usable = default_arithmetic() && n < kMaxCertifiedRows;
  }
  const double start = usable ? 0.0 : std::numeric_limits<double>::quiet_NaN();
  for (int64_t g = 0; g < ngroups; ++g) pairs[g] = {start, 0.0, 0.0};
  int64_t drops = usable ? 0 : ngroups;
  int64_t bad = -1, settled = 0, unused = 0;
  pending_rows pending = {
      static_cast<pending_row *>(alloc(static_cast<size_t>(kPendingRows), sizeof(pending_row))), 0};
  for (int64_t i = 0; i < n; i += kTickWork) {
    const int64_t end = n - i < kTickWork ? n : i + kTickWork;
    {
      DefaultFloatingModes modes;
      drops += ngroups > kFetchedGroups
                   ? certify_blocks(x, groups, i, end, pairs, out, &bad, &pending, &settled)
                   : certify_rows<false, false>(x, groups, i, end, pairs, out, &bad, &pending,
                                                &settled, &unused);
      // Costs a pass over the groups: only where they are fewer than the rows.
      if (end < n && ngroups <= kTickWork) renormalize(pairs, ngroups);
    }
    if (bad >= 0) return bad;
    tick.call(tick.context, end - i);
  }
  dropped_rows d{0, nullptr, nullptr, 0};
  if (drops > 0) {
    d = sort_dropped(groups, n, pairs, alloc);
    sum_dropped(x, d, alloc, tick, out);
  }
  if (stats != nullptr) {
    int64_t exact = drops > 0 ? d.bounds[d.groups] : 0;
    int64_t outside = 0;
    for (int64_t i = 0; i < n; ++i) outside += groups.codes[i] == kNoGroup;
    *stats = {n - outside - exact, d.groups, exact, settled};
  }
  return -1;
}

namespace {

// The frame of both integer kernels: each group's sum in 64 bits, taken a
// row further by step(sum, value), which gives the row's output; a row in
// no group keeps its value.
template <typename T, typename Step>
int64_t integer_running_sums(const T *x, const group_codes &groups, int64_t n, grouped_alloc alloc,
                             grouped_tick tick, T *out, Step step) {
  const uint64_t ngroups = static_cast<uint64_t>(groups.ngroups);
  auto *sums = static_cast<int64_t *>(
      alloc(static_cast<size_t>(groups.ngroups > 0 ? groups.ngroups : 1), sizeof(int64_t)));
  for (uint64_t g = 0; g < ngroups; ++g) sums[g] = 0;
  for (int64_t i0 = 0; i0 < n; i0 += kTickWork) {
    const int64_t end = n - i0 < kTickWork ? n : i0 + kTickWork;
    for (int64_t i = i0; i < end; ++i) {
      const int32_t c = groups.codes[i];
      const uint64_t g = group_of(c, groups);
      if (g >= ngroups) {
        if (c != kNoGroup) return i;
        out[i] = x[i];
        continue;
      }
      out[i] = step(sums[g], x[i]);
    }
    tick.call(tick.context, end - i0);
  }
  return -1;
}

}  // namespace

int64_t grouped_int_running_sums(const int32_t *x, group_codes groups, int64_t n, grouped_alloc alloc,
                                 grouped_tick tick, int32_t *out, bool *overflow) {
  // A group's sum, or kDead once it met an NA or left the range.
  constexpr int64_t kDead = INT64_MIN;
  return integer_running_sums(x, groups, n, alloc, tick, out, [overflow](int64_t &s, int32_t v) {
    if (s == kDead || v == INT32_MIN) {
      s = kDead;
      return INT32_MIN;
    }
    // |s| <= INT32_MAX here, so the sum cannot overflow 64 bits.
    s += v;
    if (s > INT32_MAX || s < -INT32_MAX) {
      *overflow = true;
      s = kDead;
      return INT32_MIN;
    }
    return static_cast<int32_t>(s);
  });
}

int64_t grouped_int64_running_sums(const int64_t *x, group_codes groups, int64_t n,
                                   grouped_alloc alloc, grouped_tick tick, int64_t *out,
                                   bool *overflow) {
  // A group's sum, or the NA once it met one or left the range: no sum is
  // ever INT64_MIN.
  constexpr int64_t kNa = INT64_MIN;
  return integer_running_sums(x, groups, n, alloc, tick, out, [overflow](int64_t &s, int64_t v) {
    if (s != kNa && v != kNa) {
      int64_t next;
      if (__builtin_add_overflow(s, v, &next) || next == kNa) {
        *overflow = true;
        next = kNa;
      }
      s = next;
    } else {
      s = kNa;
    }
    return s;
  });
}

}  // namespace mrv
