# SPDX-License-Identifier: MIT
"""The Python package's row of capi_bench: the synthetic clip unsynchronised,
every frame to a Python callable (a Frame with its planes copied), the
process's CPU time per frame (the wall time per frame is the engine's 20 ms
sync tick).
    PYTHONPATH=BUILD/python python3 bench/capi/python_bench.py [--frames N] [--markdown]"""
import argparse
import time

from tavrix_player import Player, Status, wait_teardowns


def run(width, height, frames):
    count = [0]

    def on_frame(frame):
        count[0] += 1

    with Player(on_frame=on_frame) as p:
        p.open_synthetic(width, height, frames=frames, audio=False)
        p.set_sync(False)
        wall, cpu = time.monotonic(), time.process_time()
        p.play()
        p.wait(Status.END_OF_STREAM, timeout=300)
        wall, cpu = time.monotonic() - wall, time.process_time() - cpu
    wait_teardowns()
    return count[0], wall * 1e6 / count[0], cpu * 1e6 / count[0]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--frames", type=int, default=500)
    parser.add_argument("--markdown", action="store_true")
    args = parser.parse_args()
    for w, h in ((64, 48), (1280, 720)):
        n, wall, cpu = run(w, h, args.frames)
        if args.markdown:
            print("| Python callable | %dx%d | %d | %.2f | %.2f |" % (w, h, n, wall, cpu))
        else:
            print("%-15s %4dx%-4d %6d frames  wall %8.2f us/frame  cpu %8.2f us/frame" % ("Python", w, h, n, wall, cpu))


if __name__ == "__main__":
    main()
