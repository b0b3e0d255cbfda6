// Correctly rounded moments (stubs: the exact finish follows).
#include "moments.h"

#include <limits>

namespace {
// Gives the C-linkage moment functions one shared result: each leaves its parameters unnamed and
// unread and returns the quiet NaN held here, so no accumulator is touched. A NaN compares unequal
// to everything, itself included, so a caller has to detect this result with std::isnan, not with
// ==.
constexpr double not_yet = std::numeric_limits<double>::quiet_NaN();
}

extern "C" {

double sacc_quotient(const sacc_small_accumulator *, const sacc_small_accumulator *) {
  return not_yet;
}

double sacc_variance(const sacc_small_accumulator *, const sacc_small_accumulator *, uint64_t) {
  return not_yet;
}

double sacc_covariance(const sacc_small_accumulator *, const sacc_small_accumulator *,
                       const sacc_small_accumulator *, uint64_t) {
  return not_yet;
}

double sacc_sd(const sacc_small_accumulator *, const sacc_small_accumulator *, uint64_t) {
  return not_yet;
}

double sacc_correlation(const sacc_small_accumulator *, const sacc_small_accumulator *,
                        const sacc_small_accumulator *, const sacc_small_accumulator *,
                        const sacc_small_accumulator *, uint64_t) {
  return not_yet;
}

double sacc_mean_u64(const sacc_small_accumulator *, uint64_t) { return not_yet; }

}  // extern "C"
