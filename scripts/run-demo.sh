#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sets up, builds and runs the demo host on its built-in synthetic clip. Only
# the demo and what it links are built (not the tests or benchmarks).
#   scripts/run-demo.sh [demo options]
#   environment: PLAYER_JOBS (parallel build jobs, default nproc)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build"
"$root/scripts/setup.sh" "$build" player-demo
exec "$build/hosts/player-demo" "$@"
