// libFuzzer target over the record checks. An input is one record (568
// bytes, zero-padded when shorter), optionally a second record for merging
// (the next 568 bytes) and up to 64 doubles to add (what remains).
#include <cstring>

#include "record_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size) {
  unsigned char record[ACC_RECORD_SIZE] = {};
  std::memcpy(record, data, size < ACC_RECORD_SIZE ? size : ACC_RECORD_SIZE);
  const unsigned char *other = nullptr;
  size_t used = ACC_RECORD_SIZE;
  if (size >= 2 * ACC_RECORD_SIZE) {
    other = data + ACC_RECORD_SIZE;
    used = 2 * ACC_RECORD_SIZE;
  }
  double values[64];
  size_t n = 0;
  while (n < 64 && used + 8 * (n + 1) <= size) {
    std::memcpy(&values[n], data + used + 8 * n, 8);
    ++n;
  }
  exercise_record(record, other, values, n);
  return 0;
}
