#!/usr/bin/env bash
# Builds the benchmark programs and runs each; they print their own figures.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
export CCACHE_BASEDIR="$top" CCACHE_NOHASHDIR=1
build=${LANTERNA_BENCH_BUILD_DIR:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLANTERNA_BUILD_TESTS=OFF \
    -DLANTERNA_BUILD_BENCHMARKS=ON -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build "$build" -j 3

run() {
    echo "== $1"
    "$build/bin/$1" "${@:2}"
}

run benchvio
run benchchecksums
run benchexclusion
run benchjournal
run benchjournalrecords
run benchdiscovery
run benchdownload
run benchupload
run benchdelta
# The delta download starts its own test-server program.
run benchdeltadownload
run benchdeltaupload
echo "== test-server (curl rates)"
bash bench/testserver/curlrates.sh "$build"
# The upload-directory upload starts its own test-server program.
run benchuploadng
