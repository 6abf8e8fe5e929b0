// SPDX-License-Identifier: MIT
// The C interface through its header only: playing to the end, seeks and
// steps, calls back into the interface from its callbacks (a seek, the
// release of the player), bad input and calls in the wrong state.
#include <tavrix/player.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr auto kGuard = std::chrono::seconds(60);  // against hangs only
constexpr int64_t kGuardMs = 60000;
constexpr int64_t kFrameUs = 40000;                // the clips' 25 frames a second

// What a player's callbacks saw. The engine's threads write, the test
// thread waits and reads; m_mutex guards every field.
struct Recorder {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int64_t> frames;        // times of the frames shown (not the empty images)
    std::vector<tvx_status> statuses;
    std::vector<std::string> errors;
    int events = 0;

    template <class Pred>
    bool WaitFor(Pred pred) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, kGuard, pred);
    }
    std::vector<int64_t> Frames() {
        std::lock_guard<std::mutex> lock(mutex);
        return frames;
    }
    int64_t LastFrame() {
        std::lock_guard<std::mutex> lock(mutex);
        return frames.empty() ? TVX_NO_TIME : frames.back();
    }
    bool Saw(tvx_status status) {
        for (tvx_status s : statuses)
            if (s == status) return true;
        return false;
    }

    static void OnFrame(void* self, const tvx_video_frame* frame) {
        Recorder& r = *static_cast<Recorder*>(self);
        if (!frame) return;
        std::lock_guard<std::mutex> lock(r.mutex);
        r.frames.push_back(frame->time);
        r.changed.notify_all();
    }
    static void OnEvent(void* self, const tvx_event* event) {
        Recorder& r = *static_cast<Recorder*>(self);
        std::lock_guard<std::mutex> lock(r.mutex);
        ++r.events;
        if (event->type == TVX_EVENT_STATUS) r.statuses.push_back(event->status);
        if (event->type == TVX_EVENT_ERROR) r.errors.push_back(event->error.text);
        r.changed.notify_all();
    }
};

// A player with a video callback output; released (and its teardown waited
// for) at the end of the test.
struct Rig {
    Recorder rec;
    tvx_player* player = nullptr;
    tvx_output* video = nullptr;
    tvx_media* media = nullptr;

    explicit Rig(tvx_event_fn fn = &Recorder::OnEvent, void* user = nullptr) {
        EXPECT_EQ(TVX_OK, tvx_player_create(TVX_API_VERSION, fn, user ? user : &rec, &player)) << tvx_last_error();
        EXPECT_EQ(TVX_OK, tvx_output_video_callback(&Recorder::OnFrame, &rec, &video));
        EXPECT_EQ(TVX_OK, tvx_player_set_video_output(player, video));
    }
    ~Rig() {
        EXPECT_EQ(TVX_OK, tvx_player_release(player));
        EXPECT_EQ(TVX_OK, tvx_wait_teardowns());
        EXPECT_EQ(TVX_OK, tvx_output_release(video));
        EXPECT_EQ(TVX_OK, tvx_media_release(media));
    }
    // The synthetic clip (64x48, 25 frames a second) bound and waited for.
    void Synthetic(int64_t frames, bool audio) {
        ASSERT_EQ(TVX_OK, tvx_media_synthetic(64, 48, 25, 1, frames, audio ? 1 : 0, &media));
        Bind();
    }
    void Bind() {
        ASSERT_EQ(TVX_OK, tvx_player_set_media(player, media));
        tvx_media_info info;
        std::memset(&info, 0, sizeof info);
        info.struct_size = sizeof info;
        ASSERT_EQ(TVX_OK, tvx_media_info_get(media, &info));
        const tvx_status last = info.has_audio ? TVX_STATUS_AUDIO_STREAM_SET : TVX_STATUS_VIDEO_STREAM_SET;
        ASSERT_EQ(TVX_OK, tvx_player_wait_status(player, TVX_STATUS_MASK(last), kGuardMs, nullptr)) << tvx_last_error();
    }
};

void ExpectIncreasing(const std::vector<int64_t>& frames) {
    for (size_t i = 1; i < frames.size(); ++i)
        EXPECT_LE(frames[i - 1], frames[i]) << "frame " << i << " went back";
}

