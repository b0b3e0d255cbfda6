// The 64-bit integer kernels of the core under the fuzzers: the same bytes
// that make a core program are read as a vector of int64 values.
#ifndef MORVANE_FUZZ_INT64_HARNESS_H
#define MORVANE_FUZZ_INT64_HARNESS_H

#include <cstddef>

// Checks the exact sum, its fit in 64 bits, its rounding and a quotient,
// the running sums, the sliding windows and the halves against GMP and the
// oracle; aborts with a report on any difference.
void exercise_int64_values(const unsigned char *data, size_t size);

#endif  // MORVANE_FUZZ_INT64_HARNESS_H
