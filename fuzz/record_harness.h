// Shared by the fuzz drivers: runs one untrusted record (and, optionally, a
// second one and a few values) through the record checks and, when it is
// accepted, through every core operation the accumulator routines use.
// Any violation prints the input and aborts.
#ifndef MORVANE_FUZZ_RECORD_HARNESS_H
#define MORVANE_FUZZ_RECORD_HARNESS_H

#include <cstddef>
#include <cstdint>

#include "record/record.h"

// Outcome of one input: the index of the message in ACC_MESSAGES, or -1
// when the record was accepted.
// `count` is the count that comes with the record (the second record's is 1).
int exercise_record(const unsigned char *bytes, double count, const unsigned char *other,
                    const double *values, size_t value_count);

// The bytes of a record holding `state`: the record's own encoder.
inline void write_record(const acc_state *state, unsigned char *bytes, uint64_t count = 1) {
  acc_record_encode(state, count, bytes);
}

#endif  // MORVANE_FUZZ_RECORD_HARNESS_H
