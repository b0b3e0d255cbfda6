#include "rapi/acc_slot.h"

void acc_slot_init(acc_slot *slot, int use_large) {
  // acc_slot_start sets the large accumulator up.
  void *large = use_large ? transient_alloc(1, LARGE_ACCUMULATOR_SIZE) : nullptr;
  acc_slot_start(slot, static_cast<sacc_large_accumulator *>(large));
}
