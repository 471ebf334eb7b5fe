#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
    # build; libtsan2 is GCC's ThreadSanitizer run time (g++ brings it, named here for the TSan phase)
    cmake ninja-build ccache g++ pkg-config libtsan2
    # libraries
    qt6-base-dev qt6-5compat-dev qt6-svg-dev qtkeychain-qt6-dev libsqlite3-dev zlib1g-dev libssl-dev
    # tests: journal fixtures, TLS certificates, gzip checks, a real keychain
    sqlite3 openssl gzip findutils gnome-keyring libsecret-1-0 libsecret-tools dbus
    # offscreen GUI tests
    fonts-dejavu-core qt6-l10n-tools
    # WebDAV conformance of the test server, and the transfer benchmarks' reference client
    litmus curl
    # permission tests run a child without privileges (setpriv)
    util-linux
)

missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done

if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -q
    $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
