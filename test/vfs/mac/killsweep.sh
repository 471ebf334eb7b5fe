#!/usr/bin/env bash
# Kills a macOS-mode step (a dehydration, a hydration, the creation of a
# placeholder) at each of its file calls in turn, lets the user act on what the
# kill left, and checks that the next runs end in a sound state. The kills and
# the trials are the killsweep tool's (sweep.sh, given with --sweep); this
# script builds the state, runs the host program (vfshost, in the macOS mode
# with the status tracker connected) against the test-server program, makes the
# user's act and judges the result.
#
#   test/vfs/mac/killsweep.sh --build build --sweep PATH/sweep.sh
#       [--steps "dehydration hydration creation"]
#       [--acts "none rename zero-fill-longer zero-fill-shorter type"]
#       [--stride N] [--skipdb]
#
# Steps (the file f3.txt; keep.txt is a bystander the step also handles):
#   dehydration  f3.txt hydrated and pinned online-only; the step is the sync
#                that empties it into its placeholder
#   hydration    the placeholder f3.txt pinned keep-local; the step is the sync
#                that downloads it
#   creation     an empty folder pinned online-only; the step is the first sync,
#                which writes the placeholders
# Acts, made after the kill, before two ordinary runs:
#   none               nothing
#   rename             f3.txt renamed to f3-ren.txt, whatever it is
#   zero-fill-longer   an online-only f3.txt filled in place with zeros, 4096
#                      bytes more than it had
#   zero-fill-shorter  the same with half as many bytes
#   type               the user's text typed into an online-only f3.txt
# Sound means: the server still holds f3's original content (under f3.txt, or
# f3-ren.txt after a rename) and keep.txt's, and nothing uploaded that nobody
# wrote (no placeholder's zeros); what the act wrote is in a file here or on
# the server; every file here is its server file's content, a placeholder
# (online only, zeros of its server file's size) or a conflict copy; no
# temporary file is left; the last run succeeded, and a further run succeeds
# and changes nothing. With no act, the step's pin state is honoured in the end.
#
# Prints each trial and, per step and act, the sweep's count of kills that
# landed and failed; exits 1 when any trial failed. Not run by CI: a full sweep
# takes long.
set -u

self=$(cd "$(dirname "$0")" && pwd)/$(basename "$0")

if [ "${1:-}" = --internal ]; then
  shift
  phase=$1
  local_folder=$KS_WORK/local
  server_root=$KS_WORK/server
  original_f3='the server text of f3, only here until it is downloaded'
  original_keep='the server text of keep, which nobody touches'
  user_text="text the user typed $((RANDOM))"
  status_attribute=user.com.corvane.nimbra.desktopclient.wisp.status

  host() {
    HOME=$KS_WORK/home XDG_CONFIG_HOME=$KS_WORK/home/.config XDG_DATA_HOME=$KS_WORK/home/.local/share \
      XDG_CACHE_HOME=$KS_WORK/home/.cache LC_ALL=C.UTF-8 VFSHOST_PASSWORD=secret \
      "$KS_VFSHOST" mac "$local_folder/" "$KS_URL" user "$@" </dev/null
  }
  # The file's status attribute, empty when it has none.
  status_of() {
    python3 -c 'import os,sys
try: print(os.getxattr(sys.argv[1], sys.argv[2]).decode())
except OSError: print("")' "$1" "$status_attribute"
  }
  tree() {
    (cd "$1" && find . -type f ! -name '.sync_*' ! -path './.test-server-staging/*' -printf '%P\n' | LC_ALL=C sort \
      | while IFS= read -r name; do printf '%s\t%s\n' "$name" "$(sha1sum <"$name" | cut -d' ' -f1)"; done)
  }
  sha() { printf '%s' "$1" | sha1sum | cut -d' ' -f1; }
  zeros_sha() { head -c "$1" /dev/zero | sha1sum | cut -d' ' -f1; }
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
    hydration) host pin "" online-only && host sync && host pin f3.txt keep-local ;;
    creation) host pin "" online-only ;;
    *) echo "unknown step $step"; exit 2 ;;
    esac
    ;;
  step)
    host sync
    ;;
  rerun)
    act=$2
    file=$local_folder/f3.txt
    online_only=
    [ -f "$file" ] && [ "$(status_of "$file")" = O ] && online_only=1
    case $act in
    none) ;;
    rename) [ -e "$file" ] && mv "$file" "$local_folder/f3-ren.txt" ;;
    zero-fill-longer | zero-fill-shorter)
      if [ -n "$online_only" ]; then
        size=$(stat -c %s "$file")
        if [ "$act" = zero-fill-longer ]; then size=$((size + 4096)); else size=$((size / 2)); fi
        python3 -c 'import sys
with open(sys.argv[1], "r+b") as f:
    f.truncate(0); f.write(bytes(int(sys.argv[2])))' "$file" "$size"
        cp "$file" "$KS_WORK/act/bytes"
      fi ;;
    type)
      if [ -n "$online_only" ]; then
        python3 -c 'import sys
