// The threaded kernels of the core under the fuzzers: a vector of a core
// program cut into 2, 3 or 7 parts (threads where the build has them).
#ifndef MORVANE_FUZZ_THREADS_HARNESS_H
#define MORVANE_FUZZ_THREADS_HARNESS_H

#include <cstddef>

// Checks that the merged parts round as one accumulator of the same terms
// (with and without NaNs dropped) and that the threaded exact products
// give the one-part result; aborts with a report on any difference.
void exercise_threaded_kernels(const double *terms, const double *terms2, size_t n);

#endif  // MORVANE_FUZZ_THREADS_HARNESS_H
