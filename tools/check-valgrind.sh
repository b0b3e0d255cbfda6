#!/usr/bin/env bash
# Runs the testthat suite under valgrind's memcheck and fails on any error
# whose stack passes through the package's code (invalid reads and writes,
# use of uninitialised values, bad frees), or on a test that fails. Errors
# entirely inside R or other libraries are counted and shown, not failed
# on; tools/valgrind.supp keeps R's known noise out of the logs.
#   tools/check-valgrind.sh [WORK_DIR]      (default: a fresh temporary one)
# The package is built with -g -O1 from a private copy into WORK_DIR/lib.
# The test files are dealt out to JOBS R processes under valgrind, which
# run side by side (memcheck is some 60 times slower than R alone). The tests that skip on
# CRAN (long vectors, hostile arguments in child processes, gctorture) are
# left out: under valgrind they would take hours, and the child processes
# are not traced anyway. MORVANE_UNDER_VALGRIND tells the tests: the widest
# sweeps take an even sample of their cases and the thread comparisons run
# one and two threads (tests/testthat/helper-valgrind.R).
# Environment: JOBS (default nproc), TESTTHAT_FILTER (a regular expression
# on the test file names), VALGRIND (default valgrind), VALGRIND_ORIGINS=1
# (track where uninitialised values come from; about twice as slow).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
check_setup morvane-valgrind "$@"
valgrind=${VALGRIND:-valgrind}
command -v "$valgrind" >/dev/null || {
  echo "check-valgrind: $valgrind not found" >&2
  exit 1
}
started=$SECONDS

install_package "CXX20FLAGS = -g -O1"
copy_tests
rm -rf "$work/logs"
mkdir -p "$work/logs"

vg_args="--tool=memcheck --leak-check=no --vgdb=no --suppressions=$root/tools/valgrind.supp"
if [ "${VALGRIND_ORIGINS:-0}" = 1 ]; then vg_args="$vg_args --track-origins=yes"; fi
export root work valgrind vg_args
export R_LIBS="$work/lib${R_LIBS:+:$R_LIBS}"
# valgrind computes long double in double precision: tests whose reference
# comes from base R's or data.table's long double sums skip themselves.
export MORVANE_UNDER_VALGRIND=1
unset NOT_CRAN

# JOBS R processes under valgrind share one queue of test files
# (tools/test-queue.R): R and testthat start once per process (under
# memcheck that costs some 12 s each time), and no process idles while
# another has files left.
run_group() {
  local stem=$1
  cd "$work/tests/testthat"
  R --vanilla --slave -d "$valgrind $vg_args --log-file=$work/logs/$stem.%p.vg" \
    -f "$root/tools/test-queue.R" --args "$work/logs/queue.list" "$work/logs" \
    2> >(tee -a "$work/logs/$stem.out" | grep --line-buffered '^test-queue:') >"$work/logs/$stem.out" || true
}
export -f run_group

# The largest files first (ls -S): they tend to be the slowest, and should
# not start last.
files=$(cd "$work/tests/testthat" && ls -S test-*.R | grep -E "${TESTTHAT_FILTER:-.}")
echo "check-valgrind: $(echo "$files" | wc -w) test files in $jobs R processes"
printf '%s\n' $files >"$work/logs/queue.list"
seq -f "group%g" 1 "$jobs" | xargs -P "$jobs" -I{} bash -c 'run_group "$1"' _ {}

# One error is a block of lines between blank "==pid==" lines whose first
# line is not part of valgrind's preamble or summary. It is ours when a frame
# lies in morvane.so or names one of the package's source files (valgrind
# gives the file name without its directory).
sources=$(cd "$root/src" && find . -name '*.cpp' -o -name '*.h' | sed 's|.*/||; s/\./\\./g' | sort -u | paste -sd'|')
OURS_PATTERN="morvane\\.so|[( ](${sources}):[0-9]+" awk '
  function flush() {
    if (n > 0 && block[1] !~ /(Memcheck|Copyright|Using Valgrind|Command:|Parent PID|HEAP SUMMARY|in use at exit|total heap usage|ERROR SUMMARY|For lists of|For counts of|Rerun with|LEAK SUMMARY|All heap blocks|For a detailed leak analysis|Use --track-origins)/) {
      ours = 0
      for (i = 1; i <= n; i++) if (block[i] ~ ENVIRON["OURS_PATTERN"]) ours = 1
      if (ours) { nours++; print FILENAME ":" > ours_file; for (i = 1; i <= n; i++) print block[i] > ours_file }
      else { nother++; if (nother <= 3) { print FILENAME ":" > other_file; for (i = 1; i <= n; i++) print block[i] > other_file } }
    }
    n = 0
  }
  FNR == 1 { flush() }
  /^==[0-9]+== *$/ { flush(); next }
  { sub(/^==[0-9]+== /, ""); block[++n] = $0 }
  END { flush(); printf "%d %d\n", nours, nother > count_file }
' ours_file="$work/errors-ours.txt" other_file="$work/errors-other.txt" \
  count_file="$work/error-counts.txt" "$work"/logs/*.vg
read -r ours other <"$work/error-counts.txt"
echo "check-valgrind: $ours errors in the package's code, $other elsewhere, in $((SECONDS - started)) s"
if [ "$other" != 0 ]; then
  echo "check-valgrind: first errors outside the package (all in $work/logs/*.vg):"
  cat "$work/errors-other.txt"
fi
failed=0
for file in $files; do
  s=$work/logs/${file%.R}.status
  if [ ! -f "$s" ] || [ "$(cat "$s")" != ok ]; then
    failed=1
    echo "check-valgrind: $file $([ -f "$s" ] && cat "$s" || echo "not reached")"
  fi
done
if [ "$failed" != 0 ]; then
  for out in "$work"/logs/group*.out; do
    echo "check-valgrind: last lines of $(basename "$out"):"
    tail -n 40 "$out"
  done
fi
if [ "$ours" != 0 ]; then
  cat "$work/errors-ours.txt"
  echo "check-valgrind: memcheck errors in the package's code" >&2
  exit 1
fi
if [ "$failed" != 0 ]; then
  echo "check-valgrind: tests failed under valgrind" >&2
  exit 1
fi
echo "check-valgrind: clean"
