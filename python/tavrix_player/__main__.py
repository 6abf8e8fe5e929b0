# SPDX-License-Identifier: MIT
"""python3 -m tavrix_player FILE [--headless] [--json] [--rate R]: plays a file to its
end (in a window with sound, or headless) and prints a short report."""
import argparse
import json
import sys
import threading

from . import MAX_RATE, MIN_RATE, Error, Player, Status, version, wait_teardowns


def _rate(text):
    try:
        value = float(text)
    except ValueError:
        value = None
    if value is None or not MIN_RATE <= value <= MAX_RATE:
        raise argparse.ArgumentTypeError("'%s' is no playback rate from %g to %g" % (text, MIN_RATE, MAX_RATE))
    return value


def main(argv=None):
    parser = argparse.ArgumentParser(prog="python3 -m tavrix_player", description=__doc__.split("\n")[0])
    parser.add_argument("file", help="the media file to play")
    parser.add_argument("--headless", action="store_true", help="no window and no sound device")
    parser.add_argument("--json", action="store_true", help="the report as JSON")
    parser.add_argument("--rate", type=_rate, default=1.0,
                        help="media seconds per wall second, %g to %g (default 1); the sound keeps its pitch"
                        % (MIN_RATE, MAX_RATE))
    args = parser.parse_args(argv)

    lock = threading.Lock()
    frames = []
    statuses = []
    errors = []

    def on_frame(frame):
        with lock:
            frames.append(frame.time)

    def on_status(status):
        with lock:
            statuses.append(status.name)

    notes = []

    def on_error(report):
        with lock:
            # A sound that cannot follow the rate is muted, as documented: no failure.
            (notes if report["operation"] == "SetPlaybackRate" else errors).append(
                "%s: %s" % (report["operation"], report["text"]))

    report = {"ok": False, "file": args.file, "library": version()}
    try:
        player = Player(on_status=on_status, on_error=on_error, on_frame=on_frame if args.headless else None,
                        window=not args.headless, sound=not args.headless)
    except Error as e:
        print("tavrix_player: %s" % e, file=sys.stderr)
        return 2
    try:
        try:
            info = player.open(args.file)
        except Error as e:
            print("tavrix_player: %s" % e, file=sys.stderr)
            return 2
        report["clip"] = info
        player.set_pacing_on_time(True)
        if args.rate != 1.0:
            player.rate = args.rate
            report["rate"] = args.rate
        player.play()
        limit = info["duration_us"] / 1e6 / args.rate * 2 + 10
        if args.headless:
            try:
                player.wait(Status.END_OF_STREAM, timeout=limit)
            except Error:
                pass
        else:
            import time
            end = time.monotonic() + limit
            while time.monotonic() < end:
                if "quit" in player.pump(0.02):
                    break
                if player.status == Status.END_OF_STREAM:
                    break
        report["position_us"] = player.position
        report["duration_us"] = player.duration
        report["end_of_stream"] = player.status == Status.END_OF_STREAM
        if args.rate != 1.0:
            report["audio_at_rate"] = player.audio_at_rate
    finally:
        player.close()
        wait_teardowns()
    with lock:
        in_order = all(a <= b for a, b in zip(frames, frames[1:]))
        report["statuses"] = statuses
        report["errors"] = errors
        if notes:
            report["notes"] = notes
        if args.headless:
            report["frames"] = {"rendered": len(frames), "distinct": len(set(frames)), "in_order": in_order,
                                "first_us": frames[0] if frames else None, "last_us": frames[-1] if frames else None}
    report["ok"] = bool(report.get("end_of_stream")) and not errors and (not args.headless or (frames and in_order))
    if args.json:
        print(json.dumps(report, indent=2))
    else:
        clip = report["clip"]
        print("%s: %s %ux%u, %.2f s%s" % (args.file, clip["container"], clip["width"], clip["height"],
                                         clip["duration_us"] / 1e6, ", with sound" if clip["audio"] else ""))
        print("statuses: %s" % ",".join(statuses))
        if "frames" in report:
            f = report["frames"]
            print("frames: %d shown, %d distinct, %s" % (f["rendered"], f["distinct"],
                                                        "in order" if f["in_order"] else "OUT OF ORDER"))
        print("position %.2f / %.2f s, %s" % (report["position_us"] / 1e6, report["duration_us"] / 1e6,
                                             "end of stream" if report["end_of_stream"] else "not at the end"))
        if args.rate != 1.0:
            print("rate %gx%s" % (args.rate, "" if report.get("audio_at_rate") else ", sound muted"))
        for e in notes:
            print("note: %s" % e)
        for e in errors:
            print("error: %s" % e)
    return 0 if report["ok"] else 1


if __name__ == "__main__":
    sys.exit(main())
