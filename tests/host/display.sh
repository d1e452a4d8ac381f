# Sourced by ./test.sh, ./bench.sh and .ci/run. korvel_use_display [count]: when DISPLAY is empty,
# starts count (default 1) Xvfb servers on free display numbers, each with openbox (JUCE windows
# need a window manager: under a bare server they abort on X errors) and an XSETTINGS daemon, as a
# desktop has one, waits until they are really up, exports DISPLAY (the first) and XAUTHORITY
# (for all), lists them in KORVEL_DISPLAYS, and stops them when the sourcing script exits. When
# DISPLAY is set it is used as it is, the only one.

KORVEL_DISPLAY_GUARD_SECONDS=${KORVEL_DISPLAY_GUARD_SECONDS:-60}
korvel_display_dir=""
korvel_display_pids=()

korvel_stop_display() {
    local pid
    for pid in "${korvel_display_pids[@]}"; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    korvel_display_pids=()
    [ -z "$korvel_display_dir" ] || rm -rf "$korvel_display_dir"
    korvel_display_dir=""
}

korvel_display_failed() {
    echo "display: $1" >&2
    local log
    for log in "$korvel_display_dir"/*/*.log; do
        [ -s "$log" ] && { echo "--- $log" >&2; tail -n 20 "$log" >&2; }
    done
    korvel_stop_display
    return 1
}

korvel_use_display() {
    local count=${1:-1}
    if [ -n "${DISPLAY:-}" ]; then
        export KORVEL_DISPLAYS=${KORVEL_DISPLAYS:-$DISPLAY}
        return 0
    fi

    local tool
    for tool in Xvfb openbox xauth xprop xdpyinfo; do
        command -v "$tool" >/dev/null || { echo "display: $tool is missing (./setup.sh installs it)" >&2; return 1; }
    done

    trap korvel_stop_display EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM

    korvel_display_dir=$(mktemp -d /tmp/korvel-display-XXXXXX)
    touch "$korvel_display_dir/client.auth"
    export XAUTHORITY="$korvel_display_dir/client.auth"
    local displays=() i
    for ((i = 0; i < count; i++)); do
        korvel_start_display "$i" || return 1
        displays+=("$DISPLAY")
    done
    export DISPLAY=${displays[0]}
    export KORVEL_DISPLAYS="${displays[*]}"
    echo "display: Xvfb, openbox and xsettingsd on ${displays[*]}"
}

# One server with its window manager and settings daemon; exports DISPLAY as its number.
korvel_start_display() {
    local dir="$korvel_display_dir/$1"
    mkdir "$dir"
    local cookie
    cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
    # The server reads every cookie of its file whatever display it names; the clients' entry
    # names the number the server picked.
    touch "$dir/server.auth"
    xauth -q -f "$dir/server.auth" add :0 MIT-MAGIC-COOKIE-1 "$cookie"

    # Xvfb picks a free display number and writes it to the pipe once it accepts connections.
    mkfifo "$dir/number"
    Xvfb -displayfd 3 -screen 0 1920x1200x24 -nolisten tcp -auth "$dir/server.auth" \
        3>"$dir/number" >"$dir/xvfb.log" 2>&1 &
    korvel_display_pids+=($!)

    local number=""
    read -r -t "$KORVEL_DISPLAY_GUARD_SECONDS" number <"$dir/number" || true
    case "$number" in
        ''|*[!0-9]*) korvel_display_failed "Xvfb did not start"; return 1 ;;
    esac

    xauth -q -f "$XAUTHORITY" add ":$number" MIT-MAGIC-COOKIE-1 "$cookie"
    export DISPLAY=":$number"
    xdpyinfo >/dev/null 2>&1 || { korvel_display_failed "cannot connect to $DISPLAY"; return 1; }

    # The window manager is up once it has published its check window on the root window. On a
    # loaded machine it was seen, once, not to open a display that had just answered: it gets
    # three tries.
    local waited=0 tries=1 wm
    openbox --sm-disable >"$dir/openbox.log" 2>&1 &
    wm=$!
    korvel_display_pids+=($wm)
    until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; do
        if ! kill -0 "$wm" 2>/dev/null; then
            [ "$tries" -lt 3 ] || { korvel_display_failed "openbox exited"; return 1; }
            cat "$dir/openbox.log" >&2
            openbox --sm-disable >"$dir/openbox.log" 2>&1 &
            wm=$!
            korvel_display_pids+=($wm)
            tries=$((tries + 1))
        fi
        [ "$waited" -lt $((KORVEL_DISPLAY_GUARD_SECONDS * 10)) ] || { korvel_display_failed "openbox did not start"; return 1; }
        sleep 0.1
        waited=$((waited + 1))
    done

    # Without a settings daemon the framework asks /usr/bin/gsettings for the scale and the theme
    # as the first window opens: a fork of the whole process, whose pages then fault again as
    # the audio thread writes them.
    if command -v xsettingsd >/dev/null; then
        local settings
        printf 'Net/ThemeName "Adwaita"\nGdk/WindowScalingFactor 1\n' >"$dir/xsettingsd.conf"
        xsettingsd -c "$dir/xsettingsd.conf" >"$dir/xsettingsd.log" 2>&1 &
        settings=$!
        korvel_display_pids+=($settings)
        waited=0
        until grep -q "Took ownership" "$dir/xsettingsd.log" 2>/dev/null; do
            kill -0 "$settings" 2>/dev/null || { korvel_display_failed "xsettingsd exited"; return 1; }
            [ "$waited" -lt $((KORVEL_DISPLAY_GUARD_SECONDS * 10)) ] || { korvel_display_failed "xsettingsd did not start"; return 1; }
            sleep 0.1
            waited=$((waited + 1))
        done
    fi
}
