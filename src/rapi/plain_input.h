// A vector that the threads may read in place: a plain (not ALTREP, which
// only the main thread may read) double, integer or logical vector.
#ifndef MORVANE_RAPI_PLAIN_INPUT_H
#define MORVANE_RAPI_PLAIN_INPUT_H

#include "rapi/conventions.h"

struct plain_input {
  const double *doubles;
  const int *ints;
  int64_t n;
};

inline plain_input plain_of(SEXP v) {
  plain_input in = {nullptr, nullptr, 0};
  if (ALTREP(v)) return in;
  switch (TYPEOF(v)) {
    case REALSXP: in.doubles = REAL_RO(v); break;
    case INTSXP: in.ints = INTEGER_RO(v); break;
    case LGLSXP: in.ints = LOGICAL_RO(v); break;
    default: return in;
  }
  in.n = XLENGTH(v);
  return in;
}

inline bool is_plain(const plain_input &in) { return in.doubles != nullptr || in.ints != nullptr; }

// Whether an infinity or a NaN reached the accumulator (or its sum overflowed).
inline bool met_nonfinite(const sacc_large_accumulator *acc) {
  return acc->small.inf != 0 || acc->small.nan != 0;
}

#endif  // MORVANE_RAPI_PLAIN_INPUT_H