#ifdef TVX_TEST_CLIPS
std::string Clip(const char* name) { return std::string(TVX_TEST_CLIPS) + "/" + name; }
#endif

TEST(CApi, VersionAndApiCheck) {
    EXPECT_STREQ(TVX_TEST_VERSION, tvx_version());
    EXPECT_EQ(TVX_API_VERSION, tvx_api_version());
    tvx_player* player = reinterpret_cast<tvx_player*>(1);
    EXPECT_EQ(TVX_ERR_UNSUPPORTED, tvx_player_create(TVX_API_VERSION + 1, nullptr, nullptr, &player));
    EXPECT_EQ(nullptr, player);
    EXPECT_NE(std::string(tvx_last_error()).find("version"), std::string::npos) << tvx_last_error();
    EXPECT_STREQ("not found", tvx_result_name(TVX_ERR_NOT_FOUND));
}

// The synthetic clip with sound on the clock output, to the end: every
// frame in order, the last one shown, Playing before EndOfStream.
TEST(CApi, PlaysSyntheticClipToEnd) {
    Rig rig;
    tvx_output* clock = nullptr;
    ASSERT_EQ(TVX_OK, tvx_output_clock_audio(2, &clock));
    ASSERT_EQ(TVX_OK, tvx_player_set_audio_output(rig.player, clock));
    rig.Synthetic(25, true);
    int64_t duration = 0;
    ASSERT_EQ(TVX_OK, tvx_player_duration(rig.player, &duration));
    EXPECT_EQ(25 * kFrameUs, duration);
    ASSERT_EQ(TVX_OK, tvx_player_set_pacing(rig.player, TVX_PACING_ON_TIME));
    ASSERT_EQ(TVX_OK, tvx_player_start(rig.player));
    ASSERT_EQ(TVX_OK, tvx_player_wait_status(rig.player, TVX_STATUS_MASK(TVX_STATUS_END_OF_STREAM), kGuardMs, nullptr));
    const std::vector<int64_t> frames = rig.rec.Frames();
    ASSERT_FALSE(frames.empty());
    ExpectIncreasing(frames);
    EXPECT_EQ(24 * kFrameUs, frames.back());
    tvx_status status = TVX_STATUS_STOPPED;
    ASSERT_EQ(TVX_OK, tvx_player_status(rig.player, &status));
    EXPECT_EQ(TVX_STATUS_END_OF_STREAM, status);
    {
        std::lock_guard<std::mutex> lock(rig.rec.mutex);
        EXPECT_TRUE(rig.rec.Saw(TVX_STATUS_PLAYING));
        EXPECT_TRUE(rig.rec.errors.empty());
    }
    EXPECT_EQ(TVX_OK, tvx_output_release(clock));
}

// A seek, then each of the four steps, lands on its frame (paused).
TEST(CApi, SeekAndStepsLand) {
    Rig rig;
    rig.Synthetic(50, false);
    struct Case {
        const char* what;
        tvx_result (*op)(tvx_player*);
        int64_t frame;
    };
    ASSERT_EQ(TVX_OK, tvx_player_seek(rig.player, 30 * kFrameUs + 1000));
    ASSERT_TRUE(rig.rec.WaitFor([&] { return !rig.rec.frames.empty() && rig.rec.frames.back() == 30 * kFrameUs; }))
        << "the seek showed " << rig.rec.LastFrame();
    const Case cases[] = {
        {"next", &tvx_player_step_next, 31}, {"next", &tvx_player_step_next, 32}, {"prev", &tvx_player_step_prev, 31},
        {"first", &tvx_player_step_first, 0}, {"last", &tvx_player_step_last, 49}, {"reread", &tvx_player_reread, 49},
    };
    for (const Case& c : cases) {
        size_t before = rig.rec.Frames().size();
        ASSERT_EQ(TVX_OK, c.op(rig.player)) << c.what;
        EXPECT_TRUE(rig.rec.WaitFor([&] { return rig.rec.frames.size() > before && rig.rec.frames.back() == c.frame * kFrameUs; }))
            << c.what << " showed " << rig.rec.LastFrame() << ", not frame " << c.frame;
    }
    int64_t position = 0;
    ASSERT_EQ(TVX_OK, tvx_player_position(rig.player, &position));
    EXPECT_EQ(49 * kFrameUs, position);
}

