#!/usr/bin/env bash
# Sets up the machine, builds, and runs a sync with the command-line program:
#   bash scripts/sync.sh [nimbracmd options] <local folder> <server url>
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
bash scripts/setup.sh
export CCACHE_BASEDIR="$top" CCACHE_NOHASHDIR=1
cmake -S . -B build -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build build -j "$(nproc)"

if [ ! -x build/bin/nimbracmd ]; then
    echo "The command-line sync program is not built yet; the libraries and tests are." >&2
    exit 2
fi
exec build/bin/nimbracmd "$@"
