// SPDX-License-Identifier: MIT
// The audio renderer as a host may use it: replaced at any moment of a start
// or a pause, failing in any of its calls, calling the engine from inside
// them, and playing the end of its sound after a pause. Each case checks
// that the engine reports what failed and ends in a state the host can
// leave.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <ostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Engine/Core/EngineClock.h"
#include "Engine/Core/PlayerCore.h"
#include "fixture/EngineHarness.h"
#include "fixture/Fixture.h"

namespace Tavrix {
namespace Player {
namespace Testing {
namespace {

using S = IPlayerControl::Statuses;
using Calls = std::vector<std::string>;

bool OnPresentationThread() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::string(name) == "tvx-present";
}

// Error reports as "source:operation", in order.
std::vector<std::string> ErrorKeys(const RecordingObserver& observer) {
    std::vector<std::string> keys;
    for (const ErrorRecord& e : observer.Errors())
        keys.push_back(std::to_string(static_cast<int>(e.report.source)) + ":" + e.report.operation);
    return keys;
}

std::string AudioRendererError(const std::string& operation) {
    return std::to_string(static_cast<int>(PlayerErrorReport::AudioRenderer)) + ":" + operation;
}

// Raises from operation the next `times` calls made where `where` holds.
std::function<void(const std::string&)> RaiseIn(std::string operation, int times,
                                                  std::function<bool()> where = nullptr) {
    auto left = std::make_shared<std::atomic<int>>(times);
    return [operation, left, where](const std::string& op) {
        if (op != operation || (where && !where())) return;
        if (left->fetch_sub(1) > 0) throw std::runtime_error(op + " failed in the device");
    };
}

// --- a renderer replaced while a start waits for its ReadyForUse -----------------

enum class Replacement { RendererPromisingNothing, RendererPromisingReady, None };
enum class Phase { Start, Resume };
enum class From { HostThread, Callback };

struct SwapCase {
    const char* name;
    Replacement replacement;
    Phase phase;
    From from;
};

// Printed by name (ctest lists the parameter's value with each case).
void PrintTo(const SwapCase& c, std::ostream* os) { *os << c.name; }

class SwapWhileStarting : public ::testing::TestWithParam<SwapCase> {};

// The first renderer promises ReadyForUse and never sends it; it is replaced
// while the start (or the resume's start) is Starting. The start becomes
// Playing with the new renderer started from where the audio stands (or on
// the free clock), and the clip plays to its EndOfStream.
TEST_P(SwapWhileStarting, TheStartGoesOnWithTheBoundRendererAndEnds) {
    const SwapCase c = GetParam();
    EngineHarness h;
    h.BindRenderers(true);
    h.audio->SetInitializeResult(true);
    h.engine->SetStreamsSync(ScriptedVideoStream::MakeUniform(8, 40000), ScriptedAudioStream::MakeUniform(8, 40000));
    if (c.phase == Phase::Resume) {
        // Played once with a renderer that starts at once, then paused.
        h.audio->SetReadyMode(ReadyMode::InsideStartPlayback);
        h.engine->Start();
        ASSERT_TRUE(h.observer.WaitForStatus(S::Playing));
        h.observer.Mark();
        h.engine->Stop();
        ASSERT_TRUE(h.observer.WaitForStatus(S::Stopped));
        ASSERT_TRUE(h.access.Paused());
        h.audio->SetReadyMode(ReadyMode::Manual);
    }
    boost::intrusive_ptr<RecordingAudioRenderer> second;
    if (c.replacement != Replacement::None) {
        second = RecordingAudioRenderer::Create();
        second->SetRunningClock(true);
        if (c.replacement == Replacement::RendererPromisingReady) {
            second->SetInitializeResult(true);
            second->SetReadyMode(ReadyMode::InsideStartPlayback);
        }
    }
    PlayerCoreImpl* engine = h.engine.get();
    auto swap = [engine, second] { engine->SetRenderer(boost::intrusive_ptr<IAudioRenderer>(second)); };
    if (c.from == From::Callback) {
        // From inside the old renderer's StartPlayback on the worker: the
        // swap's stop then comes after the start, as the worker's next job.
        auto armed = std::make_shared<std::atomic<bool>>(true);
        h.audio->SetCallHook([swap, armed](const std::string& op) {
            if (op == "StartPlayback" && armed->exchange(false)) swap();
        });
    }
    h.observer.Mark();
    h.engine->Start();
    ASSERT_TRUE(h.observer.WaitForStatus(S::Starting));
    if (c.from == From::HostThread) {
        ASSERT_TRUE(h.audio->WaitForCall("StartPlayback", c.phase == Phase::Resume ? 2 : 1));
        swap();
    }
    ASSERT_TRUE(h.observer.WaitForStatus(S::Playing)) << "the start stayed Starting";
    h.audio->SetCallHook(nullptr);
    EXPECT_TRUE(h.observer.WaitForStatus(S::EndOfStream));
    EXPECT_EQ(h.observer.Statuses(), (StatusList{S::Starting, S::Playing, S::Stopping, S::EndOfStream}));
    EXPECT_FALSE(h.audio->IsPlaying());
    if (second) {
        const Calls calls = second->Calls();
        ASSERT_GE(calls.size(), 3u);
        EXPECT_EQ(calls[0], "Initialize");
        EXPECT_EQ(calls[1].rfind("SetTime(", 0), 0u) << calls[1];
        EXPECT_EQ(calls[2], "StartPlayback");
        EXPECT_EQ(second->Provider(), h.engine.get());
    }
    EXPECT_EQ(ErrorKeys(h.observer), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SwapWhileStarting,
    ::testing::Values(SwapCase{"NewAtStart", Replacement::RendererPromisingNothing, Phase::Start, From::HostThread},
                      SwapCase{"NewPromisingReadyAtStart", Replacement::RendererPromisingReady, Phase::Start,
                               From::HostThread},
                      SwapCase{"NoneAtStart", Replacement::None, Phase::Start, From::HostThread},
                      SwapCase{"NewAtResume", Replacement::RendererPromisingNothing, Phase::Resume, From::HostThread},
                      SwapCase{"NoneAtResume", Replacement::None, Phase::Resume, From::HostThread},
                      SwapCase{"NewFromCallback", Replacement::RendererPromisingNothing, Phase::Start, From::Callback},
                      SwapCase{"NoneFromCallbackAtResume", Replacement::None, Phase::Resume, From::Callback}),
    [](const ::testing::TestParamInfo<SwapCase>& info) { return std::string(info.param.name); });

// --- a renderer that says it does not play but still holds the engine's pointers -------

enum class LetGo { EngineReleased, ReplacedFromHostThread, ReplacedFromWorker };

struct LetGoCase {
    const char* name;
    LetGo how;
};

void PrintTo(const LetGoCase& c, std::ostream* os) { *os << c.name; }

// Runs a function as a job on the worker.
class WorkerCall final : public ThreadJobBase {
public:
    explicit WorkerCall(std::function<void()> fn)
        : ThreadJobBase("00000000-0000-0000-0000-0000000CA11E"), m_fn(std::move(fn)) {}
    void Run() override { m_fn(); }

private:
    std::function<void()> m_fn;
};

class NotPlayingRendererLetGo : public ::testing::TestWithParam<LetGoCase> {};

// The renderer accepted its start, which armed a ReadyForUse from its own
// thread, but answers IsPlaying false (a device that stopped by itself).
// Before the engine lets it go, freed or replaced, it is told StopPlayback,
// after which it must not call the observer or the provider again.
TEST_P(NotPlayingRendererLetGo, IsToldToStopBeforeTheEngineLetsItGo) {
    const LetGoCase c = GetParam();
    boost::intrusive_ptr<RecordingAudioRenderer> audio;
    {
        EngineHarness h;
        audio = h.audio;
        h.BindRenderers(true);
        h.audio->SetInitializeResult(true);
        h.audio->SetReadyMode(ReadyMode::FromOwnThread);
        h.engine->SetStreamsSync(ScriptedVideoStream::MakeUniform(50, 40000),
                                 ScriptedAudioStream::MakeUniform(50, 40000));
        h.engine->Start();
        ASSERT_TRUE(h.audio->WaitForCall("StartPlayback"));
        h.WaitForJobs();
        ASSERT_EQ(h.engine->GetStatus(), S::Starting);
        h.audio->ReportNotPlaying(true);
        h.audio->ClearCalls();
        PlayerCoreImpl* engine = h.engine.get();
        auto unbind = [engine] { engine->SetRenderer(boost::intrusive_ptr<IAudioRenderer>()); };
        switch (c.how) {
            case LetGo::EngineReleased:
                h.engine->GetEventSender().Unsubscribe(&h.observer);
                h.engine.reset();  // the last reference: shut down and freed here
                break;
            case LetGo::ReplacedFromHostThread:
                unbind();
                break;
            case LetGo::ReplacedFromWorker:
                h.access.Executor().AddJob(new WorkerCall(unbind), false, false);
                h.WaitForJobs();
                break;
        }
        EXPECT_EQ(audio->Calls(), Calls{"StopPlayback"}) << "let go without StopPlayback";
        EXPECT_EQ(audio->ReadyCalls(), 0);
    }
    // The harness is gone; the renderer's owed ReadyForUse was dropped by its stop.
    audio->ReleaseReady();
}

INSTANTIATE_TEST_SUITE_P(Cases, NotPlayingRendererLetGo,
                         ::testing::Values(LetGoCase{"EngineReleased", LetGo::EngineReleased},
                                           LetGoCase{"ReplacedFromHostThread", LetGo::ReplacedFromHostThread},
                                           LetGoCase{"ReplacedFromWorker", LetGo::ReplacedFromWorker}),
                         [](const ::testing::TestParamInfo<LetGoCase>& info) { return std::string(info.param.name); });

// --- a renderer bound while paused ------------------------------------------------------

TEST(AudioRendererBoundWhilePaused, IsInitialisedAndTimedBeforeItStarts) {
    EngineHarness h;
    h.BindRenderers(true);
    h.engine->SetStreamsSync(ScriptedVideoStream::MakeUniform(50, 40000), ScriptedAudioStream::MakeUniform(50, 40000));
    h.engine->StartSync();
    ASSERT_EQ(h.engine->GetStatus(), S::Playing);
    h.engine->StopSync();
    ASSERT_TRUE(h.access.Paused());

    boost::intrusive_ptr<RecordingAudioRenderer> second = RecordingAudioRenderer::Create();
    h.engine->SetRenderer(boost::intrusive_ptr<IAudioRenderer>(second));
    h.observer.Mark();
    h.engine->StartSync();
    EXPECT_EQ(h.engine->GetStatus(), S::Playing);
    const Calls calls = second->Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], "Initialize");
    EXPECT_EQ(calls[1].rfind("SetTime(", 0), 0u) << calls[1];
    EXPECT_EQ(calls[2], "StartPlayback");
    EXPECT_EQ(second->Provider(), h.engine.get());
    // Resumed again, the renderer it initialised is only restarted.
    h.engine->StopSync();
    second->ClearCalls();
    h.engine->StartSync();
    EXPECT_EQ(second->Calls(), (Calls{"StartPlayback"}));
    EXPECT_EQ(ErrorKeys(h.observer), std::vector<std::string>{});
}

// --- audio renderer calls that raise --------------------------------------------------

// StopPlayback raises at a pause: reported, and the pause goes on, so that
// the engine ends paused and a Start resumes it.
TEST(AudioRendererRaises, StopPlaybackAtAPauseIsReportedAndThePauseCompletes) {
    EngineHarness h;
    h.BindRenderers(true);
    h.engine->SetStreamsSync(ScriptedVideoStream::MakeUniform(100, 40000),
                             ScriptedAudioStream::MakeUniform(100, 40000));
    h.engine->Start();
    ASSERT_TRUE(h.observer.WaitForStatus(S::Playing));
    h.audio->SetCallHook(RaiseIn("StopPlayback", 1));
    h.observer.Mark();
    h.engine->Stop();
    ASSERT_TRUE(h.observer.WaitForStatus(S::Stopped));
    h.WaitForJobs();
    EXPECT_EQ(h.observer.Statuses(), (StatusList{S::Stopping, S::Stopped}));
    EXPECT_EQ(ErrorKeys(h.observer), std::vector<std::string>{AudioRendererError("StopPlayback")});
    h.observer.Mark();
    h.engine->Start();
    EXPECT_TRUE(h.observer.WaitForStatus(S::Playing)) << "a Start after the failed pause did nothing";
    h.observer.Mark();
    h.engine->Stop();
    EXPECT_TRUE(h.observer.WaitForStatus(S::Stopped));
}

// StopPlayback raises at the silent pause of a seek while playing: reported,
// the seek is done, and position reports go on while Playing.
TEST(AudioRendererRaises, StopPlaybackAtASeeksPauseIsReportedAndTheSeekIsDone) {
    EngineHarness h;
    h.BindRenderers(true);
    h.engine->SetStreamsSync(ScriptedVideoStream::MakeUniform(100, 40000),
                             ScriptedAudioStream::MakeUniform(100, 40000));
    h.engine->Start();
    ASSERT_TRUE(h.observer.WaitForStatus(S::Playing));
    h.audio->SetCallHook(RaiseIn("StopPlayback", 1));
    h.engine->SetPosition(2000000);
    h.WaitForJobs();
    EXPECT_EQ(ErrorKeys(h.observer), std::vector<std::string>{AudioRendererError("StopPlayback")});
    EXPECT_EQ(h.audio->SetTimes().back(), 2000000);
    EXPECT_EQ(h.engine->GetStatus(), S::Playing);
    h.observer.Mark();
    EXPECT_TRUE(h.observer.WaitForPositions(3)) << "position reports stopped after the seek";
    EXPECT_GE(h.observer.LastPosition(), 2000000);
}

// GetTime raises once on the presentation thread: that costs one pass, is
// reported as the renderer's, and the clip plays to its end.
TEST(AudioRendererRaises, GetTimeOnceOnThePresentationThreadCostsOnePass) {
    EngineHarness h;
    h.BindRenderers(true);
    h.audio->SetRunningClock(true);
    h.engine->SetStreamsSync(ScriptedVideoStream::MakeUniform(10, 40000), ScriptedAudioStream::MakeUniform(10, 40000));
    std::atomic<int64> clockAtEnd{NoTime};
    boost::intrusive_ptr<RecordingAudioRenderer> audio = h.audio;
    h.observer.SetStatusHook([&clockAtEnd, audio](S s) {
        if (s == S::EndOfStream) clockAtEnd = audio->Clock();
    });
    // The third reading there (past the start's first passes).
    auto reads = std::make_shared<std::atomic<int>>(0);
    auto raise = RaiseIn("GetTime", 1);
    h.audio->SetCallHook([reads, raise](const std::string& op) {
        if (op == "GetTime" && OnPresentationThread() && reads->fetch_add(1) == 2) raise(op);
    });
    h.engine->Start();
    ASSERT_TRUE(h.observer.WaitForStatus(S::EndOfStream));
    h.WaitForJobs();  // the hook runs after the status is recorded
    h.observer.SetStatusHook(nullptr);
    EXPECT_EQ(ErrorKeys(h.observer), std::vector<std::string>{AudioRendererError("GetTime")});
    EXPECT_GE(clockAtEnd.load(), 400000 - 40000) << "ended before the media did";
    EXPECT_EQ(h.video->LastRender().index, 9);
}

// A clock that keeps raising stops the playback, which ends in Stopped.
TEST(AudioRendererRaises, GetTimeThatKeepsRaisingStopsThePlayback) {
    EngineHarness h;
    h.BindRenderers(true);
    h.engine->SetStreamsSync(ScriptedVideoStream::MakeUniform(100, 40000),
                             ScriptedAudioStream::MakeUniform(100, 40000));
    h.audio->SetCallHook(RaiseIn("GetTime", 1000000, OnPresentationThread));
    h.observer.Mark();
    h.engine->Start();
    ASSERT_TRUE(h.observer.WaitForStatus(S::Stopped));
    h.WaitForJobs();
    EXPECT_EQ(h.observer.Statuses(), (StatusList{S::Starting, S::Playing, S::Stopping, S::Stopped}));
    const std::vector<std::string> keys = ErrorKeys(h.observer);
    ASSERT_FALSE(keys.empty());
    for (const std::string& k : keys) EXPECT_EQ(k, AudioRendererError("GetTime"));
}

// SetTime raises in the binding, a seek and the steps: each is reported
// as the renderer's, and the operation stands (the stream bound, the
// streams moved, the frame shown).
TEST(AudioRendererRaises, SetTimeIsReportedAndTheOperationStands) {
    struct Case {
        const char* name;
        std::function<void(EngineHarness&)> operation;
        std::function<void(EngineHarness&)> check;
    };
    const Case cases[] = {
        {"binding",
         [](EngineHarness& h) { h.engine->SetStream(ScriptedAudioStream::MakeUniform(10, 40000)); },
         [](EngineHarness& h) {
             EXPECT_EQ(h.observer.Statuses(), (StatusList{S::AudioStreamSet}));
             EXPECT_NE(h.engine->GetAudioStream(), nullptr);
         }},
        {"seek",
         [](EngineHarness& h) { h.engine->SetPosition(400000); },
         [](EngineHarness& h) { EXPECT_EQ(h.video->LastRender().time, 400000); }},
        {"next frame",
         [](EngineHarness& h) {
             h.engine->GoToNextFrame();
             h.WaitForJobs();
             h.engine->GoToNextFrame();
         },
         [](EngineHarness& h) { EXPECT_EQ(h.video->LastRender().index, 1); }},
        {"previous frame",
         [](EngineHarness& h) {
             h.audio->SetCallHook(nullptr);
             h.engine->SetPosition(400000);
             h.WaitForJobs();
             h.audio->SetCallHook(RaiseIn("SetTime", 1));
             h.engine->GoToPrevFrame();
         },
         [](EngineHarness& h) { EXPECT_EQ(h.video->LastRender().time, 360000); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineHarness h;
        h.BindRenderers(true);
        h.engine->SetStreamsSync(ScriptedVideoStream::MakeUniform(20, 40000),
                                 ScriptedAudioStream::MakeUniform(20, 40000));
        h.audio->SetCallHook(RaiseIn("SetTime", 1));
        h.observer.Mark();
        c.operation(h);
        h.WaitForJobs();
        EXPECT_EQ(ErrorKeys(h.observer), std::vector<std::string>{AudioRendererError("SetTime")});
        c.check(h);
        // The engine goes on: a start plays.
        h.engine->Start();
        EXPECT_TRUE(h.observer.WaitForStatus(S::Playing));
    }
}

// --- Unsubscribe from the renderer's clock --------------------------------------------

// GetTime on the presentation thread unsubscribes an observer while that
// observer is in a position delivery asking the play position: the
// Unsubscribe waits for the delivery, which must not wait for a lock the
// presentation thread holds.
TEST(AudioRendererClock, UnsubscribeFromGetTimeWhileThePositionIsAsked) {
    EngineHarness h;
    h.BindRenderers(true);
    h.audio->SetRunningClock(true);
    h.engine->SetStreamsSync(ScriptedVideoStream::MakeUniform(200, 40000),
                             ScriptedAudioStream::MakeUniform(200, 40000));
    RecordingObserver second;
    PlayerCoreImpl* engine = h.engine.get();
    std::mutex mutex;
    std::condition_variable changed;
    bool inDelivery = false, inClock = false, unsubscribed = false;
    std::atomic<bool> answered{true};
    std::atomic<bool> once{false};
    // Kept beyond the delivery: on a deadlock the answer comes only once the
    // delivery has returned.
    std::future<int64> asked;
    second.SetPositionHook([&](int64) {
        std::unique_lock<std::mutex> lock(mutex);
        if (unsubscribed || inDelivery) return;
        inDelivery = true;
        changed.notify_all();
        if (!changed.wait_for(lock, kGuardTimeout, [&] { return inClock; })) return;
        lock.unlock();
        // Asked on another thread, so that a deadlock shows as a time-out.
        asked = std::async(std::launch::async, [engine] { return engine->GetPlayPosition(); });
        answered = asked.wait_for(kGuardTimeout) == std::future_status::ready;
    });
    h.audio->SetCallHook([&](const std::string& op) {
        if (op != "GetTime" || !OnPresentationThread() || once.load()) return;
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (!inDelivery) return;
            once = true;
            inClock = true;
            changed.notify_all();
        }
        engine->GetEventSender().Unsubscribe(&second);
        std::lock_guard<std::mutex> lock(mutex);
        unsubscribed = true;
        changed.notify_all();
    });
    h.engine->GetEventSender().Subscribe(&second);
    h.engine->Start();
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, kGuardTimeout, [&] { return unsubscribed; }));
    }
    h.audio->SetCallHook(nullptr);
    EXPECT_TRUE(answered.load()) << "GetPlayPosition waited for the presentation thread's clock read";
    h.engine->StopSync();
}

