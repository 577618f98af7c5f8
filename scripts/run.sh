#!/usr/bin/env bash
# Installs what is needed, builds the program and starts it.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build/release" -DCMAKE_BUILD_TYPE=Release -DVORRELIN_TESTS=OFF \
    -DVORRELIN_BENCH=OFF >/dev/null
cmake --build "$root/build/release" -j "$(nproc)" --target vorrelin
exec "$root/build/release/vorrelin"
