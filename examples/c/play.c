/* SPDX-License-Identifier: MIT */
/* play: plays a media file headless through the C interface, to its end.
 *   play [FILE]
 * With no file it plays the synthetic clip (2 s of numbered frames at 25
 * frames a second, with a tone). The sound goes to the clock-driven output,
 * which plays it in real time without a device, so the picture is paced as
 * by a sound card; the frames go to a callback that counts them. Prints each
 * status change and, at the end, the frames shown; exit code 0 when the end
 * was reached with every frame in order. */
#include <stdio.h>
#include <string.h>

#include <tavrix/player.h>

/* Written by the engine's threads, one callback at a time for the frames;
 * read by main once the player has been released and its teardown waited
 * for. */
struct frames {
    long shown;
    long out_of_order;
    int64_t last;
};

static const char* status_name(tvx_status status) {
    static const char* const names[] = {"Stopped", "Stopping", "Playing", "Starting",
                                        "VideoStreamSet", "AudioStreamSet", "EndOfStream"};
    return (unsigned)status < sizeof names / sizeof names[0] ? names[status] : "?";
}

/* The event callback: runs on the engine's threads, must not wait for it. */
static void on_event(void* user_data, const tvx_event* event) {
    (void)user_data;
    if (event->type == TVX_EVENT_STATUS) {
        printf("status: %s\n", status_name(event->status));
        fflush(stdout);
    } else if (event->type == TVX_EVENT_ERROR) {
        fprintf(stderr, "play: %s failed (%s): %s\n", event->error.operation, tvx_result_name(event->error.code),
                event->error.text);
    }
}

static void on_frame(void* user_data, const tvx_video_frame* frame) {
    struct frames* f = (struct frames*)user_data;
    if (!frame) return; /* the picture was cleared */
    if (f->shown > 0 && frame->time < f->last) ++f->out_of_order;
    f->last = frame->time;
    ++f->shown;
}

/* Prints the failure of a call and returns 1. */
static int failed(const char* what, tvx_result code) {
    fprintf(stderr, "play: %s: %s (%s)\n", what, tvx_last_error(), tvx_result_name(code));
    return 1;
}

int main(int argc, char** argv) {
    struct frames frames = {0, 0, 0};
    tvx_player* player = NULL;
    tvx_media* media = NULL;
    tvx_output* video = NULL;
    tvx_output* sound = NULL;
    tvx_media_info info;
    tvx_result r;
    int64_t duration = 0, position = 0;
    int status = 1;

    if (argc > 2) {
        fprintf(stderr, "usage: play [FILE]\n");
        return 2;
    }
    printf("library %s, C interface %d\n", tvx_version(), tvx_api_version());
    r = argc == 2 ? tvx_media_open(argv[1], NULL, &media) : tvx_media_synthetic(320, 240, 25, 1, 50, 1, &media);
    if (r != TVX_OK) return failed(argc == 2 ? argv[1] : "the synthetic clip", r) + 1;
    memset(&info, 0, sizeof info);
    info.struct_size = sizeof info;
    tvx_media_info_get(media, &info);
    printf("media: %s, %ux%u, %s\n", info.container, info.width, info.height, info.has_audio ? "with sound" : "no sound");

    if ((r = tvx_player_create(TVX_API_VERSION, on_event, NULL, &player)) != TVX_OK) {
        failed("tvx_player_create", r);
        goto done;
    }
    if ((r = tvx_output_video_callback(on_frame, &frames, &video)) != TVX_OK ||
        (r = tvx_player_set_video_output(player, video)) != TVX_OK) {
        failed("the video output", r);
        goto done;
    }
    if (info.has_audio && ((r = tvx_output_clock_audio(1, &sound)) != TVX_OK ||
                           (r = tvx_player_set_audio_output(player, sound)) != TVX_OK)) {
        failed("the audio output", r);
        goto done;
    }
    tvx_player_set_pacing(player, TVX_PACING_ON_TIME);
    if ((r = tvx_player_set_media(player, media)) != TVX_OK) {
        failed("tvx_player_set_media", r);
        goto done;
    }
    r = tvx_player_wait_status(player,
                               TVX_STATUS_MASK(info.has_audio ? TVX_STATUS_AUDIO_STREAM_SET : TVX_STATUS_VIDEO_STREAM_SET),
                               10000, NULL);
    if (r != TVX_OK) {
        failed("binding the streams", r);
        goto done;
    }
    tvx_player_duration(player, &duration);
    if ((r = tvx_player_start(player)) != TVX_OK) {
        failed("tvx_player_start", r);
        goto done;
    }
    /* Real time: the media's length, and a generous margin for a slow machine. */
    r = tvx_player_wait_status(player, TVX_STATUS_MASK(TVX_STATUS_END_OF_STREAM), duration / 500 + 10000, NULL);
    if (r != TVX_OK) {
        failed("waiting for the end", r);
        goto done;
    }
    tvx_player_position(player, &position);
    printf("position %.2f / %.2f s\n", (double)position / 1e6, (double)duration / 1e6);
    status = 0;

done:
    /* The player first (its engine stops calling the outputs), then the rest. */
    tvx_player_release(player);
    tvx_wait_teardowns();
    tvx_output_release(video);
    tvx_output_release(sound);
    tvx_media_release(media);
    if (status == 0) {
        printf("frames %ld shown, %ld out of order, last at %.3f s\n", frames.shown, frames.out_of_order,
               (double)frames.last / 1e6);
        if (frames.shown == 0 || frames.out_of_order) status = 1;
    }
    return status;
}
