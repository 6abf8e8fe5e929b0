# SPDX-License-Identifier: MIT
"""Python interface of the Tavrix Player engine, over its C interface
(libtavrixplayer-c) through ctypes.

    from tavrix_player import Player, Status
    with Player(headless=True, on_frame=lambda f: print(f.time)) as p:
        p.open("clip.mp4")
        p.play()
        p.wait(Status.END_OF_STREAM, timeout=30)

Times are microseconds (ints) of media time, also at a playback rate
(Player.rate, MIN_RATE to MAX_RATE). Callbacks (on_status, on_position, on_error,
on_frame) run on the engine's threads, one at a time, as in the C interface:
they may call the player (a seek, a pause; they are queued) and may drop the
last reference to it, but must not wait for it (wait() raises WrongState
there). An exception raised by a callback is printed once with its
traceback, kept in Player.callback_errors, and the engine goes on.
"""
import ctypes
import enum
import itertools
import numbers
import sys
import threading
import traceback
import weakref

from ._lib import API_VERSION, EVENT_FN, NO_TIME, VIDEO_FN, MediaInfo, OpenOptions, lib, library_path

# The range of Player.rate (TVX_MIN_RATE, TVX_MAX_RATE).
MIN_RATE = 0.25
MAX_RATE = 4.0

try:  # frames as numpy arrays when numpy is there
    import numpy as _np
except ImportError:  # pragma: no cover - depends on the machine
    _np = None

__all__ = ["Player", "Status", "Frame", "Error", "InvalidArgument", "NotFound", "Unsupported", "Damaged",
           "OutOfMemory", "ThreadFailure", "WrongState", "InternalError", "Timeout", "version",
           "wait_teardowns", "NO_TIME", "MIN_RATE", "MAX_RATE", "library_path"]


class Status(enum.IntEnum):
    STOPPED = 0
    STOPPING = 1
    PLAYING = 2
    STARTING = 3
    VIDEO_STREAM_SET = 4
    AUDIO_STREAM_SET = 5
    END_OF_STREAM = 6


class Error(Exception):
    """A failed call of the C interface: code (the tvx_result), name and text."""
    code = 8

    def __init__(self, code, text):
        super().__init__("%s (%s)" % (text, _name(code)))
        self.code = code
        self.name = _name(code)
        self.text = text


class InvalidArgument(Error):
    code = 1


class NotFound(Error):
    code = 2


class Unsupported(Error):
    code = 3


class Damaged(Error):
    code = 4


class OutOfMemory(Error, MemoryError):
    code = 5


class ThreadFailure(Error):
    code = 6


class WrongState(Error):
    code = 7


class InternalError(Error):
    code = 8


class Timeout(Error, TimeoutError):
    code = 9


class SourceFailed(Error, OSError):
    code = 10


_ERRORS = {cls.code: cls for cls in (InvalidArgument, NotFound, Unsupported, Damaged, OutOfMemory, ThreadFailure,
                                      WrongState, InternalError, Timeout, SourceFailed)}


def _name(code):
    return lib.tvx_result_name(code).decode()


def _check(code):
    if code != 0:
        text = lib.tvx_last_error().decode(errors="replace")
        raise _ERRORS.get(code, Error)(code, text)


def version():
    """The library's version, e.g. "0.2.0"."""
    return lib.tvx_version().decode()


def wait_teardowns():
    """Waits until every engine shut down inside a callback has finished."""
    _check(lib.tvx_wait_teardowns())


class Frame:
    """A video frame handed to on_frame: its time and duration
    (microseconds), size, pixel format ("I420") and planes (copies: numpy
    arrays of rows x width when numpy is importable, else bytes of rows x
    stride with the strides in .strides)."""
    __slots__ = ("time", "duration", "width", "height", "format", "planes", "strides")

    def __init__(self, raw):
        self.time = raw.time
        self.duration = raw.duration
        self.width = raw.width
        self.height = raw.height
        self.format = "I420" if raw.format == 1 else "none"
        self.strides = [raw.strides[i] for i in range(3)]
        self.planes = []
        for i in range(3):
            if not raw.planes[i]:
                break
            rows = raw.height if i == 0 else (raw.height + 1) // 2
            cols = raw.width if i == 0 else (raw.width + 1) // 2
            data = ctypes.string_at(raw.planes[i], raw.strides[i] * rows)
            if _np is not None:
                self.planes.append(_np.frombuffer(data, dtype=_np.uint8).reshape(rows, raw.strides[i])[:, :cols])
            else:
                self.planes.append(data)


# The players by id, for the callbacks: the C side gets the id as its user
# data, and the two callbacks below are module-level, so that a player
# released from inside its own callback frees no code that is running.
_players = {}
_players_lock = threading.Lock()
_ids = itertools.count(1)


def _find(user_data):
    with _players_lock:
        ref = _players.get(user_data or 0)
    return ref() if ref is not None else None


