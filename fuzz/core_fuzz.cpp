// libFuzzer target over the core: an input is a program of operations on
// two accumulator slots (see core_harness.cpp for the encoding).
#include <cstddef>

#include "core_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size) {
  exercise_core_program(data, size);
  return 0;
}
