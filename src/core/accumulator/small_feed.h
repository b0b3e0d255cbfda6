// Adding to many small accumulators value by value, from a loop that feeds
// them in turn (the rows of a block, the groups of a column). Each record's
// carry counter is held in `left`, beside the loop's other per-record
// state, and written back by small_feed_end before anything else reads the
// record. A spent counter takes the value through sacc_small_add1, which
// propagates the carries first, so the schedule is that of sacc_small_add1
// on every value.
#ifndef MORVANE_CORE_SMALL_FEED_H
#define MORVANE_CORE_SMALL_FEED_H

#include "core/accumulator/small_internal.h"

inline void small_feed_start(sacc_small_accumulator *acc, int32_t *left) {
  sacc_small_init(acc);
  *left = acc->carry_counter;
}

inline void small_feed_add(sacc_small_accumulator *acc, int32_t *left, double v) {
  if (*left == 0) {
    acc->carry_counter = 0;
    sacc_small_add1(acc, v);
    *left = acc->carry_counter;
    return;
  }
  sacc_small_add_pattern(acc, mrv::bits_of(v));
  *left -= 1;
}

inline void small_feed_end(sacc_small_accumulator *acc, int32_t left) { acc->carry_counter = left; }

#endif  // MORVANE_CORE_SMALL_FEED_H
