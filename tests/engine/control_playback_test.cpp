// SPDX-License-Identifier: MIT
// Playback control: the status sequences of start, pause, resume and stop,
// the threads and timers each leaves behind, the failure path of a start,
// ReadyForUse, and control operations that survive raising observers.
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include <boost/exception/get_error_info.hpp>

#include "Engine/Core/EngineClock.h"
#include "Engine/Errors/PlayerException.h"
#include "fixture/EngineHarness.h"

namespace Tavrix {
namespace Player {
namespace Testing {
namespace {

using S = IPlayerControl;

// At the default 250 frames of 40000 microseconds the clip lasts 10 s, so the tests that stop
// playback themselves do so well before its end.
boost::intrusive_ptr<ScriptedVideoStream> Clip(std::size_t frames = 250) {
    return ScriptedVideoStream::MakeUniform(frames, 40000);
}
// Blocks are as long as the clip's frames, so equal counts give sound and picture the same length.
boost::intrusive_ptr<ScriptedAudioStream> Sound(std::size_t blocks = 250) {
    return ScriptedAudioStream::MakeUniform(blocks, 40000);
}

TEST(ControlStart, VideoOnlyStartsPlayingAtOnceWithThreadAndTimers) {
    EngineHarness h;
    h.BindRenderers();
    h.engine->SetStreamSync(Clip());
    // Statuses() reports what came after the mark, so the event from binding the stream stays out
    // of the comparison below.
    h.observer.Mark();
    h.engine->StartSync();
    EXPECT_EQ(h.observer.Statuses(), (StatusList{S::Starting, S::Playing}));
    EXPECT_TRUE(h.access.HasVideoThread());
    EXPECT_TRUE(h.access.HasSyncTimer());
    EXPECT_TRUE(h.access.HasUpdateTimer());
    // Half of the clip's 40 ms frame.
    EXPECT_EQ(h.access.SyncPeriodMs(), 20u);

    h.engine->StartSync();  // a second start does nothing
    // No new mark was set, so an unchanged list shows that the second start published neither
    // status again.
    EXPECT_EQ(h.observer.Statuses(), (StatusList{S::Starting, S::Playing}));
}

TEST(ControlStart, SyncPeriodIsHalfTheFrameDurationAndNeverZero) {
    EngineHarness h;
    // Durations are in microseconds and periods in whole milliseconds: the duration divided by
    // 2000, rounded down, with a floor of 1. So 41999 gives 20.9995 and then 20, 3999 gives 1,
    // while 1999 and 1000 would round down to 0 and are lifted to 1.
    const std::pair<double, unsigned> cases[] = {
        {40000.0, 20}, {100000.0, 50}, {41999.0, 20}, {3999.0, 1}, {1999.0, 1}, {1000.0, 1}};
    for (const auto& c : cases) {
        h.access.SetAvgFrameDuration(c.first);
        EXPECT_EQ(h.access.SyncPeriodMs(), c.second) << c.first;
    }
}

TEST(ControlStart, NothingBoundStartsNothing) {
    EngineHarness h;
    h.BindRenderers(true);
    h.engine->StartSync();
    // Both renderers are bound but no stream is. No mark was set either, so this looks at the
    // whole history: not even Starting may appear.
    EXPECT_TRUE(h.observer.AllStatuses().empty());
    EXPECT_FALSE(h.access.HasVideoThread());
}

TEST(ControlStart, AudioOnlyWaitsForReadyForUseWithoutPresentationThread) {
    EngineHarness h;
    h.BindRenderers(true);
    // A true result from Initialize is the renderer's promise to call ReadyForUse later, which
    // holds the start at Starting.
    h.audio->SetInitializeResult(true);
    h.engine->SetStreamSync(Sound());
    h.observer.Mark();
    h.engine->StartSync();
    EXPECT_EQ(h.observer.Statuses(), StatusList{S::Starting});
    EXPECT_FALSE(h.access.HasVideoThread());
    EXPECT_FALSE(h.access.HasSyncTimer());
    // Position reports depend neither on video nor on having reached Playing, so their timer
    // already exists while the engine waits.
    EXPECT_TRUE(h.access.HasUpdateTimer());
    // The statuses are read straight afterwards without waiting, so ReadyForUse has to publish
    // Playing before it returns.
    ASSERT_TRUE(h.audio->CallReadyForUse());
    EXPECT_EQ(h.observer.Statuses(), (StatusList{S::Starting, S::Playing}));
    EXPECT_EQ(h.engine->GetStatus(), S::Playing);
    ASSERT_TRUE(h.audio->CallReadyForUse());  // not Starting: nothing
    EXPECT_EQ(h.observer.Statuses(), (StatusList{S::Starting, S::Playing}));
}

// Stopping takes two steps. The first stop pauses: the thread and the sync timer stay for a quick
// resume and just the position timer goes. The second one ends the paused playback and removes the
// rest.
TEST(ControlStop, StopPausesThenStopsAndTearsDown) {
    EngineHarness h;
    h.BindRenderers();
    h.engine->SetStreamSync(Clip());
    h.engine->StartSync();
    h.observer.Mark();
    h.engine->StopSync();
    EXPECT_EQ(h.observer.Statuses(), (StatusList{S::Stopping, S::Stopped}));
    EXPECT_TRUE(h.access.Paused());
    EXPECT_TRUE(h.access.HasVideoThread());
    EXPECT_TRUE(h.access.HasSyncTimer());
    EXPECT_FALSE(h.access.HasUpdateTimer());

    h.observer.Mark();
    h.engine->StopSync();
    // The pause has already published Stopped, so ending the paused playback is silent: no status
    // and no position report.
    EXPECT_TRUE(h.observer.Events().empty());
    EXPECT_FALSE(h.access.Paused());
    EXPECT_FALSE(h.access.HasVideoThread());
    EXPECT_FALSE(h.access.HasSyncTimer());
    EXPECT_FALSE(h.access.HasUpdateTimer());
    EXPECT_EQ(h.engine->GetStatus(), S::Stopped);
}

TEST(ControlStop, StopWhileStartingReportsAndStops) {
    EngineHarness h;
    h.BindRenderers(true);
    h.audio->SetInitializeResult(true);
    h.engine->SetStreamsSync(Clip(), Sound());
    h.engine->StartSync();
    ASSERT_EQ(h.engine->GetStatus(), S::Starting);
    h.observer.Mark();
    // Playback that has not reached Playing is not paused. This single stop ends it and removes
    // the thread, where a playing engine would need two.
    h.engine->StopSync();
    std::vector<std::string> texts = h.observer.EventTexts();
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0], "Stopping");
    // Finding the prefix at offset 0 means the text starts with it. The reported position itself
    // is left open.
    EXPECT_EQ(texts[1].rfind("Position(", 0), 0u) << texts[1];
    EXPECT_EQ(texts[2], "Stopped");
    EXPECT_FALSE(h.access.HasVideoThread());
}

// Start and resume: the position timer reports every 16 ms after a start and
// every 40 ms after a resume. Timer intervals never shrink below the period,
// so five reports take at least five periods after the status that precedes
// the timer's creation.
TEST(ControlResume, ResumeRestartsWithTheSlowerPositionTimer) {
    EngineHarness h;
    h.BindRenderers();
    h.engine->SetStreamSync(Clip(2500));
    // Atomic because the hook may run on a different thread from the one that reads the value.
    // Each Starting overwrites it, so the second check below measures from the resume and not from
    // the first start.
    std::atomic<int64> startingAt{NoTime};
    h.observer.SetStatusHook([&](S::Statuses s) {
        if (s == S::Starting) startingAt = EngineClockNow();
    });
    h.observer.Mark();
    h.engine->StartSync();
    ASSERT_TRUE(h.observer.WaitForPositions(5));
    // At least 80 ms. Being a lower bound, it cannot fail because the machine is slow.
    EXPECT_GE(EngineClockNow() - startingAt.load(), 5 * 16000);
    h.engine->StopSync();

    // The count of five has to begin again here, or the reports of the first run could satisfy the
    // next wait at once.
    h.observer.Mark();
    h.engine->StartSync();
    EXPECT_EQ(h.observer.Statuses(), (StatusList{S::Starting, S::Playing}));
    EXPECT_TRUE(h.access.HasUpdateTimer());
    EXPECT_FALSE(h.access.Paused());
    ASSERT_TRUE(h.observer.WaitForPositions(5));
    // At least 200 ms. A timer still running at 16 ms would deliver five reports after about 80 ms
    // and fail here.
    EXPECT_GE(EngineClockNow() - startingAt.load(), 5 * 40000);
}

// Whether a resume publishes Playing at once: only an audio stream whose
// renderer promised ReadyForUse at its Initialize makes it wait.
struct ResumeCase {
    const char* name;
    // When false, the audio renderer is still bound but has no stream to play.
    bool audioStream;
    // What the renderer's Initialize returns.
    bool promisesReady;
    // The expected outcome: true only for the cases in which the resume has no ReadyForUse to wait
    // for.
    bool playingAtOnce;
};

class ControlResumeStatus : public ::testing::TestWithParam<ResumeCase> {};

TEST_P(ControlResumeStatus, PauseAndResume) {
    const ResumeCase c = GetParam();
    EngineHarness h;
    h.BindRenderers(true);
    h.audio->SetInitializeResult(c.promisesReady);
    if (c.audioStream)
        h.engine->SetStreamsSync(Clip(), Sound());
    else
        h.engine->SetStreamSync(Clip());
    h.engine->StartSync();
    // Only the promising renderer leaves the first start at Starting. It must be brought to
    // Playing first, because a stop while Starting ends playback instead of pausing it and there
    // would be nothing to resume.
    if (h.engine->GetStatus() == S::Starting) {
        ASSERT_TRUE(h.audio->CallReadyForUse());
    }
    ASSERT_EQ(h.engine->GetStatus(), S::Playing);
    h.engine->StopSync();
    ASSERT_TRUE(h.access.Paused());

    h.observer.Mark();
    h.engine->StartSync();
    if (c.playingAtOnce) {
        EXPECT_EQ(h.observer.Statuses(), (StatusList{S::Starting, S::Playing}));
    } else {
        // The promise counts for the resume as well: having been ready once before the pause does
        // not let the engine skip the wait.
        EXPECT_EQ(h.observer.Statuses(), StatusList{S::Starting});
        ASSERT_TRUE(h.audio->CallReadyForUse());
        EXPECT_EQ(h.observer.Statuses(), (StatusList{S::Starting, S::Playing}));
    }
    h.observer.Mark();
    h.engine->StopSync();  // Playing again: a stop pauses
    EXPECT_EQ(h.observer.Statuses(), (StatusList{S::Stopping, S::Stopped}));
}

// The case names become part of the test names, so they must be unique and consist of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, ControlResumeStatus,
                         ::testing::Values(ResumeCase{"VideoOnlyWithAudioRenderer", false, false, true},
                                           ResumeCase{"AudioNotPromisingReady", true, false, true},
                                           ResumeCase{"AudioPromisingReady", true, true, false}),
                         [](const ::testing::TestParamInfo<ResumeCase>& i) { return std::string(i.param.name); });

// --- failed starts -------------------------------------------------------

void ExpectFailedStart(EngineHarness& h) {
    h.observer.Mark();
    // The checks in the handler are skipped if StartSync returns normally, so the flag is what
    // makes a start that wrongly succeeds fail the test.
    bool raised = false;
    try {
        h.engine->StartSync();
    } catch (const PlayerException& e) {
        raised = true;
        // get_error_info returns a null pointer when the exception carries no such tag, hence the
        // null checks before the strings are read.
        const std::string* description = boost::get_error_info<TagDescription>(e);
        const std::string* method = boost::get_error_info<PlayerException::TagMethodName>(e);
        ASSERT_NE(description, nullptr);
        ASSERT_NE(method, nullptr);
        EXPECT_EQ(*description, "FAILED to start playing");
        EXPECT_EQ(*method, "Play");
        // Undone before the raise.
        EXPECT_FALSE(h.access.HasVideoThread());
        EXPECT_FALSE(h.access.HasSyncTimer());
    }
    EXPECT_TRUE(raised);
    // Starting was already published when the failure came, so observers must be told Stopped.
    // There is no Stopping in between, unlike an ordinary stop.
    EXPECT_EQ(h.observer.Statuses(), (StatusList{S::Starting, S::Stopped}));
    EXPECT_EQ(h.engine->GetStatus(), S::Stopped);
}

TEST(ControlFailedStart, StartPlaybackRefusedStopsAndRaises) {
    EngineHarness h;
    h.BindRenderers(true);
    // The renderer refuses by its return value here. The parameterized test further down covers
    // renderers that throw.
    h.audio->SetStartPlaybackResult(false);
    h.engine->SetStreamsSync(Clip(), Sound());
    ExpectFailedStart(h);
    // A later start can succeed.
    h.audio->SetStartPlaybackResult(true);
    // The same engine and streams are used again, so this also shows that the failed start left
    // nothing behind that blocks a new one.
    h.observer.Mark();
    h.engine->StartSync();
    EXPECT_EQ(h.observer.Statuses(), (StatusList{S::Starting, S::Playing}));
}

// An audio renderer that raises from one of its start calls.
class RaisingAudioRenderer final : public IAudioRenderer {
public:
    enum class Where { Initialize, StartPlayback };
    // Both choices are fixed for the object's life, so each instance raises at one place with one
    // kind of exception.
    RaisingAudioRenderer(Where where, FaultKind kind) : m_where(where), m_kind(kind) {}
    bool Initialize(IAudioDataProvider*) override {
        if (m_where == Where::Initialize) Raise();
        // No promise of ReadyForUse, so a start that gets past this call does not have to wait for
        // one.
        return false;
    }
    bool StartPlayback(IAudioRendererObserver*) override {
        if (m_where == Where::StartPlayback) Raise();
        return true;
    }
    void StopPlayback() override {}
    bool IsPlaying() override { return false; }
    void SetTime(int64) override {}
    int64 GetTime() override { return 0; }
    TAVRIX_IMPLEMENT_REFCOUNT(RaisingAudioRenderer)

private:
    // Private, so an instance can be neither a local variable nor deleted from outside; it lives
    // on the heap and ends through its reference count.
    ~RaisingAudioRenderer() override = default;
    // Throws either a plain standard exception or the fixtures' own fault type. ExpectFailedStart
    // expects the same PlayerException, with the same description and method name, for both.
    void Raise() {
        if (m_kind == FaultKind::StdException) throw std::runtime_error("renderer failed");
        throw ScriptedFault("renderer failed");
    }
    const Where m_where;
    const FaultKind m_kind;
    RefCountImpl m_refCount;
};

struct RaiseCase {
    const char* name;
    RaisingAudioRenderer::Where where;
    FaultKind kind;
};

class ControlRaisingRenderer : public ::testing::TestWithParam<RaiseCase> {};

TEST_P(ControlRaisingRenderer, RaiseTakesTheFailurePathWithoutHanging) {
    // Initialize raises while the new presentation thread still waits behind
    // the gate it was created with: undoing the start must open it to join.
    const RaiseCase c = GetParam();
    EngineHarness h;
    h.BindRenderers();
    h.engine->SetRenderer(
        boost::intrusive_ptr<IAudioRenderer>(new RaisingAudioRenderer(c.where, c.kind)));
    h.engine->SetStreamsSync(Clip(), Sound());
    ExpectFailedStart(h);
}

// Two raising calls times two exception kinds. Initialize and StartPlayback fail at different
// depths of the start, so different amounts of work have to be undone.
INSTANTIATE_TEST_SUITE_P(
    Cases, ControlRaisingRenderer,
    ::testing::Values(RaiseCase{"InitializeEngineError", RaisingAudioRenderer::Where::Initialize, FaultKind::TavrixException},
                      RaiseCase{"InitializeOtherError", RaisingAudioRenderer::Where::Initialize, FaultKind::StdException},
                      RaiseCase{"StartPlaybackEngineError", RaisingAudioRenderer::Where::StartPlayback,
                                FaultKind::TavrixException},
                      RaiseCase{"StartPlaybackOtherError", RaisingAudioRenderer::Where::StartPlayback,
                                FaultKind::StdException}),
    [](const ::testing::TestParamInfo<RaiseCase>& i) { return std::string(i.param.name); });

// --- ReadyForUse -----------------------------------------------------------

// Promises ReadyForUse; its StopPlayback waits for a thread of its own that
// calls ReadyForUse (a device thread finishing its start-up).
class JoiningAudioRenderer final : public IAudioRenderer {
public:
    bool Initialize(IAudioDataProvider*) override { return true; }
    // Keeps a plain pointer without owning the observer. StopPlayback hands it to another thread,
    // so a start must have come first.
    bool StartPlayback(IAudioRendererObserver* observer) override {
        m_observer = observer;
        m_playing = true;
        return true;
    }
    void StopPlayback() override {
        IAudioRendererObserver* observer = m_observer.load();
        // The join makes the stop depend on ReadyForUse returning. If ReadyForUse waited for a
        // lock that the stopping thread holds, neither thread could go on and the test would hang.
        std::thread([observer] { observer->ReadyForUse(); }).join();
        m_playing = false;
    }
    bool IsPlaying() override { return m_playing.load(); }
    void SetTime(int64) override {}
    int64 GetTime() override { return 0; }
    TAVRIX_IMPLEMENT_REFCOUNT(JoiningAudioRenderer)

private:
    ~JoiningAudioRenderer() override = default;
    std::atomic<IAudioRendererObserver*> m_observer{nullptr};
    std::atomic<bool> m_playing{false};
    RefCountImpl m_refCount;
};

TEST(ControlReadyForUse, ArrivingDuringAStopNeitherBlocksNorPublishesPlaying) {
    EngineHarness h;
    h.BindRenderers();
    h.engine->SetRenderer(boost::intrusive_ptr<IAudioRenderer>(new JoiningAudioRenderer()));
    h.engine->SetStreamsSync(Clip(), Sound());
    h.engine->StartSync();
    ASSERT_EQ(h.engine->GetStatus(), S::Starting);
    h.observer.Mark();
    h.engine->StopSync();  // StopPlayback runs under the control lock
    // ReadyForUse ran inside this stop, yet no Playing may show up in the list.
    EXPECT_EQ(h.observer.Statuses(), (StatusList{S::Stopping, S::Stopped}));
    EXPECT_EQ(h.engine->GetStatus(), S::Stopped);
}

TEST(ControlReadyForUse, RacingAStopNeverLeavesPlayingAndStatusMatchesThePublished) {
    EngineHarness h;
    h.BindRenderers(true);
    h.audio->SetInitializeResult(true);
    h.engine->SetStreamSync(Sound());
    // Atomic because statuses can be published from the ReadyForUse thread as well as by the start
    // and stop commands.
    std::atomic<int> mismatches{0};
    h.observer.SetStatusHook([&](S::Statuses s) {
        // The engine must store a status before publishing it, and must let an observer call
        // GetStatus from within the notification without blocking.
        if (h.engine->GetStatus() != s) ++mismatches;
    });
    for (int i = 0; i < 100; ++i) {
        h.engine->StartSync();
        ASSERT_EQ(h.engine->GetStatus(), S::Starting);
        // Calls the engine directly, as a renderer's own thread would, with no ordering against
        // the stop below.
        std::thread ready([&] { h.engine->ReadyForUse(); });
        h.engine->StopSync();  // pauses if ReadyForUse came first, else stops
        // Joined before the second stop so that a late call cannot leak into the next round, and
        // before the assertions, since leaving the scope with a joinable thread terminates the
        // program.
        ready.join();
        // If ReadyForUse won, the first stop paused and this one ends the paused playback. If the
        // stop won, playback is already over, the late ReadyForUse is ignored and this does
        // nothing.
        h.engine->StopSync();
        ASSERT_EQ(h.engine->GetStatus(), S::Stopped) << i;
        ASSERT_EQ(h.observer.LastStatus(), S::Stopped) << i;
        // A leftover pause would turn the next round's start into a resume.
        ASSERT_FALSE(h.access.Paused());
    }
    EXPECT_EQ(mismatches.load(), 0);
}

// --- raising observers and threads -------------------------------------------

TEST(ControlRobustness, RaisingObserverDoesNotAbortControlOperations) {
    EngineHarness h;
    h.BindRenderers();
    h.engine->SetStreamSync(Clip());
    // Throws at each status, so every control operation below meets the exception at least once,
    // except the final stop, which publishes nothing.
    h.observer.SetStatusHook([](S::Statuses) { throw std::runtime_error("observer failed"); });
    h.observer.Mark();
    h.engine->StartSync();
    EXPECT_TRUE(h.access.HasVideoThread());
    EXPECT_TRUE(h.access.HasUpdateTimer());
    h.engine->StopSync();
    EXPECT_TRUE(h.access.Paused());
    // Resumes the paused playback; the two stops that follow pause it again and then end it.
    h.engine->StartSync();
    h.engine->StopSync();
    h.engine->StopSync();
    EXPECT_FALSE(h.access.HasVideoThread());
    EXPECT_FALSE(h.access.HasSyncTimer());
    // Four pairs for five operations: start, pause, resume and pause. The closing stop adds none.
    EXPECT_EQ(h.observer.Statuses(), (StatusList{S::Starting, S::Playing, S::Stopping, S::Stopped, S::Starting,
                                                 S::Playing, S::Stopping, S::Stopped}));
}

class ControlThreadFault : public ::testing::TestWithParam<FaultKind> {};

// A stream that raises ends the video: the host is told what failed, then the
// playback ends as at the end of the media, instead of staying Playing.
TEST_P(ControlThreadFault, RaisingStreamIsReportedAndEndsThePlayback) {
    EngineHarness h;
    h.BindRenderers();
    h.engine->SetBufferSize(0);  // the presentation thread reads the stream itself
    auto video = Clip();
    // Reads count from one: the first two deliver frames 0 and 1 and the third raises, which is
    // why just those two are rendered.
    video->FailAt(StreamOp::Read, 3, GetParam());
    h.engine->SetStreamSync(video);
    h.engine->StartSync();
    // The fault happens on the presentation thread, some time after StartSync has returned, so the
    // test has to wait for the report and then for the status.
    ASSERT_TRUE(h.observer.WaitForErrors(1));
    ASSERT_TRUE(h.observer.WaitForStatus(S::EndOfStream));
    EXPECT_EQ(h.observer.Errors().front().report.source, PlayerErrorReport::VideoStream);
    EXPECT_EQ(h.observer.Errors().front().report.operation, "ReadFrame");
    // After the end of the stream a single stop is enough to remove the thread; there is no pause
    // step.
    h.engine->StopSync();
    EXPECT_FALSE(h.access.HasVideoThread());
    EXPECT_EQ(h.video->RenderedIndices(), (std::vector<long>{0, 1}));
}

INSTANTIATE_TEST_SUITE_P(Kinds, ControlThreadFault,
                         ::testing::Values(FaultKind::TavrixException, FaultKind::StdException));

}  // namespace
}  // namespace Testing
}  // namespace Player
}  // namespace Tavrix
