// Sparse columns for the tests and the fuzz loop of the sparse dot product,
// and the reference it is checked against: every pair of entries at equal
// rows, by a plain nested loop, in the merge's order (by row, then by x's
// entry, then by y's).
#ifndef MORVANE_TEST_SPARSE_REFERENCE_H
#define MORVANE_TEST_SPARSE_REFERENCE_H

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

#endif  // MORVANE_TEST_SPARSE_REFERENCE_H
