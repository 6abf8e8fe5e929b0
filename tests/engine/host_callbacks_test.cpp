// SPDX-License-Identifier: MIT
// A host that calls back into the engine from its callbacks, and a host that
// learns of failures: each test is a short story of what a host naturally
// does inside OnStatusChanged, OnPositionChanged or Render, waiting inside
// the callback until an engine thread has run into whatever the callback's
// thread holds. The engine must neither hang nor lie, and every failure of a
// host object reaches the observer's OnError before the status it causes.
#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "fixture/EngineHarness.h"

namespace Tavrix {
namespace Player {
namespace Testing {
namespace {

using S = IPlayerControl;

std::size_t Count(const std::vector<std::string>& calls, const std::string& entry) {
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), entry));
}

// Index of the first event that is `status`, from the first ever event.
std::size_t IndexOfStatus(const std::vector<ObserverEvent>& events, S::Statuses status) {
    for (std::size_t i = 0; i < events.size(); ++i)
        if (events[i].isStatus && events[i].status == status) return i;
    return events.size();
}

// An audio renderer that raises from Initialize or StartPlayback when told
// to, and otherwise does what the recording renderer it wraps does. Engine
// threads call it; the switches are atomic.
class RaisingAudioRenderer final : public IAudioRenderer {
public:
    RaisingAudioRenderer() : m_inner(RecordingAudioRenderer::Create()) {}
    std::atomic<bool> raiseInInitialize{false};
    std::atomic<bool> raiseInStartPlayback{false};
    RecordingAudioRenderer& Inner() { return *m_inner; }

    bool Initialize(IAudioDataProvider* provider) override {
        if (raiseInInitialize.load()) throw std::runtime_error("no audio device");
        return m_inner->Initialize(provider);
    }
    bool StartPlayback(IAudioRendererObserver* observer) override {
        if (raiseInStartPlayback.load()) throw std::runtime_error("the audio device went away");
        return m_inner->StartPlayback(observer);
    }
    void StopPlayback() override { m_inner->StopPlayback(); }
    bool IsPlaying() override { return m_inner->IsPlaying(); }
    void SetTime(int64 position) override { m_inner->SetTime(position); }
    int64 GetTime() override { return m_inner->GetTime(); }

