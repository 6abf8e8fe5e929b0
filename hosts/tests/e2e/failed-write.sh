#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs player-demo with one of its outputs on storage that refuses to take it
# and checks that the run fails: exit 1 and one line on stderr saying what
# could not be written.
#   failed-write.sh DEMO WORKDIR KIND WHAT ARGS...
# KIND device: the output is a full device (/dev/full, or a node of the same
#              device made in WORKDIR when the system has none); exit 77
#              (skipped) when neither can be had.
# KIND limit:  the output is a file in WORKDIR, written under a file-size
#              limit of 0 (a disk that is full from the first byte on).
# WHAT is the option that takes the output (--y4m, --wav, --snapshot), or
# "report" for the report on standard output. ARGS are further options.
set -u
demo=$1 workdir=$2 kind=$3 what=$4
shift 4
rm -rf "$workdir" && mkdir -p "$workdir" && cd "$workdir" || exit 1

if [ "$kind" = device ]; then
  target=/dev/full
  if [ ! -c "$target" ]; then
    target=$workdir/full
    mknod "$target" c 1 7 2>/dev/null && (printf x >"$target") 2>/dev/null
    [ $? -ne 0 ] || { echo "cannot make a full device to write to"; exit 77; }
  fi
else
  target=$workdir/out
  ulimit -f 0
  trap '' XFSZ   # an over-long write then fails with EFBIG instead of killing the process
fi

# Standard error goes through a pipe: under the limit no file could take it.
case $what in
  report) err=$("$demo" "$@" 2>&1 >"$target") ;;
  --snapshot) err=$("$demo" "$@" --snapshot 0.5 "$target" 2>&1 >/dev/null) ;;
  *) err=$("$demo" "$@" "$what" "$target" 2>&1 >/dev/null) ;;
esac
rc=$?
if [ "$rc" -ne 1 ]; then
  echo "player-demo $* with $what on $target: exit $rc, expected 1"; echo "$err"; exit 1
fi
if ! echo "$err" | grep -Eq "^player-demo: cannot write .*: (No space left on device|File too large)$"; then
  echo "player-demo $* with $what on $target: no 'cannot write' line on stderr"; echo "$err"; exit 1
fi
if [ "$kind" = device ] && [ ! -c "$target" ]; then
  echo "player-demo $* with $what: the device $target is gone"; exit 1
fi
exit 0
