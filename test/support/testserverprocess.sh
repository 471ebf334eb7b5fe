# Sourced by the scripts that run the test-server program in the background.
#
#   start_test_server <program> <folder> [server options...]
#       starts the program with its standard output and error in <folder>/server.out
#       and <folder>/server.err, waits up to 30 s for its "ready" line, and sets
#       test_server_pid and test_server_webdav (the WebDAV URL it announced).
#       Returns non-zero, with the server's errors on standard error, when it
#       ended or did not get ready.
#   stop_test_server
#       stops it, if it runs: SIGTERM, and SIGKILL when it has not ended 30 s later
#       (said on standard error). Safe to call more than once, e.g. from an EXIT trap.

test_server_pid=
test_server_webdav=

start_test_server() {
    local program=$1 folder=$2
    shift 2
    "$program" "$@" >"$folder/server.out" 2>"$folder/server.err" &
    test_server_pid=$!
    local ready=0 _
    # Give a loaded machine time.
    for _ in $(seq 300); do
        if grep -q '^ready$' "$folder/server.out" 2>/dev/null; then
            ready=1
            break
        fi
        kill -0 "$test_server_pid" 2>/dev/null || break
        sleep 0.1
    done
    test_server_webdav=$(awk '$1 == "webdav" { print $2 }' "$folder/server.out")
    if [ "$ready" = 1 ] && [ -n "$test_server_webdav" ]; then
        return 0
    fi
    echo "the test server did not start" >&2
    cat "$folder/server.err" >&2
    stop_test_server
    return 1
}

# Whether the server still runs: an ended one stays a zombie until the wait.
test_server_running() {
    local state
    state=$(sed -E 's/^[0-9]+ \(.*\) ([A-Za-z]).*/\1/' "/proc/$test_server_pid/stat" 2>/dev/null) || return 1
    [ -n "$state" ] && [ "$state" != Z ]
}

stop_test_server() {
    if [ -n "$test_server_pid" ]; then
        kill "$test_server_pid" 2>/dev/null || true
        local _
        for _ in $(seq 300); do
            test_server_running || break
            sleep 0.1
        done
        if test_server_running; then
            echo "the test server did not end within 30 s of SIGTERM: killed" >&2
            kill -KILL "$test_server_pid" 2>/dev/null || true
        fi
        wait "$test_server_pid" 2>/dev/null || true
        test_server_pid=
    fi
}
