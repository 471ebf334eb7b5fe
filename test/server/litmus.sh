#!/usr/bin/env bash
# Runs litmus's "basic" WebDAV suite against the test-server program (path in
# LANTERNA_TEST_SERVER), which serves an empty temporary folder on 127.0.0.1.
set -euo pipefail

server=${LANTERNA_TEST_SERVER:?LANTERNA_TEST_SERVER names the test-server program}
if ! command -v litmus >/dev/null; then
    echo "litmus is not installed; scripts/setup.sh installs it" >&2
    exit 1
fi

source "$(dirname "${BASH_SOURCE[0]}")/../support/testserverprocess.sh"
work=$(mktemp -d)
mkdir "$work/root"
cleanup() {
    stop_test_server
    rm -rf "$work"
}
trap cleanup EXIT

start_test_server "$server" "$work" --root "$work/root" || exit 1
url=$test_server_webdav

cd "$work" # litmus writes its debug log into the working folder
TESTS=basic litmus "$url" user secret | tee "$work/litmus.log"
grep -q "summary for \`basic': of [0-9]* tests run: [0-9]* passed, 0 failed" "$work/litmus.log"