    TAVRIX_IMPLEMENT_REFCOUNT(RaisingAudioRenderer)

private:
    ~RaisingAudioRenderer() override = default;
    boost::intrusive_ptr<RecordingAudioRenderer> m_inner;
    RefCountImpl m_refCount;
};

// An audio stream that runs a hook inside every read, on the pulling thread
// (inside the engine's GetAudioData).
class ReadHookAudio final : public Tavrix::Proc::IStreamAudio {
public:
    ReadHookAudio(boost::intrusive_ptr<ScriptedAudioStream> inner, std::function<void()> hook)
        : m_inner(std::move(inner)), m_hook(std::move(hook)) {}
    boost::intrusive_ptr<Tavrix::Proc::IDataAudio> ReadData(int flags) override {
        m_hook();
        return m_inner->ReadData(flags);
    }
    boost::intrusive_ptr<const Tavrix::Conf::IFormatCodecAudio> GetFormatCodec() override {
        return m_inner->GetFormatCodec();
    }
    int64 GetDuration() override { return m_inner->GetDuration(); }
    int64 GetPosition() override { return m_inner->GetPosition(); }
    void Seek(int64 position, int64* reached) override { m_inner->Seek(position, reached); }
    void CompleteSeek() override { m_inner->CompleteSeek(); }
    TAVRIX_IMPLEMENT_REFCOUNT(ReadHookAudio)

private:
    ~ReadHookAudio() override = default;
    Tavrix::RefCountImpl m_refCount;
    const boost::intrusive_ptr<ScriptedAudioStream> m_inner;
    const std::function<void()> m_hook;
};

// --- commands and setters from inside callbacks --------------------------

// A host resuming at a saved position seeks when it sees Playing, while the
// position timer is in the middle of a report.
TEST(HostCallbacks, SeekFromPlayingWhileThePositionTimerReports) {
    EngineHarness h;
    h.BindRenderers(true);
    h.audio->LogQueries(true);
    h.engine->SetStreamSync(ScriptedAudioStream::MakeUniform(100, 40000));
    h.engine->Start();
    ASSERT_TRUE(h.observer.WaitForStatus(S::Playing));
    h.engine->Stop();
    ASSERT_TRUE(h.observer.WaitForStatus(S::Stopped));

    std::atomic<bool> armed{true};
    h.observer.SetStatusHook([&](S::Statuses status) {
        if (status != S::Playing || !armed.exchange(false)) return;
        // The resume has created the position timer: wait until its report
        // reads the clock, so that it holds the report and waits for this
        // delivery to end.
        const std::size_t before = Count(h.audio->Calls(), "GetTime");
        h.audio->WaitFor([&](const std::vector<std::string>& calls) { return Count(calls, "GetTime") > before; });
        h.engine->SetPosition(800000);
    });
    h.engine->Start();
    EXPECT_TRUE(h.audio->WaitForCall("SetTime(800000)"));
    h.WaitForJobs();
    EXPECT_EQ(h.engine->GetStatus(), S::Playing);
}

// A renderer changes the buffer size while a pause waits for the pass that
// calls it.
TEST(HostCallbacks, BufferSizeFromRenderWhileAPauseWaitsForThePass) {
    EngineHarness h;
    h.BindRenderers();
    h.engine->SetStreamSync(ScriptedVideoStream::MakeUniform(250, 40000));
    std::atomic<bool> armed{false};
    h.video->SetRenderHook([&](const RenderRecord&) {
        if (!armed.exchange(false)) return;
        h.engine->Stop();
        // Stopping is published before the pause waits for this pass.
        h.observer.WaitForStatus(S::Stopping);
        h.engine->SetBufferSize(3);
    });
    h.engine->Start();
    ASSERT_TRUE(h.observer.WaitForStatus(S::Playing));
    h.observer.Mark();
    armed = true;
    ASSERT_TRUE(h.observer.WaitForStatus(S::Stopped));
    EXPECT_EQ(h.engine->GetBufferSize(), 3u);
}

// The immediate setter from OnStatusChanged(Playing), delivered by the audio
// renderer's own thread, while the worker pauses.
TEST(HostCallbacks, BufferSizeFromPlayingOnTheAudioThreadWhileTheWorkerPauses) {
    EngineHarness h;
    h.BindRenderers(true);
    h.audio->LogQueries(true);
    h.audio->SetInitializeResult(true);
    h.audio->SetReadyMode(ReadyMode::FromOwnThread);
    h.engine->SetStreamSync(ScriptedAudioStream::MakeUniform(100, 40000));
    h.engine->Start();
    ASSERT_TRUE(h.observer.WaitForStatus(S::Starting));
    h.WaitForJobs();
    h.observer.SetStatusHook([&](S::Statuses status) {
        if (status != S::Playing) return;
        // The pause asks whether the renderer plays under the control lock,
        // then publishes Stopping, which waits for this delivery.
        const std::size_t before = Count(h.audio->Calls(), "IsPlaying");
        h.engine->Stop();
        h.audio->WaitFor([&](const std::vector<std::string>& calls) { return Count(calls, "IsPlaying") > before; });
        h.engine->SetBufferSize(3);
    });
    h.audio->ReleaseReady();
    ASSERT_TRUE(h.observer.WaitForStatus(S::Stopped));
    EXPECT_EQ(h.engine->GetBufferSize(), 3u);
}

// The immediate setter from OnPositionChanged on the position timer, while
// the worker pauses.
TEST(HostCallbacks, BufferSizeFromAPositionReportWhileTheWorkerPauses) {
    EngineHarness h;
    h.BindRenderers(true);
    h.audio->LogQueries(true);
    h.engine->SetStreamSync(ScriptedAudioStream::MakeUniform(100, 40000));
    h.engine->Start();
    ASSERT_TRUE(h.observer.WaitForStatus(S::Playing));
    h.WaitForJobs();
    std::atomic<bool> armed{true};
    h.observer.SetPositionHook([&](int64) {
        if (!armed.exchange(false)) return;
        const std::size_t before = Count(h.audio->Calls(), "IsPlaying");
        h.engine->Stop();
        h.audio->WaitFor([&](const std::vector<std::string>& calls) { return Count(calls, "IsPlaying") > before; });
        h.engine->SetBufferSize(3);
    });
    ASSERT_TRUE(h.observer.WaitForStatus(S::Stopped));
    EXPECT_EQ(h.engine->GetBufferSize(), 3u);
}

// The immediate setter from the audio stream's read inside GetAudioData,
// while a seek on the worker waits for that read.
TEST(HostCallbacks, BufferSizeFromTheAudioReadWhileASeekWaitsForIt) {
    EngineHarness h;
    h.BindRenderers(true);
    std::atomic<bool> armed{false};
    h.engine->SetStreamSync(boost::intrusive_ptr<Tavrix::Proc::IStreamAudio>(
        new ReadHookAudio(ScriptedAudioStream::MakeUniform(100, 40000), [&] {
            if (!armed.exchange(false)) return;
            // The seek pauses the renderer under the control lock, then
            // waits for the stream lock this read holds.
            const std::size_t before = Count(h.audio->Calls(), "StopPlayback");
            h.engine->SetPosition(1000000);
            h.audio->WaitFor(
                [&](const std::vector<std::string>& calls) { return Count(calls, "StopPlayback") > before; });
            h.engine->SetBufferSize(3);
        })));
    h.engine->Start();
    ASSERT_TRUE(h.observer.WaitForStatus(S::Playing));
    h.WaitForJobs();
    armed = true;
    std::future<void> pull = std::async(std::launch::async, [&] { h.engine->GetAudioData(); });
    ASSERT_EQ(pull.wait_for(kGuardTimeout), std::future_status::ready);
    EXPECT_TRUE(h.audio->WaitForCall("SetTime(1000000)"));
    EXPECT_EQ(h.engine->GetBufferSize(), 3u);
}

// --- the resume after a seek --------------------------------------------

struct ResumeCase {
    const char* name;
    void (*command)(PlayerCoreImpl&);
};

class ResumeAfterSeek : public ::testing::TestWithParam<ResumeCase> {};

// An audio renderer that raises when a seek while playing resumes it: the
// host is told, and the playback ends in Stopped.
TEST_P(ResumeAfterSeek, ARaisingStartPlaybackIsReportedAndStops) {
    EngineHarness h;
    boost::intrusive_ptr<RaisingAudioRenderer> audio(new RaisingAudioRenderer());
    h.engine->SetRenderer(boost::intrusive_ptr<IAudioRenderer>(audio));
    h.engine->SetStreamSync(ScriptedAudioStream::MakeUniform(100, 40000));
    h.engine->Start();
    ASSERT_TRUE(h.observer.WaitForStatus(S::Playing));
    h.WaitForJobs();
    h.observer.Mark();
    audio->raiseInStartPlayback = true;
    GetParam().command(*h.engine);
    ASSERT_TRUE(h.observer.WaitForStatus(S::Stopped));
    h.WaitForJobs();
    EXPECT_EQ(h.observer.Statuses(), (StatusList{S::Stopping, S::Stopped}));
    const std::vector<ErrorRecord> errors = h.observer.Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].report.source, PlayerErrorReport::AudioRenderer);
    EXPECT_EQ(errors[0].report.operation, "StartPlayback");
    EXPECT_EQ(errors[0].report.description, "the audio device went away");
    EXPECT_LE(errors[0].before, IndexOfStatus(h.observer.AllEvents(), S::Stopping));
    EXPECT_FALSE(h.access.Paused());
    // A later start plays again.
    audio->raiseInStartPlayback = false;
    h.engine->Start();
    EXPECT_TRUE(h.observer.WaitForStatus(S::Playing));
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ResumeAfterSeek,
    ::testing::Values(ResumeCase{"SetPosition", [](PlayerCoreImpl& e) { e.SetPosition(1000000); }},
                      ResumeCase{"GoToFirstFrame", [](PlayerCoreImpl& e) { e.GoToFirstFrame(); }},
                      ResumeCase{"GoToLastFrame", [](PlayerCoreImpl& e) { e.GoToLastFrame(); }},
                      ResumeCase{"AudioStep", [](PlayerCoreImpl& e) { e.GoToPrevFrame(); }}),
    [](const ::testing::TestParamInfo<ResumeCase>& info) { return std::string(info.param.name); });

