// SPDX-License-Identifier: MIT
// Stream binding: the synchronous setters, what a video or an audio binding
// resets, the renderer calls around it, failures of the stream's format
// queries, and the read accessors.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "fixture/EngineHarness.h"

namespace Tavrix {
namespace Player {
namespace Testing {

namespace {

using Calls = std::vector<std::string>;

boost::intrusive_ptr<ScriptedAudioStream> AudioWithFormat(Tavrix::Conf::SampleFormats format, int64 start = 0) {
    return ScriptedAudioStream::MakeUniform(
        100, 40000, start, Tavrix::Conf::SampleInfo(format, 48000, Tavrix::Conf::ChannelLayoutStereo));
}

boost::intrusive_ptr<ScriptedVideoStream> VideoWithRate(boost::rational<int64> rate, unsigned width = 640,
                                                         unsigned height = 480) {
    VideoFormat format;
    format.width = width;
    format.height = height;
    format.frameRate = rate;
    return ScriptedVideoStream::Create(UniformUnits(50, 40000), format);
}

// A sound-card style audio renderer: once started, its own thread pulls
// blocks from the provider; StopPlayback waits until a pull in progress has
// returned, as a device callback API does. It reports playing only once a
// block has been delivered, so a renderer still waiting for its first block
// is not playing yet. Its thread runs the pulls; the engine's threads call
// the interface; one mutex guards the state.
class PullingAudioRenderer final : public IAudioRenderer {
public:
    static boost::intrusive_ptr<PullingAudioRenderer> Create() {
        return boost::intrusive_ptr<PullingAudioRenderer>(new PullingAudioRenderer());
    }

    bool Initialize(IAudioDataProvider* provider) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_provider = provider;
        return false;
    }
    bool StartPlayback(IAudioRendererObserver*) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pulling = true;
        ++m_starts;
        if (!m_thread.joinable()) m_thread = std::thread([this] { PullProc(); });
        m_changed.notify_all();
        return true;
    }
    void StopPlayback() override {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_pulling = false;
        ++m_stopsEntered;
        m_changed.notify_all();
        if (!m_changed.wait_for(lock, kGuardTimeout, [&] { return !m_inPull; })) m_stopTimedOut = true;
        m_delivered = false;
    }
    bool IsPlaying() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_pulling && m_delivered;
    }
    void SetTime(int64) override {}
    int64 GetTime() override { return 0; }

    // Test thread.
    bool WaitForStopEntered(long n) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kGuardTimeout, [&] { return m_stopsEntered >= n; });
    }
    bool WaitForStarts(long n) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kGuardTimeout, [&] { return m_starts >= n; });
    }
    bool StopTimedOut() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_stopTimedOut;
    }
    // Ends the pull thread; call once the engine no longer uses the renderer.
    void Shutdown() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_quit = true;
            m_changed.notify_all();
        }
        if (m_thread.joinable()) m_thread.join();
    }

    TAVRIX_IMPLEMENT_REFCOUNT(PullingAudioRenderer)

private:
    PullingAudioRenderer() = default;
    ~PullingAudioRenderer() override { Shutdown(); }

    void PullProc() {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [&] { return m_quit || (m_pulling && m_provider); });
            if (m_quit) return;
            IAudioDataProvider* provider = m_provider;
            m_inPull = true;
            lock.unlock();
            boost::intrusive_ptr<Tavrix::Proc::IDataAudio> block = provider->GetAudioData();
            lock.lock();
            m_inPull = false;
            if (block)
                m_delivered = true;
            else
                m_pulling = false;  // nothing left: idle until the next start
            m_changed.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    IAudioDataProvider* m_provider = nullptr;
    bool m_pulling = false;
    bool m_inPull = false;
    bool m_delivered = false;
    bool m_quit = false;
    bool m_stopTimedOut = false;
    long m_stopsEntered = 0;
    long m_starts = 0;
    std::thread m_thread;
    RefCountImpl m_refCount;
};

}  // namespace

// --- the synchronous setters -----------------------------------------------------------

