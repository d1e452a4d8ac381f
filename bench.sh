#!/usr/bin/env bash
# Builds the benchmarks in Release (the same build folder as test.sh) and runs them.
#   ./bench.sh                    every benchmark
#   ./bench.sh hosting [effect]   the Leader's hosting cost (optionally with one VST2 effect,
#                                 e.g. para-equalizer-x16-stereo.so)
#   ./bench.sh scan [folder [rounds]]  a scan out of process against probing in process, interleaved
#   ./bench.sh net                the Leader's network path with reading and stalled clients
#   ./bench.sh follower [rounds]  a Leader of ten plug-ins mirrored by 1, 4 and 16 Follower processes
#   ./bench.sh flood [seconds [reload seconds]]  two equalizers moving every parameter every 2 ms,
#                                 a slot reloaded every 2 s, Followers reading
#   ./bench.sh browser            the plug-in browser over 5000 plug-ins: opening and each keystroke
#   ./bench.sh editor [seconds]   the Leader's audio thread with its editor open against closed,
#                                 Followers linked; the editor's painting off the audio thread
#   ./bench.sh saves              the message thread's cost of keeping the saved state current:
#                                 ten lsp equalizers still, then each moving 200 times a second
#   ./bench.sh windows [rounds]   hosted lsp VST2 editors opened and at once hidden, removed or
#                                 restored away by real clicks, quiet and under stress-ng: the
#                                 host's crashes, freezes and X errors
#   ./bench.sh fuzz [seconds]     the suite's parameter fuzz of the built plug-ins, run again and
#                                 again, quiet and under stress-ng: crashes, hangs, failures
set -euo pipefail
cd "$(dirname "$0")"

BUILD_DIR=${KORVEL_BUILD_DIR:-build/release}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$BUILD_DIR" --target korvel_bench_hosting korvel_bench_scan korvel_bench_net korvel_bench_follower korvel_bench_flood korvel_bench_browser korvel_bench_editor korvel_bench_saves korvel_bench_windows

# The editor's benchmark opens windows: without a DISPLAY, one Xvfb for the run, as the tests have.
source tests/host/display.sh
korvel_use_display

# The benchmarks' own reports, the scan log's lines and the hosted plug-ins' messages go to
# stderr; the figures are on stdout. stderr is kept in a log beside the build.
LOG="$BUILD_DIR/bench.log"
: > "$LOG"
echo "(reports on stderr go to $LOG)"

which=${1:-all}
[ $# -gt 0 ] && shift
case "$which" in
    hosting) "$BUILD_DIR/bench/korvel_bench_hosting" "$@" 2>>"$LOG" ;;
    scan) "$BUILD_DIR/bench/korvel_bench_scan" "$@" 2>>"$LOG" ;;
    net) "$BUILD_DIR/bench/korvel_bench_net" "$@" 2>>"$LOG" ;;
    follower) "$BUILD_DIR/bench/korvel_bench_follower" "$@" 2>>"$LOG" ;;
    flood) "$BUILD_DIR/bench/korvel_bench_flood" "$@" 2>>"$LOG" ;;
    browser) "$BUILD_DIR/bench/korvel_bench_browser" 2>>"$LOG" ;;
    editor) "$BUILD_DIR/bench/korvel_bench_editor" "$@" 2>>"$LOG" ;;
    saves) "$BUILD_DIR/bench/korvel_bench_saves" 2>>"$LOG" ;;
    windows) "$BUILD_DIR/bench/korvel_bench_windows" "$@" 2>>"$LOG" ;;
    fuzz)
        cmake --build "$BUILD_DIR" --target korvel_tests
        bench/fuzz.sh "$BUILD_DIR" "$@" 2>>"$LOG" ;;
    all)
        "$BUILD_DIR/bench/korvel_bench_hosting" 2>>"$LOG"
        echo
        "$BUILD_DIR/bench/korvel_bench_scan" 2>>"$LOG"
        echo
        "$BUILD_DIR/bench/korvel_bench_net" 2>>"$LOG"
        echo
        "$BUILD_DIR/bench/korvel_bench_follower" 2>>"$LOG"
        echo
        "$BUILD_DIR/bench/korvel_bench_flood" 2>>"$LOG"
        echo
        "$BUILD_DIR/bench/korvel_bench_browser" 2>>"$LOG"
        echo
        "$BUILD_DIR/bench/korvel_bench_editor" 2>>"$LOG"
        echo
        "$BUILD_DIR/bench/korvel_bench_saves" 2>>"$LOG"
        echo
        "$BUILD_DIR/bench/korvel_bench_windows" 2>>"$LOG"
        echo
        cmake --build "$BUILD_DIR" --target korvel_tests
        bench/fuzz.sh "$BUILD_DIR" 2>>"$LOG" ;;
    *) echo "usage: $0 [hosting [effect.so] | scan [folder [rounds]] | net | follower [rounds] | flood [seconds [reload seconds]] | browser | editor [seconds] | saves | windows [rounds] | fuzz [seconds]]" >&2; exit 2 ;;
esac
