# SPDX-License-Identifier: MIT
"""The C interface (libtavrixplayer-c) through ctypes: the library, found
relative to this package, and the signatures of the tvx_ functions used."""
import ctypes
import os

from . import _location

API_VERSION = 1  # TVX_API_VERSION of <tavrix/player.h>
NO_TIME = -(2 ** 63)


class EventError(ctypes.Structure):
    _fields_ = [("source", ctypes.c_int), ("operation", ctypes.c_char_p), ("code", ctypes.c_int),
                ("text", ctypes.c_char_p)]


class Event(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("status", ctypes.c_int), ("position", ctypes.c_int64),
                ("error", EventError)]


class VideoFrame(ctypes.Structure):
    _fields_ = [("planes", ctypes.c_void_p * 4), ("strides", ctypes.c_uint * 4), ("width", ctypes.c_uint),
                ("height", ctypes.c_uint), ("format", ctypes.c_int), ("time", ctypes.c_int64),
                ("duration", ctypes.c_int64)]


class OpenOptions(ctypes.Structure):
    _fields_ = [("struct_size", ctypes.c_size_t), ("no_video", ctypes.c_int), ("no_audio", ctypes.c_int),
                ("frame_cache_bytes", ctypes.c_int64)]


class MediaInfo(ctypes.Structure):
    _fields_ = [("struct_size", ctypes.c_size_t), ("container", ctypes.c_char_p), ("has_video", ctypes.c_int),
                ("has_audio", ctypes.c_int), ("width", ctypes.c_uint), ("height", ctypes.c_uint),
                ("frame_rate_num", ctypes.c_int64), ("frame_rate_den", ctypes.c_int64),
                ("duration", ctypes.c_int64), ("sample_rate", ctypes.c_int), ("channels", ctypes.c_uint),
                ("note", ctypes.c_char_p)]


EVENT_FN = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(Event))
VIDEO_FN = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(VideoFrame))


def library_path():
    """The path of libtavrixplayer-c this package was installed (or built) with."""
    return os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), _location.LIBRARY))


def _load():
    # CDLL: every call releases the GIL, so a call that waits for the
    # engine (a release, a wait) lets the engine's threads run Python
    # callbacks meanwhile.
    lib = ctypes.CDLL(library_path())
    vp = ctypes.c_void_p
    pp = ctypes.POINTER(ctypes.c_void_p)
    i64 = ctypes.c_int64
    sigs = {
        "tvx_version": ([], ctypes.c_char_p),
        "tvx_api_version": ([], ctypes.c_int),
        "tvx_last_error": ([], ctypes.c_char_p),
        "tvx_result_name": ([ctypes.c_int], ctypes.c_char_p),
        "tvx_wait_teardowns": ([], ctypes.c_int),
        "tvx_media_open": ([ctypes.c_char_p, ctypes.POINTER(OpenOptions), pp], ctypes.c_int),
        "tvx_media_synthetic": ([ctypes.c_uint, ctypes.c_uint, i64, i64, i64, ctypes.c_int, pp], ctypes.c_int),
        "tvx_media_info_get": ([vp, ctypes.POINTER(MediaInfo)], ctypes.c_int),
        "tvx_media_release": ([vp], ctypes.c_int),
        "tvx_output_video_callback": ([VIDEO_FN, vp, pp], ctypes.c_int),
        "tvx_output_clock_audio": ([ctypes.c_uint, pp], ctypes.c_int),
        "tvx_output_audio_sink": ([pp], ctypes.c_int),
        "tvx_audio_sink_read": ([vp, ctypes.POINTER(ctypes.c_int16), ctypes.c_size_t,
                                 ctypes.POINTER(ctypes.c_size_t)], ctypes.c_int),
        "tvx_output_sdl_window": ([ctypes.c_char_p, ctypes.c_uint, ctypes.c_uint, pp], ctypes.c_int),
        "tvx_sdl_window_pump": ([vp, ctypes.c_int, ctypes.POINTER(ctypes.c_int), ctypes.c_size_t,
                                 ctypes.POINTER(ctypes.c_size_t)], ctypes.c_int),
        "tvx_output_sdl_sound": ([ctypes.c_int, ctypes.c_uint, pp], ctypes.c_int),
        "tvx_output_release": ([vp], ctypes.c_int),
        "tvx_player_create": ([ctypes.c_int, EVENT_FN, vp, pp], ctypes.c_int),
        "tvx_player_release": ([vp], ctypes.c_int),
        "tvx_player_set_media": ([vp, vp], ctypes.c_int),
        "tvx_player_set_video_output": ([vp, vp], ctypes.c_int),
        "tvx_player_set_audio_output": ([vp, vp], ctypes.c_int),
        "tvx_player_seek": ([vp, i64], ctypes.c_int),
        "tvx_player_set_buffer_size": ([vp, ctypes.c_uint], ctypes.c_int),
        "tvx_player_set_sync": ([vp, ctypes.c_int], ctypes.c_int),
        "tvx_player_set_pacing": ([vp, ctypes.c_int], ctypes.c_int),
        "tvx_player_set_rate": ([vp, ctypes.c_double], ctypes.c_int),
        "tvx_player_get_rate": ([vp, ctypes.POINTER(ctypes.c_double)], ctypes.c_int),
        "tvx_player_audio_at_rate": ([vp, ctypes.POINTER(ctypes.c_int)], ctypes.c_int),
        "tvx_player_status": ([vp, ctypes.POINTER(ctypes.c_int)], ctypes.c_int),
        "tvx_player_position": ([vp, ctypes.POINTER(i64)], ctypes.c_int),
        "tvx_player_duration": ([vp, ctypes.POINTER(i64)], ctypes.c_int),
        "tvx_player_wait_status": ([vp, ctypes.c_uint32, i64, ctypes.POINTER(ctypes.c_int)], ctypes.c_int),
    }
    for name in ("start", "pause", "resume", "step_next", "step_prev", "step_first", "step_last", "reread"):
        sigs["tvx_player_" + name] = ([vp], ctypes.c_int)
    for name, (args, res) in sigs.items():
        fn = getattr(lib, name)
        fn.argtypes = args
        fn.restype = res
    if lib.tvx_api_version() < API_VERSION:
        raise ImportError("%s has C interface version %d; this package needs %d"
                          % (library_path(), lib.tvx_api_version(), API_VERSION))
    return lib


lib = _load()
