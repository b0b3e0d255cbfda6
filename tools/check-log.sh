#!/usr/bin/env bash
# Fails when R CMD check reported an ERROR or a WARNING.
set -euo pipefail
log=${1:?usage: tools/check-log.sh 00check.log}
if grep -qE '^\* .*\.\.\. *(ERROR|WARNING)' "$log" || grep -qE '^Status: .*(ERROR|WARNING)' "$log"; then
  echo "R CMD check reported problems:"
  grep -E -A8 '\.\.\. *(ERROR|WARNING)' "$log" || true
  exit 1
fi
grep -E '^Status:' "$log" || true
