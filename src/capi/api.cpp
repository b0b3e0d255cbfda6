// Placeholder until the C-callable table is built.
#include "rapi/routines.h"

void mrv_register_api(void) {}
