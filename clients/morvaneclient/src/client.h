/* The client's .Call routines. */
#ifndef MORVANECLIENT_CLIENT_H
#define MORVANECLIENT_CLIENT_H

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#ifdef __cplusplus
extern "C" {
#endif

SEXP client_weighted_sum(SEXP x, SEXP w);
SEXP client_running_mean(SEXP x);
SEXP client_acc_new(SEXP x);
SEXP client_acc_add(SEXP acc, SEXP x);
SEXP client_acc_merge(SEXP a, SEXP b);
SEXP client_acc_negate(SEXP acc);
/* A NULL n selects the plain rounded sum; any other n is converted to uint32_t and divides it. */
SEXP client_acc_value(SEXP acc, SEXP n);
SEXP client_api_sizes(void);
SEXP client_check_table(SEXP table_size, SEXP accumulator_size);
SEXP client_to_morvane(SEXP x);
SEXP client_add_to_morvane(SEXP object, SEXP x);
SEXP client_record_round_trip(SEXP object);
SEXP client_api_v2_sizes(void);
SEXP client_check_table_v2(SEXP table_size, SEXP record_size);
/* Part t starts at n * t / threads, so 10 values on 3 threads split into 3, 3 and 4; w is read at
   the same offsets and must be as long as x. */
SEXP client_threaded_sums(SEXP x, SEXP w, SEXP threads);

/* A table's size fields as a double vector (acc.cpp). */
SEXP sizes_vector(const uint64_t *sizes, int n);

#ifdef __cplusplus
}
#endif

#endif
