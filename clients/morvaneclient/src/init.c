/* Routine registration. Both tables are fetched here as well, so that a
 * morvane with another layout is refused when the client is loaded. */
#include <R_ext/Rdynload.h>
#include <morvane.h>

#include "client.h"

#define ROUTINE(name, args) {#name, (DL_FUNC)&name, args}

static const R_CallMethodDef routines[] = {
    ROUTINE(client_weighted_sum, 2),
    ROUTINE(client_running_mean, 1),
    ROUTINE(client_acc_new, 1),
    ROUTINE(client_acc_add, 2),
    ROUTINE(client_acc_merge, 2),
    ROUTINE(client_acc_negate, 1),
    ROUTINE(client_acc_value, 2),
    ROUTINE(client_api_sizes, 0),
    ROUTINE(client_check_table, 2),
    ROUTINE(client_to_morvane, 1),
    ROUTINE(client_add_to_morvane, 2),
    ROUTINE(client_record_round_trip, 1),
    ROUTINE(client_api_v2_sizes, 0),
    ROUTINE(client_check_table_v2, 2),
    ROUTINE(client_threaded_sums, 3),
    {NULL, NULL, 0},
};

void R_init_morvaneclient(DllInfo *dll) {
  R_registerRoutines(dll, NULL, routines, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, TRUE);
  (void)morvane_api();
  (void)morvane_api_v2();
}
