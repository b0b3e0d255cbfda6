// A running exact sum that is rounded after every term. The accumulator is
// kept in normal form after each add, so that a term costs a carry walk from
// the chunks it landed on instead of a full propagation over all 67 chunks.
#ifndef MORVANE_CORE_RUNNING_H
#define MORVANE_CORE_RUNNING_H

#include "core/accumulator/sacc.h"

struct sacc_running_sum {
  sacc_small_accumulator acc;  // always in normal form between calls
  int32_t top;                 // index of its top nonzero chunk (0 for zero)
  double value;                // the rounded value after the last term
};

void sacc_running_init(sacc_running_sum *sum);

// Adds one term and returns the correctly rounded exact sum so far, with a
// recorded NaN, then a recorded infinity, taking precedence.
double sacc_running_add(sacc_running_sum *sum, double term);

#endif  // MORVANE_CORE_RUNNING_H
