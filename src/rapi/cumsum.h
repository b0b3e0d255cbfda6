// The exact running sums of a vector, as exact_cumsum gives them, for the
// routines that need them for part of their input too.
#ifndef MORVANE_RAPI_CUMSUM_H
#define MORVANE_RAPI_CUMSUM_H

#include "rapi/conventions.h"

// out[i] = the exact sum of the source's values up to i, rounded once, by
// cumsum's rules for NA, NaN and infinities; a plain double source is
// shared among up to nthreads threads. Checks for user interrupts.
void running_sums(const double_source *source, R_xlen_t n, int nthreads, double *out);

#endif  // MORVANE_RAPI_CUMSUM_H
