// libFuzzer target over the record checks. An input is one record (568
// bytes, zero-padded when shorter), optionally a second record for merging
// (the next 568 bytes) and up to 64 doubles to add (what remains). The
// record's count is 1, unless the input's length leaves one byte over
// whole doubles: that last byte then picks the count from a table of
// edge cases.
#include <cstring>
#include <limits>

#include "record_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size) {
  static const double counts[] = {0.0, 1.0, 2.0, 4294967296.0, 9007199254740992.0, 9007199254740994.0, 2.5, -1.0,
                                  std::numeric_limits<double>::quiet_NaN()};
  double count = 1.0;
  if (size > ACC_RECORD_SIZE && (size - ACC_RECORD_SIZE) % 8 == 1) {
    count = counts[data[size - 1] % (sizeof counts / sizeof counts[0])];
    --size;
  }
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
  exercise_record(record, count, other, values, n);
  return 0;
}
