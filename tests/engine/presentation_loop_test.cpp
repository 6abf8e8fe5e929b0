// SPDX-License-Identifier: MIT
// The presentation loop and the play clock, driven one pass at a time: the
// engine plays with the audio renderer's clock as master while its own
// presentation thread is parked behind its gate, and the test runs passes on
// its own thread, so every decision of the loop is taken at a clock value the
// test chose.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "Engine/Core/EngineClock.h"
#include "Engine/Jobs/JobExecutor.h"
#include "fixture/EngineHarness.h"

namespace Tavrix {
namespace Player {
namespace Testing {
namespace {

using S = IPlayerControl;
using Indices = std::vector<long>;

constexpr int kPassContinue = 0;
constexpr int kPassPostStop = 2;

class PresentationPass : public ::testing::Test {
protected:
    // Video of `frames` frames and audio of `blocks` blocks, 40000 us each,
    // playing at audio clock 0 with frame 0 shown; the presentation thread is
    // then parked behind its gate, the status stays Playing.
    void StartParked(std::size_t frames, std::size_t blocks, unsigned bufferSize = 0) {
        h.BindRenderers(true);
        h.engine->SetBufferSize(bufferSize);
        video = ScriptedVideoStream::MakeUniform(frames, 40000);
        audio = ScriptedAudioStream::MakeUniform(blocks, 40000);
        h.engine->SetStreamsSync(video, audio);
        h.engine->StartSync();
        ASSERT_EQ(h.engine->GetStatus(), S::Playing);
        ASSERT_TRUE(h.video->WaitForRenders(1));
        // With the clock at 0 nothing further is due: frame 0 stays alone.
        ASSERT_TRUE(h.access.ControlThreadVideo(PlayerCoreImpl::Suspend));
        ASSERT_EQ(h.video->RenderedIndices(), Indices{0});
    }
    int Pass() { return h.access.PresentationPass(gate, lastNow, stalledSince); }
    int PassAt(int64 clock) {
        h.audio->SetClock(clock);
        return Pass();
    }
    // Plays a 3-frame video against 10 blocks of audio to the end of the
    // video: the last frame is redrawn while the audio goes on.
    void RunVideoOut() {
        StartParked(3, 10);
        EXPECT_EQ(PassAt(40000), kPassContinue);
        EXPECT_EQ(PassAt(80000), kPassContinue);
        EXPECT_EQ(PassAt(120000), kPassContinue);
        EXPECT_TRUE(h.access.VideoEnded());
        EXPECT_EQ(h.video->RenderedIndices(), (Indices{0, 1, 2, 2}));
    }

