/*
 * Feeds a stretch of an R vector, one region at a time through a stack buffer, into the core's
 * spread sums, and takes large accumulators from R_alloc, so R reclaims them even after an error.
 */
#include "rapi/moment_reader.h"

sacc_large_accumulator *transient_large(int64_t count) {
  return reinterpret_cast<sacc_large_accumulator *>(
      R_alloc(static_cast<size_t>(count), LARGE_ACCUMULATOR_SIZE));
}

sacc_large_accumulator *moment_memory(R_xlen_t n, int count) {
  return n >= LARGE_THRESHOLD ? transient_large(count) : nullptr;
}

void spread_add_source(mrv::spread_sums *s, const double_source *source, R_xlen_t start,
                       R_xlen_t n, bool drop_nan) {
  double buffer[REGION_SIZE];
  for (R_xlen_t offset = 0; offset < n; offset += REGION_SIZE) {
    check_interrupt_at(offset);
    // With n = REGION_SIZE + 5, the second pass reads 5 values.
    R_xlen_t length = n - offset < REGION_SIZE ? n - offset : REGION_SIZE;
    const double *v = doubles_at(source, start + offset, length, buffer);
    mrv::spread_add_kept(s, v, length, drop_nan, buffer);
  }
}