// The event callback seeks when playback starts: the frames after the seek
// start at the target, and playback goes on to the end.
TEST(CApi, CallbackSeeks) {
    struct Seeker {
        Recorder* rec;
        tvx_player* player = nullptr;
        std::atomic<int> seeks{0};
        static void OnEvent(void* self, const tvx_event* event) {
            Seeker& s = *static_cast<Seeker*>(self);
            Recorder::OnEvent(s.rec, event);
            if (event->type == TVX_EVENT_STATUS && event->status == TVX_STATUS_PLAYING && s.seeks++ == 0) {
                int64_t position = 0;
                EXPECT_EQ(TVX_OK, tvx_player_position(s.player, &position));
                EXPECT_EQ(TVX_OK, tvx_player_seek(s.player, 40 * kFrameUs));
                EXPECT_EQ(TVX_ERR_WRONG_STATE, tvx_player_wait_status(s.player, TVX_STATUS_MASK(TVX_STATUS_STOPPED), 0, nullptr));
                EXPECT_EQ(TVX_ERR_WRONG_STATE, tvx_wait_teardowns());
            }
        }
    };
    Seeker seeker;
    Rig rig(&Seeker::OnEvent, &seeker);
    seeker.rec = &rig.rec;
    seeker.player = rig.player;
    rig.Synthetic(50, false);
    ASSERT_EQ(TVX_OK, tvx_player_set_sync(rig.player, 0));  // unpaced: no frame skipped on a slow machine
    ASSERT_EQ(TVX_OK, tvx_player_start(rig.player));
    ASSERT_EQ(TVX_OK, tvx_player_wait_status(rig.player, TVX_STATUS_MASK(TVX_STATUS_END_OF_STREAM), kGuardMs, nullptr));
    EXPECT_EQ(1, seeker.seeks.load());
    const std::vector<int64_t> frames = rig.rec.Frames();
    size_t landed = 0;
    while (landed < frames.size() && frames[landed] != 40 * kFrameUs) ++landed;
    ASSERT_LT(landed, frames.size()) << "the seek's frame was never shown";
    std::vector<int64_t> after(frames.begin() + long(landed), frames.end());
    ExpectIncreasing(after);
    EXPECT_EQ(49 * kFrameUs, frames.back());
}

// The event callback releases the player (its only reference): the callback
// is not called again, the teardown ends, and its outputs may then go.
TEST(CApi, CallbackReleasesPlayer) {
    struct Releaser {
        tvx_player* player = nullptr;
        std::mutex mutex;
        std::condition_variable changed;
        bool released = false;
        int callsAfter = 0;
        static void OnEvent(void* self, const tvx_event* event) {
            Releaser& r = *static_cast<Releaser*>(self);
            std::lock_guard<std::mutex> lock(r.mutex);
            if (r.released) {
                ++r.callsAfter;
                return;
            }
            if (event->type == TVX_EVENT_POSITION && event->position > 5 * kFrameUs) {
                EXPECT_EQ(TVX_OK, tvx_player_release(r.player));
                r.released = true;
                r.changed.notify_all();
            }
        }
    };
    Recorder rec;
    Releaser releaser;
    tvx_output* video = nullptr;
    tvx_output* clock = nullptr;
    tvx_media* media = nullptr;
    ASSERT_EQ(TVX_OK, tvx_player_create(TVX_API_VERSION, &Releaser::OnEvent, &releaser, &releaser.player));
    ASSERT_EQ(TVX_OK, tvx_output_video_callback(&Recorder::OnFrame, &rec, &video));
    ASSERT_EQ(TVX_OK, tvx_output_clock_audio(1, &clock));
    ASSERT_EQ(TVX_OK, tvx_media_synthetic(64, 48, 25, 1, 250, 1, &media));
    ASSERT_EQ(TVX_OK, tvx_player_set_video_output(releaser.player, video));
    ASSERT_EQ(TVX_OK, tvx_player_set_audio_output(releaser.player, clock));
    ASSERT_EQ(TVX_OK, tvx_player_set_media(releaser.player, media));
    ASSERT_EQ(TVX_OK, tvx_player_start(releaser.player));
    {
        std::unique_lock<std::mutex> lock(releaser.mutex);
        ASSERT_TRUE(releaser.changed.wait_for(lock, kGuard, [&] { return releaser.released; }));
    }
    EXPECT_EQ(TVX_OK, tvx_wait_teardowns());
    {
        std::lock_guard<std::mutex> lock(releaser.mutex);
        EXPECT_EQ(0, releaser.callsAfter);
    }
    EXPECT_FALSE(rec.Frames().empty());
    EXPECT_EQ(TVX_OK, tvx_output_release(video));
    EXPECT_EQ(TVX_OK, tvx_output_release(clock));
    EXPECT_EQ(TVX_OK, tvx_media_release(media));
}

