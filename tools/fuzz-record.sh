#!/usr/bin/env bash
# Fuzzes the accumulator record checks and the core operations behind them,
# under AddressSanitizer and UndefinedBehaviorSanitizer: first a seeded
# mutation loop (any C++20 compiler), then, when clang's libFuzzer is
# available, a coverage-guided run. Fails on any violation or sanitizer
# report. Builds outside the tree.
#   tools/fuzz-record.sh [BUILD_DIR]        (default: /tmp/morvane-fuzz)
# Environment: FUZZ_INPUTS (inputs per engine, default 1000000),
# FUZZ_SECONDS (time limit per engine, default 15), FUZZ_SEED (replays a
# run of the mutation loop), CXX (default g++), CLANGXX (default clang++).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-${TMPDIR:-/tmp}/morvane-fuzz}
inputs=${FUZZ_INPUTS:-1000000}
seconds=${FUZZ_SECONDS:-15}
cxx=${CXX:-g++}
clangxx=${CLANGXX:-clang++}
mkdir -p "$out"

sources=("$root"/src/core/*.cpp "$root/src/acc/record_check.cpp" "$root/fuzz/record_harness.cpp")
flags=(-std=c++20 -O2 -g -Wall -Wextra -fno-omit-frame-pointer -fno-sanitize-recover=all
  -I"$root/src" -I"$root/fuzz")
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

echo "fuzz-record: building the mutation loop with $cxx"
"$cxx" "${flags[@]}" -fsanitize=address,undefined "${sources[@]}" "$root/fuzz/record_mutate.cpp" \
  -o "$out/record_mutate"
seed_args=()
if [ -n "${FUZZ_SEED:-}" ]; then seed_args=(--seed "$FUZZ_SEED"); fi
"$out/record_mutate" --inputs "$inputs" --seconds "$seconds" ${seed_args[@]+"${seed_args[@]}"}

if ! command -v "$clangxx" >/dev/null ||
  ! echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }' |
  "$clangxx" -x c++ -fsanitize=fuzzer - -o "$out/probe" 2>/dev/null; then
  echo "fuzz-record: no libFuzzer ($clangxx -fsanitize=fuzzer); skipped the coverage-guided run"
  exit 0
fi
echo "fuzz-record: building the libFuzzer target with $clangxx"
"$clangxx" "${flags[@]}" -fsanitize=fuzzer,address,undefined "${sources[@]}" \
  "$root/fuzz/record_fuzz.cpp" -o "$out/record_fuzz"
rm -rf "$out/corpus"
mkdir -p "$out/corpus"
"$out/record_mutate" --write-seeds "$out/corpus"
"$out/record_fuzz" -seed="${FUZZ_LIBFUZZER_SEED:-1}" -runs="$inputs" -max_total_time="$seconds" -max_len=1700 \
  -artifact_prefix="$out/" -print_final_stats=1 "$out/corpus" 2>"$out/record_fuzz.log" || {
  tail -n 60 "$out/record_fuzz.log"
  echo "fuzz-record: the libFuzzer run failed (log: $out/record_fuzz.log)" >&2
  exit 1
}
grep -E '^(#[0-9]+.*DONE|Done|stat::number_of_executed_units)' "$out/record_fuzz.log" || true
echo "fuzz-record: no violation"
