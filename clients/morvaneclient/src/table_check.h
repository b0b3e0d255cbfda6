// The check a client makes of a table, applied to a copy of it with two of
// its size fields set to other values: an R error, or TRUE. C++ only.
#ifndef MORVANECLIENT_TABLE_CHECK_H
#define MORVANECLIENT_TABLE_CHECK_H

#include <morvane.h>

#include "client.h"

template <typename Table>
SEXP check_table_copy(const Table *(*check)(const Table *), Table table, uint64_t Table::*first,
                      SEXP first_value, uint64_t Table::*second, SEXP second_value) {
  table.*first = static_cast<uint64_t>(Rf_asReal(first_value));
  table.*second = static_cast<uint64_t>(Rf_asReal(second_value));
  check(&table);
  return Rf_ScalarLogical(TRUE);
}

#endif