// A video output's callback that releases its own output: no frame after.
TEST(CApi, VideoCallbackReleasesItsOutput) {
    struct Self {
        tvx_output* video = nullptr;
        std::atomic<int> frames{0};
        static void OnFrame(void* self, const tvx_video_frame* frame) {
            Self& s = *static_cast<Self*>(self);
            if (!frame) return;
            if (s.frames++ == 2) {
                EXPECT_EQ(TVX_OK, tvx_output_release(s.video));
            }
        }
    };
    Self self;
    Rig rig;
    ASSERT_EQ(TVX_OK, tvx_output_video_callback(&Self::OnFrame, &self, &self.video));
    ASSERT_EQ(TVX_OK, tvx_player_set_video_output(rig.player, self.video));
    rig.Synthetic(20, false);
    ASSERT_EQ(TVX_OK, tvx_player_set_sync(rig.player, 0));
    ASSERT_EQ(TVX_OK, tvx_player_start(rig.player));
    ASSERT_EQ(TVX_OK, tvx_player_wait_status(rig.player, TVX_STATUS_MASK(TVX_STATUS_END_OF_STREAM), kGuardMs, nullptr));
    EXPECT_EQ(3, self.frames.load());
}

// The host pulls the sound: the clock follows what it pulled, and the clip
// plays to its end.
TEST(CApi, AudioSinkDrivesTheClock) {
    Rig rig;
    tvx_output* sink = nullptr;
    ASSERT_EQ(TVX_OK, tvx_output_audio_sink(&sink));
    ASSERT_EQ(TVX_OK, tvx_player_set_audio_output(rig.player, sink));
    rig.Synthetic(25, true);
    ASSERT_EQ(TVX_OK, tvx_player_start(rig.player));
    std::atomic<bool> done{false};
    std::atomic<size_t> played{0};
    // The host's device: 10 ms blocks, as fast as the engine takes them
    // (the clock follows the pulls, not the wall clock).
    std::thread device([&] {
        std::vector<int16_t> buf(480 * 2);
        while (!done) {
            size_t n = 0;
            EXPECT_EQ(TVX_OK, tvx_audio_sink_read(sink, buf.data(), 480, &n));
            played += n;
            std::this_thread::yield();
        }
    });
    const tvx_result ended = tvx_player_wait_status(rig.player, TVX_STATUS_MASK(TVX_STATUS_END_OF_STREAM), kGuardMs, nullptr);
    done = true;
    device.join();
    ASSERT_EQ(TVX_OK, ended);
    // The engine initialised the sink with the stream's format at the start.
    int rate = 0;
    unsigned channels = 0;
    ASSERT_EQ(TVX_OK, tvx_audio_sink_format(sink, &rate, &channels));
    EXPECT_EQ(48000, rate);
    EXPECT_EQ(2u, channels);
    EXPECT_GE(played.load(), size_t(48000));  // the clip's second of sound at least
    ExpectIncreasing(rig.rec.Frames());
    EXPECT_EQ(TVX_OK, tvx_player_set_audio_output(rig.player, nullptr));
    EXPECT_EQ(TVX_OK, tvx_output_release(sink));
}

