// Matrix products on threads: the tiles of the result (strided_product.h)
// are shared among the threads, whole (a batch of them at a time, each to
// the next thread free) or, for long entries, one tile per thread and the
// terms a stretch at a time; each thread adds the products of its tile
// into accumulators of its own and writes the tile's entries. Every entry is an exact dot product rounded once, formed
// whole by one thread, so the result has the same bits for every thread
// count. The caller takes the terms a stretch at a time (its own checks in
// between) and provides each thread's workspace.
#ifndef MORVANE_CORE_THREADED_PRODUCTS_H
#define MORVANE_CORE_THREADED_PRODUCTS_H

#include <atomic>
#include <cmath>
#include <cstdint>

#include "core/base/build.h"
#include "core/matrix_product/strided_product.h"
#include "core/threads/threaded.h"

namespace mrv {

// A p x q result of entries of `terms` products; a symmetric one (p == q) needs the tiles on and above the
// diagonal only, and each of them writes its mirror too.
struct product_tiling {
  int64_t p, q;
  bool symmetric;
  int64_t terms;  // of each entry
};

inline int64_t tiles_across(int64_t m) { return (m + kTileRows - 1) / kTileRows; }

inline int64_t tile_count(const product_tiling &g) {
  int64_t rows = tiles_across(g.p), cols = tiles_across(g.q);
  return g.symmetric ? cols * (cols + 1) / 2 : rows * cols;
}

// The first row and column of tile k, in column-major order of the tiles
// (for a symmetric result, tile column c holds tiles 0 to c).
inline void tile_origin(const product_tiling &g, int64_t k, int64_t &i0, int64_t &j0) {
  int64_t it, jt;
  if (g.symmetric) {
    jt = static_cast<int64_t>((std::sqrt(8.0 * static_cast<double>(k) + 1.0) - 1.0) / 2.0);
    while (jt > 0 && jt * (jt + 1) / 2 > k) --jt;
    while ((jt + 1) * (jt + 2) / 2 <= k) ++jt;
    it = k - jt * (jt + 1) / 2;
  } else {
    int64_t rows = tiles_across(g.p);
    it = k % rows;
    jt = k / rows;
  }
  i0 = it * kTileRows;
  j0 = jt * kTileRows;
}

// What one thread needs for a tile: kTileRows^2 slots, as many large
// accumulators (or none: the slots then use their small ones), as many
// records of tiny products and kTileScratch doubles. `started` is 0 until the thread sets its slots up;
// `skip` and `penalty` (0 and 1 to begin with) pace the cascades.
struct tile_workspace {
  acc_slot *slots;
  sacc_large_accumulator *large;
  tiny_products *tiny;
  double *scratch;
  int64_t started;
  int64_t skip, penalty;
};

// Entries of at least this many terms keep the chunk tables of their large
// accumulators from one tile to the next (acc_slot_restart). Shorter ones
// set them up afresh: the rounding of a kept table visits every chunk it
// ever used, up to 4096, which only a long entry outweighs.
constexpr int64_t kKeepTableTerms = 4096;

// Starts a rounded slot again at zero. Rounding a large accumulator moves
// every chunk in use into its embedded small accumulator and leaves the
// chunk empty and marked in use; clearing the small one alone leaves a
// large accumulator that holds zero, whose chunks the next sum finds ready
// instead of taking the path of a first use (a branch missed per chunk,
// thousands per entry for values of wide range).
inline void acc_slot_restart(acc_slot *slot) {
  sacc_small_init(slot->use_large ? &slot->large->small : &slot->small);
}

#ifdef MRV_CASCADE_DOTS
// Tile k whole by the entries' certified cascades (cascade_dot.h), written
// into out when every entry settles; else false, and nothing written.
inline bool tile_by_cascades(const strided_rows &x, const strided_rows &y, const product_tiling &g,
                             int64_t i0, int64_t j0, int64_t rows, int64_t cols, double *scratch,
                             double *out) {
  dot_cascade cascades[kTileRows * kTileRows];
  for (dot_cascade &c : cascades) c = dot_cascade_start();
  cascade_tile_products(x, i0, rows, y, j0, cols, 0, g.terms, cascades, scratch);
  double values[kTileRows * kTileRows];
  for (int64_t c = 0; c < cols; ++c)
    for (int64_t r = 0; r < rows; ++r)
      if (!dot_cascade_settle(cascades[r + c * kTileRows], &values[r + c * kTileRows])) return false;
  for (int64_t c = 0; c < cols; ++c) {
    for (int64_t r = 0; r < rows; ++r) {
      int64_t i = i0 + r, j = j0 + c;
      out[i + j * g.p] = values[r + c * kTileRows];
      if (g.symmetric) out[j + i * g.p] = values[r + c * kTileRows];
    }
  }
  return true;
}
#endif

// One pass of tile k on the workspace w: a whole tile by its entries'
// cascades first, where they all settle; else its slots set up when `start`
// (the first time, or for short entries; restarted otherwise), terms
// [from, to) added, and when `finish` its entries rounded into out
// (column-major, p rows).
inline void tile_pass(tile_workspace &w, const strided_rows &x, const strided_rows &y,
                      const product_tiling &g, int64_t k, int64_t from, int64_t to, bool start,
                      bool finish, double *out) {
  int64_t i0, j0;
  tile_origin(g, k, i0, j0);
  int64_t rows = g.p - i0 < kTileRows ? g.p - i0 : kTileRows;
  int64_t cols = g.q - j0 < kTileRows ? g.q - j0 : kTileRows;
#ifdef MRV_CASCADE_DOTS
  // A tile the cascades leave (products too small to split, most often, as
  // in data of wide range) costs their pass on top of the accumulators';
  // after each such tile the thread sits out the next `skip` tiles, twice
  // as many after each further one, up to 64, and from one again once a
  // tile settles. Either way is exact.
  if (start && finish && from == 0 && to == g.terms) {
    if (w.skip > 0) {
      --w.skip;
    } else if (tile_by_cascades(x, y, g, i0, j0, rows, cols, w.scratch, out)) {
      w.penalty = 1;
      return;
    } else {
      w.skip = w.penalty;
      w.penalty = w.penalty < 64 ? 2 * w.penalty : 64;
    }
  }
#endif
  if (start && w.started != 0 && g.terms >= kKeepTableTerms) {
    for (int64_t s = 0; s < kTileRows * kTileRows; ++s) acc_slot_restart(&w.slots[s]);
  } else if (start) {
    for (int64_t s = 0; s < kTileRows * kTileRows; ++s)
      acc_slot_start(&w.slots[s], w.large != nullptr ? &w.large[s] : nullptr);
    w.started = 1;
  }
  if (start)
    for (int64_t s = 0; s < kTileRows * kTileRows; ++s) tiny_start(&w.tiny[s]);
  add_tile_products(x, i0, rows, y, j0, cols, from, to, w.slots, w.tiny, w.scratch);
  if (!finish) return;
  for (int64_t c = 0; c < cols; ++c) {
    for (int64_t r = 0; r < rows; ++r) {
      int64_t i = i0 + r, j = j0 + c;
      double v = acc_slot_value_tiny(&w.slots[r + c * kTileRows], &w.tiny[r + c * kTileRows]);
      out[i + j * g.p] = v;
      if (g.symmetric) out[j + i * g.p] = v;
    }
  }
}

// Tile first + t on thread t (work[t]), for the threads whose tile exists:
// one pass over terms [from, to). For entries too long to take whole.
inline void threads_tile_stretch(const strided_rows &x, const strided_rows &y,
                                 const product_tiling &g, int64_t first, int nthreads,
                                 int64_t from, int64_t to, bool start, bool finish,
                                 tile_workspace *work, double *out) {
  int64_t tiles = tile_count(g);
  int64_t count = tiles - first < nthreads ? tiles - first : nthreads;
  threads_for_parts(static_cast<int>(count), count, [&](int t, int64_t, int64_t) {
    tile_pass(work[t], x, y, g, first + t, from, to, start, finish, out);
  });
}

// Tiles [first, first + count) whole, each taken by the next thread free
// (on its own workspace): a thread slowed by the machine's other work
// holds up no other. Which thread forms an entry changes nothing in it.
inline void threads_whole_tiles(const strided_rows &x, const strided_rows &y,
                                const product_tiling &g, int64_t first, int64_t count,
                                int nthreads, tile_workspace *work, double *out) {
  std::atomic<int64_t> next{first};
  threads_for_parts(nthreads, nthreads, [&](int t, int64_t, int64_t) {
    for (int64_t k = next.fetch_add(1); k < first + count; k = next.fetch_add(1))
      tile_pass(work[t], x, y, g, k, 0, g.terms, true, true, out);
  });
}

}  // namespace mrv

#endif  // MORVANE_CORE_THREADED_PRODUCTS_H
