// SPDX-License-Identifier: MIT
// End-to-end playback through the asynchronous interface, with the real
// presentation thread and sync timer: a whole clip, an audio clock that jumps
// ahead, a pause and resume, a late ReadyForUse, and an audio clock that
// stalls short of the declared end.
#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "Engine/Core/EngineClock.h"
#include "fixture/EngineHarness.h"

namespace Tavrix {
namespace Player {
namespace Testing {
namespace {

using S = IPlayerControl;
using Indices = std::vector<long>;

Indices Range(long from, long to) {
    Indices v;
    for (long i = from; i < to; ++i) v.push_back(i);
    return v;
}

TEST(PresentationStory, VideoOnlyClipPlaysEveryFrameInOrderToTheEnd) {
    EngineHarness h;
    h.BindRenderers();
    std::atomic<int64> startingAt{NoTime}, endAt{NoTime};
    h.observer.SetStatusHook([&](S::Statuses s) {
        if (s == S::Starting) startingAt = EngineClockNow();
        if (s == S::EndOfStream) endAt = EngineClockNow();
    });
    h.engine->SetStream(ScriptedVideoStream::MakeUniform(50, 40000));  // 2 s at 25 fps
    h.engine->Start();
    ASSERT_TRUE(h.observer.WaitForStatus(S::EndOfStream));
    h.WaitForJobs();
    EXPECT_EQ(h.video->RenderedIndices(), Range(0, 50));
    EXPECT_EQ(h.observer.Statuses(),
              (StatusList{S::VideoStreamSet, S::Starting, S::Playing, S::Stopping, S::EndOfStream}));
    // The last frame stays up for its whole duration: the end comes no
    // earlier than 2 s of clock after the start.
    EXPECT_GE(endAt.load() - startingAt.load(), 2000000);
    EXPECT_FALSE(h.access.HasVideoThread());
    EXPECT_FALSE(h.access.HasSyncTimer());
    EXPECT_FALSE(h.access.HasUpdateTimer());
}

class ClockedStory : public ::testing::Test {
protected:
    void Start(std::size_t frames, std::size_t blocks) {
        h.BindRenderers(true);
        video = ScriptedVideoStream::MakeUniform(frames, 40000);
        audio = ScriptedAudioStream::MakeUniform(blocks, 40000);
        h.engine->SetStreams(video, audio);
        h.engine->Start();
        ASSERT_TRUE(h.observer.WaitForStatus(S::Playing));
        ASSERT_TRUE(ShowsAt(0, 0));
    }
    // Sets the audio clock and waits until frame `index` was drawn last.
    bool ShowsAt(int64 clock, long index) {
        h.audio->SetClock(clock);
        return h.video->WaitFor([&](const std::vector<RenderRecord>& r) { return !r.empty() && r.back().index == index; });
    }

    EngineHarness h;
    boost::intrusive_ptr<ScriptedVideoStream> video;
    boost::intrusive_ptr<ScriptedAudioStream> audio;
};

TEST_F(ClockedStory, AudioClockJumpingAheadSkipsTheLateFramesUndrawn) {
    Start(50, 50);
    ASSERT_TRUE(ShowsAt(40000, 1));
    ASSERT_TRUE(ShowsAt(390000, 9));  // frames 2 to 8 are too late
    ASSERT_TRUE(ShowsAt(400000, 10));
    EXPECT_EQ(h.video->RenderedIndices(), (Indices{0, 1, 9, 10}));
}

TEST_F(ClockedStory, PauseAndResumeContinueFromThePausedFrame) {
    Start(50, 50);
    ASSERT_TRUE(ShowsAt(40000, 1));
    ASSERT_TRUE(ShowsAt(80000, 2));
    h.observer.Mark();
    h.engine->Stop();
    ASSERT_TRUE(h.observer.WaitForStatus(S::Stopped));
    h.WaitForJobs();
    EXPECT_TRUE(h.access.Paused());
    EXPECT_EQ(h.engine->GetPlayPosition(), 80000);  // the paused frame's start
    h.engine->Start();
    ASSERT_TRUE(h.observer.WaitForStatus(S::Playing));
    EXPECT_EQ(h.observer.Statuses(), (StatusList{S::Stopping, S::Stopped, S::Starting, S::Playing}));
    ASSERT_TRUE(ShowsAt(120000, 3));
    EXPECT_EQ(h.video->RenderedIndices(), (Indices{0, 1, 2, 3}));
}

TEST(PresentationStory, NoFrameAfterTheFirstBeforeALateReadyForUse) {
    EngineHarness h;
    h.BindRenderers(true);
    h.audio->SetInitializeResult(true);
    h.audio->SetReadyMode(ReadyMode::FromOwnThread);
    std::atomic<long> rendersAtPlaying{-1};
    h.observer.SetStatusHook([&](S::Statuses s) {
        if (s == S::Playing) rendersAtPlaying = static_cast<long>(h.video->RenderCount());
    });
    h.engine->SetStreams(ScriptedVideoStream::MakeUniform(50, 40000), ScriptedAudioStream::MakeUniform(50, 40000));
    h.engine->Start();
    ASSERT_TRUE(h.observer.WaitForStatus(S::Starting));
    // The renderer takes 200 ms to get going; the sync timer ticks meanwhile.
    EXPECT_FALSE(h.video->WaitForRenders(2, std::chrono::milliseconds(200)));
    h.audio->ReleaseReady();
    ASSERT_TRUE(h.observer.WaitForStatus(S::Playing));
    EXPECT_LE(rendersAtPlaying.load(), 1);
    h.audio->SetClock(40000);
    EXPECT_TRUE(h.video->WaitFor([](const std::vector<RenderRecord>& r) { return !r.empty() && r.back().index == 1; }));
    EXPECT_EQ(h.video->RenderedIndices(), (Indices{0, 1}));
}

TEST_F(ClockedStory, AudioClockStallingShortOfTheDeclaredEndStillEnds) {
    h.BindRenderers(true);
    video = ScriptedVideoStream::MakeUniform(3, 40000);
    audio = ScriptedAudioStream::MakeUniform(10, 40000);
    audio->SetDuration(1000000);  // claims more than it has
    h.engine->SetStreamsSync(video, audio);
    h.engine->Start();
    ASSERT_TRUE(h.observer.WaitForStatus(S::Playing));
    ASSERT_TRUE(ShowsAt(120000, 2));
    EXPECT_EQ(h.audio->PullAll(), 10u);  // the audio runs out; its clock stops at 380000
    ASSERT_TRUE(h.access.AudioEnded());
    h.audio->SetClock(380000);
    ASSERT_TRUE(h.observer.WaitForStatus(S::EndOfStream));
    EXPECT_EQ(h.video->RenderedIndices()[2], 2);
}

}  // namespace
}  // namespace Testing
}  // namespace Player
}  // namespace Tavrix
