# SPDX-License-Identifier: MIT
"""The tavrix_player package on the synthetic clip and, where the build made
them (TVX_TEST_CLIPS), on generated clip files."""
import gc
import io
import json
import os
import subprocess
import sys
import threading
import time
import unittest
from contextlib import redirect_stderr

import tavrix_player
from tavrix_player import Player, Status

GUARD = 60  # seconds, against hangs only
FRAME_US = 40000
CLIPS = os.environ.get("TVX_TEST_CLIPS", "")


def clip(name):
    return os.path.join(CLIPS, name)


def engine_threads():
    """The names of this process's threads that the engine or its outputs run."""
    names = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open("/proc/self/task/%s/comm" % tid) as f:
                names.append(f.read().strip())
        except OSError:
            pass  # ended meanwhile
    return sorted(names)


def threads_back_to(test, before):
    """Asserts that the process's threads come back to `before`. A thread
    that has done its work (a detached teardown thread, say) may take a
    moment to leave /proc, and nothing signals that: the list is read again
    until it matches, within the guard."""
    deadline = time.monotonic() + GUARD
    now = engine_threads()
    while now != before and time.monotonic() < deadline:
        threading.Event().wait(0.01)
        now = engine_threads()
    test.assertEqual(before, now)


class Recorder:
    """What the callbacks saw; the engine's threads write, the test reads."""

    def __init__(self):
        self.cond = threading.Condition()
        self.frames = []
        self.statuses = []

    def on_frame(self, frame):
        with self.cond:
            self.frames.append(frame.time)
            self.cond.notify_all()

    def on_status(self, status):
        with self.cond:
            self.statuses.append(status)
            self.cond.notify_all()

    def wait_for(self, pred):
        with self.cond:
            return self.cond.wait_for(pred, GUARD)


