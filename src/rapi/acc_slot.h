// The accumulator slot of core/acc_slot.h, its large accumulator in R's
// transient memory.
#ifndef MORVANE_RAPI_ACC_SLOT_H
#define MORVANE_RAPI_ACC_SLOT_H

#include "core/accumulator/acc_slot.h"
#include "rapi/conventions.h"

// A slot of either kind, set up; a large one is R_alloc'ed.
void acc_slot_init(acc_slot *slot, int use_large);

#endif  // MORVANE_RAPI_ACC_SLOT_H
