// Writing and reading accumulator objects. Nothing else touches their bytes.
#include "acc/record.h"

#include <cstring>

SEXP acc_record_write(const acc_state *state) {
  SEXP object = PROTECT(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(ACC_RECORD_SIZE)));
  unsigned char *bytes = RAW(object);
  std::memcpy(bytes + ACC_OFFSET_MAGIC, ACC_MAGIC, sizeof ACC_MAGIC);
  bytes[ACC_OFFSET_VERSION] = ACC_VERSION;
  bytes[ACC_OFFSET_BYTE_ORDER] = ACC_BYTE_ORDER;
  bytes[ACC_OFFSET_FLAGS] = state->flags;
  bytes[ACC_OFFSET_RESERVED] = 0;
  // The state was zero-filled before use, so its padding goes out as zeros.
  std::memcpy(bytes + ACC_OFFSET_ACC, &state->acc, sizeof state->acc);
  UNPROTECT(1);
  return object;
}

const char *acc_record_read(SEXP object, acc_state *out) {
  return acc_record_check(RAW_RO(object), out);
}
