// Matrix products read in place by strides: entry (i, j) is the exact dot
// product of row i of x and row j of y, where row i of an operand holds
// data[i * entry_step + k * term_step] for k below n. A tile of rows of
// each operand is gathered a block of terms at a time into contiguous
// scratch, so that the operands are read once per tile, not once per entry,
// and every pair of the tile goes through the block split of two_product.h
// into its own accumulator, or into its own certified cascade.
#ifndef MORVANE_CORE_STRIDED_PRODUCT_H
#define MORVANE_CORE_STRIDED_PRODUCT_H

#include <cstdint>

#include "core/base/build.h"
#include "core/accumulator/acc_slot.h"
#include "core/cascade/cascade_dot.h"
#include "core/exact_product/tiny_products.h"
#include "core/exact_product/two_product.h"

namespace mrv {

struct strided_rows {
  const double *data;
  int64_t entry_step;
  int64_t term_step;
};

// Rows and columns of a tile of the result, and terms per gathered block.
// Four: the adds, not the reads, bound the time, and a tile of 16 entries
// keeps each thread's large accumulators to about 670 KB (64 entries, 2.7 MB
// per thread, were no faster on one thread and slower on six).
constexpr int64_t kTileRows = 4;
constexpr int64_t kTermBlock = 512;
// Doubles of scratch that add_tile_products needs.
constexpr int64_t kTileScratch = (2 * kTileRows + 2) * kTermBlock;

// Rows r0 to r0 + rows - 1, terms [from, from + n), into out (row by row,
// kTermBlock apart).
inline void gather_rows(const strided_rows &x, int64_t r0, int64_t rows, int64_t from, int64_t n,
                        double *out) {
  for (int64_t r = 0; r < rows; ++r) {
    const double *p = x.data + (r0 + r) * x.entry_step + from * x.term_step;
    double *o = out + r * kTermBlock;
    if (x.term_step == 1) {
      for (int64_t k = 0; k < n; ++k) o[k] = p[k];
    } else {
      for (int64_t k = 0; k < n; ++k) o[k] = p[k * x.term_step];
    }
  }
}

// Adds the products of terms [from, to) of x's rows r0 + r (r below rows)
// and y's rows c0 + c (c below cols) to slots[r + c * kTileRows]; rows and
// cols are at most kTileRows, scratch holds kTileScratch doubles. The tiny
// products (tiny_products.h) go to tiny[r + c * kTileRows].
inline void add_tile_products(const strided_rows &x, int64_t r0, int64_t rows,
                              const strided_rows &y, int64_t c0, int64_t cols, int64_t from,
                              int64_t to, acc_slot *slots, tiny_products *tiny, double *scratch) {
  double *xs = scratch;
  double *ys = xs + kTileRows * kTermBlock;
  double *products = ys + kTileRows * kTermBlock;
  double *errors = products + kTermBlock;
  for (int64_t start = from; start < to; start += kTermBlock) {
    int64_t n = to - start < kTermBlock ? to - start : kTermBlock;
    gather_rows(x, r0, rows, start, n, xs);
    gather_rows(y, c0, cols, start, n, ys);
    for (int64_t c = 0; c < cols; ++c) {
      for (int64_t r = 0; r < rows; ++r) {
        exact_products_block(xs + r * kTermBlock, ys + c * kTermBlock, n, products, errors,
                             &tiny[r + c * kTileRows]);
        acc_slot *slot = &slots[r + c * kTileRows];
        acc_slot_addv(slot, products, n);
        acc_slot_addv(slot, errors, n);
      }
    }
  }
}

#ifdef MRV_CASCADE_DOTS
// The products of terms [from, to), as add_tile_products takes them, into
// the certified cascades of the entries (cascade_dot.h): entry (r, c) into
// cascades[r + c * kTileRows].
inline void cascade_tile_products(const strided_rows &x, int64_t r0, int64_t rows,
                                  const strided_rows &y, int64_t c0, int64_t cols, int64_t from,
                                  int64_t to, dot_cascade *cascades, double *scratch) {
  double *xs = scratch;
  double *ys = xs + kTileRows * kTermBlock;
  for (int64_t start = from; start < to; start += kTermBlock) {
    int64_t n = to - start < kTermBlock ? to - start : kTermBlock;
    gather_rows(x, r0, rows, start, n, xs);
    gather_rows(y, c0, cols, start, n, ys);
    for (int64_t c = 0; c < cols; ++c)
      for (int64_t r = 0; r < rows; ++r)
        dot_cascade_add(&cascades[r + c * kTileRows], xs + r * kTermBlock, ys + c * kTermBlock, n);
  }
}
#endif

}  // namespace mrv

#endif  // MORVANE_CORE_STRIDED_PRODUCT_H
