#!/usr/bin/env bash
# Configures and builds one flavour: debug (ASan + UBSan, tests), release (optimised, benchmarks,
# the executable) or fuzz (clang with libFuzzer).
# Usage: scripts/build.sh debug|release|fuzz
set -euo pipefail
flavour=${1:?usage: build.sh debug|release|fuzz}
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=${HALYX_JOBS:-$(nproc)}
case "$flavour" in
  debug)   args=(-DCMAKE_BUILD_TYPE=Debug -DHALYX_SANITIZE=ON -DBUILD_SHARED_LIBS=ON) ;;
  release) args=(-DCMAKE_BUILD_TYPE=Release) ;;
  fuzz)    args=(-DCMAKE_BUILD_TYPE=Debug -DHALYX_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  *) echo "unknown flavour: $flavour" >&2; exit 2 ;;
esac
cmake -S "$top" -B "$top/build/$flavour" "${args[@]}" >/dev/null
cmake --build "$top/build/$flavour" -j "$jobs"