// --- the clock --------------------------------------------------------------

// A frame step while playing (video only) continues the clock from the frame
// it shows, not from there plus the time played before it.
TEST(HostClock, AStepWhilePlayingContinuesFromTheFrameShown) {
    EngineHarness h;
    h.BindRenderers();
    h.engine->SetStreamSync(ScriptedVideoStream::MakeUniform(250, 40000));
    h.engine->Start();
    ASSERT_TRUE(h.video->WaitForRenders(25));  // a second played
    h.observer.Mark();
    h.engine->GoToNextFrameSync();  // on this thread: its draw and report are made here
    // The end of the frame the step showed (the presentation thread may have
    // shown the next one since).
    int64 shownEnd = NoTime;
    for (const RenderRecord& r : h.video->Renders())
        if (r.thread == std::this_thread::get_id() && r.time != NoTime) shownEnd = r.time + r.duration;
    ASSERT_NE(shownEnd, NoTime);
    int64 reported = NoTime;
    for (const ObserverEvent& e : h.observer.Events())
        if (!e.isStatus && e.thread == std::this_thread::get_id()) reported = e.position;
    ASSERT_NE(reported, NoTime);
    EXPECT_GE(reported, shownEnd);
    EXPECT_LT(reported, shownEnd + 500000);
}

