#!/usr/bin/env bash
# korvel_use_display without a DISPLAY: a server and a window manager that are up when it
# returns, a display the harness can use, and nothing left running once the script has exited.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
for tool in Xvfb openbox xauth xprop xdpyinfo; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

env -u DISPLAY -u XAUTHORITY bash -c '
    set -euo pipefail
    source "$1/display.sh"
    korvel_use_display
    echo "$DISPLAY" > "$2/display"
    echo "$XAUTHORITY" > "$2/xauthority"
    xprop -root _NET_SUPPORTING_WM_CHECK | grep -q "window id"
    echo "${korvel_display_pids[*]}" > "$2/pids"
' _ "$here" "$out"

display=$(cat "$out/display")
for pid in $(cat "$out/pids"); do
    if kill -0 "$pid" 2>/dev/null; then
        echo "FAIL: process $pid of $display still runs" >&2
        exit 1
    fi
done
[ ! -e "$(dirname "$(cat "$out/xauthority")")" ] || { echo "FAIL: the display's folder is left" >&2; exit 1; }
echo "OK: $display was up with its window manager, and is gone"
