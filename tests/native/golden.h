// The golden table: fixed inputs put through the core's public functions,
// whose result bits are recorded in golden/core.txt. The inputs are built
// from bit patterns and a fixed integer generator, so they are the same on
// every platform; test_golden compares the core's results with the file
// (needs no oracle), golden_tool writes the file and checks it against the
// GMP oracle (golden_oracle.cpp).
#ifndef MORVANE_TESTS_NATIVE_GOLDEN_H
#define MORVANE_TESTS_NATIVE_GOLDEN_H

#include <cstdint>
#include <string>
#include <vector>

namespace golden {

struct Case {
  std::string name;
  std::vector<double> x;
  std::vector<double> y;  // empty, or the second operand of dot products
  bool split = false;     // y's pairs also go through the exact product split
};

// One recorded result: "<case>/<operation>[/<index>]" and its bit pattern.
struct Line {
  std::string name;
  uint64_t bits;
};

std::vector<Case> cases();

// Every operation on every case, in a fixed order: roundings of the small
// and the large accumulator, the mean, a division by -7, the negation,
// running sums, squares and products, the product split, the moments, and
// self-merges past the accumulator's range.
std::vector<Line> core_results(const std::vector<Case> &cases);

// Whether a case also goes through the moments (mean by a 64-bit count,
// variance, covariance): two values or more, each zero or of magnitude
// within 2^+-400, so that every square and product is exact.
bool takes_moments(const Case &c);

// A digest of a case's input patterns, recorded first, so that inputs built
// differently show as such and not as wrong results.
uint64_t inputs_digest(const Case &c);

// The running-sum positions recorded for n terms: the first 64, every 97th,
// and the last.
bool running_position_recorded(size_t i, size_t n);
// Self-merges of the case "doubling" (its value doubled that many times).
constexpr int kDoublings = 50;

// The table file: "<name> 0x<16 hex digits>" per line, '#' lines ignored.
bool read_table(const std::string &path, std::vector<Line> *lines, std::string *error);
bool write_table(const std::string &path, const std::vector<Line> &lines);
std::string hex(uint64_t bits);

}  // namespace golden

#endif  // MORVANE_TESTS_NATIVE_GOLDEN_H