TEST(CApi, NullHandlesAndBadValues) {
    tvx_output* o = nullptr;
    tvx_media* m = nullptr;
    tvx_status s;
    int64_t t;
    const std::pair<const char*, tvx_result> cases[] = {
        {"create out", tvx_player_create(TVX_API_VERSION, nullptr, nullptr, nullptr)},
        {"start", tvx_player_start(nullptr)},
        {"seek", tvx_player_seek(nullptr, 0)},
        {"status", tvx_player_status(nullptr, &s)},
        {"position", tvx_player_position(nullptr, &t)},
        {"set media", tvx_player_set_media(nullptr, nullptr)},
        {"wait", tvx_player_wait_status(nullptr, TVX_STATUS_MASK(TVX_STATUS_STOPPED), 0, nullptr)},
        {"open path", tvx_media_open(nullptr, nullptr, &m)},
        {"open out", tvx_media_open("x", nullptr, nullptr)},
        {"video fn", tvx_output_video_callback(nullptr, nullptr, &o)},
        {"sink read", tvx_audio_sink_read(nullptr, nullptr, 0, nullptr)},
        {"synthetic size", tvx_media_synthetic(63, 48, 25, 1, 10, 0, &m)},
        {"synthetic rate", tvx_media_synthetic(64, 48, 0, 1, 10, 0, &m)},
        {"clock speed", tvx_output_clock_audio(100000, &o)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TVX_ERR_INVALID_ARGUMENT, c.second) << c.first;
    }
    EXPECT_EQ(TVX_OK, tvx_player_release(nullptr));
    EXPECT_EQ(TVX_OK, tvx_output_release(nullptr));
    EXPECT_EQ(TVX_OK, tvx_media_release(nullptr));
}

// The rate: 1 at first, what was set afterwards; anything outside 0.25..4
// (NaN and the infinities too) is refused and leaves the rate as it was.
TEST(CApi, RateSetGetAndBadValues) {
    Rig rig;
    double rate = 0;
    ASSERT_EQ(TVX_OK, tvx_player_get_rate(rig.player, &rate));
    EXPECT_EQ(1.0, rate);
    int atRate = -1;
    ASSERT_EQ(TVX_OK, tvx_player_audio_at_rate(rig.player, &atRate));
    EXPECT_EQ(1, atRate);  // no audio bound: nothing is muted
    for (double r : {TVX_MIN_RATE, 0.5, TVX_MAX_RATE, 2.0}) {
        ASSERT_EQ(TVX_OK, tvx_player_set_rate(rig.player, r)) << r << ": " << tvx_last_error();
        ASSERT_EQ(TVX_OK, tvx_player_get_rate(rig.player, &rate));
        EXPECT_EQ(r, rate);
    }
    for (double r : {0.0, -1.0, 0.2499, 4.001, std::nan(""), std::numeric_limits<double>::infinity()}) {
        EXPECT_EQ(TVX_ERR_INVALID_ARGUMENT, tvx_player_set_rate(rig.player, r)) << r;
        EXPECT_NE(std::string(tvx_last_error()).find("0.25 to 4"), std::string::npos) << tvx_last_error();
        ASSERT_EQ(TVX_OK, tvx_player_get_rate(rig.player, &rate));
        EXPECT_EQ(2.0, rate) << "after " << r;
    }
    EXPECT_EQ(TVX_ERR_INVALID_ARGUMENT, tvx_player_set_rate(nullptr, 1.0));
    EXPECT_EQ(TVX_ERR_INVALID_ARGUMENT, tvx_player_get_rate(nullptr, &rate));
    EXPECT_EQ(TVX_ERR_INVALID_ARGUMENT, tvx_player_get_rate(rig.player, nullptr));
    EXPECT_EQ(TVX_ERR_INVALID_ARGUMENT, tvx_player_audio_at_rate(nullptr, &atRate));
    EXPECT_EQ(TVX_ERR_INVALID_ARGUMENT, tvx_player_audio_at_rate(rig.player, nullptr));
}

