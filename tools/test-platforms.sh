#!/usr/bin/env bash
# The same bits on every platform, proven on this x86-64 machine:
#  1. aarch64: the native suites cross-built for a Neoverse N1 with FMA
#     contraction (-O3) and run under qemu-aarch64 against the same GMP
#     oracle, and the golden table and product tests in a build with the
#     default flags; the package's C++ compiled with no warning; the fuzz
#     loops of the core and of the record reader (default flags, so they
#     check that build's kernels against the oracle) from fixed seeds, and
#     their corpora replayed;
#  2. Windows: the core and the package's C++ sources compiled with MinGW-w64
#     (those that need R, against this machine's R headers) with no
#     warning; the golden table test built twice and run under wine (there
#     is no MinGW GMP in Debian, so the oracle's suites cannot be built).
#  0. first, on x86-64, the golden table and the product tests in the two
#     builds of `make native` (in BUILD_DIR/.., its folders), under
#     flush-to-zero too.
# Needs tools/setup-platforms.sh first.
#   tools/test-platforms.sh [BUILD_DIR]     (default .build/platforms)
# Environment: JOBS (default 4), FUZZ_INPUTS (programs per emulated fuzz
# loop, default 3000), X86_FMA_FLAGS (the x86-64 FMA build's flags).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/tools/lib.sh"
out=${1:-$root/.build/platforms}
mkdir -p "$out"
out=$(cd "$out" && pwd)
build_root=$(dirname "$out")
jobs=${JOBS:-4}
inputs=${FUZZ_INPUTS:-3000}
qemu=(qemu-aarch64 -L /usr/aarch64-linux-gnu)
step() { echo "test-platforms: $* ($(date +%T))"; }
# run_logged LOG COMMAND...: the command's output goes to LOG, shown in full
# only when the command fails (which ends the script).
run_logged() {
  local log=$1
  shift
  "$@" >"$log" 2>&1 || { cat "$log"; echo "test-platforms: failed: $*" >&2; exit 1; }
}

# --- x86-64 -----------------------------------------------------------------
# The golden table and the products in both builds of `make native` (the
# same folders, so a build made there is reused), each also under FTZ/DAZ.
golden_x86() {  # NAME BUILD_TYPE FLAGS
  local dir=$build_root/native-$1
  step "x86-64 golden table and products, $1 build${3:+ ($3)}"
  cmake -S "$root/tests/native" -B "$dir" -DCMAKE_BUILD_TYPE="$2" ${3:+-DCMAKE_CXX_FLAGS="$3"} >/dev/null
  run_logged "$dir/golden-build.log" cmake --build "$dir" -j "$jobs" --target test_golden golden_tool test_rounded_product
  run_logged "$dir/golden-ctest.log" ctest --test-dir "$dir" --output-on-failure -j "$jobs" -R '^(Golden|RoundedProduct)'
  grep -E 'tests passed' "$dir/golden-ctest.log"
}
golden_x86 default RelWithDebInfo ""
golden_x86 fma None "${X86_FMA_FLAGS:--O3 -march=native -ffp-contract=fast}"

# --- aarch64 ----------------------------------------------------------------
native_aarch64() {  # NAME FLAGS [golden]
  local dir=$out/aarch64-$1
  # golden: only the golden table and the product tests (under qemu the
  # whole suite takes some 5 minutes a build on two cores).
  local targets=() filter=()
  if [ "${3:-}" = golden ]; then
    targets=(--target test_golden golden_tool test_rounded_product)
    filter=(-R '^(Golden|RoundedProduct)')
  fi
  step "aarch64 $([ -n "${3:-}" ] && echo "golden table and products" || echo "native suites"), $1 build${2:+ ($2)}"
  # Without OpenMP: qemu-user runs OpenMP's waiting threads so slowly that
  # the thread suite took over ten minutes; the threaded kernels then run
  # their parts one after another, through the same partition and merge.
  cmake -S "$root/tests/native" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/tools/cmake/aarch64-linux-gnu.cmake" \
    -DCMAKE_BUILD_TYPE="$([ -z "$2" ] && echo RelWithDebInfo || echo None)" -DCMAKE_CXX_FLAGS="$2" \
    -DMORVANE_OPENMP=OFF >/dev/null
  cmake --build "$dir" -j "$jobs" ${targets[@]+"${targets[@]}"} >"$dir/build.log" 2>&1 || { cat "$dir/build.log"; exit 1; }
  run_logged "$dir/ctest.log" ctest --test-dir "$dir" --output-on-failure -j "$jobs" ${filter[@]+"${filter[@]}"}
  grep -E 'tests passed' "$dir/ctest.log"
}
native_aarch64 default "" golden
native_aarch64 fma "-O3 -mcpu=neoverse-n1 -ffp-contract=fast"

