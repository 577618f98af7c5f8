# Sourced by scripts/test.sh: starts the processes the tests share and ends
# them, by PID, when the test command exits.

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
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$display_file" >"$work/xvfb.log" 2>&1 &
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
        pulseaudio --daemonize=no --exit-idle-time=-1 --system=false -n \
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