// Inside Render during a seek while playing, the play time is where the
// seek went: the silent pause stands the clock still.
TEST(HostClock, PlayTimeInsideRenderDuringASeekIsTheTarget) {
    EngineHarness h;
    h.BindRenderers();
    h.engine->SetStreamSync(ScriptedVideoStream::MakeUniform(250, 40000));
    std::atomic<int64> seen{NoTime};
    h.video->SetRenderHook([&](const RenderRecord& r) {
        int64 expected = NoTime;
        if (r.index == 50) seen.compare_exchange_strong(expected, h.engine->GetPlayPosition());
    });
    h.engine->Start();
    ASSERT_TRUE(h.video->WaitForRenders(10));
    h.engine->SetPosition(2000000);
    // The hook runs after the render is recorded: wait for what it saw.
    ASSERT_TRUE(WaitUntil([&] { return seen.load() != NoTime; }));
    EXPECT_GE(seen.load(), 2000000);
    EXPECT_LE(seen.load(), 2040000);
}

// At the end of a video-only playback the position is the end of the last
// frame shown, in the last report and in the query.
TEST(HostClock, TheEndOfAVideoOnlyPlaybackIsTheEndOfTheLastFrame) {
    EngineHarness h;
    h.BindRenderers();
    h.engine->SetStreamSync(ScriptedVideoStream::MakeUniform(10, 40000));
    h.engine->Start();
    ASSERT_TRUE(h.observer.WaitForStatus(S::EndOfStream));
    h.WaitForJobs();
    EXPECT_EQ(h.video->LastRender().index, 9);
    EXPECT_EQ(h.observer.LastPosition(), 400000);
    EXPECT_EQ(h.engine->GetPlayPosition(), 400000);
}

// --- buffer, renderer and stream faults ----------------------------------

