#!/usr/bin/env bash
# Kills a suffix-mode step (a dehydration, a hydration, the creation of a
# placeholder) at each of its file calls in turn, lets the user act on what the
# kill left, and checks that the next runs end in a sound state. The kills and
# the trials are the killsweep tool's (sweep.sh, given with --sweep); this
# script builds the state, runs the host program (vfshost) against the
# test-server program, makes the user's act and judges the result.
#
#   test/vfs/suffix/killsweep.sh --build build --sweep PATH/sweep.sh
#       [--steps "dehydration hydration creation"]
#       [--acts "none copy copy-with-time write type type-and-rename"]
#       [--stride N] [--skipdb] [--calls KINDS]
#
# Steps (the file f3.txt; keep.txt is a bystander the step also handles):
#   dehydration  f3.txt hydrated and pinned online-only; the step is the sync
#                that turns it into f3.txt.nimbra
#   hydration    f3.txt.nimbra pinned keep-local; the step is the sync that
#                downloads it
#   creation     an empty folder pinned online-only; the step is the first sync,
#                which writes the placeholders
# Acts, made after the kill, before two ordinary runs:
#   none             nothing
#   copy             cp f3.txt.nimbra f3.txt (over whatever is there)
#   copy-with-time   the same with cp -p
#   write            a new f3.txt of the user's text (when there is no f3.txt)
#   type             the user's text typed into f3.txt.nimbra
#   type-and-rename  the same, and f3.txt.nimbra then renamed to f3.txt (over
#                    whatever is there)
# Sound means: the server still holds every file's original content and
# nothing uploaded that nobody wrote (a file beside them holds only what the
# act wrote); what the act wrote is in a file here or on the server; every
# file here is its server file's content, a placeholder of one byte, a
# conflict copy, or what the user typed into a placeholder kept under its
# name; no temporary file is left; the last run succeeded, and a
# further run succeeds and changes nothing. With no act, the step's pin state
# is honoured in the end.
#
# Prints each trial and, per step and act, the sweep's count of kills that
# landed, of the trials where the act found what it acts on, and of failures; exits 1 when any trial failed. Not run by CI: a full sweep
# takes long.
set -u

self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")

