// SPDX-License-Identifier: MIT
// The C interface's entry points over the engine's public C++ interfaces and
// the host layers. Every entry point runs its body in TVX_GUARD, so that no
// exception crosses into C.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "Errors.h"
#include "Outputs.h"
#include "player/PlaybackRate.h"
#include "player/PlayerEngine.h"
#include "player/PlayerVersion.h"
#include "synthetic/ClockAudioRenderer.h"
#include "synthetic/SyntheticAudio.h"
#include "synthetic/SyntheticVideo.h"
#include "tavrix/player.h"
#ifdef TVX_HAVE_FFMPEG
#include "media/FfmpegMedia.h"
#endif
#ifdef TVX_HAVE_SDL
#include "sdl/SdlAudioRenderer.h"
#include "sdl/SdlVideoWindow.h"
#endif

using namespace Tavrix;
using Tavrix::CApi::Fail;
using Player::IPlayerControl;

namespace {
// Sizes m_published and bounds the loops over status bits. Bit s of a wait mask stands for status
// s, so the bits that count are (1 << 7) - 1 = 0x7F. The engine's status values and tvx_status
// must share one numbering, since they are converted by plain casts.
constexpr unsigned kStatusCount = 7;  // TVX_STATUS_STOPPED .. TVX_STATUS_END_OF_STREAM

// Turns the engine's events into tvx_event calls and records the statuses
// published for the waits. Called on the engine's publishing threads, one
// delivery at a time; waiters are host threads. m_mutex guards m_published.
class EventBridge final : public Player::IPlayerEventObserver {
public:
    // fn may be null: events are then still recorded for the waits, but Deliver calls nobody.
    EventBridge(tvx_event_fn fn, void* userData) : m_fn(fn), m_pUser(userData) {}

    void OnStatusChanged(IPlayerControl::Statuses status) override {
        // The cast makes a negative value huge, so this one comparison guards both ends of
        // m_published. A status outside the range is not recorded for waits, yet still goes to the
        // host's callback below.
        if (unsigned(status) < kStatusCount) {
            {
                // The flag is set under the mutex that Wait holds while it tests, so a waiter
                // cannot miss the flag and then sleep through the notification. The inner block
                // ends the lock before Deliver: a host callback running under m_mutex would stall
                // the waiters.
                std::lock_guard<std::mutex> lock(m_mutex);
                m_published[unsigned(status)] = true;
            }
            // Waiters may hold different masks, so all are woken; waking just one could pick a
            // thread that does not want this status and leave the right one asleep.
            m_changed.notify_all();
        }
        // Delivery comes last, after the waiters were told: a slow callback does not delay them,
        // and the callback may free this object.
        tvx_event event = Blank(TVX_EVENT_STATUS);
        event.status = tvx_status(status);
        Deliver(event);
    }
    void OnPositionChanged(int64 position) override {
        tvx_event event = Blank(TVX_EVENT_POSITION);
        event.position = position;
        Deliver(event);
    }
    void OnError(const Player::PlayerErrorReport& report) override {
        tvx_event event = Blank(TVX_EVENT_ERROR);
        event.error.source = tvx_error_source(report.source);
        // Both texts are borrowed from the report, not copied. A host that wants them after its
        // callback returns must copy them.
        event.error.operation = report.operation.c_str();
        // The code is derived from the source and the wording of the description, see ReportCode.
        event.error.code = CApi::ReportCode(int(report.source), report.description);
        event.error.text = report.description.c_str();
        Deliver(event);
    }

    // Waits as tvx_player_wait_status says; current() reads the engine's status.
    template <class Current>
    bool Wait(std::uint32_t mask, std::int64_t timeoutMs, Current current, tvx_status* reached) {
        // The test for both waits below, run with m_mutex held. It scans from the lowest status,
        // so that one wins when several match: with statuses 1 and 2 published and mask 0b110, the
        // first call reports 1 and clears its flag, and the next call reports 2.
        auto take = [&]() {
            // Runs under m_mutex, so current() must not lead back into OnStatusChanged on this
            // thread, which would lock the same mutex again.
            const unsigned now = unsigned(current());
            for (unsigned s = 0; s < kStatusCount; ++s) {
                if (!(mask & (1u << s))) continue;
                // The flag catches a status that came and went before the waiter looked; the
                // comparison catches one that is in force now though its flag was already taken. A
                // flag stays set until a wait takes it, so an earlier publication can satisfy a
                // later wait at once.
                if (m_published[s] || now == s) {
                    // One publication serves one wait. If two threads wait for the same status,
                    // the second gets through only while that status is still current or after it
                    // is published again.
                    m_published[s] = false;
                    if (reached) *reached = tvx_status(s);
                    return true;
                }
            }
            return false;
        };
        std::unique_lock<std::mutex> lock(m_mutex);
        // A negative timeout waits without limit. Both forms run take before sleeping, so a
        // timeout of 0 is a plain poll.
        if (timeoutMs < 0) {
            m_changed.wait(lock, take);
            return true;
        }
        // The result is that of the last run of take, so a status that arrives just as the time
        // runs out still counts as reached.
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), take);
    }

