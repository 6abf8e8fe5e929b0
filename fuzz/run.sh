#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the fuzz targets with clang (AddressSanitizer, UndefinedBehaviorSanitizer
# and libFuzzer) and runs each for a fixed number of inputs from the generated
# seed corpus and the committed regression inputs.
#   fuzz/run.sh [BUILD_DIR]
# Environment: FUZZ_MEDIA_RUNS (default 600), FUZZ_PLAYER_RUNS (default 300),
# FUZZ_SECONDS (a time cap per target, default 25), PLAYER_JOBS (build jobs, default nproc).
# Installs clang and libFuzzer from Debian when they are missing.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$root/build-fuzz}"

packages=(clang libclang-rt-14-dev python3)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "fuzz: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPLAYER_SANITIZER=address \
  -DPLAYER_FUZZ=ON -DPLAYER_BUILD_TESTS=OFF -DPLAYER_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$build" -j "${PLAYER_JOBS:-$(nproc 2>/dev/null || echo 2)}" --target fuzz_media fuzz_player fuzz_corpus

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1 abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1 halt_on_error=1}"
seconds="${FUZZ_SECONDS:-25}"
status=0
for target in media player; do
  case $target in
    media) runs="${FUZZ_MEDIA_RUNS:-600}" ;;
    player) runs="${FUZZ_PLAYER_RUNS:-300}" ;;
  esac
  work="$build/fuzz/work-$target"
  artifacts="$build/fuzz/found-$target"
  rm -rf "$work" && mkdir -p "$work" "$artifacts"
  # First the regression inputs, each once; then fuzzing from the seeds.
  regressions=("$root"/fuzz/regressions/*)
  if [ -e "${regressions[0]}" ]; then
    "$build/fuzz/fuzz_$target" -timeout=40 -rss_limit_mb=4096 "${regressions[@]}" >"$build/fuzz/regressions-$target.log" 2>&1 ||
      { echo "fuzz_$target: a regression input fails again (see $build/fuzz/regressions-$target.log)"; status=1; }
  fi
  # Inputs found but not mended yet: told, not failed on (move a file to
  # regressions/ once its fault is mended).
  pending=0 failing=0
  for input in "$root"/fuzz/pending/*; do
    [ -e "$input" ] || continue
    pending=$((pending + 1))
    "$build/fuzz/fuzz_$target" -timeout=40 -rss_limit_mb=4096 "$input" >"$build/fuzz/pending-$target.log" 2>&1 ||
      failing=$((failing + 1))
  done
  [ "$pending" -eq 0 ] || echo "fuzz_$target: $failing of $pending pending inputs still fail"
  if "$build/fuzz/fuzz_$target" -runs="$runs" -seed=20261223 -timeout=40 -rss_limit_mb=4096 \
      -max_total_time="$seconds" -artifact_prefix="$artifacts/" -print_final_stats=1 \
      "$work" "$build/fuzz/corpus" >"$build/fuzz/fuzz-$target.log" 2>&1; then
    echo "fuzz_$target: $(grep -E '^Done [0-9]+ runs' "$build/fuzz/fuzz-$target.log" || echo 'done'), nothing found"
  else
    echo "fuzz_$target: found a failure; the input is in $artifacts, the log in $build/fuzz/fuzz-$target.log"
    tail -n 40 "$build/fuzz/fuzz-$target.log"
    status=1
  fi
done
exit $status
