#!/bin/sh
# SPDX-License-Identifier: MIT
# Plays a clip in the SDL window (run under xvfb-run) and presses the keys
# with xdotool: pause, three steps forward, one back, last and first frame,
# resume, quit. Each key is pressed once the demo has printed that it handled
# the previous one, so nothing depends on timing.
#   WindowKeys.sh DEMO CLIP WORKDIR
set -eu
demo="$1" clip="$2" dir="$3"
rm -rf "$dir" && mkdir -p "$dir" && cd "$dir"
"$demo" --input "$clip" --json > report.json 2> log.txt &
pid=$!

# Waits until the log holds at least $2 lines matching $1 (a guard of 60 s against hangs).
wait_for() {
  i=0
  while [ "$(grep -c -e "$1" log.txt || true)" -lt "$2" ]; do
    i=$((i + 1))
    if [ $i -gt 1200 ] || ! kill -0 $pid 2>/dev/null; then
      echo "no '$1' (x$2) in the log:"; cat log.txt; kill $pid 2>/dev/null || true; exit 1
    fi
    sleep 0.05
  done
}
wait_for "^status: Playing" 1
window=$(xdotool search --sync --name "player-demo" | head -n 1)
press() { xdotool key --window "$window" "$1"; }
press space;  wait_for "^status: Stopped" 1
press period; wait_for "^step forward" 1
press period; wait_for "^step forward" 2
press period; wait_for "^step forward" 3
press comma;  wait_for "^step back" 1
press End;    wait_for "^last frame" 1
press Home;   wait_for "^first frame" 1
press space;  wait_for "^status: Playing" 2
press q
rc=0; wait $pid || rc=$?
if [ $rc -ne 0 ] || ! grep -q '"ok":true' report.json || ! grep -q '"user_actions":8' report.json ||
   ! grep -q '"end_of_stream":false' report.json || ! grep -q '^quit$' log.txt; then
  echo "exit $rc"; cat log.txt; cat report.json; exit 1
fi
