# Sourced by the fuzz and check scripts: what they all do before and around
# their own work. Defines functions and `root` only; running nothing here
# keeps each script's own steps readable in the script itself.

# The repository, wherever the script is called from.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# --- the check scripts ------------------------------------------------------

# check_setup PREFIX [WORK_DIR]: sets `jobs` (JOBS, default nproc) and `work`,
# the absolute WORK_DIR (created) or, without one, a fresh temporary folder
# named after PREFIX.
check_setup() {
  jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
  if [ $# -ge 2 ]; then
    work=$2
    mkdir -p "$work"
  else
    work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  fi
  work=$(cd "$work" && pwd)
}

# install_package MAKEVARS_LINE...: installs the package from a private copy
# of the tree into $work/lib, compiled with these lines as the user's
# Makevars.
install_package() {
  printf '%s\n' "$@" >"$work/Makevars"
  R_MAKEVARS_USER="$work/Makevars" bash "$root/tools/dev-install.sh" "$work/lib"
}

# copy_tests: a fresh copy of tests/ in $work/tests; the tests run there, so
# that nothing is written into the tree.
copy_tests() {
  rm -rf "$work/tests"
  cp -R "$root/tests" "$work/tests"
}

# --- the fuzz scripts -------------------------------------------------------

# fuzz_setup NAME BUILD_DIR: sets `name` (the prefix of every message),
# `out`, `cxx` (CXX, default g++), `clangxx` (CLANGXX, default clang++) and
# the compiler flags `flags` that both engines share; makes BUILD_DIR; makes
# the first sanitizer report fatal unless ASAN_OPTIONS or UBSAN_OPTIONS say
# otherwise. The caller then sets `sources` and `libs` (arrays).
fuzz_setup() {
  name=$1
  out=$2
  cxx=${CXX:-g++}
  clangxx=${CLANGXX:-clang++}
  mkdir -p "$out"
  flags=(-std=c++20 -O2 -g -Wall -Wextra -fno-omit-frame-pointer -fno-sanitize-recover=all
    -I"$root/src" -I"$root/fuzz")
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
}

# fuzz_loop WHAT LOOP: builds fuzz/LOOP.cpp, the engine-free loop (WHAT, for
# the message), with $cxx under ASan and UBSan, and runs it for $inputs
# inputs or $seconds seconds, replaying FUZZ_SEED when set.
fuzz_loop() {
  echo "$name: building the $1 with $cxx"
  "$cxx" "${flags[@]}" -fsanitize=address,undefined "${sources[@]}" "$root/fuzz/mutate_driver.cpp" \
    "$root/fuzz/$2.cpp" ${libs[@]+"${libs[@]}"} -o "$out/$2"
  local seed_args=()
  if [ -n "${FUZZ_SEED:-}" ]; then seed_args=(--seed "$FUZZ_SEED"); fi
  "$out/$2" --inputs "$inputs" --seconds "$seconds" ${seed_args[@]+"${seed_args[@]}"}
}

# skip_without_libfuzzer: ends the script with success, saying so, when
# $clangxx cannot build a libFuzzer target.
skip_without_libfuzzer() {
  if ! command -v "$clangxx" >/dev/null ||
    ! echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char *, unsigned long) { return 0; }' |
    "$clangxx" -x c++ -fsanitize=fuzzer - -o "$out/probe" 2>/dev/null; then
    echo "$name: no libFuzzer ($clangxx -fsanitize=fuzzer); skipped the coverage-guided run"
    exit 0
  fi
}

# fuzz_libfuzzer TARGET LOOP MAX_LEN STATS: builds fuzz/TARGET.cpp as a
# libFuzzer target, adds the seeds LOOP writes to $out/corpus, and runs it
# from the fixed seed FUZZ_LIBFUZZER_SEED (default 1) for $inputs inputs or
# $seconds seconds, inputs up to MAX_LEN bytes. A failure shows the end of
# the log and ends the script with status 1 (a crashing input is left as
# $out/crash-*); otherwise the log's lines matching STATS are shown.
fuzz_libfuzzer() {
  local target=$1 loop=$2 max_len=$3 stats=$4
  echo "$name: building the libFuzzer target with $clangxx"
  "$clangxx" "${flags[@]}" -fsanitize=fuzzer,address,undefined "${sources[@]}" \
    "$root/fuzz/$target.cpp" ${libs[@]+"${libs[@]}"} -o "$out/$target"
  mkdir -p "$out/corpus"
  "$out/$loop" --write-seeds "$out/corpus"
  "$out/$target" -seed="${FUZZ_LIBFUZZER_SEED:-1}" -runs="$inputs" -max_total_time="$seconds" \
    -max_len="$max_len" -artifact_prefix="$out/" -print_final_stats=1 "$out/corpus" 2>"$out/$target.log" || {
    tail -n 60 "$out/$target.log"
    echo "$name: the libFuzzer run failed (log: $out/$target.log)" >&2
    exit 1
  }
  grep -E "$stats" "$out/$target.log" || true
}

# --- the core's sources -----------------------------------------------------

# load_source_lists: sets the arrays `core_cpp` and `record_cpp` to the sources
# that src/Makevars lists (tools/core-sources.sh); `oracle_dir` to the folder
# of the one oracle of the tests (tests/oracle: oracle.h, oracle.cpp, on
# GMP); and `core_harness_cpp` to what the core's fuzz drivers are built
# from besides their own file: the core, the oracle and the harnesses.
load_source_lists() {
  mapfile -t core_cpp < <(bash "$root/tools/core-sources.sh" CORE)
  mapfile -t record_cpp < <(bash "$root/tools/core-sources.sh" RECORD)
  oracle_dir=$root/tests/oracle
  core_harness_cpp=("${core_cpp[@]}" "$oracle_dir/oracle.cpp" "$root/fuzz/core_harness.cpp"
    "$root/fuzz/int64_harness.cpp" "$root/fuzz/threads_harness.cpp")
}

