#include "rapi/acc_slot.h"

void acc_slot_init(acc_slot *slot, int use_large) {
  slot->use_large = use_large ? 1 : 0;
  slot->large = use_large ? new_large_accumulator() : nullptr;
  sacc_small_init(&slot->small);
}

double acc_slot_value(acc_slot *slot) {
  return slot->use_large ? large_value(slot->large) : small_value(&slot->small);
}

double acc_slot_div(acc_slot *slot, uint32_t d) {
  return slot->use_large ? sacc_large_div_unsigned(slot->large, d)
                         : sacc_small_div_unsigned(&slot->small, d);
}
