/* SPDX-License-Identifier: MIT */
/*
 * The player engine's C interface: opaque handles, plain C types, an error
 * code from every call. C99; compiles as C++ too. Link libtavrixplayer-c
 * (pkg-config tavrixplayer-c, CMake TavrixPlayer::c).
 *
 * ABI: the interface carries its own version, TVX_API_VERSION, which
 * tvx_player_create is given by the host (compiled in from this header) and
 * checks against the library's. Within one API version (and across the
 * package's 0.x minor versions that keep it) functions are only added,
 * never changed or removed; enums only gain values (a host treats a value it
 * does not know as "other"); the structs a host fills start with a
 * struct_size member so that they can grow at their end; the structs the
 * library fills for the host are handed over by pointer and grow only at
 * their end. The shared library's soname carries the API version
 * (libtavrixplayer-c.so.1); it exports only the tvx_ functions below, at
 * the symbol version TAVRIX_C_1 (a linker version script).
 *
 * Errors: every call returns a tvx_result. On failure the calling thread's
 * last-error text (tvx_last_error) says what failed; no other state is
 * changed. Nothing the engine raises crosses this interface.
 *
 * Threads: every function may be called from any thread, including from
 * inside the callbacks (the event callback and a video output's callback)
 * unless its comment says otherwise. Callbacks follow the engine's host
 * contract: they run synchronously on the engine thread that caused the
 * event, in the order of the events, one at a time per player; commands
 * called from inside them are queued and run after the callback returns.
 * Only the waits (tvx_player_wait_status, tvx_wait_teardowns) refuse to run
 * inside a callback (TVX_ERR_WRONG_STATE), since what they wait for would be
 * brought by the very thread they would block.
 *
 * Lifetime: a handle lives until its release function. tvx_player_release
 * may be called from inside a callback (the player's event callback
 * included); after it returns the event callback is not called again. The
 * engine's shutdown then finishes on a thread of its own after the callback
 * has returned; tvx_wait_teardowns, on a host thread outside the callbacks,
 * returns once it has ended. A video output's callback is not called again
 * once tvx_output_release has returned (a call in progress on another
 * thread is waited for).
 */
#ifndef TAVRIX_PLAYER_C_H
#define TAVRIX_PLAYER_C_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Marks what the library exports (it is built with hidden visibility). */
#if defined(_WIN32)
#  define TVX_EXPORT
#else
#  define TVX_EXPORT __attribute__((visibility("default")))
#endif

/* The version of this interface; given to tvx_player_create. */
#define TVX_API_VERSION 1

/* Microseconds; TVX_NO_TIME: no time is known. */
#define TVX_NO_TIME INT64_MIN
/* The range of tvx_player_set_rate. */
#define TVX_MIN_RATE 0.25
#define TVX_MAX_RATE 4.0

/* What every call returns. */
typedef enum tvx_result {
    TVX_OK = 0,
    TVX_ERR_INVALID_ARGUMENT = 1, /* a null handle or pointer, a value out of range, the wrong kind of output */
    TVX_ERR_NOT_FOUND = 2,        /* the file does not exist */
    TVX_ERR_UNSUPPORTED = 3,      /* not a media file, no stream that can be played, not built in, API version */
    TVX_ERR_DAMAGED = 4,          /* a media file that cannot be read as its format says */
    TVX_ERR_OUT_OF_MEMORY = 5,
    TVX_ERR_THREAD = 6,           /* a thread could not be created */
    TVX_ERR_WRONG_STATE = 7,      /* not possible now (no media bound, a wait inside a callback, ...) */
    TVX_ERR_INTERNAL = 8,         /* anything else; the text says what */
    TVX_ERR_TIMEOUT = 9,          /* a wait ended before what it waited for */
    TVX_ERR_IO = 10               /* the source failed: reading the file, or a network source unreachable or silent */
} tvx_result;

/* The player's status, as published to the event callback. */
typedef enum tvx_status {
    TVX_STATUS_STOPPED = 0,          /* nothing plays: never started, stopped or paused */
    TVX_STATUS_STOPPING = 1,         /* a pause or stop is under way */
    TVX_STATUS_PLAYING = 2,
    TVX_STATUS_STARTING = 3,
    TVX_STATUS_VIDEO_STREAM_SET = 4, /* a video stream was bound */
    TVX_STATUS_AUDIO_STREAM_SET = 5, /* an audio stream was bound */
    TVX_STATUS_END_OF_STREAM = 6     /* playback stopped at the end of the media */
} tvx_status;

