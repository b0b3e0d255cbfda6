// One accumulator of either kind behind one set of operations: the small one
// held inline for short reductions, the large one in transient memory.
#ifndef MORVANE_RAPI_ACC_SLOT_H
#define MORVANE_RAPI_ACC_SLOT_H

#include "rapi/conventions.h"

struct acc_slot {
  int32_t use_large;
  sacc_small_accumulator small;
  sacc_large_accumulator *large;  // R transient memory, or null
};

void acc_slot_init(acc_slot *slot, int use_large);

inline void acc_slot_addv(acc_slot *slot, const double *p, int64_t k) {
  if (slot->use_large)
    sacc_large_addv(slot->large, p, k);
  else
    sacc_small_addv(&slot->small, p, k);
}

inline void acc_slot_add1(acc_slot *slot, double v) {
  if (slot->use_large)
    sacc_large_add1(slot->large, v);
  else
    sacc_small_add1(&slot->small, v);
}

// The rounded value, the recorded NaN taking precedence.
double acc_slot_value(acc_slot *slot);

// The exact quotient by d rounded once, or the recorded NaN or infinity.
double acc_slot_div(acc_slot *slot, uint32_t d);

#endif  // MORVANE_RAPI_ACC_SLOT_H
