// The reference of the sparse dot product's merge, beside the oracle that
// sums its pairs (oracle::dot): sparse columns, and every pair of entries at
// equal rows by a plain nested loop, in the merge's order (by row, then by
// x's entry, then by y's). Shared by tests/native/test_sparse_dot.cpp and
// fuzz/sparse_loop.cpp; the one header here that sees the core, for its
// column view.
#ifndef MORVANE_TESTS_ORACLE_SPARSE_PAIRS_H
#define MORVANE_TESTS_ORACLE_SPARSE_PAIRS_H

#include <cstdint>
#include <utility>
#include <vector>

#include "core/matrix_product/sparse_dot.h"

namespace sparse_test {

struct column {
  std::vector<int32_t> rows;
  std::vector<double> values;
  sparse_column view() const {
    return {rows.data(), values.data(), static_cast<int64_t>(rows.size())};
  }
};

inline std::vector<std::pair<double, double>> reference_pairs(const column &x, const column &y) {
  std::vector<std::pair<double, double>> out;
  for (size_t i = 0; i < x.rows.size(); ++i) {
    if (i > 0 && x.rows[i] == x.rows[i - 1]) continue;
    int32_t row = x.rows[i];
    for (size_t k = i; k < x.rows.size() && x.rows[k] == row; ++k)
      for (size_t l = 0; l < y.rows.size(); ++l)
        if (y.rows[l] == row) out.emplace_back(x.values[k], y.values[l]);
  }
  return out;
}

}  // namespace sparse_test

#endif  // MORVANE_TESTS_ORACLE_SPARSE_PAIRS_H
