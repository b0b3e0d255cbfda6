// The C-callable table, as clients see it: inst/include/morvane.h is its one
// definition (a released layout never changes; a new one gets a new
// registration name). The library's side adds only its getter and
// registration.
#ifndef MORVANE_CAPI_API_H
#define MORVANE_CAPI_API_H

#include <morvane.h>

extern "C" {

void mrv_api_init(morvane_accumulator *acc);
void mrv_api_add1(morvane_accumulator *acc, double value);
void mrv_api_addv(morvane_accumulator *acc, const double *vector, int64_t n);
void mrv_api_add_dot(morvane_accumulator *acc, const double *vector1, const double *vector2,
                     int64_t n);
void mrv_api_add_accumulator(morvane_accumulator *acc, const morvane_accumulator *source);
void mrv_api_negate(morvane_accumulator *acc);
double mrv_api_round(const morvane_accumulator *acc);
double mrv_api_div_unsigned(const morvane_accumulator *acc, uint32_t divisor);

// The eight entries of v1 in their table order; the v2 table starts with
// the same eight.
#define CAPI_V1_ENTRIES                                                                   \
  mrv_api_init, mrv_api_add1, mrv_api_addv, mrv_api_add_dot, mrv_api_add_accumulator, \
      mrv_api_negate, mrv_api_round, mrv_api_div_unsigned

// The getter registered with R: every call returns the one table, constant
// for the life of the library.
const morvane_api_table *mrv_get_api(void);

// The entries added by the v2 table (capi/api_v2.cpp; the two that take R
// objects in capi/api_r.cpp, on R's thread only, built on rapi's reader and
// writer of accumulator objects).
const char *mrv_api_to_record(const morvane_accumulator *acc, int64_t count,
                              unsigned char *record);
const char *mrv_api_from_record(morvane_accumulator *acc, const unsigned char *record,
                                int64_t count);
SEXPREC *mrv_api_to_r_object(const morvane_accumulator *acc, int64_t count);
void mrv_api_from_r_object(morvane_accumulator *acc, SEXPREC *object, int64_t *count);

// The getter of the v2 table, registered as MORVANE_API_V2_NAME.
const morvane_api_v2_table *mrv_get_api_v2(void);

// Registers both getters under package "morvane" (v1 first); the last step
// of R_init_morvane (also declared with the .Call routines).
void mrv_register_api(void);

}  // extern "C"

#endif  // MORVANE_CAPI_API_H
