#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Sets up, builds and runs the whole test suite.
#   scripts/run-tests.sh [BUILD_DIR]
#   environment: PLAYER_SANITIZER=thread|address, PLAYER_JOBS (parallel build and test jobs, default nproc)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build}"
"$root/scripts/setup.sh" "$build"
jobs="${PLAYER_JOBS:-$(nproc 2>/dev/null || echo 2)}"
ctest --test-dir "$build" --output-on-failure -j "$jobs"