// The synthetic clip with sound at 2x to the end, on the clock output and
// on the host-pulled sink: frames in order and the sound at the rate. The
// sink counts a sample of a block made at 2x as twice its media time: once
// the host has pulled a quarter second of samples, the position is half a
// second of media (a quarter, counted at 1x). From there the test's device
// pulls one frame's worth of sound at a time, each once the frame due at the
// play time has been shown, so every later frame is due in turn and shown,
// to the last, however slowly the engine's threads run.
TEST(CApi, PlaysAtTwiceTheRateToEnd) {
    for (bool sink : {false, true}) {
        SCOPED_TRACE(sink ? "sink" : "clock");
        Rig rig;
        tvx_output* audio = nullptr;
        ASSERT_EQ(TVX_OK, sink ? tvx_output_audio_sink(&audio) : tvx_output_clock_audio(1, &audio));
        ASSERT_EQ(TVX_OK, tvx_player_set_audio_output(rig.player, audio));
        rig.Synthetic(25, true);
        ASSERT_EQ(TVX_OK, tvx_player_set_pacing(rig.player, TVX_PACING_ON_TIME));
        ASSERT_EQ(TVX_OK, tvx_player_set_rate(rig.player, 2.0));
        ASSERT_EQ(TVX_OK, tvx_player_start(rig.player));
        if (sink) {
            // A quarter second of samples, then the host's device holds still.
            std::vector<int16_t> buf(480 * 2);
            size_t played = 0;
            for (int i = 0; i < 100000 && played < 12000; ++i) {
                size_t n = 0;
                ASSERT_EQ(TVX_OK, tvx_audio_sink_read(audio, buf.data(), std::min<size_t>(480, 12000 - played), &n));
                played += n;
                if (n == 0) std::this_thread::yield();
            }
            ASSERT_EQ(12000u, played);
            int64_t position = 0;
            ASSERT_EQ(TVX_OK, tvx_player_position(rig.player, &position));
            EXPECT_NEAR(double(position), 500000.0, 2.0 * 1024 * 1e6 / 48000) << "media time of the samples pulled";
        }
        int64_t pacedFrom = TVX_NO_TIME;  // the play time when the paced pulls began
        if (sink) {
            ASSERT_EQ(TVX_OK, tvx_player_position(rig.player, &pacedFrom));
            std::vector<int16_t> buf(960 * 2);  // 960 samples at 2x: one 40 ms frame of media
            for (int step = 0; step < 1000; ++step) {
                int64_t now = 0;
                ASSERT_EQ(TVX_OK, tvx_player_position(rig.player, &now));
                // The frame due at the play time (the clip's frames start
                // at multiples of kFrameUs), the last frame (the sound may
                // run a little longer) or the end of the playback.
                const bool on = rig.rec.WaitFor([&] {
                    if (rig.rec.Saw(TVX_STATUS_END_OF_STREAM)) return true;
                    if (rig.rec.frames.empty()) return false;
                    const int64_t shown = rig.rec.frames.back();
                    return shown > now - kFrameUs || shown == 24 * kFrameUs;
                });
                ASSERT_TRUE(on) << "no frame shown at the play time " << now;
                auto ended = [&] {
                    std::lock_guard<std::mutex> lock(rig.rec.mutex);
                    return rig.rec.Saw(TVX_STATUS_END_OF_STREAM);
                };
                if (ended()) break;
                // The sink hands out nothing once the engine has stopped it
                // at the end; until then it fills what is asked.
                const auto guard = std::chrono::steady_clock::now() + kGuard;
                size_t pulled = 0;
                while (pulled < 960 && !ended()) {
                    ASSERT_LT(std::chrono::steady_clock::now(), guard) << "the sink gave no sound at " << now;
                    size_t n = 0;
                    ASSERT_EQ(TVX_OK, tvx_audio_sink_read(audio, buf.data(), 960 - pulled, &n));
                    pulled += n;
                    if (n == 0) std::this_thread::yield();
                }
            }
        }
        ASSERT_EQ(TVX_OK, tvx_player_wait_status(rig.player, TVX_STATUS_MASK(TVX_STATUS_END_OF_STREAM), kGuardMs,
                                                 nullptr))
            << tvx_last_error();
        const std::vector<int64_t> frames = rig.rec.Frames();
        ASSERT_FALSE(frames.empty());
        ExpectIncreasing(frames);
        if (sink) {
            // Every frame from the one due when the paced pulls began, to
            // the last: the clock stood still until each was shown.
            EXPECT_EQ(24 * kFrameUs, frames.back());
            for (int64_t t = pacedFrom / kFrameUs * kFrameUs; t <= 24 * kFrameUs; t += kFrameUs)
                EXPECT_NE(std::find(frames.begin(), frames.end(), t), frames.end()) << "frame at " << t;
        } else {
            // The clock output runs in real time: a presentation thread held
            // up for two frames (40 ms of wall time at 2x) on a loaded
            // machine skips what became late, the last frame included, so
            // only the order and the bounds of what was shown are certain.
            for (int64_t t : frames) EXPECT_LE(t, 24 * kFrameUs);
        }
        int atRate = 0;
        ASSERT_EQ(TVX_OK, tvx_player_audio_at_rate(rig.player, &atRate));
        EXPECT_EQ(1, atRate);
        {
            std::lock_guard<std::mutex> lock(rig.rec.mutex);
            EXPECT_TRUE(rig.rec.errors.empty());
        }
        EXPECT_EQ(TVX_OK, tvx_player_set_audio_output(rig.player, nullptr));
        EXPECT_EQ(TVX_OK, tvx_output_release(audio));
    }
}

