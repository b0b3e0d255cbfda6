// The library is built for 64-bit little-endian machines with IEEE 754
// doubles: accumulator records are stored in the machine's byte order and
// the core reads doubles as 64-bit patterns.
#include <bit>
#include <cstdint>
#include <limits>

static_assert(std::endian::native == std::endian::little, "morvane needs a little-endian machine");
static_assert(sizeof(void *) == 8, "morvane needs a 64-bit machine");
static_assert(std::numeric_limits<double>::is_iec559, "morvane needs IEEE 754 doubles");
