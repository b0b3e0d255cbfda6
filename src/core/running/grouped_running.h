// Running sums by group, laid out as ave(x, g, FUN = cumsum) lays them:
// out[i] is the exact sum of the values of x[0..i] in the group of row i,
// rounded once, by cumsum's rules for NA, NaN and infinities within the
// group. A row in no group (code 0, an NA group) keeps its value, as ave()
// leaves it.
//
// One pass in row order carries every group on a certified pair (the
// bounded loop of certified_running.cpp, one pair per group): a term the
// bound decides costs a few additions. A group whose term the bound cannot
// decide (a tie, a sum near zero or out of the certified range, an
// infinity or NaN) is dropped from the pass and summed afresh, rows in
// order, through the exact running sum of rolling.h, after a counting sort
// of the dropped groups' rows.
#ifndef MORVANE_CORE_GROUPED_RUNNING_H
#define MORVANE_CORE_GROUPED_RUNNING_H

#include <cstddef>
#include <cstdint>

namespace mrv {

// Memory that lives until the caller releases it (R's transient memory in
// the package): the kernels free nothing, so the tick may unwind them.
using grouped_alloc = void *(*)(size_t count, size_t size);

// Called after every stretch of about kTickWork rows, outside every change
// of the floating-point modes: the package checks for an interrupt there.
struct grouped_tick {
  void (*call)(void *context, int64_t work);
  void *context;
};

// What the double kernel did, for the tests to show the paths they reached.
struct grouped_running_stats {
  int64_t certified;        // outputs the pairs decided
  int64_t dropped_groups;   // groups summed afresh
  int64_t exact_outputs;    // outputs of those groups
};

// codes[i] in 0..ngroups (checked by the caller). stats may be null.
void grouped_running_sums(const double *x, const int32_t *codes, int64_t n, int64_t ngroups,
                          grouped_alloc alloc, grouped_tick tick, double *out,
                          grouped_running_stats *stats);

// The same for integers (R's NA_integer_ is INT32_MIN): each group's sums
// are exact, and from the group's first NA or first sum beyond R's integer
// range on, its outputs are NA. Returns whether a sum left the range.
bool grouped_int_running_sums(const int32_t *x, const int32_t *codes, int64_t n, int64_t ngroups,
                              grouped_alloc alloc, grouped_tick tick, int32_t *out);

}  // namespace mrv

#endif  // MORVANE_CORE_GROUPED_RUNNING_H
