#!/usr/bin/env bash
# Sets up the machine, builds, and runs a sync with the command-line program.
#
#   bash scripts/sync.sh [nimbracmd options] <local folder> <server url>
#       runs nimbracmd with these arguments against a real server;
#   bash scripts/sync.sh
#       runs a demonstration: a sample tree served by the test server on
#       127.0.0.1 is synced into a new folder, one file is changed locally and
#       synced back. The script exits with the second sync's exit code.
#
# Needs no input; as root it installs missing packages, otherwise it uses sudo.
# LANTERNA_BUILD_JOBS limits the parallel compile jobs (default: one per processor).
# The build's output goes to build/build.log; its path is printed when the build fails.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
# Every program the script waits for has a time limit, generous for a loaded
# machine: one that passes it is named and the script fails. Set-up may ask for
# sudo's password on the terminal.
source scripts/time-limit.sh
run_with_time_limit --foreground 3600 "scripts/setup.sh" bash scripts/setup.sh
export CCACHE_BASEDIR="$top" CCACHE_NOHASHDIR=1
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime

mkdir -p build
build_log=$top/build/build.log
: >"$build_log"
# Runs one build step with its output in the log; ends the script when it fails.
# A whole build without a compiler cache takes most of an hour on a busy machine.
build_step() {
    if ! run_with_time_limit 14400 "$*" "$@" >>"$build_log" 2>&1; then
        echo "The build failed; its output is in $build_log. Its last lines:" >&2
        tail -n 20 "$build_log" >&2
        exit 1
    fi
}

jobs=${LANTERNA_BUILD_JOBS:-$(nproc)}
targets=(nimbracmd test-server)
[ $# -gt 0 ] && targets=(nimbracmd)
echo "== Building ${targets[*]} (output in $build_log)"
build_step cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache
build_step cmake --build build -j "$jobs" --target "${targets[@]}"

if [ $# -gt 0 ]; then
    exec build/bin/nimbracmd "$@"
fi

# --- The demonstration -------------------------------------------------------
demo=$top/build/sync-demo
server_root=$demo/server
local_root=$demo/local
user=demo
password=demo-password
rm -rf "$demo"
mkdir -p "$server_root" "$local_root" "$demo/home"

# Path, size and modification date of every entry, the journal left out.
list_tree() {
    find "$1" -mindepth 1 ! -name '.sync_*' -printf '%P|%y|%s|%TY-%Tm-%Td %TH:%TM\n' | LC_ALL=C sort |
        awk -F'|' '{ printf "   %10s  %s  %s\n", ($2 == "d" ? "folder" : $3), $4, $1 }'
}

echo "== Sample tree in $server_root"
mkdir -p "$server_root/Documents/Reports/2025" "$server_root/Photos/Été" "$server_root/Music/日本"
printf 'Quarterly figures\n' >"$server_root/Documents/Reports/2025/q1.txt"
printf 'Notes to self\n' >"$server_root/Documents/notes.txt"
printf 'Grüße aus Köln\n' >"$server_root/Documents/Grüße.txt"
printf 'Plage, soleil\n' >"$server_root/Photos/Été/légende.txt"
printf 'さくら\n' >"$server_root/Music/日本/歌詞.txt"
: >"$server_root/empty.txt"
head -c $((20 * 1024 * 1024)) /dev/urandom >"$server_root/Photos/big-20MiB.bin"
# Modification times in the past, a different one per entry.
age=0
while IFS= read -r -d '' path; do
    age=$((age + 1))
    touch -d "2024-06-01 12:00:00 UTC - $age days" "$path"
done < <(find "$server_root" -mindepth 1 -print0)
list_tree "$server_root"

source test/support/testserverprocess.sh
trap stop_test_server EXIT

start_test_server build/bin/test-server "$demo" --root "$server_root" --user "$user" --password "$password" \
    --request-log "$demo/requests.log" || exit 1
webdav=$test_server_webdav
echo "== Test server on $webdav (127.0.0.1 only)"

# The login lies in the demonstration's netrc file (nimbracmd -n), not on the
# command line, where every user of the machine could read it.
netrc=$demo/home/.netrc
host=$(sed -E 's#^[a-z]+://([^/:]+).*#\1#' <<<"$webdav")
(umask 077 && printf 'machine %s\nlogin %s\npassword %s\n' "$host" "$user" "$password" >"$netrc")

# One sync into the local folder; its log goes to a file. Prints the exit code
# (124 when it did not end in time, which is said on standard error). A run here
# moves some 20 MiB on 127.0.0.1.
sync_once() {
    local log=$1
    set +e
    HOME="$demo/home" XDG_CONFIG_HOME="$demo/home/.config" XDG_DATA_HOME="$demo/home/.local/share" \
        XDG_CACHE_HOME="$demo/home/.cache" LC_ALL=C.UTF-8 \
        run_with_time_limit 600 "nimbracmd (${log##*/})" \
        build/bin/nimbracmd -n --non-interactive "$local_root" "$webdav" \
        </dev/null >"$log" 2>&1
    local code=$?
    set -e
    echo "$code"
}

echo "== First sync into $local_root"
first=$(sync_once "$demo/sync-1.log")
files=$(find "$local_root" -type f ! -name '.sync_*' | wc -l)
bytes=$(find "$local_root" -type f ! -name '.sync_*' -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
folders=$(find "$local_root" -mindepth 1 -type d | wc -l)
echo "   exit code $first; $files files ($bytes bytes) in $folders folders arrived (log: $demo/sync-1.log)"
if diff -r --exclude='.sync_*' --exclude='.test-server-staging' "$server_root" "$local_root" >/dev/null; then
    echo "   the local folder holds the same files as the server"
else
    echo "   the local folder differs from the server:" >&2
    diff -rq --exclude='.sync_*' --exclude='.test-server-staging' "$server_root" "$local_root" >&2 || true
fi
list_tree "$local_root"

echo "== A local change: Documents/notes.txt grows"
printf 'A second line, written on this machine at %s\n' "$(date -u '+%H:%M:%S')" >>"$local_root/Documents/notes.txt"
second=$(sync_once "$demo/sync-2.log")
echo "   second sync: exit code $second (log: $demo/sync-2.log)"
echo "   the server's copy now reads:"
run_with_time_limit 120 curl curl -sS --netrc-file "$netrc" "${webdav}Documents/notes.txt" | sed 's/^/      /'
if cmp -s "$local_root/Documents/notes.txt" "$server_root/Documents/notes.txt"; then
    echo "   it equals the local file"
else
    echo "   it differs from the local file" >&2
fi

stop_test_server
echo "== Done; the server's requests are in $demo/requests.log"
exit "$second"