TEST(CApi, WrongState) {
    Rig rig;
    const std::pair<const char*, tvx_result> noMedia[] = {
        {"start", tvx_player_start(rig.player)}, {"pause", tvx_player_pause(rig.player)},
        {"seek", tvx_player_seek(rig.player, 0)}, {"step", tvx_player_step_next(rig.player)},
    };
    for (const auto& c : noMedia) EXPECT_EQ(TVX_ERR_WRONG_STATE, c.second) << c.first;
    EXPECT_NE(std::string(tvx_last_error()).find("no media"), std::string::npos) << tvx_last_error();
    EXPECT_EQ(TVX_ERR_TIMEOUT, tvx_player_wait_status(rig.player, TVX_STATUS_MASK(TVX_STATUS_END_OF_STREAM), 0, nullptr));
    EXPECT_EQ(TVX_ERR_INVALID_ARGUMENT, tvx_player_wait_status(rig.player, 0, 0, nullptr));
    // An output of the other kind.
    EXPECT_EQ(TVX_ERR_INVALID_ARGUMENT, tvx_player_set_audio_output(rig.player, rig.video));
    int16_t buf[4];
    EXPECT_EQ(TVX_ERR_INVALID_ARGUMENT, tvx_audio_sink_read(rig.video, buf, 2, nullptr));
    // A new player publishes Stopped as its status: the wait sees the current one.
    tvx_status reached = TVX_STATUS_PLAYING;
    EXPECT_EQ(TVX_OK, tvx_player_wait_status(rig.player, TVX_STATUS_MASK(TVX_STATUS_STOPPED), 0, &reached));
    EXPECT_EQ(TVX_STATUS_STOPPED, reached);
}

#ifdef TVX_TEST_CLIPS
// Files that cannot be played: the code says why, the text names the file.
TEST(CApiFiles, BadFiles) {
    const std::pair<const char*, tvx_result> cases[] = {
        {"no_such_clip.mp4", TVX_ERR_NOT_FOUND},
        {"text.txt", TVX_ERR_UNSUPPORTED},
        {"truncated.mp4", TVX_ERR_DAMAGED},
    };
    for (const auto& c : cases) {
        tvx_media* media = reinterpret_cast<tvx_media*>(1);
        EXPECT_EQ(c.second, tvx_media_open(Clip(c.first).c_str(), nullptr, &media)) << c.first << ": " << tvx_last_error();
        EXPECT_EQ(nullptr, media);
        EXPECT_NE(std::string(tvx_last_error()).find(c.first), std::string::npos) << tvx_last_error();
    }
}