# The R-facing sources cannot run here (no R for arm64), but their aarch64
# branches (the margins' lanes) must compile cleanly.
step "aarch64: the package's C++ sources with aarch64-linux-gnu-g++"
r_include=$(Rscript -e "cat(R.home('include'))")
mkdir -p "$out/aarch64-objects"
n=0
for f in $(find "$root/src" -name "*.cpp" | sort); do
  aarch64-linux-gnu-g++ -std=c++20 -O2 -Wall -Wextra -Werror -I"$root/src" -I"$root/inst/include" -I"$r_include" \
    -c "$f" -o "$out/aarch64-objects/$(basename "$f" .cpp).o"
  n=$((n + 1))
done
echo "compiled $n files, no warning"

# The fuzz drivers without sanitizers (qemu-user does not run ASan): the
# seeded loops from a fixed seed, then each seed corpus replayed through the
# libFuzzer entry.
step "aarch64 fuzz loops ($inputs inputs each, seed 1) and corpus replays"
fuzz=$out/aarch64-fuzz
mkdir -p "$fuzz"
load_source_lists
cxx=(aarch64-linux-gnu-g++ -std=c++20 -O2 -Wall -Wextra -Werror -I"$root/src" -I"$root/fuzz" -I"$oracle_dir")
core_sources=("${core_harness_cpp[@]}")
record_sources=("${core_cpp[@]}" "${record_cpp[@]}" "$root/fuzz/record_harness.cpp")
gmp=(-L/usr/lib/aarch64-linux-gnu -lgmp)
"${cxx[@]}" "${core_sources[@]}" "$root/fuzz/mutate_driver.cpp" "$root/fuzz/core_loop.cpp" "${gmp[@]}" -o "$fuzz/core_loop" &
"${cxx[@]}" "${core_sources[@]}" "$root/fuzz/core_fuzz.cpp" "$root/fuzz/replay.cpp" "${gmp[@]}" -o "$fuzz/core_replay" &
"${cxx[@]}" "${record_sources[@]}" "$root/fuzz/mutate_driver.cpp" "$root/fuzz/record_mutate.cpp" -o "$fuzz/record_mutate" &
"${cxx[@]}" "${record_sources[@]}" "$root/fuzz/record_fuzz.cpp" "$root/fuzz/replay.cpp" -o "$fuzz/record_replay" &
wait
for target in core record; do
  loop=$fuzz/$([ $target = core ] && echo core_loop || echo record_mutate)
  rm -rf "$fuzz/$target-seeds" && mkdir -p "$fuzz/$target-seeds"
  run_logged "$fuzz/$target-loop.log" "${qemu[@]}" "$loop" --inputs "$inputs" --seconds 600 --seed 1
  grep -E 'no violation' "$fuzz/$target-loop.log"
  run_logged "$fuzz/$target-seeds.log" "${qemu[@]}" "$loop" --write-seeds "$fuzz/$target-seeds"
  run_logged "$fuzz/$target-replay.log" "${qemu[@]}" "$fuzz/${target}_replay" "$fuzz/$target-seeds"/*
  echo "$target corpus: $(cat "$fuzz/$target-replay.log")"
done

# --- Windows ----------------------------------------------------------------
step "Windows: the package's C++ sources with x86_64-w64-mingw32-g++"
win=$out/windows
mkdir -p "$win/objects"
n=0
for f in $(find "$root/src" -name "*.cpp" | sort); do
  x86_64-w64-mingw32-g++ -std=c++20 -O2 -Wall -Wextra -Werror -I"$root/src" -I"$root/inst/include" -I"$r_include" \
    -c "$f" -o "$win/objects/$(basename "$f" .cpp).o"
  n=$((n + 1))
done
echo "compiled $n files, no warning"

step "Windows: the golden table under wine"
gtest=/usr/local/x86_64-w64-mingw32
for build in default fma; do
  flags=(-O2)
  [ $build = fma ] && flags=(-O3 -march=haswell -ffp-contract=fast)
  x86_64-w64-mingw32-g++-posix -std=c++20 "${flags[@]}" -Wall -Wextra -Werror -static \
    "${core_cpp[@]}" "$root/tests/native/golden.cpp" "$root/tests/native/test_golden.cpp" \
    -I"$root/src" -I"$root/tests/native" -I"$gtest/include" -L"$gtest/lib" -lgtest_main -lgtest \
    -DMORVANE_GOLDEN_DEFAULT="\"$root/tests/native/golden/core.txt\"" -o "$win/test_golden_$build.exe"
done
# The wine prefix lives outside the tree and goes after the run: its drive
# z: links to /, which a later R CMD build of the tree would copy whole.
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/morvane-wine.XXXXXX")
export WINEPREFIX WINEDEBUG=-all
for build in default fma; do
  run_logged "$win/test_golden_$build.log" /usr/lib/wine/wine64 "$win/test_golden_$build.exe"
  echo "$build build: $(grep -E '^\[  PASSED  \]' "$win/test_golden_$build.log")"
done
rm -rf "$WINEPREFIX"
step "done: aarch64 and Windows agree with the golden table"
