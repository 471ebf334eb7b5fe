# shellcheck shell=bash
# Sourced by the scripts that start programs and wait for them: no wait lasts
# for ever, and a program that passes its limit is named.
#
#   run_with_time_limit [--foreground] <seconds> <name> <command> [arguments...]
#       runs the command; when it has not ended after <seconds>, stops it (SIGTERM,
#       then SIGKILL 30 s later), says that <name> did not end in time and returns
#       124. Otherwise returns the command's own status. The notice goes to the
#       standard error the script had when it sourced this file, also where the
#       command's output goes to a log.
#       --foreground leaves the command in the terminal's process group, for a
#       command that may ask on the terminal (sudo's password); then only the
#       command itself is stopped at the limit, not the programs it started.

exec {time_limit_notice_fd}>&2

run_with_time_limit() {
    local foreground=
    if [ "$1" = --foreground ]; then
        foreground=--foreground
        shift
    fi
    local limit=$1 name=$2
    shift 2
    local start=$SECONDS status=0
    timeout $foreground --kill-after=30 "$limit" "$@" {time_limit_notice_fd}>&- || status=$?
    # 124: stopped by SIGTERM at the limit; 137: it needed SIGKILL (also the status
    # of a program killed by someone else, hence the look at the clock).
    if [ "$status" = 124 ] || { [ "$status" = 137 ] && [ $((SECONDS - start)) -ge "$limit" ]; }; then
        echo "$name did not end within $limit s and was stopped" >&"$time_limit_notice_fd"
        return 124
    fi
    return "$status"
}
