#!/usr/bin/env bash
# Builds the test suite and runs it. KORVEL_SANITIZE=address,undefined (or thread) selects a
# build with those sanitizers (RelWithDebInfo: JUCE configured as in Release, our code at -O1 with
# line tables) in a build folder of its own.
set -euo pipefail
cd "$(dirname "$0")"

# The Release tree builds everything (the benchmarks too, so that they keep building); a
# sanitizer tree only the test binary and what it loads (the plug-ins, fixtures and programs).
if [ -n "${KORVEL_SANITIZE:-}" ]; then
    BUILD_DIR=${KORVEL_BUILD_DIR:-build/${KORVEL_SANITIZE//,/-}}
    FROM_RELEASE=()
    case "$KORVEL_SANITIZE" in
        *thread*) ;;
        *)
            # AddressSanitizer checks our code: JUCE's modules and the test fixtures (stand-ins
            # for other makers' plug-ins) come from the Release folder, uninstrumented, built
            # there first when they are not yet.
            RELEASE_DIR=${KORVEL_RELEASE_DIR:-build/release}
            cmake -S . -B "$RELEASE_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
            cmake --build "$RELEASE_DIR" --target korvel_juce korvel_fixtures
            RELEASE_DIR=$(cd "$RELEASE_DIR" && pwd)
            FROM_RELEASE=(-DKORVEL_JUCE_LIBRARY="$RELEASE_DIR/Shared/libkorvel_juce.a" -DKORVEL_FIXTURES_FROM="$RELEASE_DIR")
            ;;
    esac
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKORVEL_SANITIZE="$KORVEL_SANITIZE" "${FROM_RELEASE[@]}"
    cmake --build "$BUILD_DIR" --target korvel_tests
else
    BUILD_DIR=${KORVEL_BUILD_DIR:-build/release}
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release
    cmake --build "$BUILD_DIR"
fi

# GUI tests look at real pixels: without a DISPLAY, two Xvfb servers with openbox for the whole
# run. The tests that show windows each take one for themselves (CTest's resource "display"), two
# at a time.
source tests/host/display.sh
korvel_use_display 2
SPEC="$(cd "$BUILD_DIR" && pwd)/displays.json" # CTest reads it from inside the build folder
ids=()
n=0
for display in $KORVEL_DISPLAYS; do
    export "KORVEL_DISPLAY_d$n=$display"
    ids+=("{\"id\": \"d$n\", \"slots\": 1}")
    n=$((n + 1))
done
(IFS=,; echo "{\"version\": {\"major\": 1, \"minor\": 0}, \"local\": [{\"display\": [${ids[*]}]}]}") > "$SPEC"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# intercept_tls_get_addr=0: this ThreadSanitizer's handling of a dlopen'd plug-in's thread-local
# blocks sometimes computes a range of terabytes and dies trying to map its shadow; the blocks
# come from malloc, which it watches anyway.
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:intercept_tls_get_addr=0:suppressions=$PWD/tests/tsan.supp}

# The sanitizers' fixed shadow layout meets a randomised address space now and then (a crash as
# a process starts): their runs go without address randomisation where the system allows it.
RUN=()
if [ -n "${KORVEL_SANITIZE:-}" ] && setarch "$(uname -m)" -R true 2>/dev/null; then
    RUN=(setarch "$(uname -m)" -R)
fi
"${RUN[@]}" ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" --resource-spec-file "$SPEC" "$@"

# The network decoder's fuzzer is a clang build of its own, with its own sanitizers: once, after
# the Release suite, for a bounded time (KORVEL_FUZZ_SECONDS, default 60; 0 skips it).
if [ -z "${KORVEL_SANITIZE:-}" ] && [ "${KORVEL_FUZZ_SECONDS:-60}" != 0 ]; then
    tests/fuzz/run.sh "${KORVEL_FUZZ_SECONDS:-60}"
fi
