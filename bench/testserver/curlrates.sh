#!/usr/bin/env bash
# Prints curl's GET and PUT rates for one 1 GiB file against the test-server
# program on 127.0.0.1: the ceiling the transfer benchmarks compare with.
# Usage: bench/testserver/curlrates.sh [build folder] (default: build)
# LANTERNA_BENCH_SIZE sets another size in bytes; LANTERNA_BENCH_RUNS the runs (median).
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$top/build}
server=$build/bin/test-server
size=${LANTERNA_BENCH_SIZE:-1073741824}
runs=${LANTERNA_BENCH_RUNS:-3}
[ -x "$server" ] || { echo "no test-server program in $build/bin; build first" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is not installed; scripts/setup.sh installs it" >&2; exit 1; }

source "$top/test/support/testserverprocess.sh"
work=$(mktemp -d)
cleanup() {
    stop_test_server
    rm -rf "$work"
}
trap cleanup EXIT

mkdir "$work/root"
head -c "$size" /dev/zero >"$work/root/download.bin"
head -c "$size" /dev/zero >"$work/upload.bin"
start_test_server "$server" "$work" --root "$work/root" || exit 1
url=$test_server_webdav

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# curl reports bytes per second; print GB/s (10^9) and the seconds of the median run.
report() {
    awk -v verb="$1" -v rate="$2" -v size="$size" \
        'BEGIN { printf "%-4s %6.2f GB/s  (%.0f MB/s, %.2f s for %d bytes)\n", verb, rate / 1e9, rate / 1e6, size / rate, size }'
}

get_rates=()
put_rates=()
for run in $(seq "$runs"); do
    get_rates+=("$(curl -sS -u user:secret -o /dev/null -w '%{speed_download}' "${url}download.bin")")
    put_rates+=("$(curl -sS -u user:secret -T "$work/upload.bin" -o /dev/null -w '%{speed_upload}' "${url}upload-$run.bin")")
    rm -f "$work/root/upload-$run.bin"
done

echo "test-server, curl over 127.0.0.1, median of $runs runs"
report GET "$(printf '%s\n' "${get_rates[@]}" | median)"
report PUT "$(printf '%s\n' "${put_rates[@]}" | median)"
# Bodies stream through files in blocks: the server's peak memory stays far below the file size.
awk '/^VmHWM/ { printf "server peak resident memory: %.0f MB\n", $2 / 1024 }' "/proc/$test_server_pid/status"
