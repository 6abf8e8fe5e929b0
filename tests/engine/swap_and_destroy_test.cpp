// SPDX-License-Identifier: MIT
// Two lifetime faults of the host-facing setters and commands:
// - replacing the audio renderer stops the one it replaces (it would
//   otherwise keep playing, and pulling with the engine's raw provider
//   pointer, while the engine reports Stopped);
// - a command posted by an observer while the host destroys the engine
//   (the Stopped of the shutdown answered with Stop) is dropped; it must not
//   revive the dying engine and free it a second time.
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Engine/Core/PlayerCore.h"
#include "fixture/EngineHarness.h"
#include "fixture/Fixture.h"

namespace Tavrix {
namespace Player {
namespace Testing {
namespace {

std::size_t CountOf(const std::vector<std::string>& calls, const std::string& entry) {
    std::size_t n = 0;
    for (const std::string& c : calls) n += c == entry;
    return n;
}

// Replaced on the host's own thread: stopped before the setter returns.
TEST(AudioRendererSwap, ReplacedRendererIsStoppedBeforeTheSetterReturns) {
    EngineHarness h;
    h.BindRenderers(true);
    h.engine->SetStreamsSync(ScriptedVideoStream::MakeUniform(1000, 40000),
                             ScriptedAudioStream::MakeUniform(1000, 40000));
    h.engine->Start();
    ASSERT_TRUE(h.observer.WaitForStatus(IPlayerControl::Playing));
    ASSERT_TRUE(h.audio->IsPlaying());

    boost::intrusive_ptr<RecordingAudioRenderer> second = RecordingAudioRenderer::Create();
    h.engine->SetRenderer(boost::intrusive_ptr<IAudioRenderer>(second));
    EXPECT_FALSE(h.audio->IsPlaying());
    EXPECT_EQ(CountOf(h.audio->Calls(), "StopPlayback"), 1u);
    // The new renderer is only stored.
    EXPECT_EQ(second->Calls(), std::vector<std::string>{});
    // Setting the same renderer again changes nothing.
    h.engine->SetRenderer(boost::intrusive_ptr<IAudioRenderer>(second));
    EXPECT_EQ(second->Calls(), std::vector<std::string>{});
}

// Replaced from inside a callback (the position timer, which holds the
// delivery): stopped by the worker, and never started again.
TEST(AudioRendererSwap, ReplacedFromACallbackIsStoppedByTheWorker) {
    EngineHarness h;
    h.BindRenderers(true);
    h.engine->SetStreamsSync(ScriptedVideoStream::MakeUniform(1000, 40000),
                             ScriptedAudioStream::MakeUniform(1000, 40000));
    boost::intrusive_ptr<RecordingAudioRenderer> second = RecordingAudioRenderer::Create();
    std::atomic<bool> swapped{false};
    PlayerCoreImpl* engine = h.engine.get();
    h.observer.SetPositionHook([&](int64) {
        if (!swapped.exchange(true)) engine->SetRenderer(boost::intrusive_ptr<IAudioRenderer>(second));
    });
    h.engine->Start();
    ASSERT_TRUE(h.observer.WaitForStatus(IPlayerControl::Playing));
    ASSERT_TRUE(h.audio->WaitForCall("StopPlayback"));
    h.WaitForJobs();
    h.observer.SetPositionHook(nullptr);
    EXPECT_FALSE(h.audio->IsPlaying());
    EXPECT_EQ(CountOf(h.audio->Calls(), "StartPlayback"), 1u);
}

// The host owns the engine and destroys it while it plays; its observer
// answers the Stopped of the shutdown with Stop.
TEST(EngineDestruction, CommandPostedDuringTheDestructionIsDropped) {
    RecordingObserver observer;
    LiveSnapshot live;
    {
        boost::intrusive_ptr<PlayerCoreImpl> engine(new PlayerCoreImpl());
        PlayerCoreImpl* raw = engine.get();
        engine->GetEventSender().Subscribe(&observer);
        engine->SetRenderer(boost::intrusive_ptr<IVideoRenderer>(RecordingVideoRenderer::Create()));
        engine->SetStream(ScriptedVideoStream::MakeUniform(10000, 40000));
        engine->Start();
        ASSERT_TRUE(observer.WaitForStatus(IPlayerControl::Playing));
        // The jobs are gone: the host's reference is the last.
        PlayerCoreTestAccess(*engine).Executor().WaitForIdle();
        ASSERT_EQ(engine->GetRefCount(), 1u);
        std::atomic<int> posted{0};
        observer.SetStatusHook([raw, &posted](IPlayerControl::Statuses s) {
            if (s != IPlayerControl::Stopped) return;
            ++posted;
            raw->Stop();
            raw->GoToNextFrame();
        });
        observer.Mark();
        engine.reset();  // the last reference: shut down and destroyed here
        EXPECT_EQ(posted.load(), 1);
        observer.SetStatusHook(nullptr);
    }
    EXPECT_EQ(observer.Statuses(), (StatusList{IPlayerControl::Stopping, IPlayerControl::Stopped}));
    EXPECT_EQ(live.Leaks(), "");
}

}  // namespace
}  // namespace Testing
}  // namespace Player
}  // namespace Tavrix
