#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what the build needs on a fresh Debian machine (only what is
# missing), then configures and builds the project: every target, or only
# the targets named after the build folder.
#   scripts/setup.sh [BUILD_DIR [TARGET...]]
#   environment: PLAYER_SANITIZER=thread|address, PLAYER_JOBS (parallel build jobs, default nproc)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
shift || true
targets=()
for t in "$@"; do targets+=(--target "$t"); done

packages=(cmake g++ make pkg-config libboost-dev libboost-thread-dev libboost-timer-dev
          libboost-chrono-dev libgtest-dev libgmock-dev libbenchmark-dev libpng-dev
          libavformat-dev libavcodec-dev libavfilter-dev libswscale-dev libswresample-dev libavutil-dev
          libsdl2-dev ffmpeg xvfb xauth xdotool doxygen python3 python3-numpy clang)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

jobs="${PLAYER_JOBS:-$(nproc 2>/dev/null || echo 2)}"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLAYER_SANITIZER="${PLAYER_SANITIZER:-}" >/dev/null
cmake --build "$build" -j "$jobs" "${targets[@]}"
