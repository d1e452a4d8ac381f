#!/usr/bin/env bash
# Builds the frame and message decoder's libFuzzer target with clang (the main build uses g++)
# and runs it for a bounded time on the corpus in tests/fuzz/corpus.
#   tests/fuzz/run.sh [seconds]     default 60
# Needs clang-14 and libclang-rt-14-dev (libclang_rt.fuzzer-x86_64.a).
set -euo pipefail
cd "$(dirname "$0")"
ROOT=$(cd ../.. && pwd)
SECONDS_TO_RUN=${1:-60}
OUT=${KORVEL_FUZZ_DIR:-$ROOT/build/fuzz}
CXX=${KORVEL_FUZZ_CXX:-clang++-14}
JUCE_MODULES=${JUCE_MODULES:-/usr/share/juce/modules}
mkdir -p "$OUT"

FLAGS=(-std=c++17 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
       -DJUCE_GLOBAL_MODULE_SETTINGS_INCLUDED=1 -DJUCE_USE_CURL=0 -DJUCE_WEB_BROWSER=0 -DNDEBUG=1
       -DJUCE_DISPLAY_SPLASH_SCREEN=0 -DJUCE_STANDALONE_APPLICATION=0
       -I"$ROOT/Shared" -I"$JUCE_MODULES")

# juce_core is compiled once and kept; the decoder sources every time.
if [ ! -f "$OUT/juce_core.o" ]; then
    "$CXX" "${FLAGS[@]}" -c "$JUCE_MODULES/juce_core/juce_core.cpp" -o "$OUT/juce_core.o" 2>"$OUT/juce_core.log" \
        || { cat "$OUT/juce_core.log" >&2; exit 1; }
fi
"$CXX" "${FLAGS[@]}" FrameDecoderFuzzer.cpp \
    "$ROOT/Shared/Net/Frame.cpp" "$ROOT/Shared/Net/KorvelProtocol.cpp" "$ROOT/Shared/Platform/BinaryXml.cpp" \
    "$OUT/juce_core.o" -lz -lpthread -ldl -lrt -o "$OUT/frame_decoder_fuzzer"

# New inputs go to a scratch folder; the corpus in the tree only changes when someone merges.
mkdir -p "$OUT/new"
# A fixed seed keeps a CI run reproducible; one input that takes 10 s is a hang.
"$OUT/frame_decoder_fuzzer" -max_total_time="$SECONDS_TO_RUN" -seed="${KORVEL_FUZZ_SEED:-1}" -timeout=10 -max_len=65536 -rss_limit_mb=2048 \
    -print_final_stats=1 "$OUT/new" corpus
