// Lets R check for a user interrupt between stretches of work. R may
// longjmp out of the check, so a caller holds nothing there that needs
// releasing (stack and R_alloc memory only, no floating-point mode changed),
// and calls it from the main thread only.
#ifndef MORVANE_RAPI_INTERRUPT_H
#define MORVANE_RAPI_INTERRUPT_H

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include "core/base/tick.h"

// Elements between two checks: the core's tick (core/base/tick.h).
constexpr R_xlen_t INTERRUPT_CHECK_WORK = mrv::kTickWork;
// Outputs of the running and rolling sums between two checks: an output
// that goes through its exact sum costs a few hundred nanoseconds (an add,
// a remove, a rounding), so a sixteenth of the values' cadence keeps a
// check well within 0.2 s.
constexpr R_xlen_t INTERRUPT_CHECK_OUTPUTS = INTERRUPT_CHECK_WORK / 16;

// The work done since the last check.
struct interrupt_clock {
  R_xlen_t work;
};

inline void interrupt_tick(interrupt_clock *clock, R_xlen_t more) {
  clock->work += more;
  if (clock->work >= INTERRUPT_CHECK_WORK) {
    clock->work = 0;
    R_CheckUserInterrupt();
  }
}

#endif  // MORVANE_RAPI_INTERRUPT_H
