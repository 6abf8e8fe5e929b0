// SPDX-License-Identifier: MIT
// Playback ends with the data: once both streams have run out, the end comes
// when the sound handed out has been played, whatever duration the audio
// stream declares; and a catch-up seek that leaves the video where it was
// ends the video instead of being repeated on every pass.
#include <gtest/gtest.h>

#include "fixture/EngineHarness.h"

namespace Tavrix {
namespace Player {
namespace Testing {
namespace {

using S = IPlayerControl;
using Indices = std::vector<long>;

constexpr int kPassContinue = 0;
constexpr int kPassPostStop = 2;

// Plays with the audio renderer's clock as master while the presentation
// thread is parked behind its gate; the test runs the passes itself.
class EndOfData : public ::testing::Test {
protected:
    void StartParked(boost::intrusive_ptr<ScriptedVideoStream> v, boost::intrusive_ptr<ScriptedAudioStream> a) {
        video = v;
        audio = a;
        h.BindRenderers(true);
        h.engine->SetBufferSize(0);
        h.engine->SetStreamsSync(video, audio);
        h.engine->StartSync();
        ASSERT_EQ(h.engine->GetStatus(), S::Playing);
        ASSERT_TRUE(h.video->WaitForRenders(1));
        ASSERT_TRUE(h.access.ControlThreadVideo(PlayerCoreImpl::Suspend));
    }
    int PassAt(int64 clock) {
        h.audio->SetClock(clock);
        return h.access.PresentationPass(gate, lastNow, stalledSince);
    }