// --- the sound handed out plays to its end after a pause in the tail -------------------

// The video (5 frames) ends before the audio (20 blocks); every block has
// been handed out; the playback is paused in the tail with the presentation
// thread passing through the Stopping, held paused for longer than the
// stalled-clock limit, and resumed through a Starting that lasts a few
// passes. The EndOfStream comes once the renderer's clock has played the
// sound to its end.
TEST(AudioTail, APauseInTheTailDoesNotCutTheSoundShort) {
    EngineHarness h;
    h.BindRenderers(true);
    h.audio->SetRunningClock(true);
    h.audio->SetInitializeResult(true);
    h.audio->SetReadyMode(ReadyMode::InsideStartPlayback);
    h.engine->SetStreamsSync(ScriptedVideoStream::MakeUniform(5, 40000), ScriptedAudioStream::MakeUniform(20, 40000));
    std::atomic<int64> clockAtEnd{NoTime};
    boost::intrusive_ptr<RecordingAudioRenderer> audio = h.audio;
    boost::intrusive_ptr<RecordingVideoRenderer> video = h.video;
    // Lets the presentation thread pass twice while the status stands.
    auto twoPasses = [video] {
        const std::size_t renders = video->RenderCount();
        return video->WaitForRenders(renders + 2);
    };
    std::atomic<bool> passedStopping{false};
    h.observer.SetStatusHook([&](S s) {
        if (s == S::Stopping && !passedStopping.exchange(true)) twoPasses();
        if (s == S::EndOfStream) clockAtEnd = audio->Clock();
    });
    h.engine->Start();
    ASSERT_TRUE(h.observer.WaitForStatus(S::Playing));
    ASSERT_EQ(h.audio->PullAll(), 20u);  // all handed out
    ASSERT_TRUE(WaitUntil([&] { return h.access.VideoEnded(); }));
    ASSERT_LT(h.audio->Clock(), 600000) << "the machine was too slow to pause in the tail";

    h.observer.Mark();
    h.engine->Stop();
    ASSERT_TRUE(h.observer.WaitForStatus(S::Stopped));
    ASSERT_TRUE(passedStopping.load());
    // Paused for longer than a stalled clock may stand still: the engine
    // measures that stall in its own clock's time, so the test waits for
    // that clock to pass it.
    const int64 pausedAt = EngineClockNow();
    {
        std::mutex m;
        std::condition_variable never;
        std::unique_lock<std::mutex> lock(m);
        never.wait_for(lock, std::chrono::milliseconds(700), [&] { return EngineClockNow() - pausedAt >= 700000; });
    }
    // The resume stays Starting for two passes.
    h.audio->SetReadyMode(ReadyMode::Manual);
    h.engine->Start();
    ASSERT_TRUE(h.observer.WaitForStatus(S::Starting));
    ASSERT_TRUE(h.audio->WaitForCall("StartPlayback", 2));
    EXPECT_TRUE(twoPasses());
    ASSERT_TRUE(h.audio->CallReadyForUse());
    ASSERT_TRUE(h.observer.WaitForStatus(S::EndOfStream));
    h.WaitForJobs();  // the hook runs after the status is recorded
    h.observer.SetStatusHook(nullptr);
    EXPECT_GE(clockAtEnd.load(), 800000) << "the sound handed out was cut short";
}

}  // namespace
}  // namespace Testing
}  // namespace Player
}  // namespace Tavrix
