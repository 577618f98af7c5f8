#!/usr/bin/env bash
# Installs every Debian 12 package the build, the program and the test suite need.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git ca-certificates
  tcl8.6-dev tk8.6-dev tcl-dev tk-dev tk8.6
  libboost1.74-dev libssl-dev openssl
  libcurl4-openssl-dev
  nlohmann-json3-dev
  libpulse-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  xvfb x11-utils xdotool imagemagick
  pulseaudio pulseaudio-utils sox espeak-ng
  pipewire pipewire-bin pipewire-pulse wireplumber dbus-daemon
  python3 python3-websockets
)

if [ "$(id -u)" -ne 0 ]; then
  SUDO=sudo
else
  SUDO=
fi

export DEBIAN_FRONTEND=noninteractive
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
