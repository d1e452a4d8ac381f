#!/usr/bin/env bash
# Builds the frame and message decoder's libFuzzer target (korvel_fuzz_frames) in a clang build
# folder of its own (the main build uses g++) and runs it for a bounded time on the corpus in
# tests/fuzz/corpus.
#   tests/fuzz/run.sh [seconds]     default 60
# Needs clang-14 and libclang-rt-14-dev (libclang_rt.fuzzer-x86_64.a).
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$(cd ../.. && pwd)
SECONDS_TO_RUN=${1:-60}
OUT=${KORVEL_FUZZ_DIR:-$ROOT/build/fuzz}
CXX=${KORVEL_FUZZ_CXX:-clang++-14}
CC=${KORVEL_FUZZ_CC:-${CXX/clang++/clang}}

# Only the fuzzer is built there: the suite, the plug-ins and JUCE's other modules are not.
cmake -S "$ROOT" -B "$OUT" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" \
    -DKORVEL_BUILD_TESTS=OFF -DKORVEL_BUILD_FUZZER=ON >/dev/null
cmake --build "$OUT" --target korvel_fuzz_frames

# New inputs go to a scratch folder; the corpus in the tree only changes when someone merges.
mkdir -p "$OUT/new"
# A fixed seed keeps a CI run reproducible; one input that takes 10 s is a hang.
"$OUT/tests/fuzz/korvel_fuzz_frames" -max_total_time="$SECONDS_TO_RUN" -seed="${KORVEL_FUZZ_SEED:-1}" -timeout=10 -max_len=65536 -rss_limit_mb=2048 \
    -print_final_stats=1 "$OUT/new" corpus
