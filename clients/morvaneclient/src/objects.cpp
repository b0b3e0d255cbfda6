// Native partial sums as morvane's own accumulator objects, through the v2
// table: a sum made here merges in R with sums made there, and the reverse.
// Both v2 entries on R objects run here on R's thread; they raise
// morvane's error for an object that is not a valid accumulator.
#include <morvane.h>

#include "client.h"
#include "table_check.h"

// The exact sum of x, as a morvane accumulator holding length(x) values.
SEXP client_to_morvane(SEXP x) {
  const morvane_api_v2_table *api = morvane_api_v2();
  morvane_accumulator acc;
  api->init(&acc);
  api->addv(&acc, REAL_RO(x), XLENGTH(x));
  return api->to_r_object(&acc, static_cast<int64_t>(XLENGTH(x)));
}

// A morvane accumulator with x added here.
SEXP client_add_to_morvane(SEXP object, SEXP x) {
  const morvane_api_v2_table *api = morvane_api_v2();
  morvane_accumulator acc;
  int64_t count;
  api->from_r_object(&acc, object, &count);
  api->addv(&acc, REAL_RO(x), XLENGTH(x));
  return api->to_r_object(&acc, count + static_cast<int64_t>(XLENGTH(x)));
}

// The record of a morvane accumulator read back through from_record, as a
// client that keeps records in its own files would; count given apart.
SEXP client_record_round_trip(SEXP object) {
  const morvane_api_v2_table *api = morvane_api_v2();
  morvane_accumulator acc;
  int64_t count;
  api->from_r_object(&acc, object, &count);
  unsigned char record[MORVANE_RECORD_SIZE];
  const char *message = api->to_record(&acc, count, record);
  if (message != NULL) Rf_error("to_record: %s", message);
  morvane_accumulator back;
  message = api->from_record(&back, record, count);
  if (message != NULL) Rf_error("from_record: %s", message);
  return api->to_r_object(&back, count);
}

SEXP client_api_v2_sizes(void) {
  const morvane_api_v2_table *api = morvane_api_v2();
  const uint64_t sizes[] = {api->table_size, api->accumulator_size, api->record_size};
  return sizes_vector(sizes, 3);
}

SEXP client_check_table_v2(SEXP table_size, SEXP record_size) {
  return check_table_copy(morvane_check_api_v2, *morvane_api_v2(),
                          &morvane_api_v2_table::table_size, table_size,
                          &morvane_api_v2_table::record_size, record_size);
}
