# The object lists of src/Makevars as source paths: the one description of
# which files make the core and the record code, read by every CMake build.
#   morvane_sources(VAR LIST [CORE_DIR])
# sets VAR to the .cpp files of LIST (CORE or RECORD); with CORE_DIR, the
# core's files are taken from there (a mutated or older copy of src/core).
set(MORVANE_SRC_DIR "${CMAKE_CURRENT_LIST_DIR}/../../src")
get_filename_component(MORVANE_SRC_DIR "${MORVANE_SRC_DIR}" ABSOLUTE)

function(morvane_sources var list)
  file(READ "${MORVANE_SRC_DIR}/Makevars" makevars)
  string(REGEX REPLACE "\\\\\n" " " makevars "${makevars}")
  string(REGEX MATCH "\n${list} =[^\n]*" line "\n${makevars}")
  if(NOT line)
    message(FATAL_ERROR "no ${list} list in ${MORVANE_SRC_DIR}/Makevars")
  endif()
  string(REGEX REPLACE "^\n${list} =" "" line "${line}")
  separate_arguments(objects UNIX_COMMAND "${line}")
  set(sources "")
  foreach(object IN LISTS objects)
    string(REGEX REPLACE "\\.o$" ".cpp" source "${object}")
    if(ARGC GREATER 2 AND source MATCHES "^core/")
      string(REGEX REPLACE "^core/" "${ARGV2}/" source "${source}")
    else()
      set(source "${MORVANE_SRC_DIR}/${source}")
    endif()
    list(APPEND sources "${source}")
  endforeach()
  set(${var} "${sources}" PARENT_SCOPE)
endfunction()
