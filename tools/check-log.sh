#!/usr/bin/env bash
# Fails when R CMD check reported an ERROR, a WARNING or a NOTE: the check
# runs with the CRAN settings, offline, where a clean package has none.
set -euo pipefail
log=${1:?usage: tools/check-log.sh 00check.log}
if grep -qE '^\* .*\.\.\. *(ERROR|WARNING|NOTE)' "$log" || grep -qE '^Status: .*(ERROR|WARNING|NOTE)' "$log"; then
  echo "R CMD check reported problems:"
  grep -E -A8 '\.\.\. *(ERROR|WARNING|NOTE)' "$log" || true
  exit 1
fi
grep -E '^Status:' "$log" || true
