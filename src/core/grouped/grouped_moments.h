// Grouped variances and standard deviations: for every group and column,
// the exact variance of the column's values over the group's rows, rounded
// once (or its root), by the rules of window_moments.h: each group's values
// are one window, their sums in the fixed form when they span few binades,
// else in exact accumulators whose every square goes through square_into().
#ifndef MORVANE_CORE_GROUPED_MOMENTS_H
#define MORVANE_CORE_GROUPED_MOMENTS_H

#include <cstdint>

namespace mrv {

// The rows of each group together: order[start[g], start[g + 1]) are the
// rows (in their order) whose 1-based code is g + 1, g < ngroups.
// start has ngroups + 1 entries; codes are in [1, ngroups].
void group_rows(const int *codes, int64_t nrow, int64_t ngroups, int *order, int64_t *start);

// out[g], g < ngroups: the moment of column[order[start[g], start[g + 1])]
// with flags kWindow* (window_moments.h); scratch holds nrow doubles.
void grouped_moments_column(const double *column, const int *order, const int64_t *start,
                            int64_t ngroups, int32_t flags, double *scratch, double *out);

}  // namespace mrv

#endif  // MORVANE_CORE_GROUPED_MOMENTS_H
