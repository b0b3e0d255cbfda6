#!/usr/bin/env bash
# Fuzzes the accumulator record checks and the core operations behind them,
# under AddressSanitizer and UndefinedBehaviorSanitizer: first a seeded
# mutation loop (any C++20 compiler), then, when clang's libFuzzer is
# available, a coverage-guided run. Fails on any violation or sanitizer
# report. Builds outside the tree.
#   tools/fuzz-record.sh [BUILD_DIR]        (default: /tmp/morvane-fuzz)
# Environment: FUZZ_INPUTS (inputs per engine, default 1000000),
# FUZZ_SECONDS (time limit per engine, default 15), FUZZ_SEED (replays a
# run of the mutation loop), FUZZ_LIBFUZZER_SEED (the libFuzzer run's seed,
# default 1), CXX (default g++), CLANGXX (default clang++).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
fuzz_setup fuzz-record "${1:-${TMPDIR:-/tmp}/morvane-fuzz}"
inputs=${FUZZ_INPUTS:-1000000}
seconds=${FUZZ_SECONDS:-15}
load_source_lists
sources=("${core_cpp[@]}" "${record_cpp[@]}" "$root/fuzz/record_harness.cpp")
libs=()

fuzz_loop "mutation loop" record_mutate
skip_without_libfuzzer
# Every run starts from the seeds alone.
rm -rf "$out/corpus"
fuzz_libfuzzer record_fuzz record_mutate 1700 '^(#[0-9]+.*DONE|Done|stat::number_of_executed_units)'
echo "fuzz-record: no violation"
