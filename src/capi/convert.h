// Between a client's accumulator and the record's state: the two steps that
// the v2 entries share. R-free.
#ifndef MORVANE_CAPI_CONVERT_H
#define MORVANE_CAPI_CONVERT_H

#include <morvane.h>

#include <cstdint>

#include "record/record.h"

// A count from 0 to MORVANE_MAX_COUNT; the entries answer ACC_MSG_COUNT,
// the record's own message, for any other.
bool capi_count_is_valid(int64_t count);

// The record of a client's accumulator holding `count` values, written to
// `record` (ACC_RECORD_SIZE bytes) and read back through the validating
// decoder into *state: null, or the reason it is not a valid accumulator.
const char *capi_record_of(const morvane_accumulator *acc, int64_t count, unsigned char *record,
                           acc_state *state);

// A client's accumulator holding a valid state: the kinds of non-finite
// values that the flags record and the sum's fields do not are recorded in
// the fields.
void capi_accumulator_of(const acc_state *state, morvane_accumulator *acc);

#endif  // MORVANE_CAPI_CONVERT_H
