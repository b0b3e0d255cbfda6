// Grouped variances (grouped_moments.h): a counting sort of the rows by
// group, then each group's values gathered and summed as one window.
#include "core/grouped/grouped_moments.h"

#include <algorithm>
#include <bit>

#include "core/base/bits.h"
#include "core/base/nonfinite.h"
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

int64_t grouped_moments_stream(const double *column, int64_t nrow, const int *codes,
                               int64_t ngroups, int32_t flags, group_sums *sums, double *out) {
  bool skip = (flags & kWindowSkipNan) != 0;
  for (int64_t g = 0; g < ngroups; ++g) {
    group_sums &s = sums[g];
    s.s1 = s.s2_low = s.s2_high = 0;
    s.held = s.missing = s.nan = s.inf = 0;
    window_plan empty;
    s.top = empty.top;
    s.low = empty.low;
  }
  // The plan and the counts.
  for (int64_t i = 0; i < nrow; ++i) {
    window_term t = term_of(column[i]);
    group_sums &s = sums[codes[i] - 1];
    switch (t.kind) {
      case window_term::kFinite:
        if (t.sig != 0) {
          s.low = std::min(s.low, t.exp);
          s.top = std::max(s.top, t.exp + static_cast<int32_t>(std::bit_width(t.sig)));
        }
        break;
      case window_term::kInfinite: ++s.inf; break;
      case window_term::kMissing: if (!skip) ++s.missing; else continue; break;
      case window_term::kNan: if (!skip) ++s.nan; else continue; break;
    }
    ++s.held;
  }
  int64_t slow = 0;
  for (int64_t g = 0; g < ngroups; ++g) {
    group_sums &s = sums[g];
    window_plan plan;
    plan.top = s.top;
    plan.low = s.low;
    s.slow = fixed_form_fits(plan, s.held) ? 0 : 1;
    s.unit = plan.top >= plan.low ? plan.low : 0;
    slow += s.slow;
  }
  // The sums of the groups in the fixed form.
  for (int64_t i = 0; i < nrow; ++i) {
    group_sums &s = sums[codes[i] - 1];
    if (s.slow) continue;
    window_term t = term_of(column[i]);
    if (t.kind == window_term::kFinite) fixed_add(&s.s1, &s.s2_low, &s.s2_high, t, s.unit);
  }
  bool sd = (flags & kWindowSd) != 0;
  for (int64_t g = 0; g < ngroups; ++g) {
    const group_sums &s = sums[g];
    if (s.slow) continue;
    uint64_t bits;
    if (s.missing > 0 || s.nan > 0 || s.held < 2)
      bits = kRNaBits;
    else if (s.inf > 0)
      bits = kQuietNanBits;
    else
      bits = fixed_moment(s.s1, s.s2_low, s.s2_high, static_cast<uint64_t>(s.held), s.unit, sd);
    out[g] = double_of(bits);
  }
  return slow;
}

void grouped_moments_column(const double *column, const int *order, const int64_t *start,
                            int64_t ngroups, int32_t flags, double *scratch, double *out,
                            const group_sums *sums) {
  DefaultFloatingModes modes;  // the slow form's squares hold in these
  window_moments w;
  for (int64_t g = 0; g < ngroups; ++g) {
    if (sums != nullptr && !sums[g].slow) continue;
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
