#!/usr/bin/env bash
# Builds the test suite and runs it. KORVEL_SANITIZE=address,undefined (or thread) selects a
# Debug build with those sanitizers in a build folder of its own.
set -euo pipefail
cd "$(dirname "$0")"

# The Release tree builds everything (the benchmarks too, so that they keep building); a
# sanitizer tree only the test binary and what it loads (the plug-ins, fixtures and programs).
if [ -n "${KORVEL_SANITIZE:-}" ]; then
    BUILD_DIR=${KORVEL_BUILD_DIR:-build/${KORVEL_SANITIZE//,/-}}
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVEL_SANITIZE="$KORVEL_SANITIZE"
    cmake --build "$BUILD_DIR" --target korvel_tests
else
    BUILD_DIR=${KORVEL_BUILD_DIR:-build/release}
    cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release
    cmake --build "$BUILD_DIR"
fi

# GUI tests look at real pixels: without a DISPLAY, one Xvfb with openbox for the whole run.
source tests/host/display.sh
korvel_use_display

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
"${RUN[@]}" ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)" "$@"

# The network decoder's fuzzer is a clang build of its own, with its own sanitizers: once, after
# the Release suite, for a bounded time (KORVEL_FUZZ_SECONDS, default 60; 0 skips it).
if [ -z "${KORVEL_SANITIZE:-}" ] && [ "${KORVEL_FUZZ_SECONDS:-60}" != 0 ]; then
    tests/fuzz/run.sh "${KORVEL_FUZZ_SECONDS:-60}"
fi
