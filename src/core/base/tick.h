// How often a long kernel hands control back: kernels that take many rows
// or values call their caller's tick (R checks there for a user interrupt)
// after about this much work, and the R routines check as often between
// their own stretches.
#ifndef MORVANE_CORE_TICK_H
#define MORVANE_CORE_TICK_H

#include <cstdint>

namespace mrv {

// Values read (or outputs written) between two ticks: 2^20, a few
// milliseconds of the slowest kernel per value and so well under 0.2 s, yet
// enough that a tick costs nothing measurable. A power of two: rowmean.h
// masks a row index with it.
constexpr int64_t kTickWork = int64_t{1} << 20;
static_assert((kTickWork & (kTickWork - 1)) == 0);

}  // namespace mrv

#endif  // MORVANE_CORE_TICK_H
