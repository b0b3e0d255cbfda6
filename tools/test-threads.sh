#!/usr/bin/env bash
# Runs the testthat files that compare thread counts with every count they
# ask for. Under R CMD check the package uses at most 2 threads
# (_R_CHECK_LIMIT_CORES_), so there 3 and 7 threads run as 2; here the limit
# is lifted, so 3 and 7 threads really run (as many as the machine's
# processors allow: the counts are capped by the cores, so a 2-core machine
# still proves 1 and 2 only, and says so).
#   tools/test-threads.sh [LIBDIR]   (a library holding morvane; default: a
#                                     fresh install of the tree)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
lib=${1:-}
if [ -z "$lib" ]; then
  lib="$work/lib"
  bash "$root/tools/dev-install.sh" "$lib"
fi
lib=$(cd "$lib" && pwd)
cp -R "$root/tests" "$work/tests"
cd "$work/tests/testthat"
files=$(grep -lF "c(1, 2, 3, 7)" test-*.R)
unset _R_CHECK_LIMIT_CORES_ OMP_THREAD_LIMIT
export NOT_CRAN=true
R_LIBS="$lib${R_LIBS:+:$R_LIBS}" Rscript -e '
  files <- commandArgs(TRUE)
  cat("test-threads: up to", morvane:::thread_limit(), "threads, files:", files, "\n")
  failed <- FALSE
  for (f in files) {
    df <- as.data.frame(testthat::test_file(f, package = "morvane", load_package = "installed",
      reporter = "summary"))
    failed <- failed || any(df$failed > 0 | df$error)
  }
  if (failed) quit(status = 1)
' $files
echo "test-threads: passed"
