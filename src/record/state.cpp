// The operations on an accumulator's state: the flags byte and the exact
// sum together.
#include <cstring>

#include "record/record.h"

void acc_state_init(acc_state *state) {
  // Zero-filled first, so that the bytes between the fields and the
  // accumulator's padding go out as zeros.
  std::memset(state, 0, sizeof *state);
  sacc_small_init(&state->acc);
}

void acc_state_merge(acc_state *into, acc_state *other) {
  into->flags = static_cast<uint8_t>(into->flags | other->flags);
  sacc_small_add_accumulator(&into->acc, &other->acc);
}

void acc_state_negate(acc_state *state) {
  sacc_small_negate(&state->acc);
  // The infinities change places; NA and NaN stay.
  uint8_t f = state->flags;
  state->flags = static_cast<uint8_t>((f & (ACC_FLAG_NA | ACC_FLAG_NAN)) |
                                      ((f & ACC_FLAG_POSINF) ? ACC_FLAG_NEGINF : 0) |
                                      ((f & ACC_FLAG_NEGINF) ? ACC_FLAG_POSINF : 0));
}

double acc_state_value(acc_state *state, int64_t divisor, bool *overflow) {
  double v = divisor < 0 ? sacc_small_round(&state->acc)
                         : sacc_small_div_unsigned(&state->acc, static_cast<uint32_t>(divisor));
  return mrv::resolve(state->flags, v, overflow);
}

void acc_addition_start(acc_addition *add, sacc_large_accumulator *large) {
  std::memset(&add->fresh, 0, sizeof add->fresh);
  sacc_small_init(&add->fresh);
  add->large = large;
  if (large != nullptr) {
    // Its small accumulator becomes the fresh one: padding zero too.
    std::memset(large, 0, sizeof *large);
    sacc_large_init(large);
  }
}

int64_t acc_addition_add_doubles(acc_addition *add, const double *block, int64_t n, bool na_rm,
                                 double *scratch) {
  if (na_rm) {
    // Compacting into scratch is safe when the block is scratch: the write
    // index never passes the read index.
    int64_t m = 0;
    for (int64_t i = 0; i < n; ++i)
      if (!mrv::is_nan_value(block[i])) scratch[m++] = block[i];
    block = scratch;
    n = m;
  }
  if (add->large != nullptr)
    sacc_large_addv(add->large, block, n);
  else
    sacc_small_addv(&add->fresh, block, n);
  return n;
}

int64_t acc_addition_add_ints(acc_addition *add, acc_state *state, const int *block, int64_t n,
                           bool na_rm, double *scratch) {
  int64_t m = 0;
  for (int64_t i = 0; i < n; ++i) {
    if (block[i] == mrv::kRNaInteger) {
      if (!na_rm) state->flags = static_cast<uint8_t>(state->flags | NF_NA);
    } else {
      scratch[m++] = static_cast<double>(block[i]);
    }
  }
  sacc_small_addv(&add->fresh, scratch, m);
  // An NA kept is a value held: its flag stands for it.
  return na_rm ? m : n;
}

bool acc_addition_close(acc_addition *add) {
  if (add->large != nullptr) {
    sacc_large_to_small_accumulator(&add->fresh, add->large);
    add->large = nullptr;
  }
  return add->fresh.inf != 0 || add->fresh.nan != 0;
}

void acc_addition_flag_doubles(acc_state *state, const double *block, int64_t n, bool na_rm) {
  for (int64_t i = 0; i < n; ++i) {
    uint8_t flag = mrv::nonfinite_flag(block[i]);
    if (na_rm && (flag & (NF_NA | NF_NAN))) continue;
    state->flags = static_cast<uint8_t>(state->flags | flag);
  }
}

void acc_addition_finish(acc_addition *add, acc_state *state) {
  sacc_small_add_accumulator(&state->acc, &add->fresh);
}
