// Running sums by group, laid out as ave(x, g, FUN = cumsum) lays them:
// out[i] is the exact sum of the values of x[0..i] in the group of row i,
// rounded once, by cumsum's rules for NA, NaN and infinities within the
// group. A row in no group (an NA group) keeps its value, as ave() leaves
// it.
//
// One pass in row order carries every group on a certified pair (the
// tracked loop of certified_running.cpp, one pair per group): a term the
// bound decides costs a few additions; a sum at a midpoint is decided by
// the bits its low part lost, when they exceed the bound. A group whose
// term stays undecided (a tie, a sum near zero or out of the certified
// range, an infinity or NaN) is dropped from the pass and summed afresh, rows in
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
  int64_t settled;          // terms decided at a midpoint by the bits low lost
};

// The groups of the rows: codes[i] - base is the group, from 0 to
// ngroups - 1, of row i, or codes[i] is kNoGroup (R's NA_integer_) for a
// row in no group. Any other code stops the kernel, which returns its row
// (with out undefined); else returns -1.
constexpr int32_t kNoGroup = INT32_MIN;
struct group_codes {
  const int32_t *codes;
  int64_t base;
  int64_t ngroups;
};

// stats may be null.
int64_t grouped_running_sums(const double *x, group_codes groups, int64_t n, grouped_alloc alloc,
                             grouped_tick tick, double *out, grouped_running_stats *stats);

// The same for integers (R's NA_integer_ is INT32_MIN): each group's sums
// are exact, and from the group's first NA or first sum beyond R's integer
// range on, its outputs are NA; *overflow is set when a sum left the
// range. Returns as grouped_running_sums does.
int64_t grouped_int_running_sums(const int32_t *x, group_codes groups, int64_t n, grouped_alloc alloc,
                                 grouped_tick tick, int32_t *out, bool *overflow);

// The same for 64-bit integers (integer64; its NA is INT64_MIN, which no
// sum may reach): NA from the group's first NA or first sum beyond the
// range on.
int64_t grouped_int64_running_sums(const int64_t *x, group_codes groups, int64_t n,
                                   grouped_alloc alloc, grouped_tick tick, int64_t *out,
                                   bool *overflow);

}  // namespace mrv

#endif  // MORVANE_CORE_GROUPED_RUNNING_H
