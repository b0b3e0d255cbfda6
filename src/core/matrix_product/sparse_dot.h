// Exact dot products of two sparse columns: the products of the entries
// whose row indices are equal, each exact, summed exactly. An entry missing
// from either column is an implicit zero and contributes nothing, even
// against an infinity or a NaN.
#ifndef MORVANE_CORE_SPARSE_DOT_H
#define MORVANE_CORE_SPARSE_DOT_H

#include <stdint.h>

#include "core/accumulator/sacc.h"

#ifdef __cplusplus
extern "C" {
#endif

// n entries: rows[k] is the row of values[k]. Rows are nondecreasing; a row
// may repeat (a triplet matrix's duplicated entries, whose value is their
// sum), and then every pair of the two columns' entries at that row counts.
typedef struct sparse_column {
  const int32_t *rows;
  const double *values;
  int64_t n;
} sparse_column;

// A cursor over the pairs of entries at equal rows, in row order. Inside a
// run of equal rows it walks the run of x, and for each entry of it the run
// of y. All fields are positions in x or y.
typedef struct sparse_pairs {
  int64_t x_next, y_next;        // first entries not yet merged
  int64_t x_run, x_end;          // the current run of x: [x_run, x_end)
  int64_t y_start, y_run, y_end; // the run of y: [y_start, y_end), y_run next
} sparse_pairs;

void sparse_pairs_init(sparse_pairs *cursor);

// Writes the values of up to `capacity` further pairs to a and b and returns
// how many it wrote; 0 once every pair was given.
int64_t sparse_pairs_next(sparse_pairs *cursor, const sparse_column *x, const sparse_column *y,
                          double *a, double *b, int64_t capacity);

#ifdef __cplusplus
}  // extern "C"

#include "core/exact_product/tiny_products.h"

// Adds the exact product of every pair (each as its rounded value and its
// rounding error, a tiny one into `tiny`: core/exact_product/tiny_products.h);
// non-finite products are recorded as the accumulator records non-finite
// values. Read the result with sacc_small_round_tiny / sacc_large_round_tiny.
void sacc_small_add_sparse_dot(sacc_small_accumulator *acc, mrv::tiny_products *tiny,
                               const sparse_column *x, const sparse_column *y);
void sacc_large_add_sparse_dot(sacc_large_accumulator *acc, mrv::tiny_products *tiny,
                               const sparse_column *x, const sparse_column *y);
#endif

#endif  // MORVANE_CORE_SPARSE_DOT_H
