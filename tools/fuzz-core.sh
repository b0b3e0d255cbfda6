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
source "$(dirname "$0")/lib.sh"
fuzz_setup fuzz-core "${1:-${TMPDIR:-/tmp}/morvane-fuzz-core}"
inputs=${FUZZ_INPUTS:-10000000}
seconds=${FUZZ_SECONDS:-20}
load_source_lists
sources=("${core_harness_cpp[@]}")
flags+=(-I"$oracle_dir")
libs=(-lgmp)

fuzz_loop "seeded loop" core_loop
skip_without_libfuzzer
fuzz_libfuzzer core_fuzz core_loop 2048 '^(Done|stat::number_of_executed_units|stat::average_exec_per_sec)'
echo "fuzz-core: no violation"
