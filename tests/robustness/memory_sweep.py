#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Plays an 8 s clip under address-space limits from 500 MB to 1 GB and checks how every run ends.

    tests/robustness/memory_sweep.py [--demo build/hosts/player-demo] [--runs 75] [--jobs 4]

Each run is `player-demo --input CLIP --headless --json` under `ulimit -v`
(RLIMIT_AS) of its own. A run passes when it plays the whole clip (exit 0,
the report ok, at least 90 % of the frames rendered: the rest may be skipped
as late on a loaded machine) or fails with a clear line that names
what could not be had: exit 1 or 3 and a "player-demo: ..." line on stderr or
a problem in the report that speaks of memory, a thread, a timer or another
resource ("named"). Under the lowest limits the program never starts: the
dynamic loader cannot map its libraries and says so in one line of its own
("loader", a pass too). A failure whose message does not name the resource is
"vague"; one with no message, or "ok" without having played the clip, is
"quiet"; a signal or a timeout ends the run badly too. Any of these fails
the sweep. Sanitizer builds
cannot run under such limits: use a plain build. The last line is the
summary; exit status 0 when every run passed.
"""
import argparse
import collections
import concurrent.futures
import json
import os
import re
import resource
import signal
import subprocess
import sys

sys.dont_write_bytecode = True  # no cache files in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import seeds  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MB = 1 << 20
DESCRIPTION = re.compile(r"^player-demo: .*: \d+\.\d{3} s \(")
# What a message must speak of to name the resource that ran out.
RESOURCE = re.compile(r"memory|thread|timer|resource|allocat|cannot create|could not be had|ENOMEM|EAGAIN",
                      re.IGNORECASE)
CLIP_SECONDS = 8


def make_clip(ffmpeg, work):
    args = (seeds._pic(CLIP_SECONDS, "640x360", "30") + seeds._tone(CLIP_SECONDS) + seeds._x264(30) +
            ["-c:a", "aac", "-ac", "2"])
    return seeds.make(ffmpeg, work, "sweep_h264_aac_8s.mp4", args)


def run_one(demo, clip, limit_mb, timeout):
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (limit_mb * MB, limit_mb * MB))

    env = dict(os.environ, SDL_AUDIODRIVER="dummy", SDL_VIDEODRIVER="dummy")
    env.pop("DISPLAY", None)
    proc = subprocess.Popen([demo, "--input", clip, "--headless", "--json"], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, env=env, preexec_fn=limit,
                            start_new_session=True)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        return "timeout", "no end within %d s" % timeout
    code = proc.returncode
    text = err.decode(errors="replace")
    loader = [l for l in text.splitlines() if "error while loading shared libraries" in l]
    if code == 127 and loader:
        return "loader", loader[0].split(": ", 1)[-1]
    if code < 0:
        tail = [l for l in text.splitlines() if l.strip() and not l.startswith(("status:", "progress"))]
        return "signal", f"signal {-code} ({signal.Signals(-code).name})" + (f" after: {tail[-1]}" if tail else "")
    # The demo's own lines, less the one that describes the clip ("player-demo: PATH: 8.000 s (...").
    lines = [l for l in text.splitlines() if l.startswith("player-demo: ") and not DESCRIPTION.match(l)]
    report = None
    try:
        report = json.loads(out.decode(errors="replace"))
    except ValueError:
        pass
    problems = report.get("problems", []) if isinstance(report, dict) else []
    if code == 0:
        frames = (report or {}).get("frames") or {}
        rendered, expected = frames.get("rendered") or 0, frames.get("expected") or 0
        # A loaded machine may skip a few late frames; a clip cut short loses most of them.
        if report and report.get("ok") and expected > 0 and rendered >= 0.9 * expected:
            return "played", f"played the clip ({rendered} of {expected} frames rendered)"
        return "quiet", f"exit 0 after {frames.get('rendered')} of {frames.get('expected')} frames"
    said = [l[len("player-demo: "):] for l in lines] + problems
    if code in (1, 3) and said:
        named = [m for m in said if RESOURCE.search(m.replace(clip, ""))]  # the path may hold such words
        return ("named", named[0]) if named else ("vague", said[0])
    return "quiet", f"exit {code} without a message"


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--demo", default=os.path.join(ROOT, "build", "hosts", "player-demo"))
    ap.add_argument("--ffmpeg", default="ffmpeg")
    ap.add_argument("--work", default=os.path.join(ROOT, "build", "memory-sweep"))
    ap.add_argument("--runs", type=int, default=75)
    ap.add_argument("--from-mb", type=int, default=500)
    ap.add_argument("--to-mb", type=int, default=1000)
    ap.add_argument("--jobs", type=int, default=4)
    args = ap.parse_args()
    if not os.access(args.demo, os.X_OK):
        sys.exit(f"memory-sweep: no player-demo at {args.demo} (build it, or give --demo)")
    clip = make_clip(args.ffmpeg, args.work)
    step = (args.to_mb - args.from_mb) / max(1, args.runs - 1)
    limits = [round(args.from_mb + i * step) for i in range(args.runs)]
    timeout = 3 * CLIP_SECONDS + 15

    results = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        futures = {pool.submit(run_one, args.demo, clip, mb, timeout): mb for mb in limits}
        for future in concurrent.futures.as_completed(futures):
            results[futures[future]] = future.result()

    tally = collections.Counter(kind for kind, _ in results.values())
    messages = collections.Counter(f"{kind}: {msg}" for kind, msg in results.values()
                                   if kind in ("named", "vague", "loader"))
    for mb in limits:
        kind, msg = results[mb]
        print(f"  {mb:5d} MB  {kind:8} {msg}")
    for msg, n in messages.most_common():
        print(f"  {n:3d} x  {msg}")
    print(f"memory-sweep: {len(limits)} runs at {args.from_mb}..{args.to_mb} MB: played {tally['played']}, "
          f"named failure {tally['named']}, loader {tally['loader']}, vague failure {tally['vague']}, quiet {tally['quiet']}, "
          f"signal {tally['signal']}, timeout {tally['timeout']}")
    return 0 if tally["played"] + tally["named"] + tally["loader"] == len(limits) else 1


if __name__ == "__main__":
    sys.exit(main())
