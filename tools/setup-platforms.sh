#!/usr/bin/env bash
# Installs what the cross-platform checks need on a Debian bookworm machine:
# the aarch64 cross compiler, user-mode emulation and the arm64 GMP/MPFR of
# the oracle; GoogleTest built for aarch64 from Debian's sources; the
# Windows (MinGW-w64) cross compiler and wine to run its tests.
# Quick when everything is already there.
set -euo pipefail

packages=(
  cmake make g++ googletest
  g++-aarch64-linux-gnu qemu-user libgmp-dev:arm64 libmpfr-dev:arm64
  g++-mingw-w64-x86-64 wine64
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# The arm64 libraries come from the same archive once the architecture is
# known to dpkg.
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  echo "setup-platforms: adding the arm64 architecture"
  $SUDO dpkg --add-architecture arm64
  $SUDO apt-get update -qq
fi

source "$(dirname "$0")/apt-missing.sh"
install_missing setup-platforms "${packages[@]}"

# GoogleTest has no arm64 or Windows binary package that installs beside the
# amd64 one, so it is built from /usr/src/googletest with each cross
# compiler (in about half a minute each), once.
here=$(cd "$(dirname "$0")" && pwd)
build_gtest() {  # TOOLCHAIN PREFIX
  [ -f "$2/lib/cmake/GTest/GTestConfig.cmake" ] && return 0
  echo "setup-platforms: building GoogleTest with $1 into $2"
  local work
  work=$(mktemp -d)
  cmake -S /usr/src/googletest -B "$work" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$here/cmake/$1.cmake" \
    -DCMAKE_INSTALL_PREFIX="$2" -DBUILD_GMOCK=OFF >/dev/null
  cmake --build "$work" -j "${JOBS:-4}" >/dev/null
  $SUDO cmake --install "$work" >/dev/null
  rm -rf "$work"
}
build_gtest aarch64-linux-gnu /usr/local/aarch64-linux-gnu
build_gtest x86_64-w64-mingw32 /usr/local/x86_64-w64-mingw32

echo "setup-platforms: aarch64 and Windows tool chains present"
