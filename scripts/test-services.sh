# Sourced by scripts/test.sh: starts the processes the tests share and ends
# them, by PID, when the test command exits; each also gets SIGKILL should the
# test command itself be killed, so nothing is left running.

# A prefix, not a function: a function run in the background gets a subshell
# of its own, which would become the parent in place of the test command.
with_parent=(setpriv --pdeathsig KILL)

service_pids=()

stop_test_services() {
    local pid
    for pid in "${service_pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${service_pids[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    service_pids=()
}

# A virtual X display; exports DISPLAY.
start_xvfb() {
    local work=$1 display_file
    display_file=$work/xvfb.display
    rm -f "$display_file"
    "${with_parent[@]}" Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$display_file" >"$work/xvfb.log" 2>&1 &
    service_pids+=($!)
    for _ in $(seq 100); do
        [ -s "$display_file" ] && break
        sleep 0.1
    done
    [ -s "$display_file" ] || { echo "Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; return 1; }
    export DISPLAY=":$(head -n1 "$display_file")"
}

# A private PulseAudio server with one null sink (a speaker) and nothing else;
# exports PULSE_SERVER and a client configuration that never autospawns.
start_pulseaudio() {
    local work=$1 dir
    dir=$work/pulse
    rm -rf "$dir"
    mkdir -p "$dir/runtime" "$dir/state"
    printf 'autospawn = no\n' >"$dir/client.conf"
    export PULSE_CLIENTCONFIG=$dir/client.conf
    export PULSE_SERVER=unix:$dir/native
    PULSE_RUNTIME_PATH=$dir/runtime PULSE_STATE_PATH=$dir/state HOME=$dir \
        "${with_parent[@]}" pulseaudio --daemonize=no --exit-idle-time=-1 --system=false -n \
        --load="module-native-protocol-unix auth-anonymous=1 socket=$dir/native" \
        --load="module-null-sink sink_name=test_speaker sink_properties=device.description=Test-Speaker" \
        >"$dir/pulse.log" 2>&1 &
    service_pids+=($!)
    for _ in $(seq 100); do
        pactl info >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    echo "PulseAudio did not start" >&2
    cat "$dir/pulse.log" >&2
    return 1
}

# PipeWire's PulseAudio server, the other server the audio tests run against,
# with the same null sink as above: a session bus, pipewire, wireplumber and
# pipewire-pulse, each with a runtime folder and a home of their own. Exports
# PIPEWIRE_PULSE_SERVER (for PULSE_SERVER) and leaves PULSE_SERVER alone.
start_pipewire() {
    local work=$1 dir runtime
    dir=$work/pipewire
    runtime=$dir/runtime
    rm -rf "$dir"
    mkdir -p "$runtime" "$dir/home/.config/wireplumber/bluetooth.lua.d" "$dir/home/.local/state"
    # No Bluetooth here: its monitor would watch logind, whose run-time folder
    # a bare system lacks, and the session manager then gives up at start.
    echo 'bluez_monitor.enabled = false' >"$dir/home/.config/wireplumber/bluetooth.lua.d/51-no-bluetooth.lua"
    chmod 700 "$runtime"
    local environment=(XDG_RUNTIME_DIR="$runtime" HOME="$dir/home" XDG_CONFIG_HOME="$dir/home/.config"
                       XDG_STATE_HOME="$dir/home/.local/state" WIREPLUMBER_DEBUG=1)
    "${with_parent[@]}" env "${environment[@]}" dbus-daemon --session --nofork --address="unix:path=$runtime/bus" \
        --print-address=3 3>"$dir/bus.address" >"$dir/dbus.log" 2>&1 &
    service_pids+=($!)
    wait_for "the session bus" 300 test -s "$dir/bus.address" || return 1
    environment+=(DBUS_SESSION_BUS_ADDRESS="$(head -n1 "$dir/bus.address")")
    # Each needs the one before it: started early, a session manager or a
    # PulseAudio server gives up, and without a session manager no stream is linked.
    "${with_parent[@]}" env "${environment[@]}" pipewire >"$dir/pipewire.log" 2>&1 &
    service_pids+=($!)
    wait_for PipeWire 300 env "${environment[@]}" pw-cli info 0 || { show_logs "$dir"/*.log; return 1; }
    "${with_parent[@]}" env "${environment[@]}" wireplumber >"$dir/wireplumber.log" 2>&1 &
    service_pids+=($!)
    wait_for WirePlumber 300 pipewire_session_ready "${environment[@]}" \
        || { show_logs "$dir"/*.log; return 1; }
    "${with_parent[@]}" env "${environment[@]}" pipewire-pulse >"$dir/pipewire-pulse.log" 2>&1 &
    service_pids+=($!)
    export PIPEWIRE_PULSE_SERVER=unix:$runtime/pulse/native
    wait_for "PipeWire's PulseAudio server" 300 pactl --server="$PIPEWIRE_PULSE_SERVER" info \
        || { show_logs "$dir"/*.log; return 1; }
    # Without a sink the server shows a stand-in one; the tests must see only theirs.
    wait_for "the stand-in sink to go" 300 pactl --server="$PIPEWIRE_PULSE_SERVER" unload-module module-always-sink \
        || return 1
    pactl --server="$PIPEWIRE_PULSE_SERVER" load-module module-null-sink sink_name=test_speaker \
        sink_properties=device.description=Test-Speaker >/dev/null
}

# pipewire_session_ready ENVIRONMENT...: the session manager has published its metadata.
pipewire_session_ready() {
    env "$@" pw-cli ls Metadata | grep -q 'metadata.name = "default"'
}

# wait_for WHAT TRIES COMMAND...: runs COMMAND every 0.1 s until it succeeds.
wait_for() {
    local what=$1 tries=$2
    shift 2
    for _ in $(seq "$tries"); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    echo "$what did not start" >&2
    return 1
}

# show_logs FILE...: what the servers said, for a start-up that failed.
show_logs() {
    local file
    for file in "$@"; do
        echo "--- $file" >&2
        tail -n 40 "$file" >&2 2>/dev/null || true
    done
}