    EngineHarness h;
    boost::intrusive_ptr<ScriptedVideoStream> video;
    boost::intrusive_ptr<ScriptedAudioStream> audio;
    PlayerThread gate;
    int64 lastNow = NoTime;
    int64 stalledSince = NoTime;
};

TEST_F(EndOfData, AudioDeclaredFarBeyondItsDataEndsWhenTheLastBlockHasPlayed) {
    // Three frames and five blocks of 40 ms; the audio claims half an hour.
    auto a = ScriptedAudioStream::MakeUniform(5, 40000);
    a->SetDuration(1800000000);
    StartParked(ScriptedVideoStream::MakeUniform(3, 40000), a);
    EXPECT_EQ(h.audio->PullAll(), 5u);  // the renderer took every block, then the end
    ASSERT_TRUE(h.access.AudioEnded());
    EXPECT_EQ(PassAt(40000), kPassContinue);
    EXPECT_EQ(PassAt(80000), kPassContinue);
    EXPECT_EQ(PassAt(120000), kPassContinue);
    EXPECT_TRUE(h.access.VideoEnded());
    // The renderer's clock runs on (it plays silence) but the sound handed
    // out ends at 200000: the last frame stays up until then, no longer.
    EXPECT_EQ(PassAt(199999), kPassContinue);
    EXPECT_EQ(PassAt(200000), kPassPostStop);
    EXPECT_EQ(h.video->RenderedIndices(), (Indices{0, 1, 2, 2, 2}));
}

TEST_F(EndOfData, APauseQueuedBeforeTheEndOfMediaStopStillEndsInEndOfStream) {
    // The media ends while a pause waits behind a busy worker: the pause
    // runs first, then the end-of-media stop, which ends the paused playback
    // of media that has ended in EndOfStream.
    StartParked(ScriptedVideoStream::MakeUniform(3, 40000), ScriptedAudioStream::MakeUniform(5, 40000));
    EXPECT_EQ(h.audio->PullAll(), 5u);
    EXPECT_EQ(PassAt(40000), kPassContinue);
    EXPECT_EQ(PassAt(80000), kPassContinue);
    EXPECT_EQ(PassAt(120000), kPassContinue);
    EXPECT_EQ(PassAt(200000), kPassPostStop);
    {
        BusyWorker busy(h);
        ASSERT_TRUE(busy.Started());
        h.observer.Mark();
        h.engine->Stop();  // playing: a pause
        h.access.PostEndOfMediaStop();
    }
    ASSERT_TRUE(h.observer.WaitForStatus(S::EndOfStream));
    h.WaitForJobs();
    EXPECT_EQ(h.observer.Statuses(), (StatusList{S::Stopping, S::Stopped, S::Stopping, S::EndOfStream}));
    EXPECT_FALSE(h.access.Paused());
    EXPECT_FALSE(h.access.HasVideoThread());
}

TEST_F(EndOfData, AudioStillDeliveringPlaysToItsDeclaredDuration) {
    // The stream has not reported its end: its declared length holds.
    auto a = ScriptedAudioStream::MakeUniform(50, 40000);
    StartParked(ScriptedVideoStream::MakeUniform(3, 40000), a);
    EXPECT_EQ(h.audio->PullAll(5), 5u);
    EXPECT_EQ(PassAt(40000), kPassContinue);
    EXPECT_EQ(PassAt(80000), kPassContinue);
    EXPECT_EQ(PassAt(120000), kPassContinue);
    EXPECT_EQ(PassAt(1000000), kPassContinue);
    EXPECT_EQ(PassAt(2000000), kPassPostStop);
}

TEST_F(EndOfData, PlaybackOfAnOverdeclaredFileReachesEndOfStream) {
    // As a host sees it, with the real presentation thread: once the video
    // has ended, the renderer's clock keeps moving (silence is played; here
    // by 10 ms at each redraw of the last frame), and EndOfStream comes once
    // it passes the sound handed out, long before the declared half hour.
    auto a = ScriptedAudioStream::MakeUniform(5, 40000);
    a->SetDuration(1800000000);
    h.BindRenderers(true);
    h.engine->SetStreamsSync(ScriptedVideoStream::MakeUniform(3, 40000), a);
    h.engine->StartSync();
    ASSERT_EQ(h.engine->GetStatus(), S::Playing);
    EXPECT_EQ(h.audio->PullAll(), 5u);
    h.audio->SetClock(120000);
    ASSERT_TRUE(WaitUntil([&] { return h.access.VideoEnded(); }));
    RecordingAudioRenderer* clock = h.audio.get();  // the harness outlives the playback
    h.video->SetRenderHook([clock](const RenderRecord&) { clock->AdvanceClock(10000); });
    EXPECT_TRUE(h.observer.WaitForStatus(S::EndOfStream));
    EXPECT_LT(h.audio->Clock(), 1000000);
}

TEST_F(EndOfData, CatchUpSeekThatLandsWhereTheVideoWasEndsTheVideo) {
    // The video's seeks past its end land on its last frame, which stays
    // more than 15 s late: the second seek gets nowhere and ends the video.
    auto v = ScriptedVideoStream::MakeUniform(3, 40000);
    v->SetSeekPastEndLandsOnLast(true);
    StartParked(v, ScriptedAudioStream::MakeUniform(1000, 40000));
    EXPECT_EQ(PassAt(20000000), kPassContinue);  // seeks, lands on frame 2 and shows it
    EXPECT_EQ(video->Seeks(), 1);
    EXPECT_FALSE(h.access.VideoEnded());
    EXPECT_EQ(PassAt(20000000), kPassContinue);  // seeks again, no further: the end
    EXPECT_EQ(PassAt(20000000), kPassContinue);
    EXPECT_EQ(PassAt(20040000), kPassContinue);
    EXPECT_EQ(video->Seeks(), 2);
    EXPECT_TRUE(h.access.VideoEnded());
    EXPECT_EQ(h.video->RenderedIndices().at(1), 2);
    // The audio plays on to its end with the last frame up.
    EXPECT_EQ(PassAt(40000000), kPassPostStop);
}

TEST_F(EndOfData, CatchUpSeekThatMovesTheVideoOnKeepsPlaying) {
    auto v = ScriptedVideoStream::MakeUniform(1000, 40000);
    v->SetSeekPastEndLandsOnLast(true);
    StartParked(v, ScriptedAudioStream::MakeUniform(1000, 40000));
    EXPECT_EQ(PassAt(20000000), kPassContinue);
    EXPECT_EQ(PassAt(20040000), kPassContinue);
    EXPECT_EQ(video->Seeks(), 1);
    EXPECT_FALSE(h.access.VideoEnded());
    EXPECT_EQ(h.video->RenderedIndices(), (Indices{0, 499, 500}));
}

// The last frames skipped as late: the position at the end is still the end
// of the last frame, as when they are shown. The skip runs into the reader's
// end entry, which must end the video with no next frame.
TEST(EndOfDataPosition, LastFramesSkippedAsLateStillEndAtTheEndOfTheLastFrame) {
    EngineHarness h;
    h.BindRenderers(true);
    h.engine->SetStreamsSync(ScriptedVideoStream::MakeUniform(10, 40000), ScriptedAudioStream::MakeUniform(10, 40000));
    h.engine->StartSync();
    ASSERT_TRUE(h.video->WaitForRenders(1));
    h.audio->SetClock(9 * 40000 + 100000);  // past the end: frames 1..9 are late
    ASSERT_TRUE(h.observer.WaitForStatus(S::EndOfStream));
    EXPECT_EQ(h.engine->GetPlayPosition(), 400000);
}

// The reader failed, and the skip of the late frames runs into its entry:
// the failure is still told (the stream raises again when the skip reads it
// on), and the playback ends.
TEST(EndOfDataPosition, AReaderFailureMetBySkippingLateFramesIsReported) {
    EngineHarness h;
    h.BindRenderers(true);
    auto video = ScriptedVideoStream::MakeUniform(10, 40000);
    video->FailFrom(StreamOp::Read, 6);
    h.engine->SetStreamsSync(video, ScriptedAudioStream::MakeUniform(10, 40000));
    h.engine->StartSync();
    ASSERT_TRUE(h.video->WaitForRenders(1));
    ASSERT_TRUE(WaitUntil([&] { return video->Reads() >= 6; }));  // the reader has met the failure
    h.audio->SetClock(9 * 40000 + 100000);                         // past the end: every frame left is late
    ASSERT_TRUE(h.observer.WaitForErrors(1));
    const auto errors = h.observer.Errors();
    EXPECT_EQ(errors.front().report.source, PlayerErrorReport::VideoStream);
    EXPECT_EQ(errors.front().report.operation, "ReadFrame");
    ASSERT_TRUE(h.observer.WaitForStatus(S::EndOfStream));
}

}  // namespace
}  // namespace Testing
}  // namespace Player
}  // namespace Tavrix
