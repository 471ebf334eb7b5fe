#!/usr/bin/env bash
# A run of nimbracmd that uploads a local move (a folder renamed with a file in
# it edited, or a file renamed and edited) killed at each of its file calls in
# turn, among them the journal's commits around the server's answer to the MOVE;
# then the program runs twice more, as a user would run it. After each kill
# nothing may be lost: both sides hold the same tree, the edit is at the new path
# on both sides, the old path is gone from both, no conflict copy appears (only
# one side changed the content), no temporary file is left, and a further run
# sends nothing. Not run by CTest: a sweep takes minutes.
#
#   bash test/cmd/killsweep-moves.sh [--build DIR] [--kind folder|file|both]
#       [--journal-mode wal|delete|both] [--stride N]
#
# The killing is done by the shared killsweep tool (../shared/tools/killsweep
# beside the checkout or its folder of worktrees, or KILLSWEEP=<its sweep.sh>). Its write-ahead log makes the
# journal commit with writes the tool does not count; "delete" runs the journal
# with a rollback journal, whose commits are counted calls (fsync, unlink).
set -euo pipefail

self=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")
top=$(cd "$(dirname "$self")/../.." && pwd)

serverUser=sweep
serverPassword=sweep-secret

# --- The steps the sweep runs, each as its own process ---------------------
# They find their folder in KILLSWEEP_MOVES_WORK, the programs in
# KILLSWEEP_MOVES_BUILD, the kind of move in KILLSWEEP_MOVES_KIND.

work=${KILLSWEEP_MOVES_WORK:-}
state=$work/state

# nimbracmd on the local folder, with a home of its own; its output appended to
# <state>/<log>.
nimbracmd() {
    local log=$1
    HOME="$state/home" XDG_CONFIG_HOME="$state/home/.config" XDG_DATA_HOME="$state/home/.local/share" \
        XDG_CACHE_HOME="$state/home/.cache" LC_ALL=C.UTF-8 \
        timeout --kill-after=10 300 "$KILLSWEEP_MOVES_BUILD/bin/nimbracmd" -n --non-interactive \
        "$state/local" "$(cat "$state/webdav")" </dev/null >>"$state/$log" 2>&1
}

stop_server() {
    [ -s "$work/server.pid" ] || return 0
    local pid
    pid=$(cat "$work/server.pid")
    kill "$pid" 2>/dev/null || true
    local _
    for _ in $(seq 600); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    kill -KILL "$pid" 2>/dev/null || true
    : >"$work/server.pid"
}

# What was synced, what the user changed, and the texts the check expects.
original_text='synced content, the same on both sides'
edited_text='edited here after the rename, a longer line than before'
other_text='a file nobody touches'

old_path() { [ "$KILLSWEEP_MOVES_KIND" = folder ] && echo D/g.txt || echo f.txt; }
new_path() { [ "$KILLSWEEP_MOVES_KIND" = folder ] && echo Dx/g.txt || echo fx.txt; }

setup() {
    stop_server
    rm -rf "$state"
    mkdir -p "$state/server/D" "$state/local" "$state/home"
    local past=$(($(date +%s) - 7 * 24 * 3600))
    printf '%s\n' "$original_text" >"$state/server/$(old_path)"
    printf 'another file in the folder\n' >"$state/server/D/h.txt"
    printf '%s\n' "$other_text" >"$state/server/other.txt"
    find "$state/server" -mindepth 1 -exec touch -d "@$past" {} +
    "$KILLSWEEP_MOVES_BUILD/bin/test-server" --root "$state/server" --user "$serverUser" --password "$serverPassword" \
        --request-log "$state/requests.log" >"$state/server.out" 2>"$state/server.err" &
    echo $! >"$work/server.pid"
    local _
    for _ in $(seq 600); do
        grep -q '^ready$' "$state/server.out" 2>/dev/null && break
        sleep 0.05
    done
    awk '$1 == "webdav" { print $2 }' "$state/server.out" >"$state/webdav"
    [ -s "$state/webdav" ] || { echo "the test server did not start"; cat "$state/server.err"; return 1; }
    local host
    host=$(sed -E 's#^[a-z]+://([^/:]+).*#\1#' "$state/webdav")
    (umask 077 && printf 'machine %s\nlogin %s\npassword %s\n' "$host" "$serverUser" "$serverPassword" >"$state/home/.netrc")
    nimbracmd setup.log || { echo "the first sync failed"; tail -20 "$state/setup.log"; return 1; }

    # The user's change: the rename, then an edit at the new path.
    if [ "$KILLSWEEP_MOVES_KIND" = folder ]; then
        mv "$state/local/D" "$state/local/Dx"
    else
        mv "$state/local/f.txt" "$state/local/fx.txt"
    fi
    printf '%s\n' "$edited_text" >"$state/local/$(new_path)"
    touch -d "@$((past + 100))" "$state/local/$(new_path)"
}

step() {
    exec env HOME="$state/home" XDG_CONFIG_HOME="$state/home/.config" XDG_DATA_HOME="$state/home/.local/share" \
        XDG_CACHE_HOME="$state/home/.cache" LC_ALL=C.UTF-8 \
        "$KILLSWEEP_MOVES_BUILD/bin/nimbracmd" -n --non-interactive "$state/local" "$(cat "$state/webdav")" </dev/null
}

rerun() {
    local n code
    for n in 1 2; do
        code=0
        nimbracmd "rerun-$n.log" || code=$?
        echo "$code" >"$state/rerun-$n.code"
    done
}

