// R vectors read into the moments' exact sums (core/moments/moment_sums.h):
// a region at a time, as doubles, with R checking for a user interrupt now
// and then. The sums themselves are the core's.
#ifndef MORVANE_RAPI_MOMENT_READER_H
#define MORVANE_RAPI_MOMENT_READER_H

#include "core/moments/moment_sums.h"
#include "rapi/conventions.h"

// Lets R check for a user interrupt every 64 blocks of REGION_SIZE values
// (about a millisecond of work), never at offset 0.
inline void check_interrupt_at(R_xlen_t offset) {
  if (offset > 0 && offset % (64 * REGION_SIZE) == 0) R_CheckUserInterrupt();
}

// `count` large accumulators in R's transient memory (the kernels set them
// up).
sacc_large_accumulator *transient_large(int64_t count);

// The large accumulators of the sums of streams of n values: `count` of
// them, or none (null) below LARGE_THRESHOLD values.
sacc_large_accumulator *moment_memory(R_xlen_t n, int count);

// Adds source[start, start + n) to the sums, a region at a time.
void spread_add_source(mrv::spread_sums *s, const double_source *source, R_xlen_t start,
                       R_xlen_t n, bool drop_nan);

#endif  // MORVANE_RAPI_MOMENT_READER_H
