// The independent oracle of the exact accumulation core, built on GMP
// integers (and cross-checked against MPFR and the hardware in
// tests/native/test_oracle.cpp). It shares no code with src/core. The
// native tests, the fuzzers and the benchmark all link this one library
// (tests/oracle/oracle.cmake, tools/lib.sh's oracle_sources): none of them
// carries an exact reference of its own.
//
// Exact keeps a value as a signed integer N in units of 2^-1075 (the unit of
// the small accumulator's chunk 0), so every finite double, every finite sum
// of doubles and every chunk vector of the core is held exactly. Rounding is
// done on exact integers: the value (or the quotient N / d) is rounded once to
// the nearest double, ties to even, with the subnormal range and overflow to
// infinity handled explicitly.
#ifndef MORVANE_TESTS_ORACLE_ORACLE_H
#define MORVANE_TESTS_ORACLE_ORACLE_H

#include <gmp.h>

#include <bit>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace oracle {

inline uint64_t bits_of(double x) { return std::bit_cast<uint64_t>(x); }
inline double double_of(uint64_t b) { return std::bit_cast<double>(b); }

constexpr uint64_t kPosInf = 0x7FF0000000000000ULL;
constexpr uint64_t kNegInf = 0xFFF0000000000000ULL;
constexpr uint64_t kSignBit = 0x8000000000000000ULL;
constexpr uint64_t kBothInfNan = 0xFFF8000000000000ULL;  // x86-64 Inf - Inf
constexpr uint64_t kQuietNan = 0x7FF8000000000000ULL;    // 0 / 0 of the core
constexpr uint64_t kOverflowNan = 0x7FFFFFFFFFFFFFFFULL;

inline bool is_nonfinite(uint64_t b) { return ((b >> 52) & 2047) == 2047; }

// The outcome of one rounding, with facts about the exact value that let the
// tests prove which hard paths they reached.
struct Rounded {
  uint64_t bits = 0;
  bool zero_value = false;      // the exact value is 0
  bool exact = false;           // the exact value is a double (no rounding error)
  bool tie = false;             // exactly halfway between two neighbouring doubles
  bool near_tie = false;        // not a tie, but within 2^-40 of a last place from one
  bool rounded_up = false;      // the magnitude was rounded up
  bool binade_carry = false;    // rounding up carried into the next binade
  bool subnormal = false;       // a nonzero result below 2^-1022 in magnitude
  bool underflow_to_zero = false;  // a nonzero value that rounded to zero
  bool overflow = false;        // rounded to an infinity
  bool at_overflow_edge = false;   // rounded to the largest finite magnitude or to Inf from within 2^-1 ulp
  // Sums only (divisor 1): a negative value of magnitude >= 2^-1022 whose
  // normal-form top chunk is a power of two while the 55-bit window formed
  // below it is one bit short (the one-bit-short negative window).
  bool negative_short_window = false;
};

class Exact {
 public:
  Exact();
  Exact(const Exact &other);
  Exact &operator=(const Exact &other);
  ~Exact();

  // A finite double, or a whole vector of them.
  static Exact of(double x);
  static Exact of(const std::vector<double> &xs);
  // The value of a chunk vector: sum of chunk[k] * 2^(32k - 1075).
  static Exact from_chunks(const int64_t *chunk, int n);
  // 2^e exactly (e >= -1075).
  static Exact power_of_two(int e);
  // A 64-bit integer; the 128-bit two's complement integer hi * 2^64 + lo.
  static Exact of_integer(int64_t v);
  static Exact of_int128(int64_t hi, uint64_t lo);

  void add(double x);                    // x must be finite
  void add(const Exact &other);
  void add_integer(int64_t v);
  void sub(const Exact &other);
  void add_times(double x, uint64_t m);  // adds m copies of x
  void negate();
  void twice();

  int sign() const;
  bool operator==(const Exact &other) const;
  bool beyond_double_range() const;    // |v| >= 2^1024
  bool in_accumulator_range() const;   // -2^1069 <= v < 2^1069
  // Number of bits of |N| (0 for zero); |v| < 2^(bits - 1075).
  long magnitude_bits() const;
  // The value as a 64-bit integer, when it is a whole number in range.
  bool to_int64(int64_t *out) const;
  // N itself, for references that build further values on GMP integers
  // (see round_ratio).
  mpz_srcptr units() const { return n_; }

  // The value rounded to nearest even; +0.0 for a zero value.
  Rounded round() const;
  // |v| / d rounded once to nearest even, with the sign of v (so a negative
  // value whose quotient underflows gives -0.0, and a zero value +0.0).
  // d >= 1.
  Rounded divide(uint64_t d) const;

  std::string to_string() const;  // "N * 2^-1075" in decimal

 private:
  mpz_t n_;
};

// The record of infinities and NaNs as the small accumulator defines it.
struct NonFinite {
  uint64_t inf = 0;
  uint64_t nan = 0;
  void record(uint64_t pattern);
  void negate() {
    if (inf != 0) inf ^= kSignBit;
  }
  void merge_from(const NonFinite &source) {  // distinct source
    if (source.inf != 0) record(source.inf);
    if (source.nan != 0) record(source.nan);
  }
};

// What an accumulator fed some values stands for: the exact sum of the finite
// ones plus the record of the others.
struct Model {
  Exact value;
  NonFinite nonfinite;

