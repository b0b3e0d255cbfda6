// Exact sums of values, of their squares and of their pairwise products, as
// the moments need them: every square and product is split into its rounded
// value and its rounding error, both added exactly.
#ifndef MORVANE_RAPI_MOMENT_SUMS_H
#define MORVANE_RAPI_MOMENT_SUMS_H

#include "rapi/conventions.h"

// One exact sum: a small accumulator, or a large one in R's transient memory
// for long inputs (the large one is folded into `small` by moment_sum_finish).
struct moment_sum {
  sacc_small_accumulator small;
  sacc_large_accumulator *large;
};

void moment_sum_init(moment_sum *sum, bool use_large);
void moment_sum_addv(moment_sum *sum, const double *values, int64_t n);
// Adds x[i] * y[i] exactly for i below n (x may be y).
void moment_sum_add_products(moment_sum *sum, const double *x, const double *y, int64_t n);
// Moves the large accumulator's value into `small`, which then holds it all.
void moment_sum_finish(moment_sum *sum);

// Whether the finished sum met an infinity or a NaN (or overflowed).
inline bool moment_sum_nonfinite(const moment_sum *sum) {
  return sum->small.inf != 0 || sum->small.nan != 0;
}

// The kinds of non-finite values in v[0, n).
inline void note_nonfinite(nonfinite_seen *seen, const double *v, int64_t n) {
  for (int64_t i = 0; i < n; ++i)
    if (is_nonfinite_value(v[i])) classify_nonfinite(seen, v[i]);
}

// NA when an NA or NaN was met, else NaN (an infinity leaves no finite
// second moment), the rule of base R's var and cov.
inline double nonfinite_moment(const nonfinite_seen *seen) {
  return seen->saw_na || seen->saw_nan ? NA_REAL : R_NaN;
}

// Lets R check for a user interrupt every 64 blocks of REGION_SIZE values
// (about a millisecond of work), never at offset 0.
inline void check_interrupt_at(R_xlen_t offset) {
  if (offset > 0 && offset % (64 * REGION_SIZE) == 0) R_CheckUserInterrupt();
}

// Values per block when the moments read vectors.
constexpr int64_t MOMENT_BLOCK = 2048;

// The count, sum and sum of squares of one stream of values, and the kinds
// of non-finite values met.
struct value_moments {
  moment_sum sum;
  moment_sum squares;
  uint64_t count;
  nonfinite_seen seen;
};

void value_moments_init(value_moments *m, bool use_large);
// Adds v[0, n), n at most REGION_SIZE; with na_rm the NA and NaN values are
// left out (compacted into `scratch`, which may be v itself).
void value_moments_add(value_moments *m, const double *v, int64_t n, bool na_rm, double *scratch);
// Finishes both sums; then the sample variance or standard deviation,
// rounded once (NA for fewer than two values, and for NA or NaN met; NaN
// for infinities or squares beyond the double range).
void value_moments_finish(value_moments *m);
double value_moments_spread(const value_moments *m, bool sd);
// The finished moments of source[start, start + n), read a region at a
// time, with R checking for an interrupt now and then.
void value_moments_of(value_moments *m, const double_source *source, R_xlen_t start, R_xlen_t n,
                      bool na_rm);

// Whether a block holds any infinity or NaN (a cheap test before the
// classification).
inline bool any_nonfinite(const double *v, int64_t n) {
  uint64_t all_ones = 0;
  for (int64_t i = 0; i < n; ++i)
    all_ones |= (mrv::bits_of(v[i]) & mrv::kExponentMask) == mrv::kExponentMask;
  return all_ones != 0;
}

#endif  // MORVANE_RAPI_MOMENT_SUMS_H