    EngineHarness h;
    boost::intrusive_ptr<ScriptedVideoStream> video;
    boost::intrusive_ptr<ScriptedAudioStream> audio;
    PlayerThread gate;  // an open gate for passes run on the test thread
    int64 lastNow = NoTime;
    int64 stalledSince = NoTime;
};

TEST_F(PresentationPass, FrameIsShownOnTheFirstPassAtOrAfterItsDueTime) {
    StartParked(10, 50);
    EXPECT_EQ(PassAt(39999), kPassContinue);
    EXPECT_EQ(h.video->RenderedIndices(), Indices{0});
    EXPECT_EQ(PassAt(40000), kPassContinue);
    EXPECT_EQ(h.video->RenderedIndices(), (Indices{0, 1}));
    EXPECT_EQ(h.access.NextFrameTime(), 80000);
}

TEST_F(PresentationPass, LatenessOfExactlyTwoFrameDurationsShowsTheNextFrame) {
    StartParked(10, 50);
    EXPECT_EQ(PassAt(40000 + 80000), kPassContinue);
    EXPECT_EQ(h.video->RenderedIndices(), (Indices{0, 1}));
}

// Lateness 100000 with an average of 40000: 60000 us of frames (1 and 2) are
// taken without drawing, frame 3 is drawn; from the buffer and from the stream.
class PresentationSkip : public PresentationPass, public ::testing::WithParamInterface<unsigned> {};

TEST_P(PresentationSkip, LateFramesAreSkippedWithoutDrawingThenTheNextIsDrawn) {
    const unsigned bufferSize = GetParam();
    StartParked(20, 50, bufferSize);
    if (bufferSize > 0) {
        ASSERT_TRUE(WaitUntil([&] { return h.access.BufferedCount() == bufferSize; }));
    }
    EXPECT_EQ(PassAt(40000 + 100000), kPassContinue);
    EXPECT_EQ(h.video->RenderedIndices(), (Indices{0, 3}));
    EXPECT_EQ(h.access.NextFrameTime(), 160000);
    EXPECT_EQ(h.access.CurImageDuration(), 40000);
    EXPECT_EQ(PassAt(159999), kPassContinue);
    EXPECT_EQ(PassAt(160000), kPassContinue);
    EXPECT_EQ(h.video->RenderedIndices(), (Indices{0, 3, 4}));
    EXPECT_EQ(video->Seeks(), 0);
}

INSTANTIATE_TEST_SUITE_P(DirectAndBuffered, PresentationSkip, ::testing::Values(0u, 10u));

// Catching up by more than 15 s seeks once instead of reading every frame.
struct CatchUpCase {
    int64 lateness;
    long seeks;
    long drawn;  // the frame drawn after catching up
};

class PresentationCatchUp : public PresentationPass, public ::testing::WithParamInterface<CatchUpCase> {};

TEST_P(PresentationCatchUp, LongLagSeeksAndShortLagReads) {
    const CatchUpCase c = GetParam();
    StartParked(1000, 1000);
    EXPECT_EQ(PassAt(40000 + c.lateness), kPassContinue);
    EXPECT_EQ(video->Seeks(), c.seeks);
    if (c.seeks > 0) {
        // One seek to the next frame time plus (lateness - one average).
        EXPECT_EQ(video->SeekTargets(), std::vector<int64>{40000 + c.lateness - 40000});
        EXPECT_EQ(audio->SeekTargets(), std::vector<int64>{40000 + c.lateness - 40000});
    }
    EXPECT_EQ(h.video->RenderedIndices(), (Indices{0, c.drawn}));
}

INSTANTIATE_TEST_SUITE_P(Lags, PresentationCatchUp,
                         ::testing::Values(CatchUpCase{20000000, 1, 500},   // skip 19.96 s: seek to 20 s
                                           CatchUpCase{15040000, 0, 376}));  // skip exactly 15 s: read

TEST_F(PresentationPass, SyncDisabledShowsTheNextFrameEveryPassAndSkipsNothing) {
    StartParked(10, 50);
    h.engine->DisableSync(true);
    EXPECT_EQ(PassAt(0), kPassContinue);         // ahead of the clock
    EXPECT_EQ(Pass(), kPassContinue);
    EXPECT_EQ(PassAt(5000000), kPassContinue);   // far behind it
    EXPECT_EQ(h.video->RenderedIndices(), (Indices{0, 1, 2, 3}));
    EXPECT_EQ(video->Reads(), 4);
    EXPECT_EQ(video->Seeks(), 0);
}

TEST_F(PresentationPass, PassWhoseGateClosedMeanwhileDoesNothing) {
    // The thread passed its gate, then a suspension closed it and finished
    // before the pass got m_mutexPlay: the pass must not draw after it.
    StartParked(10, 50);
    h.engine->DisableSync(true);  // every open pass would draw
    PlayerThread closed;
    closed.set_paused(true);
    EXPECT_EQ(h.access.PresentationPass(closed, lastNow, stalledSince), kPassContinue);
    EXPECT_EQ(h.video->RenderedIndices(), Indices{0});
    EXPECT_EQ(video->Reads(), 1);
    closed.set_paused(false);
}

TEST_F(PresentationPass, VideoShorterThanAudioRedrawsTheLastFrameUntilTheAudioEnds) {
    RunVideoOut();
    EXPECT_EQ(PassAt(399999), kPassContinue);
    EXPECT_EQ(h.video->RenderedIndices(), (Indices{0, 1, 2, 2, 2}));
    EXPECT_EQ(PassAt(400000), kPassPostStop);
    EXPECT_EQ(h.video->RenderCount(), 5u);

    // The thread itself posts the stop: Stopping, a position, EndOfStream.
    h.observer.Mark();
    ASSERT_TRUE(h.access.ControlThreadVideo(PlayerCoreImpl::Resume));
    ASSERT_TRUE(h.observer.WaitForStatus(S::EndOfStream));
    h.WaitForJobs();
    std::vector<std::string> texts = h.observer.EventTexts();
    auto stopping = std::find(texts.begin(), texts.end(), "Stopping");
    ASSERT_NE(stopping, texts.end());
    ASSERT_EQ(texts.end() - stopping, 3);
    EXPECT_EQ(stopping[1].rfind("Position(", 0), 0u) << stopping[1];
    EXPECT_EQ(stopping[2], "EndOfStream");
    EXPECT_FALSE(h.access.HasVideoThread());
}

TEST_F(PresentationPass, StopForANewStreamAfterTheVideoEndedReportsStopped) {
    RunVideoOut();
    h.observer.Mark();
    h.engine->SetStreamSync(ScriptedVideoStream::MakeUniform(3, 40000));
    EXPECT_EQ(h.observer.Statuses(), (StatusList{S::Stopping, S::Stopped, S::VideoStreamSet}));
    // The stop reports the position; the position timer, still running until
    // the stop deletes it, may have reported once more just before.
    EXPECT_GE(h.observer.Positions().size(), 1u);
}

TEST_F(PresentationPass, LastFrameStaysUpForItsFullDuration) {
    StartParked(3, 1);  // the audio is over long before the video
    EXPECT_EQ(PassAt(40000), kPassContinue);
    EXPECT_EQ(PassAt(80000), kPassContinue);
    EXPECT_EQ(PassAt(119999), kPassContinue);
    EXPECT_FALSE(h.access.VideoEnded());
    EXPECT_EQ(PassAt(120000), kPassPostStop);
    EXPECT_EQ(h.video->RenderedIndices(), (Indices{0, 1, 2}));
}

TEST(PresentationStarting, UnknownPlayTimeWhileStartingIsNotDue) {
    // An audio renderer that will call ReadyForUse: until then the play time
    // is unknown and no frame may be shown.
    EngineHarness h;
    h.BindRenderers(true);
    h.audio->SetInitializeResult(true);
    h.engine->SetBufferSize(0);
    h.engine->SetStreamsSync(ScriptedVideoStream::MakeUniform(10, 40000), ScriptedAudioStream::MakeUniform(10, 40000));
    h.engine->StartSync();
    ASSERT_EQ(h.engine->GetStatus(), S::Starting);
    ASSERT_TRUE(h.access.ControlThreadVideo(PlayerCoreImpl::Suspend));
    PlayerThread gate;
    int64 lastNow = NoTime, stalledSince = NoTime;
    h.audio->SetClock(1000000);
    EXPECT_EQ(h.access.PresentationPass(gate, lastNow, stalledSince), kPassContinue);
    EXPECT_EQ(h.access.PresentationPass(gate, lastNow, stalledSince), kPassContinue);
    EXPECT_EQ(h.video->RenderCount(), 0u);

    h.audio->SetClock(0);
    ASSERT_TRUE(h.audio->CallReadyForUse());
    ASSERT_EQ(h.engine->GetStatus(), S::Playing);
    EXPECT_EQ(h.access.PresentationPass(gate, lastNow, stalledSince), kPassContinue);
    EXPECT_EQ(h.access.PresentationPass(gate, lastNow, stalledSince), kPassContinue);
    EXPECT_EQ(h.video->RenderedIndices(), Indices{0});
}

// --- play time -------------------------------------------------------------

TEST_F(PresentationPass, AudioClockIsThePlayTimeClampedAtZero) {
    StartParked(10, 50);
    for (int64 clock : {int64(123457), int64(0), int64(-5), NoTime}) {
        h.audio->SetClock(clock);
        const int64 expected = clock < 0 ? 0 : clock;
        EXPECT_EQ(h.access.GetCurPlayTime(true), expected) << clock;
        EXPECT_EQ(h.access.GetCurPlayTime(false), expected) << clock;
        EXPECT_EQ(h.access.LastPlayTime(), expected) << clock;
    }
}

TEST(PresentationClock, FreeClockCountsFromTheSeekPosition) {
    EngineHarness h;
    h.BindRenderers();
    h.engine->SetStreamSync(ScriptedVideoStream::MakeUniform(500, 40000));
    ASSERT_TRUE(h.engine->SetPositionSync(10000000));
    EXPECT_EQ(h.access.PauseTime(), 10000000);
    EXPECT_EQ(h.access.GetCurPlayTime(true), NoTime);  // not playing
    h.engine->StartSync();
    ASSERT_EQ(h.engine->GetStatus(), S::Playing);
    for (int i = 0; i < 3; ++i) {
        const int64 before = EngineClockNow();
        const int64 t = h.access.GetCurPlayTime(true);
        const int64 after = EngineClockNow();
        // t = seek position + the clock's time since the start.
        EXPECT_GE(t - 10000000 + h.access.ClockStart(), before);
        EXPECT_LE(t - 10000000 + h.access.ClockStart(), after);
    }
}

TEST(PresentationClock, WithoutAClockThePlayTimeIsTheFrameEndTime) {
    EngineHarness h;
    h.BindRenderers();
    h.engine->SetStreamSync(ScriptedVideoStream::MakeUniform(50, 40000));
    ASSERT_TRUE(h.engine->SetPositionSync(1000000));
    ASSERT_EQ(h.access.NextFrameTime(), 1040000);
    EXPECT_EQ(h.access.GetCurPlayTime(false), 1040000);
}

TEST(PresentationClock, EngineClockIsSixtyFourBitMicroseconds) {
    // Hours of process life: no wrap at 2^32 us and no coarsening.
    EXPECT_EQ(EngineClockMicroseconds(0), 0);
    EXPECT_EQ(EngineClockMicroseconds(1999), 1);
    EXPECT_EQ(EngineClockMicroseconds(4294967296000LL + 1000), 4294967297LL);
    EXPECT_EQ(EngineClockMicroseconds(3600000000123000LL + 7000), 3600000000130LL);
    EXPECT_EQ(EngineClockMicroseconds(36000000000001000LL), 36000000000001LL);
    int64 last = EngineClockNow();
    for (int i = 0; i < 1000; ++i) {
        const int64 now = EngineClockNow();
        EXPECT_GE(now, last);
        last = now;
    }
}

// --- average frame duration --------------------------------------------------

TEST(PresentationAverage, AverageFollowsOnlyChangesBeyondFiveMilliseconds) {
    EngineHarness h;
    h.access.SetAvgFrameDuration(40000.0);
    for (int i = 0; i < 10; ++i) h.access.UpdateAvgFrameDuration(40000);
    EXPECT_EQ(h.access.FrameDurationCount(), 10u);
    EXPECT_EQ(h.access.AvgFrameDuration(), 40000.0);

    h.access.SetAvgFrameDuration(20000.0);
    for (double expected : {30000.0, 35000.0, 35000.0}) {
        h.access.UpdateAvgFrameDuration(40000);
        EXPECT_EQ(h.access.AvgFrameDuration(), expected);
        EXPECT_EQ(h.access.FrameDurationCount(), 10u);
    }
    h.access.UpdateAvgFrameDuration(0);
    EXPECT_EQ(h.access.AvgFrameDuration(), 35000.0);
    EXPECT_EQ(h.access.FrameDurationCount(), 10u);
}

TEST(PresentationAverage, FewerThanTenDurationsLeaveTheAverage) {
    EngineHarness h;
    h.access.SetAvgFrameDuration(20000.0);
    for (int i = 0; i < 9; ++i) h.access.UpdateAvgFrameDuration(100000);
    EXPECT_EQ(h.access.AvgFrameDuration(), 20000.0);
    h.access.UpdateAvgFrameDuration(0);
    EXPECT_EQ(h.access.FrameDurationCount(), 9u);
}

// --- play position and its reports -----------------------------------------

TEST(PresentationPosition, NoStreamHasNoPosition) {
    EngineHarness h;
    EXPECT_EQ(h.engine->GetPlayPosition(), NoTime);
}

TEST_F(PresentationPass, PositionWhilePausedIsTheStartOfTheCurrentFrame) {
    StartParked(50, 50);
    EXPECT_EQ(PassAt(960000), kPassContinue);  // catches up to frame 23
    EXPECT_EQ(PassAt(960000), kPassContinue);  // frame 24: 960000 to 1000000
    EXPECT_EQ(h.video->LastRender().index, 24);
    h.engine->StopSync();
    ASSERT_TRUE(h.access.Paused());
    EXPECT_EQ(h.access.NextFrameTime(), 1000000);
    EXPECT_EQ(h.engine->GetPlayPosition(), 960000);
}

TEST_F(PresentationPass, NoPositionReportWhileASeekWaits) {
    StartParked(100, 100);
    h.observer.Mark();
    h.access.PositionTimerTick();
    EXPECT_FALSE(h.observer.Positions().empty());  // reports flow while nothing waits

    BusyWorker busy(h);
    ASSERT_TRUE(busy.Started());
    h.engine->SetPosition(2000000);
    // The real position timer still runs: a tick that passed its check just
    // before the request may still be delivering. A report on this thread
    // waits for that delivery (one at a time), so the mark comes after it.
    h.access.NotifyOfPositionChange();
    h.observer.Mark();
    h.access.PositionTimerTick();
    h.access.NotifyOfPositionChange();
    EXPECT_TRUE(h.observer.Positions().empty());
    EXPECT_FALSE(h.access.NotifyPosition());
    busy.Release();
    h.WaitForJobs();
    ASSERT_FALSE(h.observer.Positions().empty());  // the seek reports once it ran
    EXPECT_TRUE(h.access.NotifyPosition());
}

}  // namespace
}  // namespace Testing
}  // namespace Player
}  // namespace Tavrix