/* A set of statuses for tvx_player_wait_status. */
#define TVX_STATUS_MASK(status) (1u << (unsigned)(status))

/* Which part of the engine an error report is about. */
typedef enum tvx_error_source {
    TVX_SOURCE_VIDEO_STREAM = 0,
    TVX_SOURCE_AUDIO_STREAM = 1,
    TVX_SOURCE_VIDEO_OUTPUT = 2,
    TVX_SOURCE_AUDIO_OUTPUT = 3,
    TVX_SOURCE_ENGINE = 4
} tvx_error_source;

typedef enum tvx_event_type {
    TVX_EVENT_STATUS = 0,   /* status */
    TVX_EVENT_POSITION = 1, /* position */
    TVX_EVENT_ERROR = 2     /* error */
} tvx_event_type;

/* One event; valid for the duration of the callback only. */
typedef struct tvx_event {
    tvx_event_type type;
    tvx_status status;   /* TVX_EVENT_STATUS */
    int64_t position;    /* TVX_EVENT_POSITION: play position, microseconds */
    struct {
        tvx_error_source source;
        const char* operation; /* e.g. "ReadFrame", "Render", "StartPlayback" */
        tvx_result code;       /* what kind of failure the text describes */
        const char* text;
    } error;             /* TVX_EVENT_ERROR */
} tvx_event;

/* Receives every status change, position report and error report of a player. */
typedef void (*tvx_event_fn)(void* user_data, const tvx_event* event);

typedef struct tvx_player tvx_player;
typedef struct tvx_media tvx_media;
typedef struct tvx_output tvx_output;

/* ---- Library ----------------------------------------------------------- */

/* The package version, e.g. "0.2.0"; a static string. */
TVX_EXPORT const char* tvx_version(void);
/* The library's TVX_API_VERSION. */
TVX_EXPORT int tvx_api_version(void);
/* The calling thread's text of its last failed call ("" when none); valid
 * until the thread's next failing call. */
TVX_EXPORT const char* tvx_last_error(void);
/* The name of a code, e.g. "not found". A static string. */
TVX_EXPORT const char* tvx_result_name(tvx_result code);
/* Waits until every engine shutdown handed to a thread of its own (a player
 * released inside a callback) has ended. Not inside a callback
 * (TVX_ERR_WRONG_STATE). */
TVX_EXPORT tvx_result tvx_wait_teardowns(void);

/* ---- Media --------------------------------------------------------------- */

/* How tvx_media_open opens a file; zero-initialise, set struct_size. */
typedef struct tvx_open_options {
    size_t struct_size;         /* sizeof(tvx_open_options) */
    int no_video;               /* nonzero: do not open the video stream */
    int no_audio;               /* nonzero: do not open the audio stream */
    int64_t frame_cache_bytes;  /* 0: the default; negative: no frame cache */
} tvx_open_options;

/* What a media handle holds. Strings stay valid while the handle lives. */
typedef struct tvx_media_info {
    size_t struct_size;         /* set by the caller: sizeof(tvx_media_info) */
    const char* container;      /* the container format's name; "synthetic" */
    int has_video, has_audio;
    unsigned width, height;
    int64_t frame_rate_num, frame_rate_den;
    int64_t duration;           /* the longer stream's end, microseconds */
    int sample_rate;
    unsigned channels;
    const char* note;           /* "" or why one of the file's streams is not played */
} tvx_media_info;

/* Opens a file through the FFmpeg media layer; options may be null.
 * TVX_ERR_NOT_FOUND for a missing file, TVX_ERR_UNSUPPORTED for a file that
 * is not media or has nothing playable (or without the FFmpeg layer),
 * TVX_ERR_DAMAGED for media that cannot be read. */
TVX_EXPORT tvx_result tvx_media_open(const char* path, const tvx_open_options* options, tvx_media** out);
/* The synthetic test clip: numbered frames of a test pattern (I420) at
 * fps_num/fps_den, frame_count frames, with a 48 kHz stereo tone of the same
 * length when with_audio is nonzero. */
TVX_EXPORT tvx_result tvx_media_synthetic(unsigned width, unsigned height, int64_t fps_num, int64_t fps_den,
                                          int64_t frame_count, int with_audio, tvx_media** out);
TVX_EXPORT tvx_result tvx_media_info_get(const tvx_media* media, tvx_media_info* info);
/* Null is accepted. A player keeps the streams it was given. Bind a media
 * to one player at a time: its streams hold one read position. */
TVX_EXPORT tvx_result tvx_media_release(tvx_media* media);

/* ---- Outputs ------------------------------------------------------------- */

