#!/usr/bin/env bash
# Sets up a fresh machine, builds everything and runs the whole test suite:
# first a normal build, then the same tests under AddressSanitizer and
# UndefinedBehaviorSanitizer. Keychain tests run against a real Secret Service
# started here, inside a private D-Bus session with a throw-away HOME.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$top"
# Every program the script waits for has a time limit, generous for a loaded
# machine (each test has its own, shorter one in CTest): one that passes it is
# named and its phase fails.
source scripts/time-limit.sh
configure_limit=1800
# A whole build without a compiler cache took 40 minutes on a busy machine; the
# sanitizer builds take longer.
build_limit=14400
# All the tests of one build, in a sanitizer build on a busy machine.
tests_limit=21600

# Each phase prints how long it took, and a summary of all phases ends the run.
phase_summary=()
phase() {
    local name=$1; shift
    local start status
    start=$(date +%s)
    echo "== $name"
    set +e
    "$@"
    status=$?
    set -e
    local seconds=$(( $(date +%s) - start ))
    phase_summary+=("$(printf '%-32s %5d s%s' "$name" "$seconds" "$([ $status -eq 0 ] || echo "  (failed)")")")
    echo "== $name: ${seconds} s"
    if [ $status -ne 0 ]; then
        print_phase_summary
        exit $status
    fi
}
print_phase_summary() {
    echo "== Phase times"
    printf '   %s\n' "${phase_summary[@]}"
}

# Set-up may ask for sudo's password on the terminal.
phase "setup" run_with_time_limit --foreground 3600 scripts/setup.sh bash scripts/setup.sh

jobs=$(nproc)
export CCACHE_BASEDIR="$top" CCACHE_NOHASHDIR=1
export CTEST_OUTPUT_ON_FAILURE=1
# Precompiled headers: ccache caches their compiles only with this sloppiness.
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime

# Every build here fails on a compiler warning in the project's own code (Qt's
# headers are system headers and stay out of it).
configure() {
    local dir=$1; shift
    run_with_time_limit "$configure_limit" "cmake (configure $dir)" \
        cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache \
        -DLANTERNA_WARNINGS_AS_ERRORS=ON "$@"
}
build() {
    run_with_time_limit "$build_limit" "cmake --build $1" cmake --build "$1" -j "$jobs"
}

# Runs ctest in a build folder inside a private session bus with an unlocked keyring;
# further arguments go to ctest.
run_tests() {
    local dir=$1
    shift
    local home
    home=$(mktemp -d)
    chmod 700 "$home"
    run_with_time_limit "$tests_limit" "ctest in $dir (in dbus-run-session)" dbus-run-session -- bash -c '
        set -e
        export HOME="$1" XDG_DATA_HOME="$1/data" XDG_CONFIG_HOME="$1/config" XDG_CACHE_HOME="$1/cache" XDG_RUNTIME_DIR="$1/run"
        # A keychain is started here: a test that finds none fails instead of skipping.
        export LANTERNA_TEST_REQUIRE_KEYCHAIN=1
        mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
        printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null
        dir=$2 jobs=$3
        shift 3
        ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@"
    ' run-tests "$home" "$dir" "$jobs" "$@" 2> >(grep -v "Failed to set fd limit" >&2)
    local status=$?
    rm -rf "$home"
    return $status
}

phase "configure (RelWithDebInfo)" configure build -DCMAKE_BUILD_TYPE=RelWithDebInfo
phase "build (RelWithDebInfo)" build build
phase "tests (RelWithDebInfo)" run_tests build

# A host program built as README's "Using the libraries" says (it adds the project
# with add_subdirectory and links the two libraries), then synced against the test
# server. CMake takes the compiler launcher from the environment, so the commands
# stay those of the README and the nested build still hits ccache.
host_example() {
    # The demo limits each program it starts; this limit is for the demo itself.
    CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_C_COMPILER_LAUNCHER=ccache \
        run_with_time_limit $((build_limit + 3600)) examples/host/demo.sh bash examples/host/demo.sh
}
phase "host example (build and sync)" host_example

if [ "${LANTERNA_SKIP_SANITIZERS:-0}" != 1 ]; then
    phase "configure (ASan/UBSan)" configure build-sanitize -DCMAKE_BUILD_TYPE=Debug -DLANTERNA_SANITIZE=ON -DLANTERNA_BUILD_BENCHMARKS=OFF
    phase "build (ASan/UBSan)" build build-sanitize
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1"
    export LSAN_OPTIONS="suppressions=$top/test/sanitizer/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    phase "tests (ASan/UBSan)" run_tests build-sanitize
fi

# ThreadSanitizer, on the tests of the code that runs on several threads: the
# macOS-mode plug-in (its workers, the extension link's queues), and the work
# handed to the thread pool and back: the delta runnables, the checksums and
# discovery's local listings. Only their targets are built. The plug-in's
# three tests that run whole sync engines are left out: the engine hands work to
# Qt's thread pool and back through Qt's event queues, whose locking the
# checker cannot see in the uninstrumented Qt, and one of them starts processes,
# which the checker cannot follow from a threaded program. For that reason too,
# the delta test that kills a child process skips itself in such a build.
if [ "${LANTERNA_SKIP_SANITIZERS:-0}" != 1 ]; then
    tsan_tests='^(testwisp|testvfsmac|delta_|testchecksums$|discovery_scenarios$)'
    tsan_excluded='^testvfsmac(sync|dehydration|pins)$'
    build_tsan_tests() {
        local targets
        targets=$(run_with_time_limit 600 "ctest -N in build-tsan" ctest --test-dir build-tsan -N -R "$tsan_tests" -E "$tsan_excluded" |
            sed -n 's/^ *Test *#[0-9]*: //p')
        [ -n "$targets" ] || { echo "no tests match $tsan_tests" >&2; return 1; }
        # shellcheck disable=SC2086 # one target per word
        run_with_time_limit "$build_limit" "cmake --build build-tsan" cmake --build build-tsan -j "$jobs" --target $targets
    }
    phase "configure (TSan)" configure build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLANTERNA_SANITIZE_THREAD=ON -DLANTERNA_BUILD_BENCHMARKS=OFF
    phase "build (TSan)" build_tsan_tests
    # Qt is not instrumented: what its own code reads and writes is not counted
    # (its locking still is), and what it is still known to cause is suppressed,
    # with reasons, in tsan.supp.
    export TSAN_OPTIONS="suppressions=$top/test/sanitizer/tsan.supp ignore_noninstrumented_modules=1 second_deadlock_stack=1"
    phase "tests (TSan)" run_tests build-tsan -R "$tsan_tests" -E "$tsan_excluded"
fi

print_phase_summary
