// Flush-to-zero and denormals-are-zero for the tests that prove the core's
// results do not depend on them: MXCSR's FTZ and DAZ bits on x86-64, FPCR.FZ
// (which flushes both inputs and results) on aarch64.
#ifndef MORVANE_TESTS_NATIVE_FP_MODES_H
#define MORVANE_TESTS_NATIVE_FP_MODES_H

#include <cstdint>

#if defined(__x86_64__) || defined(_M_X64)
#include <xmmintrin.h>
#define MORVANE_HAVE_FLUSH_MODES 1
#elif defined(__aarch64__)
#define MORVANE_HAVE_FLUSH_MODES 1
#endif

namespace t {

#ifdef MORVANE_HAVE_FLUSH_MODES
// Sets the modes for its lifetime, then restores the previous control word.
class FlushToZero {
 public:
  FlushToZero() {
#if defined(__x86_64__) || defined(_M_X64)
    saved_ = _mm_getcsr();
    _mm_setcsr(static_cast<unsigned>(saved_) | 0x8040u);  // FTZ (bit 15) and DAZ (bit 6)
#else
    uint64_t fpcr;
    __asm__ __volatile__("mrs %0, fpcr" : "=r"(fpcr));
    saved_ = fpcr;
    fpcr |= uint64_t{1} << 24;  // FZ
    __asm__ __volatile__("msr fpcr, %0" : : "r"(fpcr));
#endif
  }
  ~FlushToZero() {
#if defined(__x86_64__) || defined(_M_X64)
    _mm_setcsr(static_cast<unsigned>(saved_));
#else
    __asm__ __volatile__("msr fpcr, %0" : : "r"(saved_));
#endif
  }
  FlushToZero(const FlushToZero &) = delete;
  FlushToZero &operator=(const FlushToZero &) = delete;

 private:
  uint64_t saved_;
};

// Whether the modes are really on: the smallest normal halved flushes to
// zero. `volatile` keeps the compiler from folding the division.
inline bool flushing_subnormals() {
  volatile double tiny = 0x1p-1022;
  volatile double half = tiny / 2;
  return half == 0.0;
}
#endif

}  // namespace t

#endif  // MORVANE_TESTS_NATIVE_FP_MODES_H