private:
    // Gives the fields an event type does not use harmless values: the texts are "" rather than
    // null and the position is TVX_NO_TIME, so a host can read them without looking at the type
    // first.
    static tvx_event Blank(tvx_event_type type) {
        tvx_event event{};
        event.type = type;
        event.position = TVX_NO_TIME;
        event.error.operation = "";
        event.error.text = "";
        return event;
    }
    // The bridge may be freed by the callback (tvx_player_release): nothing
    // of it is used after the call.
    void Deliver(const tvx_event& event) {
        const tvx_event_fn fn = m_fn;
        void* const user = m_pUser;
        if (!fn) return;
        // Must enclose the host's call: tvx_player_wait_status and tvx_wait_teardowns refuse to
        // run on a thread whose CallbackDepth() is above 0, because they would wait for the very
        // thread they block.
        CApi::CallbackScope scope;
        try {
            fn(user, &event);
        } catch (...) {
            // A C++ host's callback that raises loses only this delivery.
        }
    }

    // Const from construction on, so Deliver reads fn and the user pointer without taking m_mutex.
    const tvx_event_fn m_fn;
    void* const m_pUser;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // One flag for each status, indexed by its value; set by OnStatusChanged and cleared by Wait.
    // It is no queue: the same status published twice before a wait counts once.
    std::array<bool, kStatusCount> m_published{};
};

tvx_result Null(const char* what) { return Fail(TVX_ERR_INVALID_ARGUMENT, std::string(what) + " is null"); }
}  // namespace

// A player: the system, its engine, and the bridge of the host's callback.
// Its operations may be called from any thread; release happens once.
struct tvx_player {
    // Reset first in tvx_player_release, ahead of the other members, because letting go of the
    // system is what shuts the engine down.
    boost::intrusive_ptr<Player::IPlayerSystem> system;
    boost::intrusive_ptr<Player::PlayerCoreImpl> engine;  // kept until after the unsubscription
    // The engine's event sender is given this as a raw pointer, so the bridge must stay alive
    // until it has been unsubscribed.
    std::unique_ptr<EventBridge> bridge;
    // Atomic because Transport reads it on whatever thread the host uses, while
    // tvx_player_set_media may run on another. Once true it stays true.
    std::atomic<bool> hasMedia{false};
};

// Streams opened by the FFmpeg layer or made by the synthetic kit, with what
// the host is told about them. Immutable once made.
struct tvx_media {
    // Either stream may be empty; info.has_video and info.has_audio say which are there.
    boost::intrusive_ptr<Proc::IStreamVideo> video;
    boost::intrusive_ptr<Proc::IStreamAudio> audio;
    // These own the characters that tvx_media_info_get hands out, so the host's pointers last only
    // as long as this object.
    std::string container, note;
    // Its container and note pointers stay null here; they are filled in on the copy made for each
    // query.
    tvx_media_info info{};
};

// One output: a video renderer or an audio renderer, with the kind it is.
struct tvx_output {
    // Tells which members are set: VideoCallback and SdlWindow use video, the other three use
    // audio. The raw pointers below are non-null for their own kind only, so an entry point checks
    // kind before it follows sink or window.
    enum Kind { VideoCallback, ClockAudio, AudioSink, SdlWindow, SdlSound } kind;
    boost::intrusive_ptr<Player::IVideoRenderer> video;
    boost::intrusive_ptr<Player::IAudioRenderer> audio;
    // This and the raw pointers after it own nothing. They give access to the concrete class,
    // while the counted reference in video or audio keeps the renderer alive.
    CApi::CallbackVideo* callback = nullptr;  // VideoCallback: the renderer in `video`
    CApi::HostAudioSink* sink = nullptr;      // AudioSink: the renderer in `audio`
#ifdef TVX_HAVE_SDL
    Sdl::SdlVideoWindow* window = nullptr;    // SdlWindow: the renderer in `video`
#endif
};