typedef enum tvx_pixel_format { TVX_PIXEL_NONE = 0, TVX_PIXEL_I420 = 1 } tvx_pixel_format;

/* A frame handed to a video output's callback; valid for the callback only. */
typedef struct tvx_video_frame {
    const uint8_t* planes[4];  /* I420: Y, U, V */
    unsigned strides[4];       /* bytes per row of each plane */
    unsigned width, height;
    tvx_pixel_format format;
    int64_t time;              /* the frame's start, microseconds */
    int64_t duration;
} tvx_video_frame;

/* Called with each frame the engine shows; frame is null when the engine
 * clears the picture. Runs on the engine's threads (see the file comment). */
typedef void (*tvx_video_fn)(void* user_data, const tvx_video_frame* frame);

/* A video output that hands each frame to fn. */
TVX_EXPORT tvx_result tvx_output_video_callback(tvx_video_fn fn, void* user_data, tvx_output** out);
/* A headless audio output: it plays the sound against the steady clock
 * (speed times real time; 0 counts as 1), so the picture is paced as by a
 * sound device. */
TVX_EXPORT tvx_result tvx_output_clock_audio(unsigned speed, tvx_output** out);
/* An audio output the host pulls from (tvx_audio_sink_read) to feed its own
 * device; the play clock follows what it pulled. */
TVX_EXPORT tvx_result tvx_output_audio_sink(tvx_output** out);
/* Signed 16-bit interleaved sound at the bound audio stream's rate and
 * channels: fills frames sample frames of buf (frames * channels values),
 * with silence where nothing plays; *played (may be null) gets the frames
 * that advanced the clock (0 while paused or stopped). The first read after
 * a start makes the start complete (Starting -> Playing), so the event
 * callback may run inside this call. rate and channels are 0 until the
 * engine initialises the sink (at the first start after an audio stream is
 * bound): the call then fills nothing. */
TVX_EXPORT tvx_result tvx_audio_sink_read(tvx_output* sink, int16_t* buf, size_t frames, size_t* played);
/* The rate and channel count tvx_audio_sink_read delivers; 0 before the
 * engine has initialised the sink. */
TVX_EXPORT tvx_result tvx_audio_sink_format(tvx_output* sink, int* rate, unsigned* channels);
/* An SDL window (TVX_ERR_UNSUPPORTED without the SDL layer or a display).
 * The window belongs to the calling thread, which pumps it. */
TVX_EXPORT tvx_result tvx_output_sdl_window(const char* title, unsigned width, unsigned height, tvx_output** out);

typedef enum tvx_key {
    TVX_KEY_QUIT = 0, TVX_KEY_PAUSE = 1, TVX_KEY_SEEK_BACK = 2, TVX_KEY_SEEK_FORWARD = 3,
    TVX_KEY_STEP_BACK = 4, TVX_KEY_STEP_FORWARD = 5, TVX_KEY_FIRST = 6, TVX_KEY_LAST = 7,
    TVX_KEY_RATE_DOWN = 8, TVX_KEY_RATE_UP = 9, TVX_KEY_RATE_RESET = 10 /* '[' ']' '\\' */
} tvx_key;
/* On the window's thread: handles the window's events for up to timeout_ms,
 * shows the newest frame and puts up to capacity keys pressed meanwhile in
 * keys (*count of them; closing the window is TVX_KEY_QUIT). */
TVX_EXPORT tvx_result tvx_sdl_window_pump(tvx_output* window, int timeout_ms, tvx_key* keys, size_t capacity,
                                          size_t* count);
/* The default sound device through SDL, S16 at rate and channels (SDL
 * converts); TVX_ERR_UNSUPPORTED without the SDL layer or a device. */
TVX_EXPORT tvx_result tvx_output_sdl_sound(int rate, unsigned channels, tvx_output** out);
/* Releases the handle; null is accepted. A player the output is bound to
 * keeps it until the output is replaced or the player is released. A video
 * callback is cut off here: once this returns it is not called again (a call
 * in progress on another thread is waited for; from inside the callback
 * itself, it returns at once), so its user data may go. */
TVX_EXPORT tvx_result tvx_output_release(tvx_output* output);

/* ---- Player -------------------------------------------------------------- */

/* A player with a new engine. api_version: TVX_API_VERSION (a newer one than
 * the library's is TVX_ERR_UNSUPPORTED). fn (may be null) receives the
 * events with user_data. */
TVX_EXPORT tvx_result tvx_player_create(int api_version, tvx_event_fn fn, void* user_data, tvx_player** out);
/* Shuts the engine down (see Lifetime in the file comment). Null is
 * accepted. Once per player, and with no other call on it in progress on
 * another thread; outside the callbacks the event callback still receives
 * the shutdown's status changes before this returns. */
