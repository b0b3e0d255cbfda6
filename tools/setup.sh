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
  r-cran-bit64 r-cran-future r-cran-future.apply r-cran-furrr r-cran-dplyr r-cran-progressr
  texlive-latex-base texlive-latex-recommended texlive-fonts-recommended
)

source "$(dirname "$0")/apt-missing.sh"
install_missing setup "${packages[@]}"