# Every entry below a folder but the journal and the server's staging area, as
# "path|type|content hash".
tree_of() {
    (cd "$1" && find . -mindepth 1 ! -name '.sync_*' ! -path './.test-server-staging*' -printf '%P\n' | LC_ALL=C sort |
        while IFS= read -r path; do
            if [ -d "$path" ]; then echo "$path|folder"; else echo "$path|$(sha1sum <"$path" | cut -c1-12)"; fi
        done)
}

check() {
    local failed=0
    fail() { echo "$*"; failed=1; }
    local code
    code=$(cat "$state/rerun-2.code")
    [ "$code" = 0 ] || fail "the second run after the kill exited $code"
    local server local_tree
    server=$(tree_of "$state/server")
    local_tree=$(tree_of "$state/local")
    [ "$server" = "$local_tree" ] || fail "the sides differ: $(diff <(echo "$server") <(echo "$local_tree") | grep '^[<>]' | tr '\n' ' ')"
    grep -q 'conflicted copy' <<<"$server$local_tree" && fail "a conflict copy appeared: $(grep 'conflicted copy' <<<"$server$local_tree" | tr '\n' ' ')"
    local side
    for side in server local; do
        [ "$(cat "$state/$side/$(new_path)" 2>/dev/null)" = "$edited_text" ] || fail "$side: $(new_path) does not hold the edit"
        [ -e "$state/$side/$(old_path)" ] && fail "$side: $(old_path) is back"
        [ "$(cat "$state/$side/other.txt" 2>/dev/null)" = "$other_text" ] || fail "$side: other.txt changed"
    done
    if [ "$KILLSWEEP_MOVES_KIND" = folder ]; then
        [ -e "$state/server/D" ] && fail "server: folder D is back"
        [ "$(cat "$state/server/Dx/h.txt" 2>/dev/null)" = "another file in the folder" ] || fail "server: Dx/h.txt lost"
    fi
    local leftovers
    leftovers=$(find "$state/local" -name '.*' ! -name '.sync_*' -printf '%P ')
    [ -z "$leftovers" ] || fail "temporary files left: $leftovers"
    # A further run has nothing to send or fetch.
    : >"$state/requests.log"
    code=0
    nimbracmd further.log || code=$?
    [ "$code" = 0 ] || fail "a further run exited $code"
    local transfers
    transfers=$(grep -E '^(GET|PUT|MOVE|DELETE|MKCOL) ' "$state/requests.log" | grep '/remote.php/' || true)
    [ -z "$transfers" ] || fail "a further run transferred: $(tr '\n' ' ' <<<"$transfers")"
    if [ "$failed" != 0 ]; then
        echo "runs after the kill: $(grep -h -E '^(Not synchronised|Conflict|Error)' "$state"/rerun-*.log | head -5 | tr '\n' ' ')"
    fi
    return "$failed"
}

case ${1:-} in
    setup | step | rerun | check | stop_server)
        [ -n "$work" ] || { echo "KILLSWEEP_MOVES_WORK is not set" >&2; exit 2; }
        "$1"
        exit $?
        ;;
esac

# --- The sweeps ---------------------------------------------------------------

build=$top/build kinds=(folder file) modes=(wal delete) stride=1
# The tool lies in shared/ beside the checkout (or beside the folder of worktrees).
sweep=${KILLSWEEP:-}
if [ -z "$sweep" ]; then
    for candidate in "$top/../shared/tools/killsweep/sweep.sh" "$top/../../shared/tools/killsweep/sweep.sh"; do
        [ -f "$candidate" ] && { sweep=$candidate; break; }
    done
fi
while [ $# -gt 0 ]; do
    case $1 in
        --build) build=$(cd "$2" && pwd); shift 2;;
        --kind) [ "$2" = both ] && kinds=(folder file) || kinds=("$2"); shift 2;;
        --journal-mode) [ "$2" = both ] && modes=(wal delete) || modes=("$2"); shift 2;;
        --stride) stride=$2; shift 2;;
        *) echo "killsweep-moves.sh: unknown argument $1" >&2; exit 2;;
    esac
done
[ -f "$sweep" ] || { echo "killsweep-moves.sh: no killsweep tool at $sweep (set KILLSWEEP)" >&2; exit 2; }
for program in nimbracmd test-server; do
    [ -x "$build/bin/$program" ] || { echo "killsweep-moves.sh: $build/bin/$program is not built" >&2; exit 2; }
done

status=0
for kind in "${kinds[@]}"; do
    for mode in "${modes[@]}"; do
        work=$(mktemp -d "${TMPDIR:-/tmp}/killsweep-moves.XXXXXX")
        echo "== a $kind renamed and edited, journal mode $mode (work folder $work)"
        journal_mode=
        [ "$mode" = delete ] && journal_mode=DELETE
        if ! KILLSWEEP_MOVES_WORK=$work KILLSWEEP_MOVES_BUILD=$build KILLSWEEP_MOVES_KIND=$kind \
            LANTERNA_SQLITE_JOURNAL_MODE=$journal_mode \
            bash "$sweep" --root "$work/state/local" --stride "$stride" \
            --setup "bash '$self' setup" --step "bash '$self' step" \
            --rerun "bash '$self' rerun" --check "bash '$self' check"; then
            status=1
        fi
        KILLSWEEP_MOVES_WORK=$work bash "$self" stop_server
        if [ "$status" = 0 ]; then rm -rf "$work"; else echo "   kept: $work"; fi
    done
done
exit "$status"