// Switching the buffer off while a retrieval waits for a stalled reader is
// not the end of the video.
TEST(HostBuffer, BufferOffWhileARetrievalWaitsIsNotTheEnd) {
    EngineHarness h;
    h.BindRenderers();
    auto video = ScriptedVideoStream::MakeUniform(50, 40000);
    video->Gate().Close();
    h.engine->SetStreamSync(video);
    // The waiting retrieval wakes the reader, which stalls in the stream.
    std::future<bool> read = std::async(std::launch::async, [&] { return h.access.ReadImage(); });
    ASSERT_TRUE(video->Gate().WaitForBlocked());
    // The new size is stored at once; the clearing waits for the stalled read.
    std::future<void> resize = std::async(std::launch::async, [&] { h.engine->SetBufferSize(0); });
    ASSERT_TRUE(WaitUntil([&] { return h.engine->GetBufferSize() == 0; }));
    video->Gate().Open();
    ASSERT_EQ(resize.wait_for(kGuardTimeout), std::future_status::ready);
    ASSERT_EQ(read.wait_for(kGuardTimeout), std::future_status::ready);
    EXPECT_TRUE(read.get());
    EXPECT_FALSE(h.access.VideoEnded());
    EXPECT_NE(h.engine->GetCurrentImage(), nullptr);
    EXPECT_EQ(h.engine->GetBufferSize(), 0u);
}

// One Render that raises costs its pass; playback goes on to the end, and
// the host is told.
TEST(HostRenderer, OneRaisingRenderIsReportedAndPlaybackGoesOn) {
    EngineHarness h;
    h.BindRenderers();
    h.engine->SetStreamSync(ScriptedVideoStream::MakeUniform(20, 10000));
    std::atomic<int> renders{0};
    h.video->SetRenderHook([&](const RenderRecord&) {
        if (++renders == 3) throw std::runtime_error("lost the surface");
    });
    h.observer.Mark();
    h.engine->Start();
    ASSERT_TRUE(h.observer.WaitForStatus(S::EndOfStream));
    EXPECT_EQ(h.video->LastRender().index, 19);
    const std::vector<ErrorRecord> errors = h.observer.Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].report.source, PlayerErrorReport::VideoRenderer);
    EXPECT_EQ(errors[0].report.operation, "Render");
    EXPECT_EQ(errors[0].report.description, "lost the surface");
}

// A renderer that keeps raising stops the playback: Stopped, not an end.
TEST(HostRenderer, ARendererThatKeepsRaisingStopsThePlayback) {
    EngineHarness h;
    h.BindRenderers();
    h.engine->SetStreamSync(ScriptedVideoStream::MakeUniform(100, 10000));
    h.video->SetRenderHook([&](const RenderRecord&) { throw std::runtime_error("lost the surface"); });
    h.observer.Mark();
    h.engine->Start();
    ASSERT_TRUE(h.observer.WaitForStatus(S::Stopped));
    h.WaitForJobs();
    EXPECT_EQ(h.observer.Statuses(), (StatusList{S::Starting, S::Playing, S::Stopping, S::Stopped}));
    const std::vector<ErrorRecord> errors = h.observer.Errors();
    ASSERT_GE(errors.size(), 5u);
    EXPECT_LE(errors.back().before, IndexOfStatus(h.observer.AllEvents(), S::Stopping));
    EXPECT_LT(h.video->LastRender().index, 99);
}

// No query calls a stream that the reader is reading at that moment.
TEST(HostStreams, QueriesDoNotCallAStreamInUse) {
    EngineHarness h;
    h.BindRenderers(true);
    auto video = ScriptedVideoStream::MakeUniform(50, 40000);
    auto audio = ScriptedAudioStream::MakeUniform(50, 40000);
    video->Gate().Close();
    h.engine->SetStreamsSync(video, audio);
    std::future<bool> read = std::async(std::launch::async, [&] { return h.access.ReadImage(); });
    ASSERT_TRUE(video->Gate().WaitForBlocked());
    const long before = video->Calls(StreamOp::GetDuration);
    EXPECT_EQ(h.engine->GetDuration(), 2000000);
    h.engine->GetPlayPosition();
    EXPECT_EQ(video->Calls(StreamOp::GetDuration), before);
    video->Gate().Open();
    ASSERT_EQ(read.wait_for(kGuardTimeout), std::future_status::ready);
}

// --- failures the host sees ----------------------------------------------

