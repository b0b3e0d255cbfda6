// Grouped variances (grouped_moments.h): a counting sort of the rows by
// group, then each group's values gathered and summed as one window.
#include "core/grouped/grouped_moments.h"

#include "core/base/bits.h"
#include "core/base/float_modes.h"
#include "core/running/window_moments.h"

namespace mrv {

void group_rows(const int *codes, int64_t nrow, int64_t ngroups, int *order, int64_t *start) {
  for (int64_t g = 0; g <= ngroups; ++g) start[g] = 0;
  for (int64_t i = 0; i < nrow; ++i) ++start[codes[i]];
  // start[g + 1] counts group g's rows; the prefix sums place them.
  for (int64_t g = 0; g < ngroups; ++g) start[g + 1] += start[g];
  for (int64_t i = 0; i < nrow; ++i) order[start[codes[i] - 1]++] = static_cast<int>(i);
  for (int64_t g = ngroups; g > 0; --g) start[g] = start[g - 1];
  start[0] = 0;
}

void grouped_moments_column(const double *column, const int *order, const int64_t *start,
                            int64_t ngroups, int32_t flags, double *scratch, double *out) {
  DefaultFloatingModes modes;  // the slow form's squares hold in these
  window_moments w;
  for (int64_t g = 0; g < ngroups; ++g) {
    int64_t k = start[g + 1] - start[g];
    for (int64_t i = 0; i < k; ++i) scratch[i] = column[order[start[g] + i]];
    window_plan plan;
    plan_values(&plan, scratch, 0, k);
    window_moments_start(&w, plan, k, flags);
    for (int64_t i = 0; i < k; ++i) window_moments_add(&w, term_of(scratch[i]));
    out[g] = double_of(window_moments_value(&w));
  }
}

}  // namespace mrv
