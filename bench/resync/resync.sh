#!/usr/bin/env bash
# The resync benchmark: a tree of 100,000 small files in 1,100 folders on the
# test-server program, synced once into an empty folder with nimbracmd (that time
# is printed for information), then three runs with nothing changed: their median
# time and peak memory beside the time `find` takes to read the same metadata of
# the local tree. Targets: a resync within 2.5 times find's time, and 150 MB.
#
# Usage: bench/resync/resync.sh [build folder] (default: build)
# LANTERNA_BENCH_FILES sets another number of files (folders follow: one leaf
# folder per 100 files, ten leaves per top folder); LANTERNA_BENCH_RUNS the runs.
# LANTERNA_BENCH_WORK names a folder that is kept: a later run with the same folder
# reuses its trees, so that its "first sync" has nothing left to do.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$top/build}
files=${LANTERNA_BENCH_FILES:-100000}
runs=${LANTERNA_BENCH_RUNS:-3}
for program in nimbracmd test-server benchmeasure; do
    [ -x "$build/bin/$program" ] || { echo "no $program in $build/bin; build first" >&2; exit 1; }
done

work=${LANTERNA_BENCH_WORK:-}
keep=1
[ -n "$work" ] || { work=$(mktemp -d); keep=0; }
source "$top/test/support/testserverprocess.sh"
cleanup() {
    stop_test_server
    [ "$keep" = 1 ] || rm -rf "$work"
}
trap cleanup EXIT

# The tree: leaf folders of 100 files each, ten leaves in each top folder.
leaves=$(( (files + 99) / 100 ))
tops=$(( (leaves + 9) / 10 ))
if [ -d "$work/server" ]; then
    echo "reusing the trees in $work"
    tops=0
else
    echo "generating $files files in $(( leaves + tops )) folders"
fi
mkdir -p "$work/server" "$work/local" "$work/home"
n=0
for (( t = 0; t < tops && n < files; t++ )); do
    for (( l = 0; l < 10 && n < files; l++ )); do
        dir="$work/server/top$t/leaf$l"
        mkdir -p "$dir"
        for (( f = 0; f < 100 && n < files; f++, n++ )); do
            printf 'file %d\n' "$n" >"$dir/file$f.txt"
        done
    done
done
# Modification times in the past, as files usually have.
[ "$tops" = 0 ] || find "$work/server" -exec touch -d '2024-01-01 00:00:00' {} +

start_test_server "$build/bin/test-server" "$work" --root "$work/server" --user bench --password bench || exit 1
url=$test_server_webdav

# One sync; prints "<seconds> <peak KiB> <exit code>".
sync_once() {
    HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share" \
        XDG_CACHE_HOME="$work/home/.cache" LC_ALL=C.UTF-8 \
        "$build/bin/benchmeasure" "$work/report" "$build/bin/nimbracmd" --silent --non-interactive \
        -u bench -p bench "$work/local" "$url" >/dev/null 2>"$work/sync.err" || true
    cat "$work/report"
}
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

read -r seconds kib code < <(sync_once)
synced=$(find "$work/local" -type f ! -name '.sync_*' | wc -l)
printf 'first sync: %.2f s, peak %d MB, exit code %d, %d files arrived\n' "$seconds" $(( kib / 1024 )) "$code" "$synced"
[ "$code" -eq 0 ] && [ "$synced" -eq "$files" ] || { echo "the first sync did not complete" >&2; tail -20 "$work/sync.err" >&2; exit 1; }

resync_times=()
resync_peaks=()
find_times=()
for run in $(seq "$runs"); do
    read -r seconds kib code < <(sync_once)
    [ "$code" -eq 0 ] || { echo "resync $run ended with $code" >&2; tail -20 "$work/sync.err" >&2; exit 1; }
    resync_times+=("$seconds")
    resync_peaks+=("$kib")
    printf 'resync %d: %.3f s, peak %d MB\n' "$run" "$seconds" $(( kib / 1024 ))
    "$build/bin/benchmeasure" "$work/report" find "$work/local" -printf '%s %T@ %i\n' >/dev/null
    read -r seconds kib code <"$work/report"
    find_times+=("$seconds")
    printf 'find %d:   %.3f s\n' "$run" "$seconds"
done

resync=$(printf '%s\n' "${resync_times[@]}" | median)
peak=$(printf '%s\n' "${resync_peaks[@]}" | sort -n | tail -1)
findtime=$(printf '%s\n' "${find_times[@]}" | median)
echo "== $files files, median of $runs runs"
awk -v r="$resync" -v f="$findtime" -v p="$peak" 'BEGIN {
    printf "resync (no change): %.3f s\n", r
    printf "find:               %.3f s\n", f
    printf "ratio:              %.1f x   (target at most 2.5 x)\n", r / f
    printf "peak memory:        %.1f MB  (target at most 150 MB; highest of the resyncs)\n", p / 1024
}'