@EVENT_FN
def _on_event(user_data, event):
    player = _find(user_data)
    if player is not None:
        player._event(event.contents)


@VIDEO_FN
def _on_frame(user_data, frame):
    player = _find(user_data)
    if player is not None and frame and player._on_frame is not None:
        player._call(player._on_frame, Frame(frame.contents))


class Player:
    """One engine with its outputs.

    headless=True (the default): the sound plays on a clock without a device
    and frames go only to on_frame. window=True shows an SDL window (pump()
    it from the thread that made the player); sound=True plays on the sound
    device through SDL.
    """

    def __init__(self, on_status=None, on_position=None, on_error=None, on_frame=None, window=False,
                 sound=False, clock_speed=1):
        self.on_status = on_status
        self.on_position = on_position
        self.on_error = on_error
        self._on_frame = on_frame
        self.callback_errors = []  # exceptions raised by the callbacks, each printed once
        self._lock = threading.Lock()
        self._handle = None
        self._media = None
        self._video = None
        self._audio = None
        self._window = window
        self._sound = sound
        self._clock_speed = clock_speed
        self._id = next(_ids)
        with _players_lock:
            _players[self._id] = weakref.ref(self)
        handle = ctypes.c_void_p()
        try:
            _check(lib.tvx_player_create(API_VERSION, _on_event, ctypes.c_void_p(self._id), ctypes.byref(handle)))
            self._handle = handle
            out = ctypes.c_void_p()
            if window:
                _check(lib.tvx_output_sdl_window(b"Tavrix Player", 640, 360, ctypes.byref(out)))
            elif on_frame is not None:
                _check(lib.tvx_output_video_callback(_on_frame, ctypes.c_void_p(self._id), ctypes.byref(out)))
            if out.value:
                self._video = out
                _check(lib.tvx_player_set_video_output(self._handle, self._video))
        except BaseException:
            self.close()
            raise

    # -- lifetime ---------------------------------------------------------

    def close(self):
        """Releases the engine and the outputs; the callbacks are not called
        after it returns. Allowed inside a callback too."""
        with _players_lock:
            _players.pop(self._id, None)
        handle, self._handle = self._handle, None
        if handle is not None:
            lib.tvx_player_release(handle)
        for name in ("_video", "_audio"):
            out = getattr(self, name)
            setattr(self, name, None)
            if out is not None:
                lib.tvx_output_release(out)
        media, self._media = self._media, None
        if media is not None:
            lib.tvx_media_release(media)

    def __del__(self):
        try:
            self.close()
        except Exception:  # pragma: no cover - interpreter shutdown
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _h(self):
        if self._handle is None:
            raise WrongState(7, "the player is closed")
        return self._handle

    # -- media ------------------------------------------------------------

    def open(self, path, video=True, audio=True):
        """Opens a file and binds its streams; returns what it holds (a dict)
        once they are bound."""
        options = OpenOptions(ctypes.sizeof(OpenOptions), 0 if video else 1, 0 if audio else 1, 0)
        media = ctypes.c_void_p()
        _check(lib.tvx_media_open(str(path).encode(), ctypes.byref(options), ctypes.byref(media)))
        return self._bind(media)

    def open_synthetic(self, width=320, height=240, fps=(25, 1), frames=50, audio=True):
        """Binds the synthetic clip: numbered test-pattern frames and a tone."""
        media = ctypes.c_void_p()
        _check(lib.tvx_media_synthetic(width, height, fps[0], fps[1], frames, 1 if audio else 0, ctypes.byref(media)))
        return self._bind(media)

    def _bind(self, media):
        info = MediaInfo()
        info.struct_size = ctypes.sizeof(MediaInfo)
        try:
            _check(lib.tvx_media_info_get(media, ctypes.byref(info)))
            self.info = {
                "container": (info.container or b"").decode(), "video": bool(info.has_video),
                "audio": bool(info.has_audio), "width": info.width, "height": info.height,
                "fps": (info.frame_rate_num, info.frame_rate_den), "duration_us": info.duration,
                "sample_rate": info.sample_rate, "channels": info.channels, "note": (info.note or b"").decode(),
            }
            if info.has_audio and self._audio is None:
                out = ctypes.c_void_p()
                if self._sound:
                    _check(lib.tvx_output_sdl_sound(info.sample_rate, info.channels, ctypes.byref(out)))
                else:
                    _check(lib.tvx_output_clock_audio(self._clock_speed, ctypes.byref(out)))
                self._audio = out
                _check(lib.tvx_player_set_audio_output(self._h(), out))
            _check(lib.tvx_player_set_media(self._h(), media))
        except BaseException:
            lib.tvx_media_release(media)
            raise
        old, self._media = self._media, media
        if old is not None:
            lib.tvx_media_release(old)
        self.wait(Status.AUDIO_STREAM_SET if info.has_audio else Status.VIDEO_STREAM_SET, timeout=30)
        return self.info

    # -- transport --------------------------------------------------------

    def play(self):
        _check(lib.tvx_player_start(self._h()))

    def pause(self):
        _check(lib.tvx_player_pause(self._h()))

    def resume(self):
        _check(lib.tvx_player_resume(self._h()))

    def seek(self, position_us):
        _check(lib.tvx_player_seek(self._h(), int(position_us)))

    def step_next(self):
        _check(lib.tvx_player_step_next(self._h()))

    def step_prev(self):
        _check(lib.tvx_player_step_prev(self._h()))

    def step_first(self):
        _check(lib.tvx_player_step_first(self._h()))

    def step_last(self):
        _check(lib.tvx_player_step_last(self._h()))

    def reread(self):
        _check(lib.tvx_player_reread(self._h()))

    def set_sync(self, on):
        _check(lib.tvx_player_set_sync(self._h(), 1 if on else 0))

    def set_pacing_on_time(self, on_time):
        _check(lib.tvx_player_set_pacing(self._h(), 1 if on_time else 0))

    def set_buffer_size(self, frames):
        _check(lib.tvx_player_set_buffer_size(self._h(), frames))

    @property
    def rate(self):
        """The playback rate: media seconds per wall second (1 by default)."""
        value = ctypes.c_double()
        _check(lib.tvx_player_get_rate(self._h(), ctypes.byref(value)))
        return value.value

    @rate.setter
    def rate(self, value):
        """From MIN_RATE to MAX_RATE, in any state; anything else raises
        InvalidArgument (a value that is no number, TypeError). Positions and
        durations stay media time."""
        if isinstance(value, bool) or not isinstance(value, numbers.Real):
            raise TypeError("the rate is a number, not %s" % type(value).__name__)
        _check(lib.tvx_player_set_rate(self._h(), float(value)))

    def set_rate(self, value):
        self.rate = value

    def get_rate(self):
        return self.rate

    @property
    def audio_at_rate(self):
        """False while the sound is muted because its stream cannot play at the rate."""
        value = ctypes.c_int()
        _check(lib.tvx_player_audio_at_rate(self._h(), ctypes.byref(value)))
        return bool(value.value)

    # -- queries ----------------------------------------------------------

    @property
    def status(self):
        value = ctypes.c_int()
        _check(lib.tvx_player_status(self._h(), ctypes.byref(value)))
        return Status(value.value)

    @property
    def position(self):
        """Microseconds; NO_TIME while no stream is bound."""
        value = ctypes.c_int64()
        _check(lib.tvx_player_position(self._h(), ctypes.byref(value)))
        return value.value

    @property
    def duration(self):
        value = ctypes.c_int64()
        _check(lib.tvx_player_duration(self._h(), ctypes.byref(value)))
        return value.value

    def wait(self, statuses, timeout=None):
        """Waits for a status (or the first of several) as
        tvx_player_wait_status does; returns the one reached. Raises Timeout,
        and WrongState inside a callback."""
        if isinstance(statuses, int):
            statuses = [statuses]
        mask = 0
        for s in statuses:
            mask |= 1 << int(s)
        reached = ctypes.c_int()
        ms = -1 if timeout is None else int(timeout * 1000)
        _check(lib.tvx_player_wait_status(self._h(), mask, ms, ctypes.byref(reached)))
        return Status(reached.value)

    def pump(self, timeout=0.01):
        """The window's events (window=True), on the thread that made the
        player; returns the keys pressed, by name ("quit", "pause", ...)."""
        if not self._window or self._video is None:
            raise WrongState(7, "the player has no window")
        keys = (ctypes.c_int * 16)()
        count = ctypes.c_size_t()
        _check(lib.tvx_sdl_window_pump(self._video, int(timeout * 1000), keys, 16, ctypes.byref(count)))
        names = ("quit", "pause", "seek_back", "seek_forward", "step_back", "step_forward", "first", "last",
                 "rate_down", "rate_up", "rate_reset")
        return [names[keys[i]] if 0 <= keys[i] < len(names) else "other" for i in range(count.value)]

    # -- callbacks --------------------------------------------------------

    def _call(self, fn, *args):
        try:
            fn(*args)
        except BaseException as e:  # reported once; the engine's thread goes on
            self.callback_errors.append(e)
            sys.stderr.write("tavrix_player: a callback raised:\n")
            traceback.print_exception(type(e), e, e.__traceback__)

    def _event(self, event):
        if event.type == 0 and self.on_status is not None:
            self._call(self.on_status, Status(event.status))
        elif event.type == 1 and self.on_position is not None:
            self._call(self.on_position, event.position)
        elif event.type == 2 and self.on_error is not None:
            e = event.error
            self._call(self.on_error, {"source": e.source, "operation": (e.operation or b"").decode(),
                                       "code": e.code, "name": _name(e.code),
                                       "text": (e.text or b"").decode(errors="replace")})
