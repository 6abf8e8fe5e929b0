// SPDX-License-Identifier: MIT
// The asynchronous command surface: which waiting commands a new one
// replaces, a raising command that the worker survives, a seek job that
// restores playback and position reports however it ends, queued jobs that
// keep their payload alive, and a storm of commands from several threads.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "fixture/EngineHarness.h"

namespace Tavrix {
namespace Player {
namespace Testing {
namespace {

using S = IPlayerControl;
using Indices = std::vector<long>;

boost::intrusive_ptr<ScriptedVideoStream> Clip(std::size_t frames = 250) {
    return ScriptedVideoStream::MakeUniform(frames, 40000);
}
boost::intrusive_ptr<ScriptedAudioStream> Sound(std::size_t blocks = 250) {
    return ScriptedAudioStream::MakeUniform(blocks, 40000);
}

bool LastShown(const RecordingVideoRenderer& video, long index) {
    return video.WaitFor([&](const std::vector<RenderRecord>& r) { return !r.empty() && r.back().index == index; });
}

// --- coalescing ------------------------------------------------------------------

TEST(CommandsCoalesce, FiveStepsWhileBusyMoveOneFrame) {
    EngineHarness h;
    h.BindRenderers();
    h.engine->SetStreamSync(Clip());
    ASSERT_TRUE(h.engine->SetPositionSync(0));
    h.video->Clear();
    {
        BusyWorker busy(h);
        ASSERT_TRUE(busy.Started());
        for (int i = 0; i < 5; ++i) h.engine->GoToNextFrame();
        EXPECT_EQ(h.access.JobCount(), 1u);
    }
    h.WaitForJobs();
    EXPECT_EQ(h.video->RenderedIndices(), Indices{1});
}

TEST(CommandsCoalesce, SeeksWhileBusyRunOnlyTheLastAndReportsWaitForIt) {
    EngineHarness h;
    h.BindRenderers();
    auto video = Clip(1000);  // 40 s
    h.engine->SetStreamSync(video);
    h.observer.Mark();
    {
        BusyWorker busy(h);
        ASSERT_TRUE(busy.Started());
        h.engine->SetPosition(10000000);
        h.engine->SetPosition(20000000);
        h.engine->SetPosition(30000000);
        EXPECT_EQ(h.access.JobCount(), 1u);
        EXPECT_FALSE(h.access.NotifyPosition());  // off from the request on
    }
    h.WaitForJobs();
    EXPECT_EQ(video->SeekTargets(), std::vector<int64>{30000000});
    EXPECT_EQ(h.video->LastRender().index, 750);
    EXPECT_TRUE(h.access.NotifyPosition());
    EXPECT_EQ(h.observer.Positions(), std::vector<int64>{30000000});
}

TEST(CommandsCoalesce, StartSeekStopWhileBusyLeaveTheSeekThenTheStop) {
    EngineHarness h;
    h.BindRenderers();
    auto video = Clip();
    auto log = std::make_shared<CallLog>();
    video->ShareLog(log, "video");
    h.engine->SetStreamSync(video);
    h.engine->StartSync();
    h.observer.SetStatusHook([log](S::Statuses s) { log->Add(StatusName(s)); });
    {
        BusyWorker busy(h);
        ASSERT_TRUE(busy.Started());
        h.engine->Start();
        h.engine->SetPosition(1000000);
        h.engine->Stop();  // replaces the waiting Start
        EXPECT_EQ(h.access.JobCount(), 2u);
    }
    h.WaitForJobs();
    // The seek ran silently while playing, then the stop paused.
    EXPECT_EQ(log->Entries(),
              (std::vector<std::string>{"video.Seek(1000000)", "video.CompleteSeek", "Stopping", "Stopped"}));
    EXPECT_TRUE(h.access.Paused());
}

TEST(CommandsCoalesce, EndOfStreamStopsAreNeitherReplacedNorReplacing) {
    EngineHarness h;
    h.BindRenderers();
    h.engine->SetStreamSync(Clip());
    h.engine->StartSync();
    h.observer.Mark();
    {
        BusyWorker busy(h);
        ASSERT_TRUE(busy.Started());
        h.engine->Stop();
        h.access.PostEndOfMediaStop();
        h.access.PostEndOfMediaStop();
        EXPECT_EQ(h.access.JobCount(), 3u);
    }
    h.WaitForJobs();
    // The user's Stop paused, the first end-of-stream stop ended the
    // paused playback, the second found nothing to do.
    EXPECT_EQ(h.observer.Statuses(), (StatusList{S::Stopping, S::Stopped}));
    EXPECT_FALSE(h.access.Paused());
    EXPECT_FALSE(h.access.HasVideoThread());
}

TEST(CommandsCoalesce, CommandsOfDistinctKindsAllRunInOrder) {
    EngineHarness h;
    h.observer.Mark();
    {
        BusyWorker busy(h);
        ASSERT_TRUE(busy.Started());
        h.engine->SetStream(Sound());
        h.engine->SetStream(Clip());
        EXPECT_EQ(h.access.JobCount(), 2u);
    }
    h.WaitForJobs();
    EXPECT_EQ(h.observer.Statuses(), (StatusList{S::AudioStreamSet, S::VideoStreamSet}));
}

// --- payloads ---------------------------------------------------------------------

TEST(CommandPayload, QueuedJobKeepsItAliveAndAReplacedJobReleasesIt) {
    EngineHarness h;
    h.BindRenderers();
    const long streams = LiveObjects::Count(LiveKind::VideoStream);
    const long frames = LiveObjects::Count(LiveKind::Frame);
    {
        BusyWorker busy(h);
        ASSERT_TRUE(busy.Started());
        h.engine->SetStream(Clip());
        EXPECT_EQ(LiveObjects::Count(LiveKind::VideoStream), streams + 1);  // held by the queued job only
        h.engine->SetStream(Clip());
        EXPECT_EQ(LiveObjects::Count(LiveKind::VideoStream), streams + 1);  // the replaced job let go of the first
        h.engine->SetImage(ScriptedFrame::Make(0, 40000, 7));
        EXPECT_EQ(LiveObjects::Count(LiveKind::Frame), frames + 1);
    }
    h.WaitForJobs();
    // The stream was bound, then the still image replaced it.
    EXPECT_EQ(h.observer.Statuses(), StatusList{S::VideoStreamSet});
    ASSERT_GE(h.video->RenderCount(), 1u);
    EXPECT_EQ(h.video->LastRender().tag, 7);
    EXPECT_EQ(LiveObjects::Count(LiveKind::VideoStream), streams);
}

// --- failing commands ---------------------------------------------------------------

TEST(CommandFailure, RaisingStepIsSwallowedAndTheNextCommandRuns) {
    EngineHarness h;
    h.BindRenderers();
    auto audio = Sound();
    h.engine->SetStreamSync(audio);
    {
        BusyWorker busy(h);
        ASSERT_TRUE(busy.Started());
        h.engine->GoToNextFrame();  // no video: raises InvalidArguments on the worker
        h.engine->SetPosition(20000);
    }
    h.WaitForJobs();
    EXPECT_EQ(audio->SeekTargets(), std::vector<int64>{20000});
}

// A seek whose job raises half way (here the video renderer, from the frame
// at the target) must not leave a silently paused engine that says Playing,
// nor position reports switched off.
TEST(CommandFailure, RaisingSeekWhilePlayingLeavesPlaybackRunningAndReported) {
    EngineHarness h;
    h.BindRenderers(true);
    h.engine->SetStreamsSync(Clip(), Sound());
    h.engine->StartSync();
    ASSERT_EQ(h.engine->GetStatus(), S::Playing);
    ASSERT_TRUE(LastShown(*h.video, 0));
    auto armed = std::make_shared<std::atomic<bool>>(true);
    h.video->SetRenderHook([armed](const RenderRecord& r) {
        if (r.index == 125 && armed->exchange(false)) throw ScriptedFault("renderer failed");
    });
    h.observer.Mark();
    h.engine->SetPosition(5000000);
    h.WaitForJobs();
    ASSERT_FALSE(armed->load());
    EXPECT_TRUE(h.observer.Statuses().empty());
    EXPECT_EQ(h.engine->GetStatus(), S::Playing);
    EXPECT_FALSE(h.access.Paused());
    EXPECT_TRUE(h.access.HasUpdateTimer());
    EXPECT_TRUE(h.access.NotifyPosition());
    EXPECT_TRUE(h.audio->IsPlaying());

    h.audio->SetClock(5040000);
    EXPECT_TRUE(LastShown(*h.video, 126));
    EXPECT_TRUE(h.observer.WaitForPositions(2));
    h.observer.Mark();
    h.engine->Stop();
    h.WaitForJobs();
    EXPECT_EQ(h.observer.Statuses(), (StatusList{S::Stopping, S::Stopped}));
}

// --- many threads -------------------------------------------------------------------

TEST(CommandStorm, ThousandCommandsFromFourThreadsWhilePlayingLeaveTheEngineResponsive) {
    const LiveSnapshot live;
    {
        EngineHarness h;
        h.BindRenderers();
        h.engine->SetStreamsSync(Clip(2500), Sound(2500));  // 100 s
        h.engine->StartSync();
        ASSERT_EQ(h.engine->GetStatus(), S::Playing);

        std::vector<std::thread> hosts;
        for (unsigned t = 0; t < 4; ++t) {
            hosts.emplace_back([&h, t] {
                std::mt19937 rng(t + 1);
                IPlayerControl& control = *h.engine;
                for (int i = 0; i < 250; ++i) {
                    switch (rng() % 8) {
                        case 0: control.Start(); break;
                        case 1: control.Stop(); break;
                        case 2: control.GoToNextFrame(); break;
                        case 3: control.GoToPrevFrame(); break;
                        case 4: control.GoToFirstFrame(); break;
                        case 5: control.GoToLastFrame(); break;
                        case 6: control.SetPosition(static_cast<int64>(rng() % 100) * 1000000); break;
                        default: control.RereadLastImageAndDisplay(); break;
                    }
                }
            });
        }
        for (std::thread& host : hosts) host.join();
        h.WaitForJobs();
        EXPECT_EQ(h.access.JobCount(), 0u);

        // Whatever state the storm left, two stops end playback ...
        h.engine->Stop();
        h.WaitForJobs();
        h.engine->Stop();
        h.WaitForJobs();
        EXPECT_FALSE(h.access.HasVideoThread());
        EXPECT_FALSE(h.access.HasUpdateTimer());

        // ... and the engine seeks and plays again.
        h.observer.Mark();
        h.engine->SetPosition(1000000);
        h.engine->Start();
        h.WaitForJobs();
        ASSERT_TRUE(h.observer.WaitForStatus(S::Playing));
        EXPECT_TRUE(h.video->WaitFor(
            [](const std::vector<RenderRecord>& r) { return !r.empty() && r.back().index > 25; }));
        h.engine->Stop();
        h.WaitForJobs();
        EXPECT_TRUE(h.access.Paused());
    }
    EXPECT_EQ(live.Leaks(), "");
}

}  // namespace
}  // namespace Testing
}  // namespace Player
}  // namespace Tavrix
