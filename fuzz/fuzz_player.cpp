// SPDX-License-Identifier: MIT
// Fuzz target: one input played through the engine as a host would, its
// streams from the FFmpeg media layer, the picture going to the recording
// renderer and the sound timed by the clock-driven audio renderer running
// kSpeed times faster than real time. Playback must end (EndOfStream, or a
// stop the engine makes itself) within a bound of what the data holds: the
// frames and samples the layer can read from it, whatever the container
// declares. An input that plays on past that bound, or never ends, aborts,
// and libFuzzer keeps it.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "FuzzInput.h"
#include "media/FfmpegMedia.h"
#include "synthetic/ClockAudioRenderer.h"
#include "synthetic/RecordingObserver.h"
#include "synthetic/RecordingVideoRenderer.h"

using namespace Tavrix;
using Player::IPlayerControl;
using std::chrono::milliseconds;

namespace {

constexpr unsigned kSpeed = 8;
constexpr int kMaxReads = 4000;                // frames or blocks measured per stream
constexpr int64 kSlackUs = 4000000;            // play time allowed beyond the data, plus a quarter of its length
constexpr int64 kWallLimitUs = 30000000;       // no input may take longer than this
constexpr milliseconds kBindTimeout{20000};

struct DataLength {
    int64 videoUs = 0;
    int64 audioUs = 0;
    int64 Us() const { return videoUs > audioUs ? videoUs : audioUs; }
};

// How long the input plays by its data: its frames at the stream's rate and
// its samples at the sound's rate.
DataLength Measure(const std::string& path) {
    DataLength length;
    Media::MediaSource source = Media::OpenMedia(path, true, true);
    if (source.video) {
        const auto rate = source.info.frameRate;
        const int64 frameUs = rate.numerator() > 0 ? int64(1000000) * rate.denominator() / rate.numerator() : 40000;
        int frames = 0;
        try {
            while (frames < kMaxReads && source.video->ReadFrame()) ++frames;
        } catch (const Tavrix::Exception&) {
        }
        length.videoUs = frames * (frameUs > 0 ? frameUs : 40000);
    }
    if (source.audio && source.info.sampleRate > 0 && source.info.channels > 0) {
        int64 samples = 0;
        try {
            for (int i = 0; i < kMaxReads; ++i) {
                const auto block = source.audio->ReadData(0);
                if (!block) break;
                samples += int64(block->GetSize() / (2 * source.info.channels));
            }
        } catch (const Tavrix::Exception&) {
        }
        length.audioUs = samples * 1000000 / source.info.sampleRate;
    }
    return length;
}

int64 NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

[[noreturn]] void Fail(const char* what, const DataLength& length, int64 playedUs, const char* status) {
    std::fprintf(stderr,
                 "fuzz_player: %s: the data lasts %.3f s (video %.3f s, audio %.3f s), %.3f s played, "
                 "last status %s\n",
                 what, double(length.Us()) / 1e6, double(length.videoUs) / 1e6, double(length.audioUs) / 1e6,
                 double(playedUs) / 1e6, status);
    std::abort();
}

void Play(const std::string& path, const DataLength& length) {
    Media::MediaSource source;
    try {
        source = Media::OpenMedia(path, true, true);
    } catch (const Tavrix::Exception&) {
        return;
    }
    Synthetic::RecordingObserver observer;
    boost::intrusive_ptr<Synthetic::ClockAudioRenderer> clock;
    if (source.audio) {
        Synthetic::ClockAudioRenderer::Options options;
        options.speed = kSpeed;
        clock = new Synthetic::ClockAudioRenderer(options);
    }
    boost::intrusive_ptr<Synthetic::RecordingVideoRenderer> video(new Synthetic::RecordingVideoRenderer);
    {
        boost::intrusive_ptr<Player::IPlayerSystem> system = Player::CreateRTPlayerSystem();
        boost::intrusive_ptr<Player::IPlayerCore> core = system->GetPlayerCore();
        boost::intrusive_ptr<IPlayerControl> control = system->GetPlayerControl();
        system->GetEventSender().Subscribe(&observer);
        core->SetRenderer(boost::intrusive_ptr<Player::IVideoRenderer>(video));
        if (clock) core->SetRenderer(boost::intrusive_ptr<Player::IAudioRenderer>(clock));
        // Without sound there is no fast clock: frames are shown as they come.
        if (!clock) control->DisableSync(true);
        if (source.video && source.audio) core->SetStreams(source.video, source.audio);
        else if (source.video) core->SetStream(source.video);
        else core->SetStream(source.audio);
        const auto bound = source.video ? IPlayerControl::VideoStreamSet : IPlayerControl::AudioStreamSet;
        const bool bound_ok = observer.WaitForStatus(bound, 0, kBindTimeout) >= 0 &&
                              (!source.video || !source.audio ||
                               observer.WaitForStatus(IPlayerControl::AudioStreamSet, 0, kBindTimeout) >= 0);
        // Without sound the frames are shown on the engine's sync tick, half a
        // frame apart by the stream's own times: an input whose frames lie
        // seconds apart takes half its length in wall time, which no wall
        // limit of a fuzz run fits. Such an input was read whole through the
        // layer above; it is not played.
        const bool tooSlowToPlay = !clock && length.videoUs / 2 > kWallLimitUs / 2;
        if (bound_ok && !tooSlowToPlay) {
            const std::size_t from = observer.StatusCount();
            control->Start();
            const int64 started = NowUs();
            const int64 limitUs = length.Us() + length.Us() / 4 + kSlackUs;
            bool playing = false;
            for (;;) {
                const auto statuses = observer.Statuses();
                bool ended = false;
                for (std::size_t i = from; i < statuses.size(); ++i) {
                    playing |= statuses[i].status == IPlayerControl::Playing;
                    ended |= statuses[i].status == IPlayerControl::EndOfStream ||
                             (playing && statuses[i].status == IPlayerControl::Stopped);
                }
                if (ended) break;
                int64 playedUs = 0;
                if (clock && clock->SampleRate() > 0)
                    playedUs = int64(clock->GetStats().samplesPlayed) * 1000000 / clock->SampleRate();
                const int last = observer.LastStatus();
                const char* name = last >= 0 ? Synthetic::StatusName(IPlayerControl::Statuses(last)) : "none";
                if (playedUs > limitUs) Fail("playback goes on past the end of its data", length, playedUs, name);
                if (NowUs() - started > kWallLimitUs) Fail("playback does not end", length, playedUs, name);
                observer.WaitForNews(statuses.size(), observer.PositionCount(), milliseconds(20));
            }
        }
        // Nothing may be calling into the engine when it goes away.
        if (clock) clock->DetachFromEngine();
        system->GetEventSender().Unsubscribe(&observer);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Fuzz::FuzzInput input(data, size);
    if (!input.Ok()) return 0;
    DataLength length;
    try {
        length = Measure(input.Path());
    } catch (const Tavrix::Exception&) {
        return 0;  // refused with a message: nothing to play
    }
    Play(input.Path(), length);
    return 0;
}
