#!/usr/bin/env bash
# Installs what the cross-platform checks need on a Debian bookworm machine:
# the aarch64 cross compiler, user-mode emulation and the arm64 GMP/MPFR of
# the oracle; GoogleTest built for aarch64 from Debian's sources; the
# Windows (MinGW-w64) cross compiler and wine to run its tests.
# Quick when everything is already there.
set -euo pipefail

GTEST_PREFIX=${GTEST_AARCH64_PREFIX:-/usr/local/aarch64-linux-gnu}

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

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup-platforms: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# GoogleTest has no arm64 binary package that installs beside the amd64 one,
# so it is built from /usr/src/googletest with the cross compiler.
if [ ! -f "$GTEST_PREFIX/lib/cmake/GTest/GTestConfig.cmake" ]; then
  echo "setup-platforms: building GoogleTest for aarch64 into $GTEST_PREFIX"
  here=$(cd "$(dirname "$0")" && pwd)
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  cmake -S /usr/src/googletest -B "$work" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$here/cmake/aarch64-linux-gnu.cmake" \
    -DCMAKE_INSTALL_PREFIX="$GTEST_PREFIX" -DBUILD_GMOCK=OFF >/dev/null
  cmake --build "$work" -j "${JOBS:-4}" >/dev/null
  $SUDO cmake --install "$work" >/dev/null
fi

echo "setup-platforms: aarch64 and Windows tool chains present"