TEST(BindingSetters, BothStreamsPublishVideoThenAudioAndTheStatusReadsAudioStreamSet) {
    LiveSnapshot live;
    {
        EngineHarness h;
        h.BindRenderers(true);
        auto video = ScriptedVideoStream::MakeUniform(250, 40000);
        auto audio = ScriptedAudioStream::MakeUniform(300, 40000);
        // Each status is published after its stream is in place.
        bool videoBoundAtFirst = false, audioBoundAtSecond = false;
        h.observer.SetStatusHook([&](IPlayerControl::Statuses s) {
            if (s == IPlayerControl::VideoStreamSet) videoBoundAtFirst = h.engine->GetVideoStream() == video;
            if (s == IPlayerControl::AudioStreamSet) audioBoundAtSecond = h.engine->GetAudioStream() == audio;
        });
        h.engine->SetStreamsSync(video, audio);
        h.observer.SetStatusHook(nullptr);
        EXPECT_EQ(h.observer.Statuses(), (StatusList{IPlayerControl::VideoStreamSet, IPlayerControl::AudioStreamSet}));
        EXPECT_EQ(h.engine->GetStatus(), IPlayerControl::AudioStreamSet);
        EXPECT_TRUE(videoBoundAtFirst);
        EXPECT_TRUE(audioBoundAtSecond);
        EXPECT_EQ(h.engine->GetVideoStream(), video);
        EXPECT_EQ(h.engine->GetAudioStream(), audio);
        EXPECT_EQ(h.engine->GetDuration(), 12000000);
    }
    EXPECT_EQ(live.Leaks(), "");
}

TEST(BindingSetters, AsynchronousSetStreamsOfTheHostInterface) {
    EngineHarness h;
    h.BindRenderers(true);
    boost::intrusive_ptr<IPlayerCore> core(h.engine.get());
    core->SetStreams(ScriptedVideoStream::MakeUniform(10, 40000), ScriptedAudioStream::MakeUniform(10, 40000));
    ASSERT_TRUE(h.observer.WaitForStatus(IPlayerControl::AudioStreamSet));
    EXPECT_EQ(h.observer.Statuses(), (StatusList{IPlayerControl::VideoStreamSet, IPlayerControl::AudioStreamSet}));
    // Published on the worker, not on the host's thread.
    EXPECT_NE(h.observer.Events().front().thread, std::this_thread::get_id());
}

TEST(BindingSetters, BindingStopsPlaybackFirst) {
    EngineHarness h;
    h.BindRenderers(true);
    h.engine->SetStreamsSync(ScriptedVideoStream::MakeUniform(1000, 40000), ScriptedAudioStream::MakeUniform(1000, 40000));
    h.engine->StartSync();
    ASSERT_TRUE(h.observer.WaitForStatus(IPlayerControl::Playing));
    h.observer.Mark();
    h.engine->SetStreamSync(ScriptedVideoStream::MakeUniform(1000, 40000));
    const StatusList statuses = h.observer.Statuses();
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.front(), IPlayerControl::Stopping);
    EXPECT_EQ(statuses.back(), IPlayerControl::VideoStreamSet);
    EXPECT_FALSE(h.access.HasVideoThread());
    EXPECT_FALSE(h.access.Paused());
}

// --- video binding ----------------------------------------------------------------------

TEST(BindingVideo, NullStreamUnbindsAndLeavesAnEmptyBuffer) {
    LiveSnapshot live;
    {
        EngineHarness h;
        h.BindRenderers();
        auto stream = ScriptedVideoStream::MakeUniform(50, 40000);
        h.engine->SetStreamSync(stream);
        // The new reader waits for its first wake-up, then fills the buffer;
        // a frame becomes the current one.
        PlayerSetEvent(h.access.ReadEvent());
        ASSERT_TRUE(stream->WaitForReads(10));
        h.engine->GoToNextFrameSync();
        ASSERT_NE(h.engine->GetCurrentImage(), nullptr);
        ASSERT_TRUE(h.access.ReadThreadRunning());

        h.observer.Mark();
        h.engine->SetStreamSync(boost::intrusive_ptr<Tavrix::Proc::IStreamVideo>());
        EXPECT_EQ(h.engine->GetVideoStream(), nullptr);
        EXPECT_FALSE(h.access.HasReadThread());
        EXPECT_FALSE(h.access.ReadThreadRunning());
        // The reader was stopped before the buffer was cleared: the entry its
        // stop leaves behind went with the rest.
        EXPECT_EQ(h.access.BufferedCount(), 0u);
        EXPECT_EQ(h.engine->GetCurrentImage(), nullptr);
        EXPECT_FALSE(h.access.VideoEnded());
        EXPECT_EQ(h.observer.Statuses(), StatusList{IPlayerControl::VideoStreamSet});
        EXPECT_EQ(stream->GetRefCount(), 1u);
    }
    EXPECT_EQ(live.Leaks(), "");
}

