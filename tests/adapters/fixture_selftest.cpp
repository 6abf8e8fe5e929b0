// SPDX-License-Identifier: MIT
// Checks of the shared test fixture itself: the engine's tests rely on its
// positions, seeks, faults, gate and recordings being exactly as scripted.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "fixture/Fixture.h"

namespace Tavrix {
namespace Player {
namespace Testing {
namespace {

// Drives scripted streams and recording renderers by hand and compares each answer with values
// worked out from the script. Streams are checked on one thread first, then with a second thread
// held at the gate. The renderer tests feed callbacks into a RecordingObserver, whose waits let
// the test thread follow events raised on other threads. Where a LiveSnapshot is used, it is taken
// before an inner block and asked again after it, so every smart pointer made inside must be
// released by then.
TEST(FixtureSelfTest, VideoStreamPositionsSeeksAndEnd) {
    LiveSnapshot live;
    {
        auto stream = ScriptedVideoStream::MakeUniform(3, 40000, 1000000);
        EXPECT_EQ(boost::rational<int64>(25), stream->GetFormatCodec()->GetFrameRate());
        // The duration is the end position, not the length: 1000000 + 3 * 40000 = 1120000.
        EXPECT_EQ(1120000, stream->GetDuration());
        EXPECT_EQ(1000000, stream->GetPosition());

        auto frame = stream->ReadFrame();
        ASSERT_TRUE(frame);
        EXPECT_EQ(1040000, stream->GetPosition());
        EXPECT_EQ(0, static_cast<ScriptedFrame*>(frame.get())->Index());
        // The one live frame is the one held by the local pointer; the two unread units count for
        // nothing.
        EXPECT_EQ("Frame +1, VideoStream +1", live.Leaks());

        int64 reached = 0;
        // Target -> index of the frame reading resumes from, and the position there.
        const struct { int64 target; std::size_t next; int64 position; } cases[] = {
            {0, 0, 1000000},        {1079999, 1, 1040000}, {1080000, 2, 1080000},
            {1119999, 2, 1080000},  {1120000, 3, 1120000}, {NoTime, 0, 1000000},
        };
        // Frames start at 1000000, 1040000 and 1080000. A target inside a frame resumes from that
        // frame's start, so 1079999 gives index 1; a target before the first frame, or NoTime,
        // gives index 0, and the end gives 3, one past the last.
        for (const auto& c : cases) {
            stream->Seek(c.target, &reached);
            EXPECT_EQ(c.next, stream->NextIndex()) << c.target;
            EXPECT_EQ(c.position, stream->GetPosition()) << c.target;
        }
        EXPECT_EQ(6, stream->Seeks());
        // Lands on the last frame, so exactly one read succeeds before the null that marks the
        // end.
        stream->Seek(1119999, &reached);
        stream->CompleteSeek();
        EXPECT_TRUE(stream->ReadFrame());
        EXPECT_FALSE(stream->ReadFrame());
        EXPECT_EQ(1120000, stream->GetPosition());
        stream->SetPositionReport(PositionReport::NoTimeAtEnd);
        EXPECT_EQ(NoTime, stream->GetPosition());
        stream->SetDuration(0);
        EXPECT_EQ(0, stream->GetDuration());
        // The reads and position queries made since CompleteSeek leave no entry in the log.
        EXPECT_EQ("video.CompleteSeek", stream->Log()->Entries().back());

        auto bare = ScriptedVideoStream::Create(UniformUnits(1, 1000), std::nullopt);
        EXPECT_FALSE(bare->GetFormatCodec());
    }
    EXPECT_EQ("", live.Leaks());
}

TEST(FixtureSelfTest, FaultsRaiseTheScriptedKindAtTheScriptedCall) {
    auto stream = ScriptedVideoStream::MakeUniform(5, 40000);
    // Calls are counted from 1: the first read passes, the second raises and the third passes
    // again.
    stream->FailAt(StreamOp::Read, 2);
    EXPECT_TRUE(stream->ReadFrame());
    EXPECT_THROW(stream->ReadFrame(), Tavrix::Exception);
    EXPECT_TRUE(stream->ReadFrame());

    stream->Fail(StreamOp::Seek, FaultKind::StdException);
    int64 reached = 0;
    EXPECT_THROW(stream->Seek(0, &reached), std::runtime_error);
    // Three reads gave two frames, so the read that raised did not use one up either.
    EXPECT_EQ(2u, stream->NextIndex());  // a raising seek does not move
    stream->Heal(StreamOp::Seek);
    stream->Seek(0, &reached);
    EXPECT_EQ(0u, stream->NextIndex());
    // The seek that raised is recorded too, hence two targets.
    EXPECT_EQ((std::vector<int64>{0, 0}), stream->SeekTargets());

    auto audio = ScriptedAudioStream::MakeUniform(2, 20000);
    audio->Fail(StreamOp::GetDuration);
    EXPECT_THROW(audio->GetDuration(), Tavrix::Proc::ProcException);
    EXPECT_EQ(48000, audio->GetFormatCodec()->GetSampleInfo().GetSampleRate());
}

TEST(FixtureSelfTest, ClosedGateLetsExactlyTheAllowedReadsThrough) {
    auto stream = ScriptedVideoStream::MakeUniform(10, 40000);
    // Closed before the thread starts, so that no read can slip past the allowance.
    stream->Gate().Close();
    stream->Gate().Allow(3);
    std::thread reader([&] {
        while (stream->ReadFrame()) {
        }
    });
    ASSERT_TRUE(stream->Gate().WaitForBlocked());
    EXPECT_EQ(3u, stream->NextIndex());
    stream->Gate().Open();
    reader.join();
    // Ten frames plus the read that returned null and ended the loop; the read held at the gate
    // counts once.
    EXPECT_EQ(11, stream->Reads());
    EXPECT_FALSE(stream->Gate().TimedOut());
}

// Plays the engine's part towards the audio renderer: it supplies the audio blocks and turns the
// ReadyForUse callback into a Playing status that a test can wait for.
class FakeEngine : public IAudioRendererObserver, public IAudioDataProvider {
public:
    void ReadyForUse() override { observer.OnStatusChanged(IPlayerControl::Playing); }
    boost::intrusive_ptr<Tavrix::Proc::IDataAudio> GetAudioData() override { return audio->ReadData(0); }
    boost::intrusive_ptr<const Tavrix::Conf::IFormatCodecAudio> GetFormatCodec() const override {
        return audio->GetFormatCodec();
    }
    RecordingObserver observer;
    boost::intrusive_ptr<ScriptedAudioStream> audio = ScriptedAudioStream::MakeUniform(4, 20000);
};

TEST(FixtureSelfTest, AudioRendererLogsCallsAndCallsReadyForUse) {
    LiveSnapshot live;
    {
        // Declared before the renderer, so it is destroyed after the local renderer pointer lets
        // go; the renderer is handed its raw address.
        FakeEngine engine;
        auto renderer = RecordingAudioRenderer::Create();
        renderer->SetInitializeResult(true);
        renderer->SetReadyMode(ReadyMode::FromOwnThread);
        EXPECT_TRUE(renderer->Initialize(&engine));
        EXPECT_TRUE(renderer->StartPlayback(&engine));
        EXPECT_TRUE(renderer->IsPlaying());
        renderer->SetTime(1000);
        EXPECT_EQ(1000, renderer->GetTime());
        EXPECT_TRUE(engine.observer.Statuses().empty());  // the ready thread waits for the release
        renderer->ReleaseReady();
        ASSERT_TRUE(engine.observer.WaitForStatus(IPlayerControl::Playing));
        EXPECT_EQ(4u, renderer->PullAll());
        renderer->StopPlayback();
        EXPECT_FALSE(renderer->IsPlaying());
        // Only these four calls are logged; IsPlaying, GetTime and PullAll leave no trace.
        EXPECT_EQ((std::vector<std::string>{"Initialize", "StartPlayback", "SetTime(1000)", "StopPlayback"}),
                  renderer->Calls());
        EXPECT_EQ(1, renderer->ReadyCalls());
    }
    EXPECT_EQ("", live.Leaks());
}

TEST(FixtureSelfTest, VideoRendererAndObserverRecordAndWait) {
    auto renderer = RecordingVideoRenderer::Create();
    RecordingObserver observer;
    // The hook runs for a null image as well, whose record carries index -1 and time NoTime.
    renderer->SetRenderHook([&](const RenderRecord& r) { observer.OnPositionChanged(r.time); });
    std::thread engine([&] {
        renderer->Render(ScriptedFrame::Make(0, 40000, 7, 0));
        renderer->Render(nullptr);
        observer.OnStatusChanged(IPlayerControl::EndOfStream);
    });
    ASSERT_TRUE(renderer->WaitForRenders(2));
    ASSERT_TRUE(observer.WaitForStatus(IPlayerControl::EndOfStream));
    engine.join();
    EXPECT_EQ((std::vector<long>{0, -1}), renderer->RenderedIndices());
    EXPECT_EQ(7, renderer->Renders()[0].tag);
    // Positions and statuses share one list, in order of arrival.
    EXPECT_EQ((std::vector<std::string>{"Position(0)", "Position(" + std::to_string(NoTime) + ")", "EndOfStream"}),
              observer.EventTexts());
    // Hides what came before it: the EndOfStream already seen no longer satisfies a wait, so the
    // short timeout below is meant to run out.
    observer.Mark();
    EXPECT_TRUE(observer.Statuses().empty());
    EXPECT_FALSE(observer.WaitForStatus(IPlayerControl::EndOfStream, std::chrono::milliseconds(1)));
}

}  // namespace
}  // namespace Testing
}  // namespace Player
}  // namespace Tavrix
