// SPDX-License-Identifier: MIT
// Audio provision: what the audio renderer pulls (blocks in stream order, the
// format, nothing without a stream), how the end of the audio is noted, the
// stop an audio-only playback posts at its end, a stream that raises in a
// pull, and a seek back from the end.
#include <future>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>

#include "Engine/Jobs/JobExecutor.h"
#include "fixture/EngineHarness.h"

namespace Tavrix {
namespace Player {
namespace Testing {
namespace {

using S = IPlayerControl;
using Calls = std::vector<std::string>;
using BlockPtr = boost::intrusive_ptr<Tavrix::Proc::IDataAudio>;

// Script index of a block; -1 for none.
long IndexOf(const BlockPtr& block) {
    const auto* scripted = dynamic_cast<const ScriptedAudioBlock*>(block.get());
    return scripted ? scripted->Index() : -1;
}

// --- blocks and format ------------------------------------------------------------------

TEST(AudioData, BlocksComeInStreamOrderAndTheEndIsNoted) {
    EngineHarness h;
    h.BindRenderers(true);
    auto audio = ScriptedAudioStream::MakeUniform(3, 40000);
    h.engine->SetStreamSync(audio);

    boost::intrusive_ptr<const Tavrix::Conf::IFormatCodecAudio> format = h.engine->GetFormatCodec();
    ASSERT_NE(format, nullptr);
    EXPECT_EQ(format, audio->GetFormatCodec());  // the stream's own description, not a copy

    for (long i = 0; i < 3; ++i) {
        EXPECT_EQ(IndexOf(h.engine->GetAudioData()), i);
        EXPECT_EQ(audio->LastReadFlags(), 0);
        EXPECT_FALSE(h.access.AudioEnded());
    }
    EXPECT_EQ(h.engine->GetAudioData(), nullptr);
    EXPECT_TRUE(h.access.AudioEnded());
    EXPECT_EQ(h.engine->GetAudioData(), nullptr);
    EXPECT_TRUE(h.access.AudioEnded());

    h.engine->SetStreamSync(boost::intrusive_ptr<Tavrix::Proc::IStreamAudio>());
    EXPECT_EQ(h.engine->GetFormatCodec(), nullptr);
    EXPECT_EQ(h.engine->GetAudioData(), nullptr);
    EXPECT_FALSE(h.access.AudioEnded());
}

TEST(AudioData, WithoutAStreamNothingComesNothingIsPostedAndTheEndFlagStays) {
    EngineHarness h;
    h.BindRenderers(true);
    BusyWorker block(h);
    ASSERT_TRUE(block.Started());
    EXPECT_EQ(h.engine->GetAudioData(), nullptr);
    EXPECT_EQ(h.engine->GetFormatCodec(), nullptr);
    EXPECT_FALSE(h.access.AudioEnded());
    EXPECT_EQ(h.access.JobCount(), 0u);

    // With a video stream bound the end of the audio is only noted: the
    // presentation loop decides when playback ends.
    h.engine->SetStreamsSync(ScriptedVideoStream::MakeUniform(10, 40000), ScriptedAudioStream::MakeUniform(2, 40000));
    EXPECT_NE(h.engine->GetAudioData(), nullptr);
    EXPECT_NE(h.engine->GetAudioData(), nullptr);
    EXPECT_EQ(h.engine->GetAudioData(), nullptr);
    EXPECT_TRUE(h.access.AudioEnded());
    EXPECT_EQ(h.access.JobCount(), 0u);

    // A still image unbinds both streams without touching the flag; pulls
    // after that find no stream and leave it as it was.
    h.engine->SetImageSync(ScriptedFrame::Make(0, 40000));
    EXPECT_EQ(h.engine->GetAudioData(), nullptr);
    EXPECT_EQ(h.engine->GetFormatCodec(), nullptr);
    EXPECT_TRUE(h.access.AudioEnded());
    EXPECT_EQ(h.access.JobCount(), 0u);
}

class AudioRaise : public ::testing::TestWithParam<FaultKind> {};

// The exception reaches the renderer that pulled; the end flag keeps its
// value and the stream lock is free for the next pull on another thread.
TEST_P(AudioRaise, RaisingStreamRaisesToThePullerAndKeepsTheEndFlag) {
    const FaultKind kind = GetParam();
    EngineHarness h;
    h.BindRenderers(true);
    auto audio = ScriptedAudioStream::MakeUniform(3, 40000);
    h.engine->SetStreamSync(audio);
    auto expectRaise = [&] {
        if (kind == FaultKind::TavrixException)
            EXPECT_THROW(h.engine->GetAudioData(), Tavrix::Exception);
        else
            EXPECT_THROW(h.engine->GetAudioData(), std::runtime_error);
    };

    EXPECT_EQ(IndexOf(h.engine->GetAudioData()), 0);
    audio->FailAt(StreamOp::Read, 2, kind);
    expectRaise();
    EXPECT_FALSE(h.access.AudioEnded());
    std::future<long> other = std::async(std::launch::async, [&] { return IndexOf(h.engine->GetAudioData()); });
    ASSERT_EQ(other.wait_for(kGuardTimeout), std::future_status::ready);
    EXPECT_EQ(other.get(), 1);

    EXPECT_EQ(IndexOf(h.engine->GetAudioData()), 2);
    EXPECT_EQ(h.engine->GetAudioData(), nullptr);
    ASSERT_TRUE(h.access.AudioEnded());
    audio->Fail(StreamOp::Read, kind);
    expectRaise();
    EXPECT_TRUE(h.access.AudioEnded());
}

INSTANTIATE_TEST_SUITE_P(EngineAndForeignExceptions, AudioRaise,
                         ::testing::Values(FaultKind::TavrixException, FaultKind::StdException));

// --- the end of an audio-only playback ----------------------------------------------------

TEST(AudioEnd, AudioOnlyPlaybackEndsThroughOnePostedStopPerExhaustedPull) {
    EngineHarness h;
    h.BindRenderers(true);
    h.engine->SetStreamSync(ScriptedAudioStream::MakeUniform(5, 40000));
    h.engine->StartSync();
    ASSERT_EQ(h.engine->GetStatus(), S::Playing);
    ASSERT_FALSE(h.access.HasVideoThread());

    BusyWorker block(h);
    ASSERT_TRUE(block.Started());
    h.observer.Mark();
    h.audio->ClearCalls();
    EXPECT_EQ(h.audio->PullAll(), 5u);
    EXPECT_EQ(h.access.JobCount(), 1u);
    EXPECT_EQ(h.audio->PullAudio(), nullptr);
    EXPECT_EQ(h.access.JobCount(), 2u);  // none replaces another
    EXPECT_EQ(h.observer.Statuses(), StatusList{});

    // The first stops with the end reported; the second finds nothing to stop.
    block.Release();
    h.WaitForJobs();
    EXPECT_EQ(h.observer.Statuses(), (StatusList{S::Stopping, S::EndOfStream}));
    EXPECT_EQ(h.engine->GetStatus(), S::EndOfStream);
    EXPECT_EQ(h.audio->Calls(), Calls{"StopPlayback"});
    EXPECT_FALSE(h.access.HasUpdateTimer());
}

TEST(AudioEnd, AudioOnlyClipEndsByItselfThroughTheHostInterfaces) {
    RecordingObserver observer;
    boost::intrusive_ptr<RecordingAudioRenderer> renderer = RecordingAudioRenderer::Create();
    boost::intrusive_ptr<IPlayerSystem> system = CreateRTPlayerSystem();
    system->GetEventSender().Subscribe(&observer);
    boost::intrusive_ptr<IPlayerCore> core = system->GetPlayerCore();
    boost::intrusive_ptr<IPlayerControl> control = system->GetPlayerControl();
    core->SetRenderer(boost::intrusive_ptr<IAudioRenderer>(renderer));
    core->SetStream(ScriptedAudioStream::MakeUniform(25, 40000));
    control->Start();
    ASSERT_TRUE(observer.WaitForStatus(S::Playing));

    EXPECT_EQ(renderer->PullAll(), 25u);  // as the renderer's own thread would
    ASSERT_TRUE(observer.WaitForStatus(S::EndOfStream));
    EXPECT_EQ(observer.Statuses(),
              (StatusList{S::AudioStreamSet, S::Starting, S::Playing, S::Stopping, S::EndOfStream}));
    EXPECT_FALSE(renderer->IsPlaying());
    system->GetEventSender().Unsubscribe(&observer);
}

// --- a seek back from the end ----------------------------------------------------------------

TEST(AudioSeek, SeekBackFromTheEndLetsTheAudioComeAgain) {
    for (bool withVideo : {false, true}) {
        SCOPED_TRACE(withVideo ? "with video" : "audio only");
        EngineHarness h;
        h.BindRenderers(true);
        auto audio = ScriptedAudioStream::MakeUniform(20, 40000);
        if (withVideo)
            h.engine->SetStreamsSync(ScriptedVideoStream::MakeUniform(20, 40000), audio);
        else
            h.engine->SetStreamSync(audio);
        while (h.engine->GetAudioData()) {
        }
        ASSERT_TRUE(h.access.AudioEnded());

        ASSERT_TRUE(h.engine->SetPositionSync(400000));
        EXPECT_EQ(IndexOf(h.engine->GetAudioData()), 10);
        EXPECT_FALSE(h.access.AudioEnded());
    }
}

}  // namespace
}  // namespace Testing
}  // namespace Player
}  // namespace Tavrix