// A generated file to its end with its sound on the clock output.
TEST(CApiFiles, PlaysFileToEnd) {
    Rig rig;
    tvx_output* clock = nullptr;
    ASSERT_EQ(TVX_OK, tvx_output_clock_audio(2, &clock));
    ASSERT_EQ(TVX_OK, tvx_player_set_audio_output(rig.player, clock));
    ASSERT_EQ(TVX_OK, tvx_media_open(Clip("h264_aac_25.mp4").c_str(), nullptr, &rig.media)) << tvx_last_error();
    tvx_media_info info;
    std::memset(&info, 0, sizeof info);
    info.struct_size = sizeof info;
    ASSERT_EQ(TVX_OK, tvx_media_info_get(rig.media, &info));
    EXPECT_EQ(320u, info.width);
    EXPECT_EQ(1, info.has_audio);
    EXPECT_EQ(25, info.frame_rate_num / info.frame_rate_den);
    rig.Bind();
    ASSERT_EQ(TVX_OK, tvx_player_start(rig.player));
    ASSERT_EQ(TVX_OK, tvx_player_wait_status(rig.player, TVX_STATUS_MASK(TVX_STATUS_END_OF_STREAM), kGuardMs, nullptr));
    const std::vector<int64_t> frames = rig.rec.Frames();
    ASSERT_FALSE(frames.empty());
    ExpectIncreasing(frames);
    EXPECT_EQ(49 * kFrameUs, frames.back());
    EXPECT_EQ(TVX_OK, tvx_output_release(clock));
}
#endif

}  // namespace

namespace {

// The SDL window and sound device, where the library has the SDL layer and
// there is a display (ctest runs this under Xvfb with SDL's dummy sound
// driver; elsewhere it is skipped). The window's thread pumps it until the
// end of the clip.
TEST(CApiSdl, WindowAndSoundPlayToEnd) {
    tvx_output* window = nullptr;
    const tvx_result made = tvx_output_sdl_window("c_api_tests", 320, 240, &window);
    if (made == TVX_ERR_UNSUPPORTED) GTEST_SKIP() << tvx_last_error();
    ASSERT_EQ(TVX_OK, made) << tvx_last_error();
    tvx_output* sound = nullptr;
    ASSERT_EQ(TVX_OK, tvx_output_sdl_sound(48000, 2, &sound)) << tvx_last_error();
    Recorder rec;
    tvx_player* player = nullptr;
    tvx_media* media = nullptr;
    ASSERT_EQ(TVX_OK, tvx_player_create(TVX_API_VERSION, &Recorder::OnEvent, &rec, &player));
    ASSERT_EQ(TVX_OK, tvx_player_set_video_output(player, window));
    ASSERT_EQ(TVX_OK, tvx_player_set_audio_output(player, sound));
    ASSERT_EQ(TVX_OK, tvx_media_synthetic(64, 48, 25, 1, 25, 1, &media));
    ASSERT_EQ(TVX_OK, tvx_player_set_media(player, media));
    ASSERT_EQ(TVX_OK, tvx_player_start(player));
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    tvx_status status = TVX_STATUS_STOPPED;
    while (status != TVX_STATUS_END_OF_STREAM && std::chrono::steady_clock::now() < deadline) {
        tvx_key keys[8];
        size_t count = 0;
        ASSERT_EQ(TVX_OK, tvx_sdl_window_pump(window, 20, keys, 8, &count));  // the window's events
        ASSERT_EQ(TVX_OK, tvx_player_status(player, &status));
    }
    EXPECT_EQ(TVX_STATUS_END_OF_STREAM, status);
    EXPECT_EQ(TVX_ERR_INVALID_ARGUMENT, tvx_sdl_window_pump(sound, 0, nullptr, 0, nullptr));
    EXPECT_EQ(TVX_OK, tvx_player_release(player));
    {
        std::lock_guard<std::mutex> lock(rec.mutex);
        EXPECT_TRUE(rec.Saw(TVX_STATUS_PLAYING));
        EXPECT_TRUE(rec.errors.empty()) << rec.errors.front();
    }
    EXPECT_EQ(TVX_OK, tvx_output_release(sound));
    EXPECT_EQ(TVX_OK, tvx_output_release(window));
    EXPECT_EQ(TVX_OK, tvx_media_release(media));
}

}  // namespace
