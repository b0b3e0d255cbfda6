/*
 * Builds a fixed list of named input vectors, runs the core's sums, products and moments on each,
 * and keeps the results as bit patterns that can be stored and compared as text. Random inputs
 * come from one seeded generator whose draws run through the cases in order, so the order of
 * construction is part of the data. The results become lines named after the case and the
 * operation, next to a digest of the case's inputs. The table writer and reader share one line
 * format, a name and 16 hex digits, so a written table reads back bit for bit.
 */
#include "golden.h"

#include <bit>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/moments/moments.h"
#include "core/running/running.h"
#include "core/accumulator/sacc.h"
#include "core/exact_product/two_product.h"

namespace golden {

namespace {

uint64_t bits(double x) { return std::bit_cast<uint64_t>(x); }
double value(uint64_t b) { return std::bit_cast<double>(b); }
// Sign, exponent and fraction are masked to their fields, so a caller may pass a raw 64-bit draw
// or ~0 as the fraction: ieee(0, 2046, ~0) is the largest double.
double ieee(int sign, int exponent, uint64_t fraction) {
  return value((static_cast<uint64_t>(sign & 1) << 63) |
               (static_cast<uint64_t>(exponent & 2047) << 52) | (fraction & 0xFFFFFFFFFFFFFULL));
}
// Valid for e from -1074 to 1023. Below -1022 the power is a single fraction bit: e = -1074 sets
// bit 0, the smallest subnormal.
double pow2(int e) { return e >= -1022 ? ieee(0, e + 1023, 0) : ieee(0, 0, 1ULL << (e + 1074)); }

const double kMax = ieee(0, 2046, ~0ULL);
const double kMinSub = ieee(0, 0, 1);
const double kMinNormal = ieee(0, 1, 0);
const double kInf = value(0x7FF0000000000000ULL);
const double kNA = value(0x7FF00000000007A2ULL);  // R's NA
const double kNaN = value(0x7FF8000000000000ULL); // R's NaN

// A fixed generator (splitmix64): the same numbers on every platform, unlike
// the standard distributions.
struct Numbers {
  uint64_t state;
  uint64_t next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // From 0 to n - 1; n must be positive.
  int below(int n) { return static_cast<int>(next() % static_cast<uint64_t>(n)); }
  // A double of random sign and fraction with biased exponent in [lo, hi];
  // one draw per statement, as the order of arguments is not fixed.
  double in(int lo, int hi) {
    int sign = below(2);
    int exponent = lo + below(hi - lo + 1);
    uint64_t fraction = next();
    // The upper 12 bits of the draw are dropped by ieee's mask.
    return ieee(sign, exponent, fraction);
  }
};

// Values of every magnitude and their exact negatives, interleaved and then
// a residue: the sum is the residue, which every partial sum hides.
std::vector<double> cancelling(Numbers &r, int n, int lo, int hi, double residue) {
  // Needs n of at least 1, since the shuffle starts at size() - 1. The result has 2n + 1 values.
  std::vector<double> v;
  for (int i = 0; i < n; ++i) v.push_back(r.in(lo, hi));
  for (int i = n - 1; i >= 0; --i) v.push_back(-v[static_cast<size_t>(i)]);
  for (size_t i = v.size() - 1; i > 0; --i) {  // fixed shuffle
    // The index comes from this generator too, because the draws behind std::shuffle differ
    // between libraries.
    size_t j = static_cast<size_t>(r.next() % (i + 1));
    std::swap(v[i], v[j]);
  }
  v.insert(v.begin() + static_cast<long>(v.size() / 2), residue);
  return v;
}

void add(std::vector<Case> &all, std::string name, std::vector<double> x,
         std::vector<double> y = {}, bool split = false) {
  // When y is given it must be as long as x: core_results reads x.size() values from both.
  all.push_back({std::move(name), std::move(x), std::move(y), split});
}

}  // namespace

std::vector<Case> cases() {
  std::vector<Case> all;
  // One generator serves all the random cases below. A draw added, removed or moved changes the
  // inputs of every random case after it, and with them their recorded lines.
  Numbers r{20261218};
  const double ulp1 = pow2(-52), half_ulp1 = pow2(-53);

  // Sums whose partial sums lose everything, and roundings at their edges.
  add(all, "cancel-huge", {pow2(1023), 1.0, -pow2(1023)});
  // Both large pairs cancel exactly and leave 5e-324, the smallest subnormal.
  add(all, "cancel-wide", {1e308, 1e-308, -1e308, 5e-324, -1e-308});
  // 1 + 2^-53 lies halfway between 1 and 1 + 2^-52 and goes to the even one, 1. In the next case
  // 2^-160 tips it up to 1 + 2^-52.
  add(all, "tie-to-even", {1.0, half_ulp1});
  add(all, "tie-broken-below", {1.0, half_ulp1, pow2(-160)});
  add(all, "tie-broken-negative", {-1.0, -half_ulp1, pow2(-900)});
  add(all, "tie-odd-rounds-up", {1.0 + ulp1, half_ulp1});
  // Halfway between 2 - 2^-52 and 2; the even neighbour is 2, so rounding carries into the next
  // exponent.
  add(all, "binade-carry", {2.0 - ulp1, half_ulp1});
  // The magnitude falls just below 2^34, where doubles are 2^-19 apart, so the rounding position
  // is one bit lower than the largest term suggests.
  add(all, "negative-short-window", {-pow2(34), pow2(-19), -pow2(-100)});
  // Three times the double nearest 1/3 is 1 - 2^-54, so the exact sum is about -2^-54. Plain
  // addition rounds it to 1 and ends at 1e-20.
  add(all, "one-third-chain", {1.0 / 3, 1.0 / 3, 1.0 / 3, -1.0, 1e-20});
  // The first literal is 2^53 + 1, which already rounds to 2^53 as a double. The exact sum is then
  // 13510798882111491, a tie that goes to the even neighbour, ...492.
  add(all, "integers-large", {9007199254740993.0, 1.0, -1.0, 2.0, 4503599627370497.0});
  add(all, "cancel-random-200", cancelling(r, 100, 1, 2046, pow2(-1000)));
  add(all, "cancel-random-6000", cancelling(r, 3000, 900, 1150, 3.0 * pow2(-80)));
  add(all, "cancel-one-binade-9000", cancelling(r, 4500, 1023, 1023, ulp1));
  {
    std::vector<double> v;
    // Each run of 14 values cancels exactly. 5000 is 357 runs and two values more, 0.1 and -0.2,
    // so the exact sum is minus the double 0.1.
    for (int i = 0; i < 5000; ++i) v.push_back(0.1 * (1 + i % 7) * (i % 2 ? -1 : 1));
    add(all, "decimal-5000", v);
  }

  // Subnormals and the range's top.
  add(all, "subnormal-pair", {kMinSub, kMinSub});
  add(all, "subnormal-minus-normal", {kMinNormal, -kMinSub});
  // Each value is 2^-1032, so 1024 of them make 2^-1022, the smallest normal.
  add(all, "subnormals-to-normal", std::vector<double>(1024, ieee(0, 0, 1ULL << 42)));
  add(all, "subnormal-cancel", {ieee(1, 0, 12345), ieee(0, 0, 12346), -kMinSub});
  add(all, "max-twice", {kMax, kMax});
  add(all, "max-back-in-range", {kMax, kMax, -kMax});
  // Doubles at the top are 2^971 apart, so 2^970 is a tie that rounds past the range, while 2^969
  // in the next case rounds back to kMax.
  add(all, "max-plus-half-ulp", {kMax, pow2(970)});
  add(all, "max-plus-below-half", {kMax, pow2(969)});
  add(all, "negative-overflow", {-kMax, -kMax, -kMax, kMax});
  // core_results finds this case by its name and doubles its sum repeatedly.
  add(all, "doubling", {kMax});

  // Infinities, NaNs and R's NA.
  add(all, "na", {1.0, kNA, 2.0});
  add(all, "nan", {1.0, kNaN});
  add(all, "na-and-nan", {kNaN, kNA, 3.0});
  add(all, "nan-payloads", {value(0xFFF8000000000123ULL), value(0x7FF0000000000001ULL), kNaN});
  add(all, "inf", {1.0, kInf});
  add(all, "inf-minus-inf", {kInf, -kInf});
  add(all, "inf-and-na", {-kInf, kNA});
  add(all, "inf-twice", {-kInf, 5.0, -kInf});
  add(all, "overflow-then-inf", {kMax, kMax, -kInf});

  // Short sums, as the margins of a matrix take them: one per row.
  for (int row = 0; row < 24; ++row) {
    std::vector<double> v;
    // Rows hold 2 to 8 values; every third row draws from all normal exponents, the others from a
    // narrow range.
    int n = 2 + row % 7;
    for (int k = 0; k < n; ++k) v.push_back(row % 3 ? r.in(1000, 1046) : r.in(1, 2046));
    add(all, "row-" + std::to_string(row), v);
  }
  add(all, "row-empty", {});
  add(all, "row-zeros", {0.0, -0.0});
  add(all, "row-negative-zero", {-0.0});

  // Products: pairs for the split and for the rounded products of sqnorm
  // and dot, from ordinary ones to those the split must scale.
  {
    std::vector<double> x, y;
    for (int i = 0; i < 61; ++i) {
      x.push_back(r.in(1023 - 200, 1023 + 200));
      y.push_back(r.in(1023 - 200, 1023 + 200));
    }
    add(all, "products-ordinary", x, y, true);
    x.clear();
    y.clear();
    for (int i = 0; i < 33; ++i) {
      // The products lie between 2^96 and 2^1005, so only the operands are extreme.
      x.push_back(r.in(1023 + 996, 2046));  // beyond 2^995: scaled
      y.push_back(r.in(1023 - 900, 1023 - 20));  // split parts stay normal
    }
    add(all, "products-scaled", x, y, true);
    x.clear();
    y.clear();
    for (int i = 0; i < 17; ++i) {
      // Both factors stay below 2^512, and even the largest product is just under kMax.
      x.push_back(r.in(1023 + 490, 1023 + 511));  // product near the top
      y.push_back(r.in(1023 + 490, 1023 + 511));
    }
    add(all, "products-near-top", x, y, true);
    x.clear();
    y.clear();
    for (int i = 0; i < 40; ++i) {
      x.push_back(r.in(1023 - 560, 1023 - 500));  // products in and below the subnormal range
      y.push_back(r.in(1023 - 560, 1023 - 500));
    }
    x.push_back(kMinSub);
    y.push_back(pow2(900));
    // No split here: with products from 2^-1120 to 2^-998, the error terms can need bits below the
    // smallest subnormal.
    add(all, "products-tiny", x, y);
    x.clear();
    y.clear();
    for (int i = 0; i < 21; ++i) {
      x.push_back(r.in(0, 0));  // subnormal operands, products clear of underflow
      y.push_back(r.in(1023 + 160, 2046));
    }
    add(all, "products-subnormal-operand", x, y, true);
  }
  add(all, "products-nonfinite", {kInf, 0.0, kNaN, kNA, 2.0, -kInf, kMinSub},
      {0.0, -kInf, kNA, kNaN, kNA, 3.0, kInf});
  // Each architecture picks another NaN of these pairs in hardware.
  add(all, "product-nan-na", {kNaN}, {kNA});
  add(all, "product-na-nan", {kNA}, {kNaN});
  add(all, "product-nan-payloads", {value(0x7FF8000000000001ULL)}, {value(0xFFF0000000000002ULL)});
  add(all, "products-overflow", {1e200, -1e300, 3.0}, {1e200, 1e10, 1.0});
  return all;
}

uint64_t inputs_digest(const Case &c) {
  uint64_t h = 0xCBF29CE484222325ULL;  // FNV-1a over the bytes of the patterns
  auto mix = [&h](const std::vector<double> &v) {
    // Bytes are taken by shifting, lowest first, so the digest does not depend on the machine's
    // byte order.
    for (double d : v)
      for (int k = 0; k < 64; k += 8) h = (h ^ ((bits(d) >> k) & 0xFF)) * 0x100000001B3ULL;
  };
  mix(c.x);
  mix(c.y);
  return h;
}

namespace {

bool moderate(const std::vector<double> &v) {
  for (double d : v) {
    uint64_t e = (bits(d) >> 52) & 2047;
    // The shift drops the sign, so zeros of both signs pass. Subnormals, infinities and NaNs fail
    // on their exponent. Within 2^±400 the lowest bit of a product is no smaller than 2^-904, so
    // its error term is a double.
    if ((bits(d) << 1) != 0 && (e < 1023 - 400 || e > 1023 + 400)) return false;
  }
  return true;
}

// Exact sums of exact products through the split, as the moments take them.
sacc_small_accumulator product_sum(const std::vector<double> &x, const std::vector<double> &y) {
  sacc_small_accumulator acc;
  std::memset(&acc, 0, sizeof acc);
  sacc_small_init(&acc);
  std::vector<double> p(x.size()), e(x.size());
  mrv::two_product_block(x.data(), y.data(), static_cast<int64_t>(x.size()), p.data(), e.data());
  // Each product equals p + e exactly, so adding both blocks gives the exact sum of products.
  sacc_small_addv(&acc, p.data(), static_cast<int64_t>(p.size()));
  sacc_small_addv(&acc, e.data(), static_cast<int64_t>(e.size()));
  return acc;
}

}  // namespace

bool takes_moments(const Case &c) {
  return c.x.size() >= 2 && moderate(c.x) && (c.y.empty() || moderate(c.y));
}

// The first 64 positions, every 97th and the last: a case of 9001 values gets 157 lines instead of
// 9001.
bool running_position_recorded(size_t i, size_t n) { return i < 64 || i % 97 == 0 || i + 1 == n; }

std::vector<Line> core_results(const std::vector<Case> &cases) {
  std::vector<Line> out;
  auto record = [&out](const std::string &name, double v) { out.push_back({name, bits(v)}); };
  for (const Case &c : cases) {
    const std::string &name = c.name;
    const int64_t n = static_cast<int64_t>(c.x.size());
    const double *x = c.x.data();
    out.push_back({name + "/inputs", inputs_digest(c)});

    sacc_small_accumulator small;
    std::memset(&small, 0, sizeof small);
    sacc_small_init(&small);
    sacc_small_addv(&small, x, n);
    record(name + "/small", sacc_small_round(&small));
    // Reuses the accumulator just rounded, since rounding keeps its value. For the empty case the
    // divisor is 0.
    record(name + "/mean", sacc_small_div_unsigned(&small, static_cast<uint32_t>(n)));
    record(name + "/div-7", sacc_small_div_int(&small, -7));
    // Changes the sum in place, so it comes after the results that need the original sign.
    sacc_small_negate(&small);
    record(name + "/negated", sacc_small_round(&small));

    auto *large = static_cast<sacc_large_accumulator *>(std::calloc(1, sizeof(sacc_large_accumulator)));
    if (large == nullptr) std::abort();
    sacc_large_init(large);
    sacc_large_addv(large, x, n);
    record(name + "/large", sacc_large_round(large));
    record(name + "/large-mean", sacc_large_div_unsigned(large, static_cast<uint32_t>(n)));

    sacc_running_sum running;
    sacc_running_init(&running);
    for (size_t i = 0; i < c.x.size(); ++i) {
      // Every value is added, also where the position is not recorded, as later sums depend on it.
      double v = sacc_running_add(&running, c.x[i]);
      if (running_position_recorded(i, c.x.size())) record(name + "/running/" + std::to_string(i), v);
    }

    sacc_small_init(&small);
    sacc_small_add_sqnorm(&small, x, n);
    record(name + "/sqnorm", sacc_small_round(&small));
    sacc_large_init(large);
    sacc_large_add_sqnorm(large, x, n);
    record(name + "/large-sqnorm", sacc_large_round(large));

    if (!c.y.empty()) {
      sacc_small_init(&small);
      sacc_small_add_dot(&small, x, c.y.data(), n);
      record(name + "/dot", sacc_small_round(&small));
      sacc_large_init(large);
      sacc_large_add_dot(large, x, c.y.data(), n);
      record(name + "/large-dot", sacc_large_round(large));
    }
    if (c.split) {
      // The block split takes the lanes for the leading pairs.
      std::vector<double> p(c.x.size()), e(c.x.size());
      mrv::two_product_block(x, c.y.data(), n, p.data(), e.data());
      for (size_t i = 0; i < c.x.size(); ++i) {
        record(name + "/split-product/" + std::to_string(i), p[i]);
        record(name + "/split-error/" + std::to_string(i), e[i]);
      }
    }
    if (takes_moments(c)) {
      // The accumulator still holds the squares or the dot product, so the plain sum is built
      // again.
      sacc_small_init(&small);
      sacc_small_addv(&small, x, n);
      sacc_small_accumulator squares = product_sum(c.x, c.x);
      record(name + "/mean-u64", sacc_mean_u64(&small, static_cast<uint64_t>(n)));
      record(name + "/variance", sacc_variance(&small, &squares, static_cast<uint64_t>(n)));
      if (!c.y.empty()) {
        sacc_small_accumulator sum_y;
        std::memset(&sum_y, 0, sizeof sum_y);
        sacc_small_init(&sum_y);
        sacc_small_addv(&sum_y, c.y.data(), n);
        sacc_small_accumulator xy = product_sum(c.x, c.y);
        record(name + "/covariance", sacc_covariance(&small, &sum_y, &xy, static_cast<uint64_t>(n)));
      }
    }
    if (name == "doubling") {
      sacc_small_init(&small);
      sacc_small_addv(&small, x, n);
      // The accumulator is both source and target, so k rounds multiply the sum by 2^k.
      for (int k = 0; k < kDoublings; ++k) sacc_small_add_accumulator(&small, &small);
      record(name + "/doubled", sacc_small_round(&small));
    }
    std::free(large);
  }
  return out;
}

std::string hex(uint64_t b) {
  char s[24];
  std::snprintf(s, sizeof s, "0x%016" PRIX64, b);
  return s;
}

bool read_table(const std::string &path, std::vector<Line> *lines, std::string *error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot open " + path;
    return false;
  }
  std::string text;
  int number = 0;
  while (std::getline(in, text)) {
    // Blank and comment lines count too, so that the error message gives the line's place in the
    // file.
    ++number;
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.empty() || text[0] == '#') continue;
    std::istringstream fields(text);
    std::string name, pattern;
    if (!(fields >> name >> pattern) || pattern.size() != 18 || pattern.compare(0, 2, "0x") != 0) {
      *error = path + ":" + std::to_string(number) + ": not '<name> 0x<16 hex digits>'";
      return false;
    }
    // Lines are appended, so after a failure the entries before the bad line remain in the vector.
    lines->push_back({name, std::strtoull(pattern.c_str() + 2, nullptr, 16)});
  }
  return true;
}

bool write_table(const std::string &path, const std::vector<Line> &lines) {
  // Binary mode keeps the line ends as '\n' on Windows as well.
  std::ofstream out(path, std::ios::binary);
  out << "# Result bits of the core on the inputs of tests/native/golden.cpp, checked\n"
         "# against the GMP oracle when written (golden_tool --write); the same on\n"
         "# every platform and in every floating-point mode.\n";
  // read_table splits at whitespace and skips lines starting with '#', so a name may neither
  // contain the one nor start with the other.
  for (const Line &l : lines) out << l.name << ' ' << hex(l.bits) << '\n';
  return static_cast<bool>(out);
}

}  // namespace golden
