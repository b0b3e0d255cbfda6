#!/usr/bin/env bash
# Fuzzes the core's sparse dot product and sparse row sums against the GMP
# oracle under AddressSanitizer and UndefinedBehaviorSanitizer: seeded loops
# of random sparse columns (fuzz/sparse_loop.cpp) and matrices
# (fuzz/sparse_rows_loop.cpp). Fails on any violation or sanitizer report.
# Builds outside the tree.
#   tools/fuzz-sparse.sh [BUILD_DIR]        (default: /tmp/morvane-fuzz-sparse)
# Environment: FUZZ_INPUTS (default 10000000), FUZZ_SECONDS (default 20),
# FUZZ_SEED (replays a run), CXX (default g++).
set -euo pipefail
source "$(dirname "$0")/lib.sh"
fuzz_setup fuzz-sparse "${1:-${TMPDIR:-/tmp}/morvane-fuzz-sparse}"
inputs=${FUZZ_INPUTS:-10000000}
seconds=${FUZZ_SECONDS:-20}
load_source_lists
sources=("${core_cpp[@]}" "$oracle_dir/oracle.cpp")
flags+=(-I"$oracle_dir")
libs=(-lgmp)

fuzz_loop "seeded loop" sparse_loop
fuzz_loop "row sums loop" sparse_rows_loop
echo "fuzz-sparse: no violation"
