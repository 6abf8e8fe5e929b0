#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Plays damaged copies of seven seed clips through player-demo and tallies how each run ends.

    tests/robustness/mutation_run.py [--demo build/hosts/player-demo] [--files 2100] [--jobs 4]

The seeds (H.264/AAC MP4, VP9/Opus WebM, MPEG-TS, MKV/FLAC, AVI/MJPEG/PCM, WAV,
MP3; 1.5 s each) are made with the ffmpeg command; every damaged file comes
from a fixed seed of its own (--seed), so a run can be repeated byte for byte.
The damage: bit flips, byte sets, truncations, duplicated and removed chunks,
and smashed header fields. Each file is played with
`player-demo --input F --headless --json` under a time limit of three times
the seed's length plus 15 s. The last line is the summary; files that timed
out or died of a signal are kept in the work folder's `kept/` with a list.
Exit status 0 when every run ended with exit 0, 1 or 3 (3: the file cannot
be played; 2, a bad argument, would be this script's fault).
"""
import argparse
import collections
import concurrent.futures
import os
import random
import shutil
import signal
import subprocess
import sys
import time

sys.dont_write_bytecode = True  # no cache files in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import seeds  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Tags whose following bytes are sizes, counts, durations or times in the seed containers.
HEADER_TAGS = [b"ftyp", b"moov", b"mvhd", b"tkhd", b"mdhd", b"stts", b"stsz", b"stco", b"stss", b"ctts",
               b"elst", b"RIFF", b"LIST", b"avih", b"strh", b"strf", b"idx1", b"movi", b"fmt ", b"data",
               b"\x1aE\xdf\xa3", b"\x18S\x80g", b"\x15I\xa9f", b"\x16T\xaek", b"\x1cS\xbbk", b"\x1fC\xb6u",
               b"ID3", b"Xing", b"Info", b"\xff\xfb", b"G@", b"\x00\x00\x01\xe0", b"\x00\x00\x01\xc0"]

KINDS = ["bitflip", "byteset", "truncate", "duplicate", "remove", "header"]


def mutate(data, rng):
    """Returns (damaged bytes, a short description)."""
    b = bytearray(data)
    kind = KINDS[rng.randrange(len(KINDS))]
    n = len(b)
    if kind == "bitflip":
        count = rng.choice([1, 1, 2, 4, 8, 32])
        for _ in range(count):
            i = rng.randrange(n)
            b[i] ^= 1 << rng.randrange(8)
        return bytes(b), f"{kind} x{count}"
    if kind == "byteset":
        count = rng.choice([1, 1, 2, 4, 16])
        value = rng.choice([0x00, 0xFF, 0x7F, 0x80, rng.randrange(256)])
        for _ in range(count):
            b[rng.randrange(n)] = value
        return bytes(b), f"{kind} x{count} to {value:#04x}"
    if kind == "truncate":
        at = rng.randrange(1, n)
        return bytes(b[:at]), f"{kind} at {at} of {n}"
    if kind in ("duplicate", "remove"):
        length = rng.choice([16, 188, 512, 4096, max(1, n // 10)])
        at = rng.randrange(max(1, n - length))
        if kind == "duplicate":
            return bytes(b[:at + length] + b[at:]), f"{kind} {length} at {at}"
        return bytes(b[:at] + b[at + length:]), f"{kind} {length} at {at}"
    # A field after a header tag: sizes, counts, durations, time stamps.
    places = []
    for tag in HEADER_TAGS:
        start = 0
        while len(places) < 4000:
            i = data.find(tag, start)
            if i < 0:
                break
            places.append(i + len(tag))
            start = i + 1
    at = rng.choice(places) if places else rng.randrange(min(n, 512))
    at = min(n - 1, at + rng.choice([0, 0, 1, 2, 4, 8, 12, 16, 20, 24]))
    width = rng.choice([1, 2, 4])
    value = rng.choice([b"\xff", b"\x00", b"\x7f", b"\x80", bytes([rng.randrange(256)])])
    for k in range(width):
        if at + k < n:
            b[at + k] = value[0]
    return bytes(b), f"{kind} {width} bytes at {at} to {value.hex()}"


def play(demo, path, limit):
    """Plays one file; returns ('exit', code) | ('timeout', None) | ('signal', number), seconds."""
    env = dict(os.environ, SDL_AUDIODRIVER="dummy", SDL_VIDEODRIVER="dummy")
    env.pop("DISPLAY", None)
    start = time.monotonic()
    proc = subprocess.Popen([demo, "--input", path, "--headless", "--json"], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, env=env, start_new_session=True)
    try:
        code = proc.wait(timeout=limit)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        return ("timeout", None), time.monotonic() - start
    if code < 0:
        return ("signal", -code), time.monotonic() - start
    return ("exit", code), time.monotonic() - start


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--demo", default=os.path.join(ROOT, "build", "hosts", "player-demo"))
    ap.add_argument("--ffmpeg", default="ffmpeg")
    ap.add_argument("--work", default=os.path.join(ROOT, "build", "mutation-run"))
    ap.add_argument("--files", type=int, default=2100, help="damaged files in all (spread over the seeds)")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--seed", type=int, default=20261223)
    args = ap.parse_args()
    if not os.access(args.demo, os.X_OK):
        sys.exit(f"mutation-run: no player-demo at {args.demo} (build it, or give --demo)")

    seed_dir = os.path.join(args.work, "seeds")
    files_dir = os.path.join(args.work, "files")
    kept_dir = os.path.join(args.work, "kept")
    shutil.rmtree(files_dir, ignore_errors=True)
    shutil.rmtree(kept_dir, ignore_errors=True)
    os.makedirs(files_dir)
    os.makedirs(kept_dir)
    clips = seeds.make_all(args.ffmpeg, seed_dir)

    jobs = []
    for index in range(args.files):
        path, length = clips[index % len(clips)]
        rng = random.Random(args.seed * 100003 + index)
        with open(path, "rb") as f:
            damaged, what = mutate(f.read(), rng)
        name = f"{index:05d}_{os.path.basename(path)}"
        out = os.path.join(files_dir, name)
        with open(out, "wb") as f:
            f.write(damaged)
        jobs.append((out, os.path.basename(path), what, 3 * length + 15))

    tally = collections.Counter()
    per_seed = collections.defaultdict(collections.Counter)
    bad = []
    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        futures = {pool.submit(play, args.demo, out, limit): (out, seed, what) for out, seed, what, limit in jobs}
        for done, future in enumerate(concurrent.futures.as_completed(futures), 1):
            out, seed, what = futures[future]
            (kind, value), seconds = future.result()
            key = f"exit {value}" if kind == "exit" else kind
            tally[key] += 1
            per_seed[seed][key] += 1
            if kind != "exit" or value not in (0, 1, 3):
                shutil.copy(out, kept_dir)
                bad.append(f"{key}{'' if value is None else ' ' + str(value)}\t{seconds:.1f} s\t"
                           f"{os.path.basename(out)}\t{what}")
            if done % 250 == 0:
                print(f"mutation-run: {done} of {len(jobs)} played", flush=True)
    with open(os.path.join(kept_dir, "list.txt"), "w") as f:
        f.write("\n".join(sorted(bad)) + ("\n" if bad else ""))

    for seed in sorted(per_seed):
        print(f"  {seed:16} " + ", ".join(f"{k}: {v}" for k, v in sorted(per_seed[seed].items())))
    for line in sorted(bad):
        print("  KEPT " + line)
    others = sum(v for k, v in tally.items() if k.startswith("exit ") and k not in ("exit 0", "exit 1", "exit 3"))
    print(f"mutation-run: {len(jobs)} files over {len(clips)} seeds in {time.monotonic() - started:.0f} s: "
          f"exit 0: {tally['exit 0']}, exit 1: {tally['exit 1']}, exit 3: {tally['exit 3']}, other exit: {others}, "
          f"timeout: {tally['timeout']}, signal: {tally['signal']}")
    return 0 if not bad else 1


if __name__ == "__main__":
    sys.exit(main())
