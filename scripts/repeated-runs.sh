#!/usr/bin/env bash
# Runs a sync program again and again on a folder that does not change, against
# the test server on 127.0.0.1, and counts the runs that do not exit. A program
# that hangs as it ends (in its last line, when the application object goes) shows
# here after some tens of runs, most often when it is held to one processor.
#
#   bash scripts/repeated-runs.sh [--program host|cmd] [--runs N] [--cpu LIST] [--limit SECONDS] [--build DIR]
#
#   --program  nimbra-host (host, the default) or nimbracmd (cmd), from DIR/bin
#   --runs     how many runs after the first (default 300)
#   --cpu      the processors the program may use, as taskset takes them (default 0);
#              "all" leaves it unbound
#   --limit    seconds after which a run counts as hung (default 120)
#   --build    the build folder holding bin/ (default build)
#
# A hung run is not killed at once: its threads' backtraces go to
# <work>/hang-<n>.txt (with gdb, when installed), then it is killed. Prints one
# line per run that did not exit 0, and a summary; exits 1 when a run hung or
# failed. The work folder is kept when a run hung or failed.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
program=host runs=300 cpu=0 limit=120 build=$top/build
while [ $# -gt 0 ]; do
    case $1 in
        --program) program=$2; shift 2;;
        --runs) runs=$2; shift 2;;
        --cpu) cpu=$2; shift 2;;
        --limit) limit=$2; shift 2;;
        --build) build=$(cd "$2" && pwd); shift 2;;
        *) echo "repeated-runs.sh: unknown argument $1" >&2; exit 2;;
    esac
done
case $program in
    host) binary=$build/bin/nimbra-host;;
    cmd) binary=$build/bin/nimbracmd;;
    *) echo "repeated-runs.sh: --program is host or cmd" >&2; exit 2;;
esac
for needed in "$binary" "$build/bin/test-server"; do
    [ -x "$needed" ] || { echo "repeated-runs.sh: $needed is not built" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/repeated-runs.XXXXXX")
mkdir -p "$work/server/Documents" "$work/local" "$work/home"
printf 'Quarterly figures\n' >"$work/server/Documents/report.txt"
printf 'Notes\n' >"$work/server/notes.txt"
printf 'Written here\n' >"$work/local/mine.txt"
user=repeat password=repeat-secret

source "$top/test/support/testserverprocess.sh"
trap stop_test_server EXIT
start_test_server "$build/bin/test-server" "$work" --root "$work/server" --user "$user" --password "$password" || exit 2
url=$(awk '$1 == "url" { print $2 }' "$work/server.out")
host=$(sed -E 's#^[a-z]+://([^/:]+).*#\1#' <<<"$url")
(umask 077 && printf 'machine %s\nlogin %s\npassword %s\n' "$host" "$user" "$password" >"$work/home/.netrc")

bind=()
[ "$cpu" = all ] || bind=(taskset -c "$cpu")

# Starts run <n> in the background; sets pid.
start_run() {
    local n=$1
    local environment=(HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
        XDG_CACHE_HOME="$work/home/.cache" LC_ALL=C.UTF-8)
    if [ "$program" = host ]; then
        env "${environment[@]}" NIMBRA_HOST_PASSWORD="$password" "${bind[@]}" "$binary" "$work/local" "$url" "$user" \
            </dev/null >"$work/run.out" 2>"$work/run.log" &
    else
        env "${environment[@]}" "${bind[@]}" "$binary" -n --non-interactive "$work/local" "$test_server_webdav" \
            </dev/null >"$work/run.out" 2>"$work/run.log" &
    fi
    pid=$!
}

# Whether process <pid> still runs (an ended one is a zombie until the wait).
running() {
    local state
    state=$(sed -E 's/^[0-9]+ \(.*\) ([A-Za-z]).*/\1/' "/proc/$1/stat" 2>/dev/null) || return 1
    [ -n "$state" ] && [ "$state" != Z ]
}

hung=0 failed=0 exited=0
for ((n = 0; n <= runs; n++)); do
    start_run "$n"
    deadline=$((SECONDS + limit))
    while running "$pid" && [ "$SECONDS" -lt "$deadline" ]; do
        sleep 0.05
    done
    if running "$pid"; then
        hung=$((hung + 1))
        if command -v gdb >/dev/null; then
            gdb -p "$pid" -batch -ex 'thread apply all bt' >"$work/hang-$n.txt" 2>&1 || true
        fi
        cp "$work/run.log" "$work/hang-$n.log"
        kill -KILL "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
        echo "run $n: did not exit within $limit s (backtraces: $work/hang-$n.txt, log: $work/hang-$n.log)"
        continue
    fi
    code=0
    wait "$pid" || code=$?
    # Run 0 syncs the folder; every later run finds nothing to do.
    if [ "$code" != 0 ] || { [ "$n" -gt 0 ] && [ -s "$work/run.out" ] && [ "$program" = host ]; }; then
        failed=$((failed + 1))
        cp "$work/run.log" "$work/failed-$n.log"
        echo "run $n: exit code $code (log: $work/failed-$n.log)"
        sed 's/^/    /' "$work/run.out" | tail -5
        continue
    fi
    exited=$((exited + 1))
done
stop_test_server
echo "repeated-runs: $(basename "$binary") ${bind[*]:-unbound}, $((runs + 1)) runs: $exited exited 0, $failed failed, $hung hung"
if [ "$hung" = 0 ] && [ "$failed" = 0 ]; then
    rm -rf "$work"
    exit 0
fi
echo "repeated-runs: the work folder is kept: $work"
exit 1
