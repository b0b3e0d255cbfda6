#!/usr/bin/env bash
# Installs the package from a private copy of the working tree into LIBDIR,
# so that no object file is ever written into the tree itself.
#   tools/dev-install.sh LIBDIR [extra R CMD INSTALL arguments]
set -euo pipefail
lib=${1:?usage: tools/dev-install.sh LIBDIR}
shift
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$lib"
lib=$(cd "$lib" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/morvane"
tar -C "$root" --exclude=.git --exclude=.build --exclude='*.o' --exclude='*.so' -cf - . | tar -C "$work/morvane" -xf -
# The package's sources compile side by side, as many as there are cores.
export MAKEFLAGS=${MAKEFLAGS:--j$(nproc 2>/dev/null || echo 2)}
R CMD INSTALL --no-test-load -l "$lib" "$@" "$work/morvane" >"$work/install.log" 2>&1 || {
  cat "$work/install.log"
  exit 1
}
echo "installed morvane into $lib"