if [ "${1:-}" = --internal ]; then
  # One phase of a trial, run by sweep.sh through this script; the work folder
  # and the server come from the environment the driver exported.
  shift
  phase=$1
  local_folder=$KS_WORK/local
  server_root=$KS_WORK/server
  original_f3='the server text of f3, only here until it is downloaded'
  original_keep='the server text of keep, which nobody touches'
  user_text="text the user typed $((RANDOM))"

  host() {
    HOME=$KS_WORK/home XDG_CONFIG_HOME=$KS_WORK/home/.config XDG_DATA_HOME=$KS_WORK/home/.local/share \
      XDG_CACHE_HOME=$KS_WORK/home/.cache LC_ALL=C.UTF-8 VFSHOST_PASSWORD=secret \
      "$KS_VFSHOST" suffix "$local_folder/" "$KS_URL" user "$@" </dev/null
  }
  # Lists a folder as "<path><tab><sha1>" lines, sorted; journal and staging files left out.
  tree() {
    (cd "$1" && find . -type f ! -name '.sync_*' ! -path './.test-server-staging/*' -printf '%P\n' | LC_ALL=C sort \
      | while IFS= read -r name; do printf '%s\t%s\n' "$name" "$(sha1sum <"$name" | cut -d' ' -f1)"; done)
  }
  sha() { printf '%s' "$1" | sha1sum | cut -d' ' -f1; }
  fail() { echo "unsound: $*"; failed=1; }

  case $phase in
  setup)
    step=$2
    rm -rf "$local_folder" "$KS_WORK/home" "$KS_WORK/act"
    mkdir -p "$local_folder" "$KS_WORK/home" "$KS_WORK/act"
    find "$server_root" -mindepth 1 -maxdepth 1 ! -name .test-server-staging -exec rm -rf {} +
    printf '%s' "$original_f3" >"$server_root/f3.txt"
    printf '%s' "$original_keep" >"$server_root/keep.txt"
    touch -d @1700000000 "$server_root/f3.txt" "$server_root/keep.txt"
    curl -sf -u user:secret -X POST "${KS_URL%/}/test-server/rescan" >/dev/null || { echo "no rescan"; exit 1; }
    case $step in
    dehydration) host pin "" keep-local && host sync && host pin f3.txt online-only ;;
    hydration) host pin "" online-only && host sync && host pin f3.txt.nimbra keep-local ;;
    creation) host pin "" online-only ;;
    *) echo "unknown step $step"; exit 2 ;;
    esac
    ;;
  step)
    host sync
    ;;
  rerun)
    act=$2
    placeholder=$local_folder/f3.txt.nimbra plain=$local_folder/f3.txt
    case $act in
    none) ;;
    copy | copy-with-time)
      if [ -f "$placeholder" ]; then
        if [ "$act" = copy-with-time ]; then cp -p "$placeholder" "$plain"; else cp "$placeholder" "$plain"; fi
        cp "$plain" "$KS_WORK/act/bytes"
      fi ;;
    write)
      if [ ! -e "$plain" ]; then
        printf '%s' "$user_text" >"$plain"
        cp "$plain" "$KS_WORK/act/bytes"
      fi ;;
    type | type-and-rename)
      if [ -f "$placeholder" ]; then
        printf '%s' "$user_text" >"$placeholder"
        cp "$placeholder" "$KS_WORK/act/bytes"
        [ "$act" = type ] || mv "$placeholder" "$plain"
      fi ;;
    *) echo "unknown act $act"; exit 2 ;;
    esac
    [ -f "$KS_WORK/act/bytes" ] && echo "$act" >>"$KS_WORK/acts-applied"
    : >"$KS_WORK/act/codes"
    for run in 1 2; do
      host sync >"$KS_WORK/act/run$run.out" 2>&1
      echo $? >>"$KS_WORK/act/codes"
    done
    ;;
  check)
    step=$2 act=$3
    failed=0
    [ "$(tail -1 "$KS_WORK/act/codes")" = 0 ] || { fail "the second run after the kill failed:"; tail -3 "$KS_WORK/act/run2.out"; }
    local_before=$(tree "$local_folder") server_before=$(tree "$server_root")
    host sync >"$KS_WORK/act/run3.out" 2>&1 || { fail "a further run failed:"; tail -3 "$KS_WORK/act/run3.out"; }
    grep -q '^failed: ' "$KS_WORK/act/run3.out" && fail "a further run failed a file"
    [ "$local_before" = "$(tree "$local_folder")" ] || fail "a further run changed local files"
    [ "$server_before" = "$(tree "$server_root")" ] || fail "a further run changed server files"

    act_sha=
    [ -f "$KS_WORK/act/bytes" ] && act_sha=$(sha1sum <"$KS_WORK/act/bytes" | cut -d' ' -f1)
    server_tree=$(tree "$server_root") local_tree=$(tree "$local_folder")
    server_sha() { printf '%s\n' "$server_tree" | awk -F '\t' -v n="$1" '$1 == n { print $2 }'; }
    [ "$(server_sha f3.txt)" = "$(sha "$original_f3")" ] || fail "the server's f3.txt lost its content"
    [ "$(server_sha keep.txt)" = "$(sha "$original_keep")" ] || fail "the server's keep.txt lost its content"
    while IFS=$'\t' read -r name hash; do
      [ -n "$name" ] || continue
      case $name in f3.txt | keep.txt) continue ;; esac
      [ -n "$act_sha" ] && [ "$hash" = "$act_sha" ] || fail "the server holds $name, which nobody wrote"
    done <<<"$server_tree"
    if [ -n "$act_sha" ] && ! printf '%s\n%s\n' "$local_tree" "$server_tree" | grep -q "	$act_sha\$"; then
      fail "what the user wrote is in no file"
    fi
    while IFS=$'\t' read -r name hash; do
      [ -n "$name" ] || continue
      case $name in
      .* | */.*) fail "a temporary file is left: $name" ;;
      *.nimbra)
        if [ -n "$act_sha" ] && [ "$hash" = "$act_sha" ]; then
          continue # what the user typed into the placeholder, kept under its name
        fi
        [ "$(stat -c %s "$local_folder/$name")" = 1 ] || fail "$name is no placeholder"
        [ -e "$local_folder/${name%.nimbra}" ] && fail "$name stands beside ${name%.nimbra}"
        [ -n "$(server_sha "${name%.nimbra}")" ] || fail "$name has no server file" ;;
      *conflict*) ;;
      *) [ "$hash" = "$(server_sha "$name")" ] || fail "$name is not its server file's content" ;;
      esac
    done <<<"$local_tree"
    if [ "$act" = none ] || [ ! -f "$KS_WORK/act/bytes" ]; then
      case $step in
      dehydration | creation) [ -f "$local_folder/f3.txt.nimbra" ] && [ ! -e "$local_folder/f3.txt" ] \
        || fail "f3.txt is not online-only as pinned" ;;
      hydration) [ -f "$local_folder/f3.txt" ] && [ ! -e "$local_folder/f3.txt.nimbra" ] \
        || fail "f3.txt is not hydrated as pinned" ;;
      esac
    fi
    [ $failed = 0 ] || { echo "local:"; printf '%s\n' "$local_tree"; echo "server:"; printf '%s\n' "$server_tree"; }
    exit $failed
    ;;
  esac
  exit $?