TEST(BindingVideo, BufferSizeDecidesWhetherAReaderStarts) {
    EngineHarness h;
    h.BindRenderers();
    h.engine->SetBufferSize(0);
    auto direct = ScriptedVideoStream::MakeUniform(50, 40000);
    h.engine->SetStreamSync(direct);
    EXPECT_FALSE(h.access.HasReadThread());
    EXPECT_FALSE(h.access.ReadThreadRunning());
    // A later size does not start one for the bound stream.
    h.engine->SetBufferSize(10);
    EXPECT_FALSE(h.access.HasReadThread());
    EXPECT_EQ(direct->Reads(), 0);

    std::vector<UnitSpec> firstUnits = UniformUnits(50, 40000);
    for (UnitSpec& u : firstUnits) u.tag = 1;
    auto first = ScriptedVideoStream::Create(firstUnits);
    h.engine->SetStreamSync(first);
    EXPECT_TRUE(h.access.HasReadThread());
    PlayerSetEvent(h.access.ReadEvent());
    ASSERT_TRUE(first->WaitForReads(10));

    // Rebinding replaces the reader: the old one ends before the buffer is
    // cleared, so the new buffer holds the new stream's frames from its first.
    std::vector<UnitSpec> secondUnits = UniformUnits(50, 40000);
    for (UnitSpec& u : secondUnits) u.tag = 2;
    auto second = ScriptedVideoStream::Create(secondUnits);
    h.engine->SetStreamSync(second);
    const long firstReads = first->Reads();
    EXPECT_TRUE(h.access.HasReadThread());
    EXPECT_TRUE(h.access.ReadThreadRunning());
    PlayerSetEvent(h.access.ReadEvent());
    ASSERT_TRUE(second->WaitForReads(10));
    boost::intrusive_ptr<Tavrix::Proc::IDataVideo> frame;
    ASSERT_TRUE(h.access.RetrieveBufferedImage(frame, true));
    ASSERT_NE(frame, nullptr);
    auto* scripted = dynamic_cast<ScriptedFrame*>(frame.get());
    ASSERT_NE(scripted, nullptr);
    EXPECT_EQ(scripted->Tag(), 2);
    EXPECT_EQ(scripted->Index(), 0);
    EXPECT_EQ(first->Reads(), firstReads);
    EXPECT_EQ(first->GetRefCount(), 1u);
}

