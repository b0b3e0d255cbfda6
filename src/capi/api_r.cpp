// The two v2 entries that take or make R objects, built on rapi's one
// reader and writer of accumulator objects (rapi/objects.h), which this
// file sees through plain declarations: R's objects are SEXPREC pointers
// here, as in <morvane.h>. On R's thread only. Errors longjmp: nothing here
// has a destructor.
#include "capi/api.h"
#include "capi/convert.h"
#include "rapi/objects.h"

extern "C" {

SEXPREC *mrv_api_to_r_object(const morvane_accumulator *acc, int64_t count) {
  unsigned char record[ACC_RECORD_SIZE];
  acc_state state;
  if (const char *message = capi_record_of(acc, count, record, &state))
    stop_invalid_accumulator(message, "acc");
  return write_classed_accumulator(&state, static_cast<uint64_t>(count));
}

void mrv_api_from_r_object(morvane_accumulator *acc, SEXPREC *object, int64_t *count) {
  acc_state state;
  uint64_t n;
  // The count before the record's own checks, as this entry reports them.
  const char *message = read_accumulator_count(object, &n);
  if (message == nullptr) message = read_accumulator(object, &state, &n);
  if (message != nullptr) stop_invalid_accumulator(message, "object");
  capi_accumulator_of(&state, acc);
  *count = static_cast<int64_t>(n);
}

}  // extern "C"
