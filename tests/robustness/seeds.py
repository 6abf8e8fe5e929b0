# SPDX-License-Identifier: MIT
"""The seed clips of the robustness runs, made with the ffmpeg command.

Every clip is a lavfi test picture and a sine tone, encoded single-threaded
with the bit-exact flags, so the same ffmpeg makes the same bytes everywhere.
"""
import os
import subprocess

COMMON = ["-hide_banner", "-loglevel", "error", "-y"]
# Output options: they go after the inputs.
EXACT = ["-threads", "1", "-fflags", "+bitexact", "-flags:v", "+bitexact", "-flags:a", "+bitexact"]


def _pic(seconds, size="160x120", rate="25"):
    return ["-f", "lavfi", "-i", f"testsrc=size={size}:rate={rate}:duration={seconds}"]


def _tone(seconds, rate=48000):
    return ["-f", "lavfi", "-i", f"sine=frequency=440:sample_rate={rate}:duration={seconds}"]


def _x264(gop):
    return ["-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", str(gop),
            "-x264-params", "threads=1:sliced-threads=0"]


# name -> (length in seconds, ffmpeg arguments before the output file)
def seed_table(seconds=1.5, size="160x120", sample_rate=48000):
    s, r = seconds, sample_rate
    return {
        "h264_aac.mp4": (s, _pic(s, size) + _tone(s, r) + _x264(12) + ["-c:a", "aac", "-ac", "2"]),
        "vp9_opus.webm": (s, _pic(s, size) + _tone(s, 48000) + ["-c:v", "libvpx-vp9", "-deadline", "realtime",
                                                                "-cpu-used", "8", "-g", "15", "-row-mt", "0",
                                                                "-c:a", "libopus", "-ac", "2"]),
        "h264_aac.ts": (s, _pic(s, size) + _tone(s, r) + _x264(12) + ["-c:a", "aac", "-ac", "2", "-f", "mpegts"]),
        "mpeg4_flac.mkv": (s, _pic(s, size) + _tone(s, r) + ["-c:v", "mpeg4", "-g", "12", "-c:a", "flac",
                                                             "-ac", "2"]),
        "mjpeg_pcm.avi": (s, _pic(s, size) + _tone(s, r) + ["-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-c:a",
                                                            "pcm_s16le", "-ac", "2"]),
        "pcm.wav": (s, _tone(s, r) + ["-c:a", "pcm_s16le", "-ac", "2"]),
        "tone.mp3": (s, _tone(s, min(r, 44100)) + ["-c:a", "libmp3lame", "-b:a", "128k", "-ac", "2"]),
    }


def make(ffmpeg, out_dir, name, args):
    """Makes out_dir/name unless it is there; returns its path."""
    path = os.path.join(out_dir, name)
    if os.path.exists(path):
        return path
    os.makedirs(out_dir, exist_ok=True)
    base, ext = os.path.splitext(name)
    tmp = os.path.join(out_dir, base + ".tmp" + ext)
    subprocess.run([ffmpeg] + COMMON + args + EXACT + [tmp], check=True, timeout=300)
    os.replace(tmp, path)
    return path


def make_all(ffmpeg, out_dir, seconds=1.5, size="160x120", sample_rate=48000):
    """Makes every seed; returns [(path, length in seconds)]."""
    return [(make(ffmpeg, out_dir, name, args), length)
            for name, (length, args) in seed_table(seconds, size, sample_rate).items()]


if __name__ == "__main__":
    # seeds.py OUT_DIR [SECONDS SIZE SAMPLE_RATE]: makes the seeds there (the fuzz corpus uses this).
    import sys
    a = sys.argv[1:]
    if not a:
        sys.exit("usage: seeds.py OUT_DIR [SECONDS SIZE SAMPLE_RATE]")
    make_all(os.environ.get("FFMPEG", "ffmpeg"), a[0], float(a[1]) if len(a) > 1 else 1.5,
             a[2] if len(a) > 2 else "160x120", int(a[3]) if len(a) > 3 else 48000)
