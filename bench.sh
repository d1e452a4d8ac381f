#!/usr/bin/env bash
# Builds the benchmarks in Release (the same build folder as test.sh) and runs them. An argument
# names the VST2 effect to host instead of the default, e.g. ./bench.sh para-equalizer-x16-stereo.so
set -euo pipefail
cd "$(dirname "$0")"

BUILD_DIR=${KORVEL_BUILD_DIR:-build/release}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$BUILD_DIR" --target korvel_bench_hosting

"$BUILD_DIR/bench/korvel_bench_hosting" "$@"