  void add(double x);
  void add_all(const std::vector<double> &xs) {
    for (double x : xs) add(x);
  }
  void merge_from(const Model &source);  // distinct source
  void twice() { value.twice(); }        // self-merge: the record stays
  void negate() {
    value.negate();
    nonfinite.negate();
  }

  // The results defined for sacc_*_round, sacc_*_div_unsigned and
  // sacc_*_div_int, for a value inside the accumulator's range.
  uint64_t round_bits() const;
  uint64_t div_unsigned_bits(uint32_t d) const;
  uint64_t div_int_bits(int32_t d) const;
};

// p / q * 2^e rounded once to nearest even (q > 0), subnormals and overflow
// included: the moments' ratios of exact integers.
Rounded round_ratio(mpz_srcptr p, mpz_srcptr q, long e);

// An exact sum of exact products of finite doubles, as an integer in units
// of 2^-2150 (every product of two doubles is a whole number of them).
class ProductSum {
 public:
  ProductSum();
  ProductSum(const ProductSum &other);
  ProductSum &operator=(const ProductSum &other);
  ~ProductSum();

  void add(double x, double y);  // x * y exactly
  void add(const Exact &v);
  void add_integers(int64_t a, int64_t b);  // a * b exactly
  Rounded round() const;         // +0.0 for a zero sum
  bool operator==(const Exact &v) const;
  mpz_srcptr units() const { return n_; }

 private:
  mpz_t n_;
};

// The exact sum of the exact products of finite doubles, rounded once (+0.0
// for a zero sum): pairs (x, y), or a[k] * b[k] over two vectors of the
// same length.
Rounded dot(const std::vector<std::pair<double, double>> &pairs);
Rounded dot(const std::vector<double> &a, const std::vector<double> &b);

// The sample covariance (n sxy - sx sy) / (n (n - 1)) of exact sums, n >= 2,
// rounded once: sxy the exact sum of the products, or (for the core's
// records of rounded squares and products) a sum of doubles. The variance is
// covariance(s1, s1, s2, n); a negative value there means an inconsistent
// record.
Rounded covariance(const Exact &sx, const Exact &sy, const ProductSum &sxy, uint64_t n);
Rounded covariance(const Exact &sx, const Exact &sy, const Exact &sxy, uint64_t n);

// p / q * 2^e for any signed integers, by IEEE rules: rounded once when q is
// nonzero (a zero quotient takes the sign of p / q, so 0 / -q gives -0.0),
// +-Inf for a nonzero p over zero, kQuietNan for 0 / 0.
Rounded quotient(mpz_srcptr p, mpz_srcptr q, long e);
// The quotient of two exact values, as the moments' sacc_quotient defines it.
Rounded quotient(const Exact &p, const Exact &q);

// sqrt(p / q * 2^e) rounded once to nearest even, p >= 0, q > 0 (subnormals
// and overflow included; +0.0 for p = 0).
Rounded sqrt_ratio(mpz_srcptr p, mpz_srcptr q, long e);

// The moments of exact sums (n the count), each rounded once; kQuietNan for
// n < 2. variance is covariance(s1, s1, s2, n), kQuietNan when its
// numerator n s2 - s1^2 is negative; standard_deviation its root, rounded
// once; correlation (n sxy - sx sy) / sqrt((n sxx - sx^2)(n syy - sy^2))
// rounded once, kQuietNan when either variance is not positive and +0.0
// for a zero covariance. The sums of squares and products are exact
// (ProductSum) or, for the core's records, sums of doubles (Exact).
Rounded variance(const Exact &sx, const ProductSum &sxx, uint64_t n);
Rounded variance(const Exact &sx, const Exact &sxx, uint64_t n);
Rounded standard_deviation(const Exact &sx, const ProductSum &sxx, uint64_t n);
Rounded standard_deviation(const Exact &sx, const Exact &sxx, uint64_t n);
Rounded correlation(const Exact &sx, const Exact &sy, const ProductSum &sxx,
                    const ProductSum &syy, const ProductSum &sxy, uint64_t n);
Rounded correlation(const Exact &sx, const Exact &sy, const Exact &sxx, const Exact &syy,
                    const Exact &sxy, uint64_t n);

// The same moments of finite data: x (and y of the same length) taken whole.
Rounded variance(const std::vector<double> &x);
Rounded standard_deviation(const std::vector<double> &x);
Rounded covariance(const std::vector<double> &x, const std::vector<double> &y);
Rounded correlation(const std::vector<double> &x, const std::vector<double> &y);

// The exact weighted mean sum(x w) / sum(w) of finite data over the pairs
// with a nonzero weight, rounded once (by quotient's rules when the
// weights sum to zero): of exact sums, or of two vectors.
Rounded weighted_mean(const ProductSum &sxw, const Exact &sw);
Rounded weighted_mean(const std::vector<double> &x, const std::vector<double> &w);

// Exact products (split tests): does p + e equal x * y exactly?
bool product_split_is_exact(double x, double y, double p, double e);
// The exact product x * y rounded once to nearest even (subnormals and
// overflow included).
uint64_t rounded_product_bits(double x, double y);
// Is the exact product clear of underflow in the sense of Dekker's split: its
// magnitude at least 2^(-1022 + 106), or zero?
bool product_clear_of_underflow(double x, double y);

std::string hex(double x);                       // hexfloat and bit pattern
std::string hex_list(const std::vector<double> &xs, size_t limit = 64);

}  // namespace oracle

#endif  // MORVANE_TESTS_ORACLE_ORACLE_H
