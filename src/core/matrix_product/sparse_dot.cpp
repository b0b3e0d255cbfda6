#include "core/matrix_product/sparse_dot.h"

#include <algorithm>

#include "core/exact_product/two_product.h"

namespace {

// Pairs handed to the accumulator's exact product add at a time.
constexpr int64_t kPairBlock = 512;
// How many times longer one column must be than the other for galloping.
constexpr int64_t kLopsided = 8;

// Each product goes in as its rounded value and its rounding error, which
// sum to it exactly, or into `tiny` when too small for that.
template <typename Acc, typename AddV>
void add_sparse_dot(Acc *acc, mrv::tiny_products *tiny, const sparse_column *x,
                    const sparse_column *y, AddV addv) {
  double a[kPairBlock];
  double b[kPairBlock];
  double products[kPairBlock];
  double errors[kPairBlock];
  sparse_pairs cursor;
  sparse_pairs_init(&cursor);
  for (;;) {
    int64_t k = sparse_pairs_next(&cursor, x, y, a, b, kPairBlock);
    if (k == 0) break;
    mrv::exact_products_block(a, b, k, products, errors, tiny);
    addv(acc, products, k);
    addv(acc, errors, k);
  }
}

// The first position from `from` on whose row is at least `target`, given
// rows[from] < target. The search gallops, so that a short column against a
// long one (a sparse column against a dense one) costs about its own length
// times the logarithm of the other's, not the sum of their lengths.
int64_t advance(const int32_t *rows, int64_t from, int64_t n, int32_t target) {
  int64_t low = from, high = from + 1;
  while (high < n && rows[high] < target) {
    low = high;
    high = from + 2 * (high - from);
  }
  if (high > n) high = n;
  return std::lower_bound(rows + low, rows + high, target) - rows;
}

}  // namespace

void sparse_pairs_init(sparse_pairs *cursor) {
  *cursor = sparse_pairs{0, 0, 0, 0, 0, 0, 0};
}

int64_t sparse_pairs_next(sparse_pairs *c, const sparse_column *x, const sparse_column *y,
                          double *a, double *b, int64_t capacity) {
  int64_t written = 0;
  // Columns of like lengths merge step by step; a short one against a long
  // one gallops through the long one.
  const bool lopsided = x->n > kLopsided * y->n || y->n > kLopsided * x->n;
  while (written < capacity) {
    if (c->x_run < c->x_end) {
      // Inside a run: pair x's entry x_run with y's run, then move on.
      while (c->y_run < c->y_end && written < capacity) {
        a[written] = x->values[c->x_run];
        b[written] = y->values[c->y_run];
        ++written;
        ++c->y_run;
      }
      if (c->y_run < c->y_end) break;
      ++c->x_run;
      c->y_run = c->y_start;
      continue;
    }
    // Find the next row present in both columns.
    int64_t i = c->x_next, j = c->y_next;
    if (lopsided) {
      while (i < x->n && j < y->n && x->rows[i] != y->rows[j]) {
        if (x->rows[i] < y->rows[j])
          i = advance(x->rows, i, x->n, y->rows[j]);
        else
          j = advance(y->rows, j, y->n, x->rows[i]);
      }
    } else {
      while (i < x->n && j < y->n && x->rows[i] != y->rows[j]) {
        if (x->rows[i] < y->rows[j])
          ++i;
        else
          ++j;
      }
    }
    if (i >= x->n || j >= y->n) {
      c->x_next = x->n;
      c->y_next = y->n;
      break;
    }
    const int32_t row = x->rows[i];
    int64_t xe = i + 1, ye = j + 1;
    while (xe < x->n && x->rows[xe] == row) ++xe;
    while (ye < y->n && y->rows[ye] == row) ++ye;
    c->x_run = i;
    c->x_end = xe;
    c->y_start = c->y_run = j;
    c->y_end = ye;
    c->x_next = xe;
    c->y_next = ye;
  }
  return written;
}

void sacc_small_add_sparse_dot(sacc_small_accumulator *acc, mrv::tiny_products *tiny,
                               const sparse_column *x, const sparse_column *y) {
  add_sparse_dot(acc, tiny, x, y, sacc_small_addv);
}

void sacc_large_add_sparse_dot(sacc_large_accumulator *acc, mrv::tiny_products *tiny,
                               const sparse_column *x, const sparse_column *y) {
  add_sparse_dot(acc, tiny, x, y, sacc_large_addv);
}
