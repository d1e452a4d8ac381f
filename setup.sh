#!/usr/bin/env bash
# Installs what Korvel needs (as root, on Debian 12), builds what it installs (Release) and
# installs it: the VST3 into ~/.vst3, the VST2 into ~/.vst, the probe and the scanner program
# into the data folder.
# The tests, fixtures and benchmarks are built by ./test.sh and ./bench.sh.
set -euo pipefail
cd "$(dirname "$0")"

PACKAGES=(
    build-essential cmake ninja-build ccache pkg-config python3
    juce-modules-source fst-dev
    libflac-dev libvorbis-dev libogg-dev libpng-dev libjpeg-dev libfreetype-dev
    libasound2-dev libx11-dev libxext-dev libxinerama-dev libxrandr-dev libxcursor-dev
    googletest libgtest-dev libgmock-dev clang-14 libclang-rt-14-dev
    xvfb xauth openbox xsettingsd x11-utils libxtst-dev stress-ng
    fonts-open-sans
    dragonfly-reverb-vst lsp-plugins-vst zynaddsubfx-vst
)

if [ "$(id -u)" = 0 ] && [ "${KORVEL_SKIP_APT:-}" != 1 ]; then
    apt-get update
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${PACKAGES[@]}"
fi

BUILD_DIR=${KORVEL_BUILD_DIR:-build/release}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$BUILD_DIR" --target KorvelLeader_VST3 KorvelLeader_VST KorvelFollower_VST3 KorvelFollower_VST Pelvet64 Sondrak64

ARTEFACTS="$BUILD_DIR/Leader/KorvelLeader_artefacts/Release"
mkdir -p "$HOME/.vst3" "$HOME/.vst"
rm -rf "$HOME/.vst3/Korvel Leader.vst3"
cp -R "$ARTEFACTS/VST3/Korvel Leader.vst3" "$HOME/.vst3/"
install -m 0755 "$ARTEFACTS/VST/Korvel Leader.so" "$HOME/.vst/Korvel Leader.so"
FOLLOWER_ARTEFACTS="$BUILD_DIR/Follower/KorvelFollower_artefacts/Release"
rm -rf "$HOME/.vst3/Korvel Follower.vst3"
cp -R "$FOLLOWER_ARTEFACTS/VST3/Korvel Follower.vst3" "$HOME/.vst3/"
install -m 0755 "$FOLLOWER_ARTEFACTS/VST/Korvel Follower.so" "$HOME/.vst/Korvel Follower.so"

# The probe goes into the data folder, found as the plug-ins find it: $KORVEL_DATA_DIR, else
# $XDG_DATA_HOME (when absolute, default ~/.local/share) + "/Ombrel Audio/Korvel".
DATA_DIR=${KORVEL_DATA_DIR:-}
if [ -z "$DATA_DIR" ]; then
    XDG=${XDG_DATA_HOME:-}
    case "$XDG" in
        /*) ;;
        *) XDG="$HOME/.local/share" ;;
    esac
    DATA_DIR="$XDG/Ombrel Audio/Korvel"
fi
mkdir -p "$(dirname "$DATA_DIR")"
[ -d "$DATA_DIR" ] || mkdir -m 0700 "$DATA_DIR"
install -m 0700 "$BUILD_DIR/Pelvet/Pelvet64" "$DATA_DIR/Pelvet64"
install -m 0700 "$BUILD_DIR/Sondrak/Sondrak64" "$DATA_DIR/Sondrak64"

echo "Installed: $HOME/.vst3/Korvel Leader.vst3, $HOME/.vst/Korvel Leader.so, $HOME/.vst3/Korvel Follower.vst3, $HOME/.vst/Korvel Follower.so, $DATA_DIR/Pelvet64, $DATA_DIR/Sondrak64"
