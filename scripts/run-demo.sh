#!/usr/bin/env bash
# Sets up, builds and runs the demo host on its built-in synthetic clip.
#   scripts/run-demo.sh [demo options]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build"
"$root/scripts/setup.sh" "$build"
if [ -x "$build/hosts/player-demo" ]; then
  exec "$build/hosts/player-demo" "$@"
fi
echo "run-demo: the engine library is built ($build/libtavrixplayer.so); the demo host is not part of this tree yet."
