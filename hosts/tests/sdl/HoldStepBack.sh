#!/bin/sh
# SPDX-License-Identifier: MIT
# Plays a clip in the SDL window (run under xvfb-run), pauses, then holds
# `,` down with xdotool: the key repeats, and the demo steps back again and
# again until it is let go. Each action waits for what the demo printed, so
# nothing depends on timing.
#   HoldStepBack.sh DEMO CLIP WORKDIR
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
      echo "no '$1' (x$2) in the log:"; cat log.txt; xdotool keyup comma 2>/dev/null || true
      kill $pid 2>/dev/null || true; exit 1
    fi
    sleep 0.05
  done
}
wait_for "^status: Playing" 1
window=$(xdotool search --sync --name "player-demo" | head -n 1)
xset r on 2>/dev/null || true
xdotool key --window "$window" space; wait_for "^status: Stopped" 1
xdotool windowfocus --sync "$window" 2>/dev/null || true
xdotool keydown --window "$window" comma
wait_for "^step back" 8
xdotool keyup --window "$window" comma
xdotool key --window "$window" q
rc=0; wait $pid || rc=$?
if [ $rc -ne 0 ] || ! grep -q '"ok":true' report.json || ! grep -q '^quit$' log.txt; then
  echo "exit $rc"; cat log.txt; cat report.json; exit 1
fi
