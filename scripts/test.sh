#!/usr/bin/env bash
# Installs what is needed, builds every configuration and runs every test:
# a warnings-as-errors build (its audio tests once more on PipeWire's PulseAudio
# server), AddressSanitizer + UndefinedBehaviorSanitizer, ThreadSanitizer for
# the concurrency tests, the fuzz targets and the benchmarks.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh

# The fake services are reached as "localhost", the name their certificates
# carry; a bare system (a fresh chroot) may have no /etc/hosts to resolve it.
if ! getent hosts localhost >/dev/null; then
    printf '127.0.0.1\tlocalhost\n::1\tlocalhost ip6-localhost ip6-loopback\n' >>/etc/hosts
fi

jobs=$(nproc)
work=$root/build/test-run
mkdir -p "$work"

source scripts/test-services.sh
trap stop_test_services EXIT

bash tests/tls/make-test-ca.sh "$work/testca"
export VORRELIN_TEST_CA_DIR=$work/testca
start_xvfb "$work"
start_pulseaudio "$work"
export VORRELIN_ARTIFACTS_DIR=$root/build/artifacts
mkdir -p "$VORRELIN_ARTIFACTS_DIR"

# Keys in the environment of the developer must never reach a test.
unset DEEPGRAM_API_KEY GEMINI_API_KEY VORRELIN_SPEECH_URL VORRELIN_LLM_URL SSL_CERT_FILE

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1
export LSAN_OPTIONS=suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=suppressions=$root/tests/sanitizers/tsan.supp:halt_on_error=1:second_deadlock_stack=1

configure_and_build() {  # dir [--target T] cmake-args...
    local dir=$1 target=()
    shift
    if [ "${1:-}" = --target ]; then
        target=(--target "$2")
        shift 2
    fi
    cmake -S "$root" -B "$dir" "$@" >"$dir.configure.log" 2>&1 || { cat "$dir.configure.log"; return 1; }
    cmake --build "$dir" -j "$jobs" "${target[@]}"
}

run_ctest() {  # dir ctest-args...
    local dir=$1
    shift
    ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@"
}

mkdir -p build
echo "== build: warnings as errors"
configure_and_build build/plain -DVORRELIN_WERROR=ON
run_ctest build/plain

echo "== audio tests on PipeWire's PulseAudio server"
# Each of these tests starts a sound server of its own; the variable makes it
# PipeWire's, and nothing in this pass reaches the PulseAudio server above.
# A machine whose PipeWire cannot start (its logs are shown above) skips the
# pass and says so, rather than failing the tests that ran on PulseAudio.
if start_pipewire "$work"; then
    PULSE_SERVER=$PIPEWIRE_PULSE_SERVER VORRELIN_TEST_SOUND_SERVER=pipewire run_ctest build/plain -L pulse
else
    echo "PipeWire's server did not start on this machine: the PipeWire pass is skipped"
fi

echo "== build: AddressSanitizer + UndefinedBehaviorSanitizer"
configure_and_build build/asan -DVORRELIN_WERROR=ON -DVORRELIN_SANITIZE=address,undefined \
    -DVORRELIN_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
run_ctest build/asan

echo "== build: ThreadSanitizer (concurrency tests)"
configure_and_build build/tsan -DVORRELIN_SANITIZE=thread -DVORRELIN_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
run_ctest build/tsan -L concurrency

echo "== fuzz targets"
CC=clang CXX=clang++ configure_and_build build/fuzz --target vorrelin_fuzzers -DVORRELIN_FUZZ=ON -DVORRELIN_TESTS=OFF \
    -DVORRELIN_BENCH=OFF
shopt -s nullglob
for fuzzer in build/fuzz/fuzz/fuzz_*; do
    [ -x "$fuzzer" ] || continue
    name=$(basename "$fuzzer")
    corpus=$work/corpus-$name
    mkdir -p "$corpus"
    seeds=()
    [ -d "fuzz/seeds/${name#fuzz_}" ] && seeds=("fuzz/seeds/${name#fuzz_}")
    echo "-- $name"
    "$fuzzer" -max_total_time=30 -rss_limit_mb=2048 -print_final_stats=1 "$corpus" "${seeds[@]}"
done

echo "== benchmarks"
for bench in build/plain/bench/bench_*; do
    [ -x "$bench" ] || continue
    "$bench" --benchmark_min_time=0.05
done
build/plain/bench/program_bench