TEST(BindingVideo, FrameRateSetsTheAverageFrameDurationAndEmptiesTheHistory) {
    struct Case {
        boost::rational<int64> rate;
        double expected;
    };
    const Case cases[] = {
        {boost::rational<int64>(25), 40000.0},
        {boost::rational<int64>(30000, 1001), 1000000.0 / (30000.0 / 1001.0)},
        // No usable rate: a sound default, never infinity or a negative duration.
        {boost::rational<int64>(0), 40000.0},
        {boost::rational<int64>(-25), 40000.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(boost::rational_cast<double>(c.rate));
        EngineHarness h;
        h.BindRenderers();
        h.engine->SetStreamSync(ScriptedVideoStream::MakeUniform(10, 20000));
        h.access.UpdateAvgFrameDuration(20000);
        ASSERT_GT(h.access.FrameDurationCount(), 0u);
        h.engine->SetStreamSync(VideoWithRate(c.rate));
        EXPECT_DOUBLE_EQ(h.access.AvgFrameDuration(), c.expected);
        EXPECT_EQ(h.access.FrameDurationCount(), 0u);
        EXPECT_GE(h.access.SyncPeriodMs(), 1u);
    }
}

TEST(BindingVideo, VideoStreamWithoutFormatGetsTheDefaultDurationAndZeroSize) {
    EngineHarness h;
    h.BindRenderers();
    h.engine->SetStreamSync(ScriptedVideoStream::Create(UniformUnits(10, 40000), std::nullopt));
    EXPECT_DOUBLE_EQ(h.access.AvgFrameDuration(), 40000.0);
    EXPECT_EQ(h.video->ImageSizes(), (std::vector<std::pair<unsigned, unsigned>>{{0u, 0u}}));
}

TEST(BindingVideo, TellsTheRendererTheFrameSizeOnce) {
    EngineHarness h;
    h.BindRenderers();
    h.engine->SetStreamSync(VideoWithRate(25, 1920, 1080));
    EXPECT_EQ(h.video->ImageSizes(), (std::vector<std::pair<unsigned, unsigned>>{{1920u, 1080u}}));
    // Unbinding tells it nothing.
    h.engine->SetStreamSync(boost::intrusive_ptr<Tavrix::Proc::IStreamVideo>());
    EXPECT_EQ(h.video->ImageSizes().size(), 1u);
}

TEST(BindingVideo, NextFrameTimeAndEndFlagFollowTheNewStream) {
    EngineHarness h;
    h.BindRenderers();
    auto stream = ScriptedVideoStream::MakeUniform(2, 40000);
    h.engine->SetStreamSync(stream);
    // Two frames, then the end of the stream.
    EXPECT_TRUE(h.access.ReadImage());
    EXPECT_TRUE(h.access.ReadImage());
    h.access.ReadImage();
    ASSERT_TRUE(h.access.VideoEnded());
    h.engine->SetStreamSync(ScriptedVideoStream::MakeUniform(10, 40000, 3000000));
    EXPECT_EQ(h.access.NextFrameTime(), 3000000);
    EXPECT_FALSE(h.access.VideoEnded());
    EXPECT_EQ(h.engine->GetCurrentImage(), nullptr);
}

// The free clock runs from the bound video stream's position when no audio
// stream is bound, not from where the previous stream stopped.
TEST(BindingVideo, FreeClockStartsAtTheNewStreamsPosition) {
    EngineHarness h;
    h.BindRenderers();
    h.engine->SetStreamSync(ScriptedVideoStream::MakeUniform(10, 40000));
    h.engine->StartSync();
    ASSERT_TRUE(h.observer.WaitForStatus(IPlayerControl::EndOfStream));

    // A clip that starts later: the clock follows it there.
    h.engine->SetStreamSync(ScriptedVideoStream::MakeUniform(10, 40000, 5000000));
    EXPECT_EQ(h.access.PauseTime(), 5000000);
    EXPECT_EQ(h.access.LastPlayTime(), 5000000);

    // A second clip from 0, played: none of its first frames is skipped.
    auto second = ScriptedVideoStream::MakeUniform(10, 40000);
    h.engine->SetStreamSync(second);
    EXPECT_EQ(h.access.PauseTime(), 0);
    EXPECT_EQ(h.access.LastPlayTime(), 0);
    h.video->Clear();
    h.observer.Mark();
    h.engine->StartSync();
    ASSERT_TRUE(h.observer.WaitForStatus(IPlayerControl::EndOfStream));
    const std::vector<long> shown = h.video->RenderedIndices();
    ASSERT_GE(shown.size(), 3u);
    EXPECT_EQ(shown[0], 0);
    EXPECT_EQ(shown[1], 1);
    EXPECT_EQ(shown[2], 2);
}

TEST(BindingVideo, WithAudioBoundTheVideoBindingLeavesTheClockToTheAudio) {
    EngineHarness h;
    h.BindRenderers(true);
    h.engine->SetStreamSync(ScriptedAudioStream::MakeUniform(10, 40000, 2000000));
    ASSERT_EQ(h.access.PauseTime(), 2000000);
    h.engine->SetStreamSync(ScriptedVideoStream::MakeUniform(10, 40000, 7000000));
    // The stop before the binding set the clock; the video stream did not.
    EXPECT_NE(h.access.PauseTime(), 7000000);
}

// --- audio binding -----------------------------------------------------------------------

TEST(BindingAudio, FirstBindingOnlySetsTheTime) {
    EngineHarness h;
    h.BindRenderers(true);
    h.engine->SetStreamSync(ScriptedAudioStream::MakeUniform(10, 40000, 1500000));
    EXPECT_EQ(h.audio->Calls(), Calls{"SetTime(1500000)"});
    EXPECT_EQ(h.access.PauseTime(), 1500000);
    EXPECT_EQ(h.engine->GetStatus(), IPlayerControl::AudioStreamSet);
}

TEST(BindingAudio, WhileStoppedOrPausedOnlyTheTimeIsSet) {
    struct Case {
        const char* name;
        bool pauseFirst;
        Tavrix::Conf::SampleFormats newFormat;
    };
    const Case cases[] = {
        {"stopped, same format", false, Tavrix::Conf::SampleFormatS16},
        {"stopped, other format", false, Tavrix::Conf::SampleFormatFloat},
        {"paused, same format", true, Tavrix::Conf::SampleFormatS16},
        {"paused, other format", true, Tavrix::Conf::SampleFormatFloat},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineHarness h;
        h.BindRenderers(true);
        h.engine->SetStreamsSync(ScriptedVideoStream::MakeUniform(1000, 40000), AudioWithFormat(Tavrix::Conf::SampleFormatS16));
        if (c.pauseFirst) {
            h.engine->StartSync();
            ASSERT_TRUE(h.observer.WaitForStatus(IPlayerControl::Playing));
            h.engine->StopSync();
            ASSERT_TRUE(h.access.Paused());
        }
        h.audio->ClearCalls();
        h.engine->SetStreamSync(AudioWithFormat(c.newFormat, 800000));
        EXPECT_EQ(h.audio->Calls(), Calls{"SetTime(800000)"});
        EXPECT_FALSE(h.access.Paused());
        EXPECT_EQ(h.engine->GetStatus(), IPlayerControl::AudioStreamSet);
    }
}

// Playback that StopInternal finds nothing to stop in still reads Playing:
// here an audio-only start whose renderer was then replaced by one that is
// not playing. The new renderer is stopped, re-timed and restarted around
// the swap, and initialised first, whatever the format: the engine has not
// initialised it yet.
TEST(BindingAudio, WhileStillPlayingTheRendererIsStoppedRetimedAndRestarted) {
    struct Case {
        const char* name;
        Tavrix::Conf::SampleFormats newFormat;
        Calls expected;
    };
    const Case cases[] = {
        {"same format",
         Tavrix::Conf::SampleFormatS16,
         {"StopPlayback", "Initialize", "SetTime(600000)", "StartPlayback"}},
        {"other format",
         Tavrix::Conf::SampleFormatFloat,
         {"StopPlayback", "Initialize", "SetTime(600000)", "StartPlayback"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineHarness h;
        h.BindRenderers(true);
        h.engine->SetStreamSync(AudioWithFormat(Tavrix::Conf::SampleFormatS16));
        h.engine->StartSync();
        ASSERT_EQ(h.engine->GetStatus(), IPlayerControl::Playing);
        boost::intrusive_ptr<RecordingAudioRenderer> other = RecordingAudioRenderer::Create();
        h.engine->SetRenderer(boost::intrusive_ptr<IAudioRenderer>(other));

        h.observer.Mark();
        h.engine->SetStreamSync(AudioWithFormat(c.newFormat, 600000));
        EXPECT_EQ(other->Calls(), c.expected);
        EXPECT_FALSE(h.access.Paused());
        EXPECT_EQ(h.observer.Statuses(), StatusList{IPlayerControl::AudioStreamSet});
        EXPECT_EQ(other->Provider(), h.engine.get());
        EXPECT_EQ(other->Observer(), static_cast<IAudioRendererObserver*>(h.engine.get()));
        h.engine->Deinitialize();
    }
}

TEST(BindingAudio, NullStreamUnbindsAndStopsTheRenderer) {
    EngineHarness h;
    h.BindRenderers(true);
    auto stream = ScriptedAudioStream::MakeUniform(10, 40000);
    h.engine->SetStreamSync(stream);
    h.audio->ClearCalls();
    h.engine->SetStreamSync(boost::intrusive_ptr<Tavrix::Proc::IStreamAudio>());
    EXPECT_EQ(h.engine->GetAudioStream(), nullptr);
    EXPECT_EQ(h.audio->Calls(), Calls{"StopPlayback"});
    EXPECT_EQ(h.engine->GetStatus(), IPlayerControl::AudioStreamSet);
    EXPECT_EQ(stream->GetRefCount(), 1u);
}

// The renderer's StopPlayback waits for a pull in progress, and that pull is
// inside GetAudioData, holding the audio stream's lock while the stream
// blocks. Binding must call the renderer without that lock, or neither side
// can go on.
TEST(BindingAudio, RendererStopThatWaitsForItsPullThreadDoesNotDeadlock) {
    LiveSnapshot live;
    {
        boost::intrusive_ptr<PullingAudioRenderer> renderer = PullingAudioRenderer::Create();
        {
            EngineHarness h;
            h.engine->SetRenderer(boost::intrusive_ptr<IAudioRenderer>(renderer));
            auto gated = ScriptedAudioStream::MakeUniform(10, 40000);
            gated->Gate().Close();
            h.engine->SetStreamSync(gated);
            h.engine->StartSync();
            ASSERT_EQ(h.engine->GetStatus(), IPlayerControl::Playing);
            // The pull thread is inside GetAudioData, blocked in the stream's read.
            ASSERT_TRUE(gated->Gate().WaitForBlocked(1));

            // Nothing plays yet, so the stop before the binding leaves the
            // renderer alone and the binding itself stops and restarts it.
            h.engine->SetStream(boost::intrusive_ptr<Tavrix::Proc::IStreamAudio>(ScriptedAudioStream::MakeUniform(10, 40000)));
            const bool stopReached = renderer->WaitForStopEntered(1);
            gated->Gate().Open();
            EXPECT_TRUE(stopReached) << "the binding waited for the lock the blocked pull holds";
            ASSERT_TRUE(h.observer.WaitForStatus(IPlayerControl::AudioStreamSet));
            EXPECT_TRUE(renderer->WaitForStarts(2));
            EXPECT_FALSE(renderer->StopTimedOut());
            h.WaitForJobs();
            h.engine->Deinitialize();
            renderer->Shutdown();
        }
        EXPECT_FALSE(renderer->StopTimedOut());
    }
    EXPECT_EQ(live.Leaks(), "");
}

// --- failures of the stream --------------------------------------------------------------

// A stream whose format cannot be read is not bound, and neither is the one
// it was to replace: the host hears why, and the binding ends in its status
// as for a null stream (in SetStreams the other stream is bound all the same).
TEST(BindingFailures, StreamWhoseFormatQueryRaisesIsReportedAndLeavesItsKindUnbound) {
    for (FaultKind kind : {FaultKind::TavrixException, FaultKind::StdException}) {
        SCOPED_TRACE(kind == FaultKind::TavrixException ? "engine exception" : "standard exception");
        LiveSnapshot live;
        {
            EngineHarness h;
            h.BindRenderers(true);
            auto video = ScriptedVideoStream::MakeUniform(50, 40000);
            auto audio = ScriptedAudioStream::MakeUniform(50, 40000);
            h.engine->SetStreamsSync(video, audio);
            PlayerSetEvent(h.access.ReadEvent());
            ASSERT_TRUE(WaitUntil([&] { return h.access.BufferedCount() == 10u; }));
            h.observer.Mark();

            auto badVideo = ScriptedVideoStream::MakeUniform(50, 20000);
            badVideo->Fail(StreamOp::GetFormatCodec, kind);
            h.engine->SetStreamSync(badVideo);
            EXPECT_EQ(h.observer.Statuses(), StatusList{IPlayerControl::VideoStreamSet});
            EXPECT_EQ(h.engine->GetVideoStream(), nullptr);
            EXPECT_FALSE(h.access.HasReadThread());
            EXPECT_EQ(h.access.BufferedCount(), 0u);
            EXPECT_EQ(h.engine->GetCurrentImage(), nullptr);
            EXPECT_EQ(h.engine->GetAudioStream(), audio);

            auto badAudio = ScriptedAudioStream::MakeUniform(50, 20000);
            badAudio->Fail(StreamOp::GetFormatCodec, kind);
            h.engine->SetStreamsSync(video, badAudio);
            EXPECT_EQ(h.engine->GetVideoStream(), video);
            EXPECT_EQ(h.engine->GetAudioStream(), nullptr);
            EXPECT_EQ(h.engine->GetDuration(), 50 * 40000);

            const std::vector<ErrorRecord> errors = h.observer.Errors();
            ASSERT_EQ(errors.size(), 2u);
            EXPECT_EQ(errors[0].report.source, PlayerErrorReport::VideoStream);
            EXPECT_EQ(errors[1].report.source, PlayerErrorReport::AudioStream);
            const std::vector<ObserverEvent> all = h.observer.AllEvents();
            for (const ErrorRecord& e : errors) {
                EXPECT_EQ(e.report.operation, "GetFormatCodec");
                EXPECT_FALSE(e.report.description.empty());
                // Told before the status that ends the binding.
                ASSERT_LT(e.before, all.size());
                EXPECT_TRUE(all[e.before].isStatus);
            }
            EXPECT_EQ(all[errors[1].before].status, IPlayerControl::AudioStreamSet);
            EXPECT_EQ(h.observer.Statuses(), (StatusList{IPlayerControl::VideoStreamSet, IPlayerControl::VideoStreamSet,
                                                         IPlayerControl::AudioStreamSet}));
            EXPECT_EQ(badVideo->GetRefCount(), 1u);
            EXPECT_EQ(badAudio->GetRefCount(), 1u);
        }
        EXPECT_EQ(live.Leaks(), "");
    }
}

// --- the read accessors ---------------------------------------------------------------

TEST(BindingAccessors, DurationIsTheLongerStreamAndNeverNegative) {
    EngineHarness h;
    h.BindRenderers(true);
    EXPECT_EQ(h.engine->GetDuration(), 0);
    auto video = ScriptedVideoStream::MakeUniform(250, 40000);  // 10 s
    h.engine->SetStreamSync(video);
    EXPECT_EQ(h.engine->GetDuration(), 10000000);
    auto audio = ScriptedAudioStream::MakeUniform(300, 40000);  // 12 s
    h.engine->SetStreamSync(audio);
    EXPECT_EQ(h.engine->GetDuration(), 12000000);

    // Unknown and negative durations count as 0. The answer is the one the
    // stream gave at binding: the query itself calls no stream.
    audio->SetDuration(NoTime);
    EXPECT_EQ(h.engine->GetDuration(), 12000000);
    h.engine->SetStreamSync(audio);
    EXPECT_EQ(h.engine->GetDuration(), 10000000);
    video->SetDuration(-5);
    h.engine->SetStreamSync(video);
    EXPECT_EQ(h.engine->GetDuration(), 0);
    video->SetDuration(NoTime);
    audio->SetDuration(-1);
    h.engine->SetStreamsSync(video, audio);
    EXPECT_EQ(h.engine->GetDuration(), 0);
}

TEST(BindingAccessors, StreamsAreTheHostsOwnAndEveryBindingMakesANewAdapter) {
    EngineHarness h;
    h.BindRenderers(true);
    auto video = ScriptedVideoStream::MakeUniform(10, 40000);
    h.engine->SetStreamSync(video);
    EXPECT_EQ(h.engine->GetVideoStream(), video);
    EXPECT_EQ(video->Calls(StreamOp::GetFormatCodec), 1);
    // The same stream bound again is read again.
    h.engine->SetStreamSync(video);
    EXPECT_EQ(video->Calls(StreamOp::GetFormatCodec), 2);
    EXPECT_EQ(h.engine->GetVideoStream(), video);
    EXPECT_EQ(h.engine->GetAudioStream(), nullptr);

    // Dropping both streams leaves the reader to read from no stream.
    h.access.ReleaseContainer();
    EXPECT_EQ(h.engine->GetVideoStream(), nullptr);
    EXPECT_TRUE(h.access.HasReadThread());
}

}  // namespace Testing
}  // namespace Player
}  // namespace Tavrix