with open(sys.argv[1], "r+b") as f:
    f.truncate(0); f.write(sys.argv[2].encode())' "$file" "$user_text"
        cp "$file" "$KS_WORK/act/bytes"
      fi ;;
    *) echo "unknown act $act"; exit 2 ;;
    esac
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
    f3_sha=$(sha "$original_f3")
    if [ "$act" = rename ]; then
      [ "$(server_sha f3.txt)" = "$f3_sha" ] || [ "$(server_sha f3-ren.txt)" = "$f3_sha" ] \
        || fail "f3's content is on the server under neither name"
    else
      [ "$(server_sha f3.txt)" = "$f3_sha" ] || fail "the server's f3.txt lost its content"
    fi
    [ "$(server_sha keep.txt)" = "$(sha "$original_keep")" ] || fail "the server's keep.txt lost its content"
    while IFS=$'\t' read -r name hash; do
      [ -n "$name" ] || continue
      case $name in f3.txt | keep.txt) [ "$act" = rename ] || continue ;; esac
      [ "$hash" = "$f3_sha" ] || [ "$hash" = "$(sha "$original_keep")" ] || { [ -n "$act_sha" ] && [ "$hash" = "$act_sha" ]; } \
        || fail "the server holds $name, which nobody wrote"
    done <<<"$server_tree"
    if [ -n "$act_sha" ] && ! printf '%s\n%s\n' "$local_tree" "$server_tree" | grep -q "	$act_sha\$"; then
      fail "what the user wrote is in no file"
    fi
    while IFS=$'\t' read -r name hash; do
      [ -n "$name" ] || continue
      case $name in
      .* | */.*) fail "a temporary file is left: $name" ; continue ;;
      *conflicted\ copy*) continue ;;
      esac
      server_hash=$(server_sha "$name")
      [ -n "$server_hash" ] || { fail "$name has no server file"; continue; }
      if [ "$(status_of "$local_folder/$name")" = O ]; then
        server_size=$(stat -c %s "$server_root/$name")
        [ "$hash" = "$(zeros_sha "$server_size")" ] || fail "$name is online only but no placeholder of its server file"
      else
        [ "$hash" = "$server_hash" ] || fail "$name is not its server file's content"
      fi
    done <<<"$local_tree"
    if [ "$act" = none ]; then
      f3_status=$(status_of "$local_folder/f3.txt")
      case $step in
      dehydration | creation) [ "$f3_status" = O ] || fail "f3.txt is not online-only as pinned ($f3_status)" ;;
      hydration) [ "$f3_status" = F ] && [ "$(sha1sum <"$local_folder/f3.txt" | cut -d' ' -f1)" = "$f3_sha" ] \
        || fail "f3.txt is not hydrated as pinned ($f3_status)" ;;
      esac
    fi
    [ $failed = 0 ] || { echo "local:"; printf '%s\n' "$local_tree"; echo "server:"; printf '%s\n' "$server_tree"; }
    exit $failed
    ;;
  esac
  exit $?
fi

build= sweep= steps="dehydration hydration creation" acts="none rename zero-fill-longer zero-fill-shorter type"
stride=1 skipdb=
while [ $# -gt 0 ]; do
  case $1 in
  --build) build=$2; shift 2 ;;
  --sweep) sweep=$2; shift 2 ;;
  --steps) steps=$2; shift 2 ;;
  --acts) acts=$2; shift 2 ;;
  --stride) stride=$2; shift 2 ;;
  --skipdb) skipdb=--skipdb; shift ;;
  *) echo "killsweep.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -n "$build" ] && [ -x "$sweep" ] || { echo "usage: killsweep.sh --build DIR --sweep PATH/sweep.sh [--steps S] [--acts A] [--stride N] [--skipdb]" >&2; exit 2; }
build=$(cd "$build" && pwd)
export KS_VFSHOST=$build/bin/vfshost
server_program=$build/bin/test-server
[ -x "$KS_VFSHOST" ] && [ -x "$server_program" ] || { echo "killsweep.sh: build vfshost and test-server first" >&2; exit 2; }

# Below /tmp a folder is the user's alone.
KS_WORK=$(mktemp -d "${TMPDIR:-/tmp}/mac-killsweep.XXXXXX")
export KS_WORK
chmod 0700 "$KS_WORK"
mkdir -p "$KS_WORK/server"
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
    "$sweep" --root "$KS_WORK/local" --stride "$stride" $skipdb \
      --setup "'$self' --internal setup $step" --step "'$self' --internal step" \
      --rerun "'$self' --internal rerun $act" --check "'$self' --internal check $step $act" | tee "$KS_WORK/sweep.out"
    [ "${PIPESTATUS[0]}" = 0 ] || status=1
    summary+="$step / $act: $(sed -n 's/^sweep: \([0-9]* kills landed\), \([0-9]*\) left.*/\1, \2 failed/p' "$KS_WORK/sweep.out")"$'\n'
  done
done
printf '\n%s' "$summary"
exit $status
