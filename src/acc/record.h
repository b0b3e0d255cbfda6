// Accumulator objects: R raw vectors holding one acc_record.
#ifndef MORVANE_ACC_RECORD_H
#define MORVANE_ACC_RECORD_H

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include "acc/record_check.h"

// A new raw vector of ACC_RECORD_SIZE bytes holding the state. No checks.
SEXP acc_record_write(const acc_state *state);

// Null when `object` (a raw vector of ACC_RECORD_SIZE bytes, which the
// caller has made sure of) is a valid record, with *out filled; else the
// first failing check's message. The object is only read.
const char *acc_record_read(SEXP object, acc_state *out);

#endif  // MORVANE_ACC_RECORD_H