namespace {
// A transport command: queued on the engine, after media is set.
template <class Command>
tvx_result Transport(tvx_player* player, const char* name, Command command) {
    if (!player) return Null("player");
    // Before the first media there is nothing to play, so the command is refused here and does not
    // reach the engine.
    if (!player->hasMedia) return Fail(TVX_ERR_WRONG_STATE, std::string(name) + ": no media is set");
    // TVX_OK says that the engine took the command, not that it has been carried out; the outcome
    // shows in the events or through tvx_player_wait_status.
    TVX_GUARD(name, command(*player->engine); return TVX_OK;)
}
}  // namespace

extern "C" {

const char* tvx_version(void) { return Player::GetPlayerVersionString(); }

int tvx_api_version(void) { return TVX_API_VERSION; }

tvx_result tvx_wait_teardowns(void) {
    // The depth belongs to the calling thread, so a callback running on another thread does not
    // make this call fail.
    if (CApi::CallbackDepth() > 0)
        return Fail(TVX_ERR_WRONG_STATE, "tvx_wait_teardowns: called inside a callback, where it would wait for itself");
    TVX_GUARD("tvx_wait_teardowns", Player::WaitForEngineTeardowns(); return TVX_OK;)
}

// ---- Media ----------------------------------------------------------------

tvx_result tvx_media_open(const char* path, const tvx_open_options* options, tvx_media** out) {
    // Checked ahead of the other arguments so that *out can be cleared at once: whatever fails
    // later, the host finds null there and not a stale pointer.
    if (!out) return Null("out");
    *out = nullptr;
    if (!path) return Null("path");
    // struct_size must at least cover a size_t. A struct the host zeroed without filling in its
    // size is refused here instead of being read as if it had no fields.
    if (options && options->struct_size < sizeof(size_t))
        return Fail(TVX_ERR_INVALID_ARGUMENT, "tvx_media_open: options->struct_size is not set");
#ifdef TVX_HAVE_FFMPEG
    // Only min(struct_size, sizeof given) bytes are copied: a host whose struct has 16 bytes gets
    // 16 copied and the rest left zero. Zero therefore has to mean the default in each option,
    // which is why the flags are negative (no_video, no_audio). For frame_cache_bytes a negative
    // value sets the cache size to 0, zero keeps the layer's own default, and a positive value is
    // used as given. The duration is the longer of the streams present; a missing one counts as 0.
    TVX_GUARD("tvx_media_open", {
        Media::OpenOptions open;
        // Fields beyond what the host's struct holds keep their defaults.
        tvx_open_options given{};
        if (options) std::memcpy(&given, options, std::min(options->struct_size, sizeof given));
        open.video = !given.no_video;
        open.audio = !given.no_audio;
        if (given.frame_cache_bytes < 0) open.frameCacheBytes = 0;
        else if (given.frame_cache_bytes > 0) open.frameCacheBytes = std::size_t(given.frame_cache_bytes);
        Media::MediaSource source = Media::OpenMedia(path, open);
        std::unique_ptr<tvx_media> media(new tvx_media());
        media->video = source.video;
        media->audio = source.audio;
        media->container = source.info.container;
        media->note = source.info.note;
        tvx_media_info& info = media->info;
        info.has_video = source.video ? 1 : 0;
        info.has_audio = source.audio ? 1 : 0;
        info.width = source.info.width;
        info.height = source.info.height;
        info.frame_rate_num = source.info.frameRate.numerator();
        info.frame_rate_den = source.info.frameRate.denominator();
        info.duration = std::max(source.video ? source.info.videoDuration : 0,
                                 source.audio ? source.info.audioDuration : 0);
        info.sample_rate = source.info.sampleRate;
        info.channels = source.info.channels;
        *out = media.release();
        return TVX_OK;
    })
#else
    (void)options;
    // The argument checks above still run in such a build, so a null path is reported the same way
    // with or without the layer.
    return Fail(TVX_ERR_UNSUPPORTED, "tvx_media_open: the library was built without the FFmpeg media layer");
#endif
}

tvx_result tvx_media_synthetic(unsigned width, unsigned height, int64_t fpsNum, int64_t fpsDen, int64_t frameCount,
                               int withAudio, tvx_media** out) {
    if (!out) return Null("out");
    *out = nullptr;
    // Zero needs its own test because 0 % 2 is 0 and would pass as even.
    if (width == 0 || height == 0 || width % 2 || height % 2 || width > 8192 || height > 8192)
        return Fail(TVX_ERR_INVALID_ARGUMENT, "tvx_media_synthetic: width and height must be even, 2 to 8192");
    // A zero denominator would make boost::rational throw, so it is turned away before the rates
    // are built.
    if (fpsNum <= 0 || fpsDen <= 0 || frameCount <= 0)
        return Fail(TVX_ERR_INVALID_ARGUMENT, "tvx_media_synthetic: the rate and the frame count must be positive");
    // The audio is made as long as the video, whose duration follows from the rate and frame
    // count. The reported rate goes through boost::rational, which reduces it: 50/2 comes back as
    // 25/1. Without audio the sample rate and channel count are reported as 0. The unique_ptr
    // holds the half-built media, so an exception frees it and *out stays null.
    TVX_GUARD("tvx_media_synthetic", {
        std::unique_ptr<tvx_media> media(new tvx_media());
        boost::intrusive_ptr<Synthetic::SyntheticVideoStream> video(
            new Synthetic::SyntheticVideoStream(width, height, boost::rational<int64>(fpsNum, fpsDen), frameCount));
        media->video = video;
        const int64 duration = video->GetDuration();
        if (withAudio) media->audio = new Synthetic::SyntheticAudioStream(duration);
        media->container = "synthetic";
        tvx_media_info& info = media->info;
        info.has_video = 1;
        info.has_audio = withAudio ? 1 : 0;
        info.width = width;
        info.height = height;
        const boost::rational<int64> rate(fpsNum, fpsDen);
        info.frame_rate_num = rate.numerator();
        info.frame_rate_den = rate.denominator();
        info.duration = duration;
        info.sample_rate = withAudio ? Synthetic::SyntheticAudioStream::kSampleRate : 0;
        info.channels = withAudio ? Synthetic::SyntheticAudioStream::kChannels : 0;
        *out = media.release();
        return TVX_OK;
    })
}

tvx_result tvx_media_info_get(const tvx_media* media, tvx_media_info* info) {
    if (!media) return Null("media");
    if (!info) return Null("info");
    // The host sets struct_size before the call; it is the limit on how much may be written into
    // its struct.
    if (info->struct_size < sizeof(size_t))
        return Fail(TVX_ERR_INVALID_ARGUMENT, "tvx_media_info_get: info->struct_size is not set");
    // A copy, so that the text pointers can be filled in without changing the shared media object.
    tvx_media_info full = media->info;
    // Points into the media's own string: valid until tvx_media_release, after which the host must
    // not use it. The same goes for note.
    full.container = media->container.c_str();
    full.note = media->note.c_str();
    // Bounded by both sizes. A smaller host struct is not overrun, and in a larger one the bytes
    // past this library's struct are left as they were.
    const size_t size = std::min(info->struct_size, sizeof full);
    // The copy below starts with struct_size itself, so the host's value is put back first;
    // otherwise it would be overwritten with the 0 stored in media->info.
    full.struct_size = info->struct_size;
    std::memcpy(info, &full, size);
    return TVX_OK;
}

tvx_result tvx_media_release(tvx_media* media) {
    // Deleting null does nothing, so a null media is accepted. The handle drops its own references
    // to the streams; a stream lives on while somebody else holds one.
    TVX_GUARD("tvx_media_release", delete media; return TVX_OK;)
}

// ---- Outputs --------------------------------------------------------------

tvx_result tvx_output_video_callback(tvx_video_fn fn, void* userData, tvx_output** out) {
    if (!out) return Null("out");
    *out = nullptr;
    if (!fn) return Null("fn");
    // The renderer is kept twice: video owns a reference, and callback lets tvx_output_release
    // reach Close(). If creating the renderer throws, the unique_ptr frees the output and *out
    // stays null.
    TVX_GUARD("tvx_output_video_callback", {
        std::unique_ptr<tvx_output> output(new tvx_output{tvx_output::VideoCallback, {}, {}});
        output->callback = new CApi::CallbackVideo(fn, userData);
        output->video = output->callback;
        *out = output.release();
        return TVX_OK;
    })
}

tvx_result tvx_output_clock_audio(unsigned speed, tvx_output** out) {
    if (!out) return Null("out");
    *out = nullptr;
    // Only the upper end is checked; a speed of 0 is passed on in the renderer's options.
    if (speed > 1000) return Fail(TVX_ERR_INVALID_ARGUMENT, "tvx_output_clock_audio: speed is above 1000");
    TVX_GUARD("tvx_output_clock_audio", {
        std::unique_ptr<tvx_output> output(new tvx_output{tvx_output::ClockAudio, {}, {}});
        Synthetic::ClockAudioRenderer::Options options;
        options.speed = speed;
        output->audio = new Synthetic::ClockAudioRenderer(options);
        *out = output.release();
        return TVX_OK;
    })
}

tvx_result tvx_output_audio_sink(tvx_output** out) {
    if (!out) return Null("out");
    *out = nullptr;
    // The sink is stored both as the audio renderer the engine will play into and as the pointer
    // through which tvx_audio_sink_read and tvx_audio_sink_format reach it.
    TVX_GUARD("tvx_output_audio_sink", {
        std::unique_ptr<tvx_output> output(new tvx_output{tvx_output::AudioSink, {}, {}});
        output->sink = new CApi::HostAudioSink();
        output->audio = output->sink;
        *out = output.release();
        return TVX_OK;
    })
}

tvx_result tvx_audio_sink_read(tvx_output* sink, int16_t* buf, size_t frames, size_t* played) {
    // Cleared before the checks, so a host that ignores the result code sees 0 frames played after
    // a refused call.
    if (played) *played = 0;
    if (!sink) return Null("sink");
    // For the other kinds the sink member is null, so this check must come before the read.
    if (sink->kind != tvx_output::AudioSink)
        return Fail(TVX_ERR_INVALID_ARGUMENT, "tvx_audio_sink_read: the output is not an audio sink");
    // A null buffer is accepted when no frames are asked for.
    if (!buf && frames) return Null("buf");
    TVX_GUARD("tvx_audio_sink_read", sink->sink->Read(buf, frames, played); return TVX_OK;)
}

tvx_result tvx_audio_sink_format(tvx_output* sink, int* rate, unsigned* channels) {
    if (!sink) return Null("sink");
    if (sink->kind != tvx_output::AudioSink)
        return Fail(TVX_ERR_INVALID_ARGUMENT, "tvx_audio_sink_format: the output is not an audio sink");
    TVX_GUARD("tvx_audio_sink_format", sink->sink->Format(rate, channels); return TVX_OK;)
}

tvx_result tvx_output_sdl_window(const char* title, unsigned width, unsigned height, tvx_output** out) {
    if (!out) return Null("out");
    *out = nullptr;
    if (width == 0 || height == 0) return Fail(TVX_ERR_INVALID_ARGUMENT, "tvx_output_sdl_window: a size is 0");
#ifdef TVX_HAVE_SDL
    // Create reports failure by a null window and a text, not only by raising, so the text is
    // passed on to the host here. window is a plain pointer for tvx_sdl_window_pump; video holds
    // the reference.
    TVX_GUARD("tvx_output_sdl_window", {
        std::string error;
        boost::intrusive_ptr<Sdl::SdlVideoWindow> window =
            Sdl::SdlVideoWindow::Create(title ? title : "Tavrix Player", width, height, &error);
        if (!window) return Fail(TVX_ERR_UNSUPPORTED, "tvx_output_sdl_window: " + error);
        std::unique_ptr<tvx_output> output(new tvx_output{tvx_output::SdlWindow, {}, {}});
        output->window = window.get();
        output->video = window;
        *out = output.release();
        return TVX_OK;
    })
#else
    (void)title;
    return Fail(TVX_ERR_UNSUPPORTED, "tvx_output_sdl_window: the library was built without the SDL layer");
#endif
}

tvx_result tvx_sdl_window_pump(tvx_output* window, int timeoutMs, tvx_key* keys, size_t capacity, size_t* count) {
    if (count) *count = 0;
    if (!window) return Null("window");
    // Also keeps the window member from being followed when it is null. Without the SDL layer no
    // output of this kind can be made, so real outputs are turned away here.
    if (window->kind != tvx_output::SdlWindow)
        return Fail(TVX_ERR_INVALID_ARGUMENT, "tvx_sdl_window_pump: the output is not an SDL window");
    if (!keys && capacity) return Null("keys");
#ifdef TVX_HAVE_SDL
    // A negative timeout is treated as 0. At most capacity keys are handed over, and count tells
    // how many were stored, not how many were pressed.
    TVX_GUARD("tvx_sdl_window_pump", {
        const std::vector<Sdl::Key> pressed = window->window->Pump(std::chrono::milliseconds(std::max(timeoutMs, 0)));
        size_t n = 0;
        for (Sdl::Key key : pressed) {
            // Keys that do not fit are dropped, not kept for the next call: with 5 pressed and a
            // capacity of 3, the host gets the first 3 and a count of 3. This also protects a null
            // keys with a capacity of 0.
            if (n == capacity) break;
            // A plain cast, so Sdl::Key and tvx_key must keep the same numbers.
            keys[n++] = tvx_key(int(key));
        }
        if (count) *count = n;
        return TVX_OK;
    })
#else
    (void)timeoutMs;
    return Fail(TVX_ERR_UNSUPPORTED, "tvx_sdl_window_pump: the library was built without the SDL layer");
#endif
}

tvx_result tvx_output_sdl_sound(int rate, unsigned channels, tvx_output** out) {
    if (!out) return Null("out");
    *out = nullptr;
    // Checked ahead of the build switch, so bad values give the same error with or without the SDL
    // layer.
    if (rate <= 0 || channels == 0 || channels > 8)
        return Fail(TVX_ERR_INVALID_ARGUMENT, "tvx_output_sdl_sound: the rate or channel count is out of range");
#ifdef TVX_HAVE_SDL
    TVX_GUARD("tvx_output_sdl_sound", {
        std::string error;
        boost::intrusive_ptr<Sdl::SdlAudioRenderer> sound = Sdl::SdlAudioRenderer::Create(rate, channels, &error);
        if (!sound) return Fail(TVX_ERR_UNSUPPORTED, "tvx_output_sdl_sound: " + error);
        std::unique_ptr<tvx_output> output(new tvx_output{tvx_output::SdlSound, {}, {}});
        output->audio = sound;
        *out = output.release();
        return TVX_OK;
    })
#else
    return Fail(TVX_ERR_UNSUPPORTED, "tvx_output_sdl_sound: the library was built without the SDL layer");
#endif
}

tvx_result tvx_output_release(tvx_output* output) {
    if (!output) return TVX_OK;
    // Close() has to come before the delete, as the renderer is reached through the output. For
    // the other kinds callback is null and only the handle's reference is dropped.
    TVX_GUARD("tvx_output_release", {
        // The engine keeps its own reference to a bound renderer; only the
        // callback is cut off here, so the host may free its user data.
        if (output->callback) output->callback->Close();
        delete output;
        return TVX_OK;
    })
}

// ---- Player ---------------------------------------------------------------

tvx_result tvx_player_create(int apiVersion, tvx_event_fn fn, void* userData, tvx_player** out) {
    if (!out) return Null("out");
    *out = nullptr;
    // Versions from 1 up to this library's own are accepted. A host built for a newer one is
    // refused at once, since it may count on things this library does not have.
    if (apiVersion <= 0 || apiVersion > TVX_API_VERSION)
        return Fail(TVX_ERR_UNSUPPORTED, "tvx_player_create: API version " + std::to_string(apiVersion) +
                                             " asked for; this library has version " + std::to_string(TVX_API_VERSION));
    // Subscribe comes last because it hands out a raw pointer to the bridge. If an earlier step
    // fails, the unique_ptr can destroy the player while nothing refers to the bridge yet. The
    // cast is needed since the other entry points call PlayerCoreImpl directly; another kind of
    // core is refused.
    TVX_GUARD("tvx_player_create", {
        std::unique_ptr<tvx_player> player(new tvx_player());
        player->bridge.reset(new EventBridge(fn, userData));
        player->system = Player::CreateRTPlayerSystem();
        boost::intrusive_ptr<Player::IPlayerCore> core = player->system->GetPlayerCore();
        player->engine = dynamic_cast<Player::PlayerCoreImpl*>(core.get());
        if (!player->engine) return Fail(TVX_ERR_INTERNAL, "tvx_player_create: the engine is not the library's own");
        player->engine->GetEventSender().Subscribe(player->bridge.get());
        *out = player.release();
        return TVX_OK;
    })
}

// No other thread may still be inside a call on this player, tvx_player_wait_status included: the
// handle and the bridge whose mutex it uses are freed here.
tvx_result tvx_player_release(tvx_player* player) {
    if (!player) return TVX_OK;
    try {
        // As PlayerHelper does: the system first, which shuts the engine down
        // when outside a callback (every publishing thread has ended when it
        // returns) and hands the shutdown to a teardown thread inside one;
        // then the bridge is removed, and is called no more.
        player->system.reset();
        // Works after the system is gone only because the player holds its own reference to the
        // engine, and with it the event sender. Deleting the player before this line would leave
        // the sender with a dangling observer.
        player->engine->GetEventSender().Unsubscribe(player->bridge.get());
        delete player;
        return TVX_OK;
    } catch (...) {
        return CApi::FailCurrentException("tvx_player_release");
    }
}

tvx_result tvx_player_set_media(tvx_player* player, tvx_media* media) {
    if (!player) return Null("player");
    if (!media) return Null("media");
    // The flag is set after SetStreams has returned. If that raises, a player without media goes
    // on refusing transport commands.
    TVX_GUARD("tvx_player_set_media", {
        player->engine->SetStreams(media->video, media->audio);
        player->hasMedia = true;
        return TVX_OK;
    })
}

tvx_result tvx_player_set_video_output(tvx_player* player, tvx_output* output) {
    if (!player) return Null("player");
    // A null output is allowed and unbinds the current one; only an output without a video
    // renderer is an error.
    if (output && !output->video)
        return Fail(TVX_ERR_INVALID_ARGUMENT, "tvx_player_set_video_output: the output is an audio output");
    // The empty pointer is spelled with its type: it gives both branches one type and selects the
    // video form of SetRenderer, where a bare null would not say which renderer to remove.
    TVX_GUARD("tvx_player_set_video_output",
              player->engine->SetRenderer(output ? output->video : boost::intrusive_ptr<Player::IVideoRenderer>());
              return TVX_OK;)
}

tvx_result tvx_player_set_audio_output(tvx_player* player, tvx_output* output) {
    if (!player) return Null("player");
    if (output && !output->audio)
        return Fail(TVX_ERR_INVALID_ARGUMENT, "tvx_player_set_audio_output: the output is a video output");
    // As for video: the typed empty pointer makes a null output remove the audio renderer and
    // leave the video one alone.
    TVX_GUARD("tvx_player_set_audio_output",
              player->engine->SetRenderer(output ? output->audio : boost::intrusive_ptr<Player::IAudioRenderer>());
              return TVX_OK;)
}


tvx_result tvx_player_start(tvx_player* p) {
    return Transport(p, "tvx_player_start", [](Player::PlayerCoreImpl& e) { e.Start(); });
}
tvx_result tvx_player_pause(tvx_player* p) {
    // A pause is the engine's Stop.
    return Transport(p, "tvx_player_pause", [](Player::PlayerCoreImpl& e) { e.Stop(); });
}
tvx_result tvx_player_resume(tvx_player* p) {
    // The same engine call as tvx_player_start, so the two are interchangeable; only the name in
    // error texts differs.
    return Transport(p, "tvx_player_resume", [](Player::PlayerCoreImpl& e) { e.Start(); });
}
tvx_result tvx_player_seek(tvx_player* p, int64_t position) {
    // TVX_NO_TIME marks the absence of a position, so it cannot be a target. Other values,
    // negative ones included, go to the engine unchecked.
    if (position == TVX_NO_TIME) return Fail(TVX_ERR_INVALID_ARGUMENT, "tvx_player_seek: the position is TVX_NO_TIME");
    return Transport(p, "tvx_player_seek", [position](Player::PlayerCoreImpl& e) { e.SetPosition(position); });
}
tvx_result tvx_player_step_next(tvx_player* p) {
    return Transport(p, "tvx_player_step_next", [](Player::PlayerCoreImpl& e) { e.GoToNextFrame(); });
}
tvx_result tvx_player_step_prev(tvx_player* p) {
    return Transport(p, "tvx_player_step_prev", [](Player::PlayerCoreImpl& e) { e.GoToPrevFrame(); });
}
tvx_result tvx_player_step_first(tvx_player* p) {
    return Transport(p, "tvx_player_step_first", [](Player::PlayerCoreImpl& e) { e.GoToFirstFrame(); });
}
tvx_result tvx_player_step_last(tvx_player* p) {
    return Transport(p, "tvx_player_step_last", [](Player::PlayerCoreImpl& e) { e.GoToLastFrame(); });
}
tvx_result tvx_player_reread(tvx_player* p) {
    return Transport(p, "tvx_player_reread", [](Player::PlayerCoreImpl& e) { e.RereadLastImageAndDisplay(); });
}

tvx_result tvx_player_set_buffer_size(tvx_player* player, unsigned frames) {
    if (!player) return Null("player");
    TVX_GUARD("tvx_player_set_buffer_size", player->engine->SetBufferSize(frames); return TVX_OK;)
}

tvx_result tvx_player_set_sync(tvx_player* player, int on) {
    if (!player) return Null("player");
    // The sense is reversed: the engine's switch turns sync off, so on == 0 becomes
    // DisableSync(true) and a non-zero on becomes DisableSync(false).
    TVX_GUARD("tvx_player_set_sync", player->engine->DisableSync(on == 0); return TVX_OK;)
}

tvx_result tvx_player_set_pacing(tvx_player* player, tvx_pacing pacing) {
    if (!player) return Null("player");
    // A C caller can pass an arbitrary integer as the enum. Without this check an unknown value
    // would silently select OnTick in the conditional below.
    if (pacing != TVX_PACING_ON_TICK && pacing != TVX_PACING_ON_TIME)
        return Fail(TVX_ERR_INVALID_ARGUMENT, "tvx_player_set_pacing: unknown pacing");
    TVX_GUARD("tvx_player_set_pacing",
              player->engine->SetPacing(pacing == TVX_PACING_ON_TIME ? Player::PlayerCoreImpl::Pacing::OnTime
                                                                     : Player::PlayerCoreImpl::Pacing::OnTick);
              return TVX_OK;)
}

tvx_result tvx_player_set_rate(tvx_player* player, double rate) {
    if (!player) return Null("player");
    // Checked here so that NaN and the infinities get the C interface's own message.
    if (!(rate >= Player::kMinPlaybackRate && rate <= Player::kMaxPlaybackRate))
        return Fail(TVX_ERR_INVALID_ARGUMENT, "tvx_player_set_rate: the rate must be from 0.25 to 4");
    // Both limits themselves are accepted. NaN compares false with everything, so the negated
    // range test above catches it; written as rate < min || rate > max it would let NaN through to
    // the engine.
    TVX_GUARD("tvx_player_set_rate", player->engine->SetRate(rate); return TVX_OK;)
}

tvx_result tvx_player_get_rate(const tvx_player* player, double* rate) {
    if (!player) return Null("player");
    if (!rate) return Null("rate");
    TVX_GUARD("tvx_player_get_rate", *rate = player->engine->GetRate(); return TVX_OK;)
}

tvx_result tvx_player_audio_at_rate(const tvx_player* player, int* atRate) {
    if (!player) return Null("player");
    if (!atRate) return Null("at_rate");
    TVX_GUARD("tvx_player_audio_at_rate", *atRate = player->engine->IsAudioAtRate() ? 1 : 0; return TVX_OK;)
}

tvx_result tvx_player_status(const tvx_player* player, tvx_status* status) {
    if (!player) return Null("player");
    if (!status) return Null("status");
    // A plain cast, relying on the same shared numbering as the status events.
    TVX_GUARD("tvx_player_status", *status = tvx_status(player->engine->GetStatus()); return TVX_OK;)
}

tvx_result tvx_player_position(const tvx_player* player, int64_t* position) {
    if (!player) return Null("player");
    if (!position) return Null("position");
    TVX_GUARD("tvx_player_position", *position = player->engine->GetPlayPosition(); return TVX_OK;)
}

tvx_result tvx_player_duration(const tvx_player* player, int64_t* duration) {
    if (!player) return Null("player");
    if (!duration) return Null("duration");
    TVX_GUARD("tvx_player_duration", *duration = player->engine->GetDuration(); return TVX_OK;)
}

tvx_result tvx_player_wait_status(tvx_player* player, uint32_t mask, int64_t timeoutMs, tvx_status* reached) {
    if (!player) return Null("player");
    // Bits above the known statuses do not count: 0x80 alone is refused, since no status could end
    // that wait, while 0x81 passes and waits for status 0 only.
    if ((mask & ((1u << kStatusCount) - 1)) == 0)
        return Fail(TVX_ERR_INVALID_ARGUMENT, "tvx_player_wait_status: the mask names no status");
    if (CApi::CallbackDepth() > 0)
        return Fail(TVX_ERR_WRONG_STATE,
                    "tvx_player_wait_status: called inside a callback, whose thread would publish the status");
    // The timeout branch is reached only with timeoutMs of 0 or more, because a negative one waits
    // until a status matches. On a timeout *reached is left unwritten, so the host should read it
    // only after TVX_OK.
    TVX_GUARD("tvx_player_wait_status", {
        Player::PlayerCoreImpl& engine = *player->engine;
        if (player->bridge->Wait(mask, timeoutMs, [&] { return engine.GetStatus(); }, reached)) return TVX_OK;
        return Fail(TVX_ERR_TIMEOUT, "tvx_player_wait_status: the status did not come within " +
                                         std::to_string(timeoutMs) + " ms");
    })
}

}  // extern "C"