TVX_EXPORT tvx_result tvx_player_release(tvx_player* player);

/* Binds the media's streams (queued; VIDEO_STREAM_SET and AUDIO_STREAM_SET follow). */
TVX_EXPORT tvx_result tvx_player_set_media(tvx_player* player, tvx_media* media);
/* Binds or replaces (null: removes) the video output: a video callback or an SDL window. */
TVX_EXPORT tvx_result tvx_player_set_video_output(tvx_player* player, tvx_output* output);
/* Binds or replaces (null: removes) the audio output: clock, sink or SDL sound. */
TVX_EXPORT tvx_result tvx_player_set_audio_output(tvx_player* player, tvx_output* output);

/* Transport; queued, outcomes reach the event callback. TVX_ERR_WRONG_STATE
 * before media is set. */
TVX_EXPORT tvx_result tvx_player_start(tvx_player* player);
/* Pauses while playing, otherwise stops. */
TVX_EXPORT tvx_result tvx_player_pause(tvx_player* player);
/* Resumes after a pause (the same as a start). */
TVX_EXPORT tvx_result tvx_player_resume(tvx_player* player);
TVX_EXPORT tvx_result tvx_player_seek(tvx_player* player, int64_t position);
TVX_EXPORT tvx_result tvx_player_step_next(tvx_player* player);
TVX_EXPORT tvx_result tvx_player_step_prev(tvx_player* player);
TVX_EXPORT tvx_result tvx_player_step_first(tvx_player* player);
TVX_EXPORT tvx_result tvx_player_step_last(tvx_player* player);
/* Reads the current frame again and shows it. */
TVX_EXPORT tvx_result tvx_player_reread(tvx_player* player);

/* Immediate: the frame buffer's capacity (0 reads frames straight from the stream). */
TVX_EXPORT tvx_result tvx_player_set_buffer_size(tvx_player* player, unsigned frames);
/* Immediate: nonzero paces frames by the clock (the default), 0 shows them as they come. */
TVX_EXPORT tvx_result tvx_player_set_sync(tvx_player* player, int on);
typedef enum tvx_pacing { TVX_PACING_ON_TICK = 0, TVX_PACING_ON_TIME = 1 } tvx_pacing;
/* Immediate: each frame on the first sync tick at or after its time (the
 * default), or at its time. */
TVX_EXPORT tvx_result tvx_player_set_pacing(tvx_player* player, tvx_pacing pacing);

/* Immediate: plays at rate media seconds per wall second, TVX_MIN_RATE to
 * TVX_MAX_RATE (anything else, NaN included, is TVX_ERR_INVALID_ARGUMENT
 * and changes nothing); any state, from any thread, callbacks included.
 * Positions and durations stay media time. The sound keeps its pitch when
 * the media's audio stream can play at a rate; otherwise it is muted while
 * the rate is not 1 (one TVX_EVENT_ERROR, operation "SetPlaybackRate"). */
TVX_EXPORT tvx_result tvx_player_set_rate(tvx_player* player, double rate);
/* The rate last set (1 by default). */
TVX_EXPORT tvx_result tvx_player_get_rate(const tvx_player* player, double* rate);
/* *at_rate: 1 when the sound follows the rate (always at 1, and with no
 * audio bound), 0 while it is muted because its stream cannot. */
TVX_EXPORT tvx_result tvx_player_audio_at_rate(const tvx_player* player, int* at_rate);

TVX_EXPORT tvx_result tvx_player_status(const tvx_player* player, tvx_status* status);
/* The play position in microseconds, TVX_NO_TIME while no stream is bound. */
TVX_EXPORT tvx_result tvx_player_position(const tvx_player* player, int64_t* position);
/* The longer of the bound streams' durations, microseconds; 0 with none. */
TVX_EXPORT tvx_result tvx_player_duration(const tvx_player* player, int64_t* duration);

/* Waits until one of the statuses in mask (TVX_STATUS_MASK(s) | ...) is the
 * player's status or has been published since the player was made or since
 * an earlier wait last returned it; *reached (may be null) gets which.
 * TVX_ERR_TIMEOUT when timeout_ms passes first (negative: no limit). Not
 * inside a callback (TVX_ERR_WRONG_STATE). */
TVX_EXPORT tvx_result tvx_player_wait_status(tvx_player* player, uint32_t mask, int64_t timeout_ms,
                                             tvx_status* reached);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIX_PLAYER_C_H */
