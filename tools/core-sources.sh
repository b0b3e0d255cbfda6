#!/usr/bin/env bash
# Prints the sources of one object list of src/Makevars (CORE by default,
# or RECORD), one absolute path a line: the build descriptions outside R's
# take the core's files from the list R compiles.
#   tools/core-sources.sh [CORE|RECORD]
set -euo pipefail
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../src" && pwd)
list=${1:-CORE}
sed -n "/^$list =/,/[^\\\\]\$/p" "$src/Makevars" | sed "s/^$list =//; s/\\\\//" | tr ' ' '\n' |
  sed -n 's/\.o$/.cpp/p' | sed "s|^|$src/|"
