// Grouped variances and standard deviations: for every group and column,
// the exact variance of the column's values over the group's rows, rounded
// once (or its root), by the rules of window_moments.h: each group's values
// are one window, their sums in the fixed form when they span few binades,
// else in an exact accumulator and the moments' banded exact products.
#ifndef MORVANE_CORE_GROUPED_MOMENTS_H
#define MORVANE_CORE_GROUPED_MOMENTS_H

#include <cstdint>

namespace mrv {

// The rows of each group together: order[start[g], start[g + 1]) are the
// rows (in their order) whose 1-based code is g + 1, g < ngroups.
// start has ngroups + 1 entries; codes are in [1, ngroups].
void group_rows(const int *codes, int64_t nrow, int64_t ngroups, int *order, int64_t *start);

// Rows per group: sizes[g] counts the rows whose code is g + 1.
void group_sizes(const int *codes, int64_t nrow, int64_t ngroups, int64_t *sizes);

// One group's sums in pairs of doubles (certified_variance.h), which settle
// most groups: S1 ~ h1 + l1, S2 ~ h2 + l2. Kept apart from the counts and
// the exact sums, so that the pass over the rows touches 32 bytes a group;
// the high parts side by side, then the low ones (two lanes each).
struct group_pairs {
  double h1, h2, l1, l2;
};
static_assert(sizeof(group_pairs) == 4 * sizeof(double), "two lanes of two doubles");

// One group's counts and, for the groups the pairs do not settle, a plan
// of its values then the integer sums at its unit.
struct group_sums {
  unsigned __int128 s1, s2_low, s2_high;
  int64_t held, missing, nan, inf;
  int32_t top, low;  // the plan (window_plan's)
  int32_t unit;
  int32_t slow;      // 1: the group's values span too much; gathered instead;
                     // -1: settled (from the pairs, or NA or NaN)
};

// out[g], g < ngroups: the moment of column[0, nrow) over the rows whose
// code is g + 1, with flags kWindow* (window_moments.h). with_pairs: one
// pass over the column into the pairs, two more when some group is not
// settled by them (*refused counts those); else the two passes of the
// exact sums alone (for columns like ones the pairs mostly refused).
// sizes from group_sizes(); pairs and sums hold ngroups records. Returns
// the number of groups left with slow set to 1, whose outputs
// grouped_moments_column() gives.
int64_t grouped_moments_stream(const double *column, int64_t nrow, const int *codes,
                               int64_t ngroups, const int64_t *sizes, int32_t flags,
                               bool with_pairs, group_pairs *pairs, group_sums *sums,
                               double *out, int64_t *refused);

// out[g], g < ngroups (only those whose sums[g].slow is set when sums is
// not null): the moment of column[order[start[g], start[g + 1])] with flags
// kWindow*; scratch holds nrow doubles.
void grouped_moments_column(const double *column, const int *order, const int64_t *start,
                            int64_t ngroups, int32_t flags, double *scratch, double *out,
                            const group_sums *sums = nullptr);

}  // namespace mrv

#endif  // MORVANE_CORE_GROUPED_MOMENTS_H
