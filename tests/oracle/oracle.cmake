# The oracle as a CMake library, for every build that checks the core:
#   include(<repository>/tests/oracle/oracle.cmake)
# defines the static library morvane_oracle (tests/oracle/oracle.cpp on GMP
# and MPFR); linking it puts "oracle.h" and "sparse_pairs.h" on the include
# path, and gmp.h and mpfr.h for the references built on them.
find_path(MPFR_INCLUDE_DIR mpfr.h REQUIRED)
find_path(GMP_INCLUDE_DIR gmp.h REQUIRED)
find_library(MPFR_LIBRARY mpfr REQUIRED)
find_library(GMP_LIBRARY gmp REQUIRED)

add_library(morvane_oracle STATIC "${CMAKE_CURRENT_LIST_DIR}/oracle.cpp")
target_include_directories(morvane_oracle PUBLIC "${CMAKE_CURRENT_LIST_DIR}")
target_include_directories(morvane_oracle SYSTEM PUBLIC "${MPFR_INCLUDE_DIR}" "${GMP_INCLUDE_DIR}")
target_link_libraries(morvane_oracle PUBLIC ${MPFR_LIBRARY} ${GMP_LIBRARY})
target_compile_options(morvane_oracle PRIVATE -Wall -Wextra -Wconversion)
