#!/usr/bin/env bash
# Builds the Debian package from the build tree into OUT, as `make package`
# does, for the tests that look into it.
# usage: build_package.sh BUILD_DIR OUT
set -euo pipefail
build=$1 out=$2
rm -rf -- "$out"
mkdir -p -- "$out"
log=$out/cpack.log
if ! cpack --config "$build/CPackConfig.cmake" -B "$out" >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
shopt -s nullglob
packages=("$out"/*.deb)
[ ${#packages[@]} -eq 1 ] || { echo "FAIL: expected one package in $out, found ${#packages[@]}" >&2; exit 1; }
