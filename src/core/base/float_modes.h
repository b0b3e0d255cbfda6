// The default floating-point modes for the core's loops that compute with
// the hardware's arithmetic: flush-to-zero, denormals-are-zero, a directed
// rounding or (on aarch64) default NaNs, which other code may have set for
// the whole process, are off while a DefaultFloatingModes lives, and the
// caller's modes come back after. Checking the control register costs a few
// cycles, so it guards whole blocks, not single values.
#ifndef MORVANE_CORE_FLOAT_MODES_H
#define MORVANE_CORE_FLOAT_MODES_H

#include <atomic>
#include <cstdint>

#if defined(__x86_64__) || defined(_M_X64)
#include <xmmintrin.h>
#endif

namespace mrv {

class DefaultFloatingModes {
 public:
  DefaultFloatingModes() {
#if defined(__x86_64__) || defined(_M_X64)
    saved_ = _mm_getcsr();
    if ((saved_ & kModeBits) != 0) _mm_setcsr(static_cast<unsigned>(saved_ & ~kModeBits));
#elif defined(__aarch64__) && defined(__GNUC__)
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(saved_));
    if ((saved_ & kModeBits) != 0) __asm__ __volatile__("msr fpcr, %0" : : "r"(saved_ & ~kModeBits));
#endif
    // No load of the operands moves above the change of modes.
    std::atomic_signal_fence(std::memory_order_seq_cst);
  }
  ~DefaultFloatingModes() {
    // Every result is stored before the caller's modes come back.
    std::atomic_signal_fence(std::memory_order_seq_cst);
#if defined(__x86_64__) || defined(_M_X64)
    if ((saved_ & kModeBits) != 0) _mm_setcsr(static_cast<unsigned>(saved_));
#elif defined(__aarch64__) && defined(__GNUC__)
    if ((saved_ & kModeBits) != 0) __asm__ __volatile__("msr fpcr, %0" : : "r"(saved_));
#endif
  }
  DefaultFloatingModes(const DefaultFloatingModes &) = delete;
  DefaultFloatingModes &operator=(const DefaultFloatingModes &) = delete;

 private:
#if defined(__x86_64__) || defined(_M_X64)
  // MXCSR: flush-to-zero (bit 15), rounding control (13, 14), denormals-are-zero (6).
  static constexpr uint64_t kModeBits = 0xE040;
#else
  // FPCR: default NaN (bit 25), flush-to-zero (24), rounding mode (22, 23),
  // and the alternate handling bits AH and FIZ (1, 0) where they exist.
  static constexpr uint64_t kModeBits = (uint64_t{3} << 24) | (uint64_t{3} << 22) | 3;
#endif
  uint64_t saved_ = 0;
};

}  // namespace mrv

#endif  // MORVANE_CORE_FLOAT_MODES_H
