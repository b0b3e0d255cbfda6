#!/usr/bin/env bash
# Runs the native suites and the testthat suite with everything of ours
# built under AddressSanitizer and UndefinedBehaviorSanitizer, and fails on
# any report from the package's own code (or on any failing test).
#   tools/check-sanitizers.sh [WORK_DIR]    (default: a fresh temporary one)
# The package is compiled through a private R_MAKEVARS_USER file and
# installed into WORK_DIR/lib; R itself is not instrumented, so the ASan
# runtime is preloaded into it (leak detection off: R keeps memory to the
# end on purpose). Child R processes inherit all of it, so the hostile
# argument test runs instrumented too; its address-space limit is replaced
# by a cap on ASan's allocator. Reports are collected in WORK_DIR/reports.
# The test files are dealt out to JOBS R processes from one queue.
# Environment: JOBS (parallel builds, default nproc), NATIVE=0 or R=0 skips
# that half, TESTTHAT_FILTER (a testthat filter, e.g. "sum|hostile"),
# MORVANE_HOSTILE_CALLS (passed on; default 2000 here).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
check_setup morvane-san "$@"
reports="$work/reports"
rm -rf "$reports"
mkdir -p "$reports"
cxx=${CXX:-g++}
san="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all"
started=$SECONDS

if [ "${NATIVE:-1}" != 0 ]; then
  echo "check-sanitizers: native suites (-DMORVANE_SANITIZE=ON)"
  cmake -S "$root/tests/native" -B "$work/native" -DMORVANE_SANITIZE=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER="$cxx" >"$work/native-cmake.log"
  cmake --build "$work/native" -j "$jobs" >"$work/native-build.log" 2>&1 || {
    tail -n 40 "$work/native-build.log"
    exit 1
  }
  (cd "$work/native" &&
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      ctest --output-on-failure -j "$jobs") >"$work/native-test.log" 2>&1 || {
    tail -n 60 "$work/native-test.log"
    echo "check-sanitizers: the native suites failed (log: $work/native-test.log)" >&2
    exit 1
  }
  grep -E 'tests passed|tests failed' "$work/native-test.log" || true
  echo "check-sanitizers: native suites clean after $((SECONDS - started)) s"
fi

if [ "${R:-1}" != 0 ]; then
  echo "check-sanitizers: package built with $san"
  install_package "CXX20 = $cxx $san" "CXX20FLAGS = -g -O1"
  asan_runtime=$("$cxx" -print-file-name=libasan.so)
  copy_tests
  logs="$work/logs"
  rm -rf "$logs"
  mkdir -p "$logs"
  # JOBS R processes share one queue of the test files (tools/test-queue.R),
  # the largest first: one R process would leave the other cores idle.
  files=$(cd "$work/tests/testthat" && ls -S test-*.R | grep -E "${TESTTHAT_FILTER:-.}")
  printf '%s\n' $files >"$logs/queue.list"
  echo "check-sanitizers: $(echo "$files" | wc -w) test files in $jobs R processes"
  (
    cd "$work/tests/testthat"
    export LD_PRELOAD="$asan_runtime"
    export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=0:log_path=$reports/asan"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan"
    # The long vectors and the hostile calls with 1:3e9 run in the plain
    # check: several of those read all 3e9 values, some minutes each here.
    export NOT_CRAN=true MORVANE_LONG_VECTORS=0 MORVANE_HOSTILE_LONG=0 MORVANE_GCTORTURE=1
    export MORVANE_HOSTILE_CALLS=${MORVANE_HOSTILE_CALLS:-2000}
    export R_LIBS="$work/lib${R_LIBS:+:$R_LIBS}"
    export root logs
    seq -f "group%g" 1 "$jobs" | xargs -P "$jobs" -I{} bash -c '
      Rscript "$root/tools/test-queue.R" "$logs/queue.list" "$logs" \
        2> >(tee -a "$logs/$1.out" | grep --line-buffered "^test-queue:") >"$logs/$1.out" || true
    ' _ {}
  )
  cat "$logs"/group*.out >"$work/testthat.log"
  status=0
  for file in $files; do
    s=$logs/${file%.R}.status
    if [ ! -f "$s" ] || [ "$(cat "$s")" != ok ]; then
      status=1
      echo "check-sanitizers: $file $([ -f "$s" ] && cat "$s" || echo "not reached")"
    fi
  done
  if [ "$status" != 0 ]; then
    for out in "$logs"/group*.out; do
      echo "check-sanitizers: last lines of $(basename "$out"):"
      tail -n 40 "$out"
    done
  fi

  # GCC's UBSan writes to stderr whatever log_path says: its reports are cut
  # out of the test log (with the frames that follow) into files of their own.
  awk -v dir="$reports" '
    /runtime error:|ERROR: AddressSanitizer/ { n++; left = 40 }
    left > 0 { print > (dir "/stderr." n); left-- }
  ' "$work/testthat.log"

  # Every report: those with a frame in our code fail the run; others (in R
  # or a library it loads) are shown.
  ours=0
  for f in "$reports"/*; do
    # Files with nothing but warnings (the allocator cap refusing the
    # hostile test's huge allocations) are no reports.
    [ -e "$f" ] && grep -qE 'ERROR: |runtime error' "$f" || continue
    if grep -qE 'morvane\.so|(^|[ /(])(core|rapi|record|capi)/[a-z_]+\.(cpp|h)' "$f"; then
      echo "check-sanitizers: report from the package ($f):"
      ours=1
    else
      echo "check-sanitizers: report from outside the package ($f):"
    fi
    head -n 40 "$f"
  done
  if [ "$ours" != 0 ]; then
    echo "check-sanitizers: sanitizer reports from the package's code" >&2
    exit 1
  fi
  if [ "$status" != 0 ]; then
    echo "check-sanitizers: the testthat suite failed under the sanitizers (status $status)" >&2
    exit 1
  fi
  echo "check-sanitizers: testthat suite clean"
fi
echo "check-sanitizers: done in $((SECONDS - started)) s"
