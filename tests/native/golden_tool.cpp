// Writes or checks the golden table against the GMP oracle, so that the
// table is never the core's word for its own results.
//
//   golden_tool --write FILE   the core's results, each first proven equal
//                              to the oracle's, written to FILE
//   golden_tool --check FILE   every line of FILE equal to the oracle's
//
// The oracle's side states each operation's definition on its own: exact
// sums and quotients rounded once, the record of infinities and NaNs, the
// products rounded once with the NaN rule of the core, the split's p + e
// equal to the exact product, and the moments as the oracle's ratios.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "golden.h"
#include "oracle.h"

namespace {

using oracle::bits_of;
using oracle::double_of;

constexpr uint64_t kQuietBit = 1ULL << 51;

bool is_nan(uint64_t b) { return (b & ~oracle::kSignBit) > oracle::kPosInf; }
bool is_zero(uint64_t b) { return (b & ~oracle::kSignBit) == 0; }

// The rounded product as the core defines it: a NaN operand of greater
// fraction quieted and positive, a NaN for infinity times zero, else the
// exact product rounded once.
uint64_t product_pattern(double x, double y) {
  uint64_t a = bits_of(x), b = bits_of(y);
  if (is_nan(a) || is_nan(b)) {
    uint64_t qa = is_nan(a) ? (a | kQuietBit) & ~oracle::kSignBit : 0;
    uint64_t qb = is_nan(b) ? (b | kQuietBit) & ~oracle::kSignBit : 0;
    return qa > qb ? qa : qb;
  }
  if (oracle::is_nonfinite(a) || oracle::is_nonfinite(b)) {
    if (is_zero(a) || is_zero(b)) return oracle::kQuietNan;
    return ((a ^ b) & oracle::kSignBit) | oracle::kPosInf;
  }
  return oracle::rounded_product_bits(x, y);
}

// The sample covariance of exact products, rounded once by the oracle.
uint64_t moment_bits(const std::vector<double> &x, const std::vector<double> &y) {
  oracle::ProductSum sxy;
  for (size_t i = 0; i < x.size(); ++i) sxy.add(x[i], y[i]);
  uint64_t b = oracle::covariance(oracle::Exact::of(x), oracle::Exact::of(y), sxy, x.size()).bits;
  return b == oracle::kSignBit ? 0 : b;  // an exact zero is +0
}

struct Expected {
  std::vector<golden::Line> lines;
  std::string problem;  // a case the oracle cannot vouch for
};

Expected oracle_results(const std::vector<golden::Case> &cases) {
  Expected out;
  auto record = [&out](const std::string &name, uint64_t b) { out.lines.push_back({name, b}); };
  for (const golden::Case &c : cases) {
    const std::string &name = c.name;
    uint32_t n = static_cast<uint32_t>(c.x.size());
    record(name + "/inputs", golden::inputs_digest(c));
    oracle::Model sum;
    sum.add_all(c.x);
    if (!sum.value.in_accumulator_range()) out.problem = name + " leaves the accumulator's range";
    record(name + "/small", sum.round_bits());
    record(name + "/mean", sum.div_unsigned_bits(n));
    record(name + "/div-7", sum.div_int_bits(-7));
    oracle::Model negated = sum;
    negated.negate();
    record(name + "/negated", negated.round_bits());
    record(name + "/large", sum.round_bits());
    record(name + "/large-mean", sum.div_unsigned_bits(n));

    oracle::Model prefix;
    for (size_t i = 0; i < c.x.size(); ++i) {
      prefix.add(c.x[i]);
      if (golden::running_position_recorded(i, c.x.size()))
        record(name + "/running/" + std::to_string(i), prefix.round_bits());
    }

    oracle::Model squares;
    for (double v : c.x) squares.add(double_of(product_pattern(v, v)));
    record(name + "/sqnorm", squares.round_bits());
    record(name + "/large-sqnorm", squares.round_bits());

    if (!c.y.empty()) {
      oracle::Model products;
      for (size_t i = 0; i < c.x.size(); ++i) products.add(double_of(product_pattern(c.x[i], c.y[i])));
      record(name + "/dot", products.round_bits());
      record(name + "/large-dot", products.round_bits());
    }
    if (c.split) {
      // The oracle gives p. The error is checked by compare(): p + e must be
      // the exact product, which needs the pair clear of underflow.
      for (size_t i = 0; i < c.x.size(); ++i) {
        double x = c.x[i], y = c.y[i];
        uint64_t p = oracle::rounded_product_bits(x, y);
        if (oracle::is_nonfinite(p) || !oracle::product_clear_of_underflow(x, y))
          out.problem = name + ": pair " + std::to_string(i) + " is not an exact split";
        record(name + "/split-product/" + std::to_string(i), p);
        record(name + "/split-error/" + std::to_string(i), 0);
      }
    }
    if (golden::takes_moments(c)) {
      record(name + "/mean-u64", sum.div_unsigned_bits(n));
      record(name + "/variance", moment_bits(c.x, c.x));
      if (!c.y.empty()) record(name + "/covariance", moment_bits(c.x, c.y));
    }
    if (name == "doubling") {
      oracle::Model doubled = sum;
      for (int k = 0; k < golden::kDoublings; ++k) doubled.twice();
      record(name + "/doubled", doubled.value.in_accumulator_range() ? doubled.round_bits()
                                                                     : oracle::kOverflowNan);
    }
  }
  return out;
}

// A split error is not a rounding of anything the oracle forms directly:
// it is right when p + e is the exact product, p being the oracle's.
bool split_error_line(const std::string &name) { return name.find("/split-error/") != std::string::npos; }

// The pair of a split-error line, from its case and index.
bool split_error_ok(const std::vector<golden::Case> &cases, const std::string &line, uint64_t p,
                    uint64_t e) {
  std::string case_name = line.substr(0, line.find('/'));
  size_t index = std::stoul(line.substr(line.rfind('/') + 1));
  for (const golden::Case &c : cases)
    if (c.name == case_name)
      return oracle::product_split_is_exact(c.x[index], c.y[index], double_of(p), double_of(e));
  return false;
}

// Compares `got` (the core's results or the file's) with the oracle's,
// line by line; prints every difference.
int compare(const std::vector<golden::Case> &cases, const std::vector<golden::Line> &got,
            const Expected &want, const char *what) {
  if (!want.problem.empty()) {
    std::fprintf(stderr, "golden_tool: %s\n", want.problem.c_str());
    return 1;
  }
  if (got.size() != want.lines.size()) {
    std::fprintf(stderr, "golden_tool: %s has %zu lines, the oracle %zu\n", what, got.size(),
                 want.lines.size());
    return 1;
  }
  int wrong = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const golden::Line &g = got[i], &w = want.lines[i];
    bool ok = g.name == w.name;
    if (ok && split_error_line(g.name))
      ok = i > 0 && split_error_ok(cases, g.name, got[i - 1].bits, g.bits);
    else if (ok)
      ok = g.bits == w.bits;
    if (!ok) {
      ++wrong;
      std::fprintf(stderr, "%s: %s %s, oracle: %s %s\n", what, g.name.c_str(), golden::hex(g.bits).c_str(),
                   w.name.c_str(), golden::hex(w.bits).c_str());
    }
  }
  if (wrong > 0) std::fprintf(stderr, "golden_tool: %d of %zu lines of %s differ from the oracle\n", wrong, got.size(), what);
  return wrong > 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3 || (std::strcmp(argv[1], "--write") != 0 && std::strcmp(argv[1], "--check") != 0)) {
    std::fprintf(stderr, "usage: golden_tool --write FILE | --check FILE\n");
    return 2;
  }
  std::vector<golden::Case> cases = golden::cases();
  Expected want = oracle_results(cases);
  if (std::strcmp(argv[1], "--write") == 0) {
    std::vector<golden::Line> got = golden::core_results(cases);
    if (compare(cases, got, want, "the core") != 0) return 1;
    if (!golden::write_table(argv[2], got)) {
      std::fprintf(stderr, "golden_tool: cannot write %s\n", argv[2]);
      return 1;
    }
    std::printf("golden_tool: %zu results, all equal to the oracle's, written to %s\n", got.size(), argv[2]);
    return 0;
  }
  std::vector<golden::Line> table;
  std::string error;
  if (!golden::read_table(argv[2], &table, &error)) {
    std::fprintf(stderr, "golden_tool: %s\n", error.c_str());
    return 1;
  }
  if (compare(cases, table, want, argv[2]) != 0) return 1;
  std::printf("golden_tool: all %zu lines of %s equal the oracle's\n", table.size(), argv[2]);
  return 0;
}