fi

build= sweep= steps="dehydration hydration creation" acts="none copy copy-with-time write type type-and-rename"
stride=1 skipdb= calls=
while [ $# -gt 0 ]; do
  case $1 in
  --build) build=$2; shift 2 ;;
  --sweep) sweep=$2; shift 2 ;;
  --steps) steps=$2; shift 2 ;;
  --acts) acts=$2; shift 2 ;;
  --stride) stride=$2; shift 2 ;;
  --skipdb) skipdb=--skipdb; shift ;;
  --calls) calls=$2; shift 2 ;;
  *) echo "killsweep.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -n "$build" ] && [ -x "$sweep" ] || { echo "usage: killsweep.sh --build DIR --sweep PATH/sweep.sh [--steps S] [--acts A] [--stride N] [--skipdb] [--calls KINDS]" >&2; exit 2; }
build=$(cd "$build" && pwd)
export KS_VFSHOST=$build/bin/vfshost
server_program=$build/bin/test-server
[ -x "$KS_VFSHOST" ] && [ -x "$server_program" ] || { echo "killsweep.sh: build vfshost and test-server first" >&2; exit 2; }

# Below /tmp a folder is the user's alone.
KS_WORK=$(mktemp -d "${TMPDIR:-/tmp}/suffix-killsweep.XXXXXX")
export KS_WORK
chmod 0700 "$KS_WORK"
mkdir -p "$KS_WORK/server"
# The trials run a copy: an edit of this script meanwhile does not reach them.
cp "$self" "$KS_WORK/killsweep.sh"
self=$KS_WORK/killsweep.sh
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$KS_WORK"
}
trap cleanup EXIT
"$server_program" --root "$KS_WORK/server" --user user --password secret >"$KS_WORK/server.out" 2>&1 &
server_pid=$!
for _ in $(seq 100); do grep -q '^ready' "$KS_WORK/server.out" && break; sleep 0.1; done
grep -q '^ready' "$KS_WORK/server.out" || { echo "killsweep.sh: the test-server did not start" >&2; cat "$KS_WORK/server.out" >&2; exit 1; }
KS_URL=$(sed -n 's/^url //p' "$KS_WORK/server.out")
export KS_URL=${KS_URL%/}

summary= status=0
for step in $steps; do
  for act in $acts; do
    echo "=== $step killed, then the user's act: $act"
    : >"$KS_WORK/acts-applied"
    "$sweep" --root "$KS_WORK/local" --stride "$stride" $skipdb ${calls:+--calls "$calls"} \
      --setup "'$self' --internal setup $step" --step "'$self' --internal step" \
      --rerun "'$self' --internal rerun $act" --check "'$self' --internal check $step $act" | tee "$KS_WORK/sweep.out"
    [ "${PIPESTATUS[0]}" = 0 ] || status=1
    applied=$(grep -c . "$KS_WORK/acts-applied")
    summary+="$step / $act: $(sed -n "s/^sweep: \([0-9]* kills landed\), \([0-9]*\) left.*/\1, the act made in $applied, \2 failed/p" "$KS_WORK/sweep.out")"$'\n'
  done
done
printf '\n%s' "$summary"
exit $status
