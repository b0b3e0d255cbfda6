#include "int64_harness.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/int64/int64.h"
#include "oracle.h"

namespace {

// The lowest int64 marks NA, so ordinary values run from -(2^63 - 1) to 2^63 - 1.
constexpr int64_t kNa = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr size_t kMaxValues = 512;

int64_t g_values[kMaxValues];
int64_t g_running[kMaxValues];
double g_high[kMaxValues];
double g_low[kMaxValues];

[[noreturn]] void fail(const char *what, size_t n) {
  std::fprintf(stderr, "int64 fuzz violation: %s\nvalues:", what);
  for (size_t i = 0; i < n; ++i) std::fprintf(stderr, " %" PRId64, g_values[i]);
  std::fprintf(stderr, "\n");
  std::abort();
}

// Byte pairs pick a value: mostly the edges (the NA, the ends of the range,
// powers of two), else the next eight bytes as they come.
size_t decode(const unsigned char *data, size_t size) {
  size_t n = 0, pos = 0;
  while (pos < size && n < kMaxValues) {
    // The low three bits choose the case; an edge value needs no further bytes.
    uint8_t sel = data[pos++];
    int64_t v = 0;
    switch (sel & 7) {
      case 0: v = kNa; break;
      case 1: v = kMax - (sel >> 3); break;
      case 2: v = kNa + 1 + (sel >> 3); break;
      // The low bits are 011 here, so the shift is even and at most 62, and bit 3 sets the sign:
      // selector 11 shifts by 2 and gives -4.
      case 3: v = static_cast<int64_t>(uint64_t{1} << (sel >> 2)) * ((sel & 8) ? -1 : 1); break;
      case 4: v = static_cast<int64_t>(sel >> 3) - 16; break;
      default: {
        uint64_t u = 0;
        // Little-endian; input that ends early leaves the upper bytes zero.
        for (int k = 0; k < 8 && pos < size; ++k) u |= static_cast<uint64_t>(data[pos++]) << (8 * k);
        v = static_cast<int64_t>(u);
      }
    }
    g_values[n++] = v;
  }
  return n;
}

// The exact value as a 64-bit integer other than the NA.
bool fits(const oracle::Exact &z, int64_t *out) { return z.to_int64(out) && *out != kNa; }

}  // namespace

void exercise_int64_values(const unsigned char *data, size_t size) {
  size_t n = decode(data, size);
  bool na_rm = size > 0 && (data[0] & 0x40);
  oracle::Exact want;
  oracle::Model model;
  int64_t kept = 0;
  bool saw_na = false;
  for (size_t i = 0; i < n; ++i) {
    if (g_values[i] == kNa) {
      saw_na = saw_na || !na_rm;
      continue;
    }
    want.add_integer(g_values[i]);
    // The oracle's value: the integer as an exact sum of two doubles,
    // formed here apart from the core.
    model.add(static_cast<double>(g_values[i] / 4294967296LL) * 4294967296.0);
    model.add(static_cast<double>(g_values[i] % 4294967296LL));
    ++kept;
  }

  mrv::int64_sum s;
  mrv::int64_sum_init(&s);
  size_t cut = n / 2;
  mrv::int64_sum_add(&s, g_values, static_cast<int64_t>(cut), na_rm);
  mrv::int64_sum_add(&s, g_values + cut, static_cast<int64_t>(n - cut), na_rm);
  if (s.kept != kept || s.saw_na != saw_na) fail("count or NA flag", n);
  int64_t as64 = 0, want64 = 0;
  bool ok = mrv::int128_to_int64(s.sum, &as64);
  if (ok != fits(want, &want64)) fail("fit in 64 bits", n);
  if (ok && as64 != want64) fail("64-bit sum", n);
  if (oracle::bits_of(mrv::int128_round(s.sum)) != model.round_bits()) fail("rounding", n);
  uint32_t d = size > 1 ? 1u + data[size - 1] * 16777619u : 3u;
  if (oracle::bits_of(mrv::int128_div(s.sum, d)) != model.div_unsigned_bits(d)) fail("quotient", n);

  // Running sums, in two blocks.
  bool overflow = mrv::int64_cumsum(g_values, g_running, static_cast<int64_t>(cut), 0);
  int64_t start = cut > 0 ? g_running[cut - 1] : 0;
  overflow = mrv::int64_cumsum(g_values + cut, g_running + cut, static_cast<int64_t>(n - cut), start) ||
             overflow;
  want = oracle::Exact();
  bool dead = false, want_overflow = false;
  for (size_t i = 0; i < n; ++i) {
    if (!dead && g_values[i] == kNa) dead = true;
    if (!dead) {
      want.add_integer(g_values[i]);
      if (!fits(want, &want64)) dead = want_overflow = true;
    }
    int64_t expected = dead ? kNa : want64;
    if (g_running[i] != expected) fail("running sum", n);
  }
  if (overflow != want_overflow) fail("running-sum overflow flag", n);

  // Windows of a width taken from the data, slid left to right, then one
  // move back to the start: each window's sum and NA count against GMP.
  size_t width = size > 2 ? 1 + data[1] % 17 : 3;
  mrv::int64_window window;
  mrv::int64_window_init(&window, g_values);
  for (size_t hi = width; hi <= n + width; ++hi) {
    size_t end = hi <= n ? hi : width < n ? width : n;  // the last move goes back
    size_t lo = end >= width ? end - width : 0;
    mrv::int64_window_move(&window, static_cast<int64_t>(lo), static_cast<int64_t>(end));
    want = oracle::Exact();
    int64_t nas = 0;
    for (size_t i = lo; i < end; ++i) {
      if (g_values[i] == kNa) {
        ++nas;
        continue;
      }
      want.add_integer(g_values[i]);
    }
    mrv::int64_sum w = mrv::int64_window_state(&window, false);
    bool same = oracle::Exact::of_int128(static_cast<int64_t>(w.sum.hi), w.sum.lo) == want;
    if (!same || w.saw_na != (nas > 0) || w.kept != static_cast<int64_t>(end - lo) - nas)
      fail("window sum", n);
  }

  // Halves: exact, and summing to the value.
  mrv::int64_halves(g_values, static_cast<int64_t>(n), 0.5, false, g_high, g_low);
  for (size_t i = 0; i < n; ++i) {
    if (g_values[i] == kNa) {
      if (g_high[i] != 0.5 || g_low[i] != 0.5) fail("halves of NA", n);
      continue;
    }
    if (!(g_low[i] >= 0 && g_low[i] < 4294967296.0)) fail("low half out of range", n);
    oracle::Exact halves = oracle::Exact::of(g_high[i]);
    halves.add(g_low[i]);
    if (!(halves == oracle::Exact::of_integer(g_values[i]))) fail("halves", n);
  }
}
