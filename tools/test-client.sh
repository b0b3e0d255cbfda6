#!/usr/bin/env bash
# Builds morvane and the client package clients/morvaneclient from private
# copies, installs both into a temporary library, and runs the client's
# tests there. The client sees only what morvane installs (its header via
# LinkingTo), as any other package would. Exits nonzero on any failure.
#   tools/test-client.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
lib="$work/lib"

bash "$root/tools/dev-install.sh" "$lib"

# The client's C and C++ are compiled with warnings as errors, so the public
# header stays clean in both languages. (R's routine registration casts every
# routine to DL_FUNC, which -Wcast-function-type would reject.)
cat >"$work/Makevars" <<'MAKEVARS'
CFLAGS = -O2 -Wall -Wextra -pedantic -Werror -Wno-cast-function-type
CXXFLAGS = -O2 -Wall -Wextra -pedantic -Werror
MAKEVARS

cp -R "$root/clients/morvaneclient" "$work/morvaneclient"
export R_LIBS="$lib${R_LIBS:+:$R_LIBS}"
R_MAKEVARS_USER="$work/Makevars" R CMD INSTALL -l "$lib" "$work/morvaneclient" \
  >"$work/client-install.log" 2>&1 || {
  cat "$work/client-install.log"
  exit 1
}
echo "installed morvaneclient into $lib"

cd "$work/morvaneclient/tests"
Rscript -e '
  testthat::test_dir("testthat", package = "morvaneclient", load_package = "installed",
                     reporter = "summary", stop_on_failure = TRUE)
'
