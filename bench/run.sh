#!/usr/bin/env bash
# Builds the benchmark programs and runs each; they print their figures.
# Benchmarks are not tests: nothing here fails on a slow figure.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
export CCACHE_BASEDIR="$top" CCACHE_NOHASHDIR=1
cmake -S . -B build -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DLANTERNA_BUILD_BENCHMARKS=ON >/dev/null
cmake --build build -j 3 >/dev/null

build/bin/benchchecksums