// A video stream that fails mid-play: the report comes first, so the
// EndOfStream after it is known as a failure's.
TEST(HostErrors, AFailingVideoStreamIsReportedBeforeTheEnd) {
    EngineHarness h;
    h.BindRenderers();
    auto video = ScriptedVideoStream::MakeUniform(50, 10000);
    video->FailAt(StreamOp::Read, 5);
    h.engine->SetStreamSync(video);
    h.engine->Start();
    ASSERT_TRUE(h.observer.WaitForStatus(S::EndOfStream));
    const std::vector<ErrorRecord> errors = h.observer.Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].report.source, PlayerErrorReport::VideoStream);
    EXPECT_EQ(errors[0].report.operation, "ReadFrame");
    EXPECT_FALSE(errors[0].report.description.empty());
    const std::vector<ObserverEvent> events = h.observer.AllEvents();
    EXPECT_GT(errors[0].before, IndexOfStatus(events, S::Playing));
    EXPECT_LE(errors[0].before, IndexOfStatus(events, S::Stopping));
}

TEST(HostErrors, AFailingSeekIsReported) {
    EngineHarness h;
    h.BindRenderers();
    auto video = ScriptedVideoStream::MakeUniform(50, 40000);
    video->Fail(StreamOp::Seek);
    h.engine->SetStreamSync(video);
    h.engine->SetPosition(1000000);
    ASSERT_TRUE(h.observer.WaitForErrors(1));
    const ErrorRecord e = h.observer.Errors()[0];
    EXPECT_EQ(e.report.source, PlayerErrorReport::VideoStream);
    EXPECT_EQ(e.report.operation, "Seek");
}

TEST(HostErrors, StartWithNothingToPlayIsReported) {
    EngineHarness h;
    h.BindRenderers();
    h.engine->Start();
    ASSERT_TRUE(h.observer.WaitForErrors(1));
    const ErrorRecord e = h.observer.Errors()[0];
    EXPECT_EQ(e.report.source, PlayerErrorReport::Engine);
    EXPECT_EQ(e.report.operation, "Start");
}

TEST(HostErrors, AudioStartFailuresAreReportedBeforeStopped) {
    struct Case {
        bool raiseInInitialize;
        bool refuseStart;
        const char* operation;
    };
    for (const Case c : {Case{true, false, "Initialize"}, Case{false, true, "StartPlayback"}}) {
        SCOPED_TRACE(c.operation);
        EngineHarness h;
        boost::intrusive_ptr<RaisingAudioRenderer> audio(new RaisingAudioRenderer());
        audio->raiseInInitialize = c.raiseInInitialize;
        audio->Inner().SetStartPlaybackResult(!c.refuseStart);
        h.engine->SetRenderer(boost::intrusive_ptr<IAudioRenderer>(audio));
        h.engine->SetStreamSync(ScriptedAudioStream::MakeUniform(10, 40000));
        h.engine->Start();
        ASSERT_TRUE(h.observer.WaitForStatus(S::Stopped));
        const std::vector<ErrorRecord> errors = h.observer.Errors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].report.source, PlayerErrorReport::AudioRenderer);
        EXPECT_EQ(errors[0].report.operation, c.operation);
        EXPECT_LE(errors[0].before, IndexOfStatus(h.observer.AllEvents(), S::Stopped));
    }
}

// The audio stream's failure reaches the host, and still the renderer that pulled.
TEST(HostErrors, AFailingAudioReadIsReportedAndRaisedToThePuller) {
    EngineHarness h;
    h.BindRenderers(true);
    auto audio = ScriptedAudioStream::MakeUniform(10, 40000);
    audio->FailAt(StreamOp::Read, 1);
    h.engine->SetStreamSync(audio);
    EXPECT_THROW(h.engine->GetAudioData(), Tavrix::Exception);
    const std::vector<ErrorRecord> errors = h.observer.Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].report.source, PlayerErrorReport::AudioStream);
    EXPECT_EQ(errors[0].report.operation, "ReadData");
}

}  // namespace
}  // namespace Testing
}  // namespace Player
}  // namespace Tavrix
