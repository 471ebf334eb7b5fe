#!/usr/bin/env bash
# Builds nimbra-host with CMake as README's "Using the libraries" says, and syncs a
# sample folder with the test server on 127.0.0.1 in suffix mode: what is on the
# server arrives as placeholders, a local file goes up, and a second run finds
# nothing to do. Exits non-zero when any of that does not hold.
#
#   bash examples/host/demo.sh
#
# Needs the test server of the project's own build (build/bin/test-server); it is
# built when missing. The host build lands in build-host/, the run in
# build-host/demo/. Every program it starts has a time limit, generous for a
# loaded machine: one that passes it is named and the demo fails.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$top"
source scripts/time-limit.sh

# A build of the whole project without a compiler cache takes most of an hour on
# a busy machine; a run of the host program here, well under a second.
configure_limit=1800
build_limit=14400
host_limit=600

echo "== Building the host program (build-host/)"
run_with_time_limit "$configure_limit" "cmake (configure build-host/)" cmake -S examples/host -B build-host -G Ninja
run_with_time_limit "$build_limit" "cmake --build build-host" cmake --build build-host

if [ ! -x build/bin/test-server ]; then
    echo "== Building the test server (build/)"
    run_with_time_limit "$configure_limit" "cmake (configure build/)" cmake -S . -B build -G Ninja
    run_with_time_limit "$build_limit" "cmake --build build --target test-server" cmake --build build --target test-server
fi

demo=$top/build-host/demo
rm -rf "$demo"
mkdir -p "$demo/server/Documents" "$demo/local" "$demo/home"
printf 'Quarterly figures\n' >"$demo/server/Documents/report.txt"
printf 'Notes\n' >"$demo/server/notes.txt"
# Written just now: the host uploads files however recently they changed.
printf 'Written on this machine\n' >"$demo/local/mine.txt"

source test/support/testserverprocess.sh
trap stop_test_server EXIT
start_test_server build/bin/test-server "$demo" --root "$demo/server" --user host --password host-secret || exit 1
url=$(awk '$1 == "url" { print $2 }' "$demo/server.out")
echo "== Test server on $url"

# One run of the host program, with a home of its own: the paths it changed in
# <name>.out, its log in <name>.log. Prints its exit code (124 when it did not end
# in time, which is said on standard error).
run_host() {
    local name=$1 code
    set +e
    HOME="$demo/home" XDG_CONFIG_HOME="$demo/home/.config" XDG_DATA_HOME="$demo/home/.local/share" \
        XDG_CACHE_HOME="$demo/home/.cache" NIMBRA_HOST_PASSWORD=host-secret \
        run_with_time_limit "$host_limit" "nimbra-host ($name)" \
        build-host/bin/nimbra-host "$demo/local" "$url" host </dev/null >"$demo/$name.out" 2>"$demo/$name.log"
    code=$?
    set -e
    echo "$code"
}

failed=0
check() {
    if eval "$2"; then
        echo "   ok: $1"
    else
        echo "   FAILED: $1" >&2
        failed=1
    fi
}

echo "== First run"
first=$(run_host run-1)
check "exit code 0 (log: $demo/run-1.log)" '[ "$first" = 0 ]'
check "the server's files are placeholders" \
    '[ -f "$demo/local/notes.txt.nimbra" ] && [ -f "$demo/local/Documents/report.txt.nimbra" ] && [ ! -e "$demo/local/notes.txt" ]'
check "the local file is on the server" 'cmp -s "$demo/local/mine.txt" "$demo/server/mine.txt"'
sed 's/^/      /' "$demo/run-1.out"

echo "== Second run"
second=$(run_host run-2)
check "exit code 0 (log: $demo/run-2.log)" '[ "$second" = 0 ]'
check "nothing changed" '[ ! -s "$demo/run-2.out" ]'

stop_test_server
if [ "$failed" != 0 ]; then
    echo "== What the host program said:" >&2
    tail -n 30 "$demo"/run-*.out "$demo"/run-*.log >&2
    exit 1
fi
echo "== Done"