class PlayerTest(unittest.TestCase):
    def tearDown(self):
        gc.collect()
        tavrix_player.wait_teardowns()

    def assertIncreasing(self, times):
        for a, b in zip(times, times[1:]):
            self.assertLessEqual(a, b)

    def test_plays_synthetic_clip_to_end(self):
        rec = Recorder()
        with Player(on_frame=rec.on_frame, on_status=rec.on_status, clock_speed=2) as p:
            info = p.open_synthetic(64, 48, frames=25)
            self.assertTrue(info["audio"])
            self.assertEqual(25 * FRAME_US, p.duration)
            p.set_pacing_on_time(True)
            p.play()
            self.assertEqual(Status.END_OF_STREAM, p.wait(Status.END_OF_STREAM, timeout=GUARD))
            self.assertEqual(Status.END_OF_STREAM, p.status)
        self.assertIncreasing(rec.frames)
        self.assertEqual(24 * FRAME_US, rec.frames[-1])
        self.assertIn(Status.PLAYING, rec.statuses)

    def test_rate_property_and_a_clip_at_twice_the_rate(self):
        rec = Recorder()
        with Player(on_frame=rec.on_frame, on_status=rec.on_status) as p:
            self.assertEqual(1.0, p.rate)
            p.rate = tavrix_player.MAX_RATE
            self.assertEqual(4.0, p.get_rate())
            for bad in (0.2, 4.5, 0, -1, float("nan"), float("inf")):
                with self.subTest(bad), self.assertRaises(tavrix_player.InvalidArgument) as e:
                    p.rate = bad
                self.assertIn("0.25 to 4", e.exception.text)
            self.assertEqual(4.0, p.rate)
            with self.assertRaises(TypeError):
                p.rate = "fast"
            p.open_synthetic(64, 48, frames=25)
            p.set_rate(2)
            p.set_pacing_on_time(True)
            p.play()
            self.assertEqual(Status.END_OF_STREAM, p.wait(Status.END_OF_STREAM, timeout=GUARD))
            self.assertEqual(25 * FRAME_US, p.position)  # media time
            self.assertTrue(p.audio_at_rate)
            self.assertEqual(2.0, p.rate)
        self.assertIncreasing(rec.frames)
        self.assertEqual(24 * FRAME_US, rec.frames[-1])

    def test_frame_planes(self):
        got = []
        cond = threading.Condition()

        def on_frame(frame):
            with cond:
                got.append(frame)
                cond.notify_all()

        with Player(on_frame=on_frame) as p:
            p.open_synthetic(64, 48, frames=5, audio=False)
            p.seek(2 * FRAME_US)
            with cond:
                self.assertTrue(cond.wait_for(lambda: any(f.time == 2 * FRAME_US for f in got), GUARD))
        frame = next(f for f in got if f.time == 2 * FRAME_US)
        self.assertEqual(("I420", 64, 48, 3), (frame.format, frame.width, frame.height, len(frame.planes)))
        y = frame.planes[0]
        if hasattr(y, "shape"):
            self.assertEqual((48, 64), y.shape)
            self.assertEqual((24, 32), frame.planes[1].shape)
        else:
            self.assertEqual(48 * frame.strides[0], len(y))

    def test_seek_and_steps_land(self):
        rec = Recorder()
        with Player(on_frame=rec.on_frame) as p:
            p.open_synthetic(64, 48, frames=50, audio=False)
            p.seek(30 * FRAME_US + 1000)
            self.assertTrue(rec.wait_for(lambda: rec.frames and rec.frames[-1] == 30 * FRAME_US))
            for op, frame in ((p.step_next, 31), (p.step_prev, 30), (p.step_first, 0), (p.step_last, 49)):
                n = len(rec.frames)
                op()
                self.assertTrue(rec.wait_for(lambda: len(rec.frames) > n and rec.frames[-1] == frame * FRAME_US),
                                "%s showed %s" % (op.__name__, rec.frames[-1:]))
            self.assertEqual(49 * FRAME_US, p.position)

    def test_callback_seeks(self):
        rec = Recorder()
        seeks = []

        def on_status(status):
            rec.on_status(status)
            if status == Status.PLAYING and not seeks:
                seeks.append(player.position)
                player.seek(40 * FRAME_US)
                with self.assertRaises(tavrix_player.WrongState):
                    player.wait(Status.STOPPED, timeout=0)

        player = Player(on_frame=rec.on_frame, on_status=on_status)
        try:
            player.open_synthetic(64, 48, frames=50, audio=False)
            player.set_sync(False)
            player.play()
            player.wait(Status.END_OF_STREAM, timeout=GUARD)
        finally:
            player.close()
        self.assertEqual(1, len(seeks))
        landed = rec.frames.index(40 * FRAME_US)
        self.assertIncreasing(rec.frames[landed:])
        self.assertEqual(49 * FRAME_US, rec.frames[-1])

    def test_callback_drops_last_reference(self):
        before = engine_threads()
        holder = {}
        dropped = threading.Event()
        calls_after = []

        def on_position(position):
            if dropped.is_set():
                calls_after.append(position)
            elif position > 5 * FRAME_US:
                del holder["player"]  # the last reference: the player goes here
                dropped.set()

        holder["player"] = Player(on_position=on_position)
        holder["player"].open_synthetic(64, 48, frames=250)
        holder["player"].play()
        self.assertTrue(dropped.wait(GUARD))
        tavrix_player.wait_teardowns()
        self.assertEqual([], calls_after)
        threads_back_to(self, before)  # no engine thread is left behind

    def test_no_thread_left_after_drop(self):
        before = engine_threads()
        p = Player(on_frame=lambda f: None)
        p.open_synthetic(64, 48, frames=10)
        p.play()
        p.wait(Status.END_OF_STREAM, timeout=GUARD)
        self.assertNotEqual(before, engine_threads())
        del p
        gc.collect()
        tavrix_player.wait_teardowns()
        threads_back_to(self, before)

    def test_exception_in_callback_reported_once(self):
        rec = Recorder()

        def bad(frame):
            rec.on_frame(frame)
            if len(rec.frames) == 3:
                raise ValueError("from the frame callback")

        err = io.StringIO()
        with redirect_stderr(err):
            with Player(on_frame=bad) as p:
                p.open_synthetic(64, 48, frames=20, audio=False)
                p.set_sync(False)
                p.play()
                p.wait(Status.END_OF_STREAM, timeout=GUARD)
                errors = list(p.callback_errors)
        self.assertEqual(1, len(errors))
        self.assertIsInstance(errors[0], ValueError)
        self.assertEqual(1, err.getvalue().count("ValueError: from the frame callback"))
        self.assertEqual(19 * FRAME_US, rec.frames[-1])  # the engine went on to the end

    def test_errors_carry_code_and_text(self):
        with Player() as p:
            with self.assertRaises(tavrix_player.WrongState) as e:
                p.play()
            self.assertEqual(7, e.exception.code)
            self.assertIn("no media", e.exception.text)
            with self.assertRaises(tavrix_player.Timeout):
                p.wait(Status.END_OF_STREAM, timeout=0)
            with self.assertRaises(tavrix_player.InvalidArgument):
                p.open_synthetic(63, 48)

    @unittest.skipUnless(CLIPS, "no generated clips in this build")
    def test_bad_files(self):
        for name, error in (("no_such_clip.mp4", tavrix_player.NotFound), ("text.txt", tavrix_player.Unsupported),
                            ("truncated.mp4", tavrix_player.Damaged)):
            with self.subTest(name), Player() as p:
                with self.assertRaises(error) as e:
                    p.open(clip(name))
                self.assertIn(name, e.exception.text)

    @unittest.skipUnless(CLIPS, "no generated clips in this build")
    def test_plays_file_to_end(self):
        rec = Recorder()
        with Player(on_frame=rec.on_frame, clock_speed=2) as p:
            info = p.open(clip("h264_aac_25.mp4"))
            self.assertEqual((320, 240, True), (info["width"], info["height"], info["audio"]))
            p.play()
            p.wait(Status.END_OF_STREAM, timeout=GUARD)
        self.assertIncreasing(rec.frames)
        self.assertEqual(49 * FRAME_US, rec.frames[-1])

    @unittest.skipUnless(CLIPS, "no generated clips in this build")
    def test_command_line_report(self):
        out = subprocess.run([sys.executable, "-m", "tavrix_player", clip("h264_aac_25.mp4"), "--headless", "--json"],
                             capture_output=True, text=True, timeout=GUARD)
        self.assertEqual(0, out.returncode, out.stderr)
        report = json.loads(out.stdout)
        self.assertTrue(report["ok"])
        self.assertTrue(report["end_of_stream"])
        self.assertTrue(report["frames"]["in_order"])
        self.assertEqual(49 * FRAME_US, report["frames"]["last_us"])
        fast = subprocess.run([sys.executable, "-m", "tavrix_player", clip("h264_aac_25.mp4"), "--headless", "--json",
                               "--rate", "2"], capture_output=True, text=True, timeout=GUARD)
        self.assertEqual(0, fast.returncode, fast.stderr)
        report = json.loads(fast.stdout)
        self.assertEqual(2.0, report["rate"])
        self.assertTrue(report["end_of_stream"])
        self.assertEqual(report["duration_us"], report["position_us"])
        self.assertEqual(49 * FRAME_US, report["frames"]["last_us"])
        self.assertIsInstance(report["audio_at_rate"], bool)  # muted when the file's sound cannot follow
        for rate in ("5", "x"):
            out = subprocess.run([sys.executable, "-m", "tavrix_player", clip("h264_aac_25.mp4"), "--rate", rate],
                                 capture_output=True, text=True, timeout=GUARD)
            self.assertEqual(2, out.returncode)
            self.assertIn("0.25 to 4", out.stderr)
        bad = subprocess.run([sys.executable, "-m", "tavrix_player", clip("text.txt"), "--headless"],
                             capture_output=True, text=True, timeout=GUARD)
        self.assertEqual(2, bad.returncode)
        self.assertIn("unsupported", bad.stderr)


if __name__ == "__main__":
    unittest.main()
