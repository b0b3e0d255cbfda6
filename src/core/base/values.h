// How a kernel reads its input: the value loader, a template parameter of
// every kernel that reads R data, so that each loop is compiled once per
// element type instead of testing the type per element. Integer and
// logical data are int, and their NA (INT_MIN) becomes R's NA_real_.
#ifndef MORVANE_CORE_VALUES_H
#define MORVANE_CORE_VALUES_H

#include <cstdint>
#include <cstring>

#include "core/base/build.h"
#include "core/base/nonfinite.h"

namespace mrv {

#ifdef MRV_HAVE_LANES2
// Two doubles in one SSE2 register: the lanes of the split sums.
typedef double lanes2 __attribute__((vector_size(16)));
typedef int64_t lane_bits2 __attribute__((vector_size(16)));
// Unsigned lanes, for arithmetic on patterns that may wrap.
typedef uint64_t lane_ubits2 __attribute__((vector_size(16)));
#endif

struct double_values {
  using element = double;
  static double at(const double *p) { return *p; }
#ifdef MRV_HAVE_LANES2
  static lanes2 two_at(const double *p) {
    lanes2 v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
#endif
};

struct int_values {
  using element = int;
  static double at(const int *p) {
    return *p == kRNaInteger ? double_of(kRNaBits) : static_cast<double>(*p);
  }
#ifdef MRV_HAVE_LANES2
  static lanes2 two_at(const int *p) { return lanes2{at(p), at(p + 1)}; }
#endif
};

}  // namespace mrv

#endif  // MORVANE_CORE_VALUES_H
