#!/usr/bin/env bash
# Runs litmus's "basic" WebDAV suite against the test-server program (path in
# LANTERNA_TEST_SERVER), which serves an empty temporary folder on 127.0.0.1.
set -euo pipefail

server=${LANTERNA_TEST_SERVER:?LANTERNA_TEST_SERVER names the test-server program}
if ! command -v litmus >/dev/null; then
    echo "litmus is not installed; scripts/setup.sh installs it" >&2
    exit 1
fi

work=$(mktemp -d)
mkdir "$work/root"
"$server" --root "$work/root" >"$work/out" 2>"$work/err" &
pid=$!
cleanup() {
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# The program prints "ready" once it listens; give a loaded machine time.
for _ in $(seq 300); do
    grep -q '^ready$' "$work/out" && break
    kill -0 "$pid" 2>/dev/null || { cat "$work/err" >&2; exit 1; }
    sleep 0.1
done
url=$(awk '$1 == "webdav" { print $2 }' "$work/out")
[ -n "$url" ] || { echo "test-server did not start" >&2; cat "$work/err" >&2; exit 1; }

cd "$work" # litmus writes its debug log into the working folder
TESTS=basic litmus "$url" user secret | tee "$work/litmus.log"
grep -q "summary for \`basic': of [0-9]* tests run: [0-9]* passed, 0 failed" "$work/litmus.log"
