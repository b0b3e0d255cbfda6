// A certified running sum: every prefix is the correctly rounded exact sum,
// as sacc_running_add gives it, but most prefixes come from a double-double
// sum whose error is bounded, and the exact accumulator is brought up to date
// only where that bound cannot decide the rounding. The proof is in
// certified_running.cpp.
#ifndef MORVANE_CORE_CERTIFIED_RUNNING_H
#define MORVANE_CORE_CERTIFIED_RUNNING_H

#include <stdint.h>

#include "core/running/running.h"

struct sacc_certified_running_sum {
  sacc_running_sum exact;  // the exact sum of the terms before `exact_end`
  int64_t exact_end;       // first term of the current series not in `exact`
  int64_t synced_at;       // term at which the pair was last set from `exact`
  int64_t exact_left;      // terms still to take through `exact` alone
  int64_t tracked_left;    // terms still to take with the error tracked
  int64_t crowding;        // failures in a row soon after a resync
  int64_t taken;           // terms taken in all
  int64_t fallbacks;       // prefixes that the bound could not decide
  int64_t exact_terms;     // terms taken through `exact` alone, failures crowding
  int64_t tracked_terms;   // terms certified with the error tracked
  double high, low;        // the pair, within the bound that spread gives
  double spread;           // sum of |low| (bounded loop) or of |f| (tracked)
  // Optional (null for none): a large accumulator that long catch-ups may
  // use as scratch space; the caller owns it.
  sacc_large_accumulator *scratch;
};

void sacc_certified_init(sacc_certified_running_sum *sum);

// As init, for a series whose terms before `begin` are already summed:
// `offset` holds their exact sum, and the first call takes series[begin,
// ...). Every prefix is then the correctly rounded value of offset +
// series[begin] + ... + series[i]. Infinities or NaNs recorded in `offset`
// are left out: applying them is the caller's part, as for the terms a run
// stops at.
void sacc_certified_init_at(sacc_certified_running_sum *sum, const sacc_small_accumulator *offset,
                            int64_t begin);

// Takes series[begin, end), where series[0, begin) were taken by earlier
// calls with the same `series`, and writes out[i] = the correctly rounded
// sum of every term taken so far up to series[i]. Stops before the first
// infinity or NaN and returns its index (end when there is none); the caller
// then settles and goes on with sacc_running_add on `exact`. The series must
// stay readable until it is settled. Sets the floating-point environment to
// its default for the call and restores it.
int64_t sacc_certified_run(sacc_certified_running_sum *sum, const double *series, int64_t begin,
                           int64_t end, double *out);

// Adds series[exact_end, end) to `exact`, after which the series may be
// released: the next call of sacc_certified_run starts a new series at 0.
void sacc_certified_settle(sacc_certified_running_sum *sum, const double *series, int64_t end);

#endif  // MORVANE_CORE_CERTIFIED_RUNNING_H
