#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the benchmarks and
# the demo need. Quick when everything is already there.
set -euo pipefail

packages=(
  r-base-dev cmake g++ make pkg-config
  googletest libgtest-dev libbenchmark-dev libgmp-dev libmpfr-dev
  r-cran-testthat r-cran-rmpfr r-cran-gmp r-cran-roxygen2 r-cran-callr
  qpdf clang libclang-rt-14-dev valgrind
  r-cran-bench r-cran-matrixstats r-cran-collapse r-cran-data.table
  r-cran-knitr r-cran-rmarkdown pandoc
  r-cran-bit64 r-cran-future r-cran-future.apply r-cran-furrr
  texlive-latex-base texlive-latex-recommended texlive-fonts-recommended
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all ${#packages[@]} packages present"
  exit 0
fi

echo "setup: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
