#!/usr/bin/env bash
# Fuzzes the exact accumulation core against the GMP oracle, under
# AddressSanitizer and UndefinedBehaviorSanitizer: byte streams decoded into
# programs of adds (single, vector, squares, products), merges, self-merges,
# negations, conversions between the forms, roundings, divisions and running
# sums, each result compared with the oracle and the small form with the
# large one. First a seeded loop (any C++20 compiler), then, when clang's
# libFuzzer is available, a coverage-guided run. Fails on any violation or
# sanitizer report. Builds outside the tree.
#   tools/fuzz-core.sh [BUILD_DIR]          (default: /tmp/morvane-fuzz-core)
# Environment: FUZZ_INPUTS (programs per engine, default 10000000),
# FUZZ_SECONDS (time limit per engine, default 20), FUZZ_LIBFUZZER_SEED (the
# libFuzzer run's seed, default 1), FUZZ_SEED (replays a run
# of the loop), CXX (default g++), CLANGXX (default clang++).
# A longer run, e.g. before a release or after a change to src/core:
#   FUZZ_SECONDS=1800 tools/fuzz-core.sh
# libFuzzer keeps its corpus in BUILD_DIR/corpus between runs of the same
# BUILD_DIR, so repeated long runs build on each other; a failing input is
# left as BUILD_DIR/crash-* and replays with BUILD_DIR/core_fuzz FILE.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-${TMPDIR:-/tmp}/morvane-fuzz-core}
inputs=${FUZZ_INPUTS:-10000000}
seconds=${FUZZ_SECONDS:-20}
cxx=${CXX:-g++}
clangxx=${CLANGXX:-clang++}
mkdir -p "$out"

sources=("$root"/src/core/*.cpp "$root/tests/native/oracle.cpp" "$root/fuzz/core_harness.cpp")
flags=(-std=c++20 -O2 -g -Wall -Wextra -fno-omit-frame-pointer -fno-sanitize-recover=all
  -I"$root/src" -I"$root/fuzz" -I"$root/tests/native")
libs=(-lgmp)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

echo "fuzz-core: building the seeded loop with $cxx"
"$cxx" "${flags[@]}" -fsanitize=address,undefined "${sources[@]}" "$root/fuzz/core_loop.cpp" \
  "${libs[@]}" -o "$out/core_loop"
seed_args=()
if [ -n "${FUZZ_SEED:-}" ]; then seed_args=(--seed "$FUZZ_SEED"); fi
"$out/core_loop" --inputs "$inputs" --seconds "$seconds" ${seed_args[@]+"${seed_args[@]}"}

if ! command -v "$clangxx" >/dev/null ||
  ! echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }' |
  "$clangxx" -x c++ -fsanitize=fuzzer - -o "$out/probe" 2>/dev/null; then
  echo "fuzz-core: no libFuzzer ($clangxx -fsanitize=fuzzer); skipped the coverage-guided run"
  exit 0
fi
echo "fuzz-core: building the libFuzzer target with $clangxx"
"$clangxx" "${flags[@]}" -fsanitize=fuzzer,address,undefined "${sources[@]}" \
  "$root/fuzz/core_fuzz.cpp" "${libs[@]}" -o "$out/core_fuzz"
mkdir -p "$out/corpus"
"$out/core_loop" --write-seeds "$out/corpus"
"$out/core_fuzz" -seed="${FUZZ_LIBFUZZER_SEED:-1}" -runs="$inputs" -max_total_time="$seconds" -max_len=2048 \
  -artifact_prefix="$out/" -print_final_stats=1 "$out/corpus" 2>"$out/core_fuzz.log" || {
  tail -n 60 "$out/core_fuzz.log"
  echo "fuzz-core: the libFuzzer run failed (log: $out/core_fuzz.log)" >&2
  exit 1
}
grep -E '^(Done|stat::number_of_executed_units|stat::average_exec_per_sec)' "$out/core_fuzz.log" || true
echo "fuzz-core: no violation"
