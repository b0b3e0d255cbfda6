// The R objects of the two kinds: an accumulator is its record in a raw
// vector with the attribute "count" (the values it holds, which the
// record's checksum covers); a moments object is its record in a raw
// vector. This is the one reader and the one writer of each kind, used by
// the routines and by the C table's entries on R objects (capi/api_r.cpp),
// which see R's objects only as the SEXPREC pointers of <morvane.h>. On
// R's thread only; nothing here keeps anything with a destructor.
#ifndef MORVANE_RAPI_OBJECTS_H
#define MORVANE_RAPI_OBJECTS_H

#include <cstdint>

#include "record/moments_record.h"
#include "record/record.h"

struct SEXPREC;

// Null, with the count it carries in *count, when `object` holds the record
// of an accumulator (its state in *state); else the reason it does not
// (ACC_MSG_SIZE for anything but a raw vector of ACC_RECORD_SIZE bytes, then
// the record's checks in their order, the count among them).
const char *read_accumulator(SEXPREC *object, acc_state *state, uint64_t *count);

// Null, with *count, when `object` is a raw vector of ACC_RECORD_SIZE bytes
// with a count; the record itself unread.
const char *read_accumulator_count(SEXPREC *object, uint64_t *count);

// A new raw vector holding the state's record and its count; the error
// object of ACC_MSG_COUNT for a count beyond ACC_COUNT_MAX.
SEXPREC *write_accumulator(const acc_state *state, uint64_t count);

// The same with the class "morvane_accumulator", as R/accumulator.R makes
// it. Unprotected.
SEXPREC *write_classed_accumulator(const acc_state *state, uint64_t count);

// Null when `object` holds a moments record (its state in *state); else the
// reason it does not.
const char *read_moments(SEXPREC *object, moments_state *state);

SEXPREC *write_moments(const moments_state *state);

// What a routine returns for an object it refuses: an empty raw vector
// carrying the reason in "mrv_status".
SEXPREC *refused_object(const char *message);

// Raises the R error that morvane's functions raise for a refused
// accumulator (class "morvane_invalid_accumulator"), `arg` naming the
// argument.
[[noreturn]] void stop_invalid_accumulator(const char *message, const char *arg);

#endif  // MORVANE_RAPI_OBJECTS_H
