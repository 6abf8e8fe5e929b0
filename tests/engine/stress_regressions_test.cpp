// SPDX-License-Identifier: MIT
// Faults the reliability storm found, each reduced to a deterministic case:
// a waiting buffer retrieval that outlived a switch to direct reading, a
// resume that published Playing twice, and a seek that left the engine
// paused under a Playing status.
#include <chrono>
#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "fixture/EngineHarness.h"

namespace Tavrix {
namespace Player {
namespace Testing {
namespace {

using S = IPlayerControl;

// An audio stream that runs a hook inside every Seek, on the seeking thread.
class SeekHookAudio final : public Tavrix::Proc::IStreamAudio {
public:
    SeekHookAudio(boost::intrusive_ptr<ScriptedAudioStream> inner, std::function<void()> hook)
        : m_inner(std::move(inner)), m_hook(std::move(hook)) {}
    boost::intrusive_ptr<Tavrix::Proc::IDataAudio> ReadData(int flags) override { return m_inner->ReadData(flags); }
    boost::intrusive_ptr<const Tavrix::Conf::IFormatCodecAudio> GetFormatCodec() override {
        return m_inner->GetFormatCodec();
    }
    int64 GetDuration() override { return m_inner->GetDuration(); }
    int64 GetPosition() override { return m_inner->GetPosition(); }
    void Seek(int64 position, int64* reached) override {
        m_hook();
        m_inner->Seek(position, reached);
    }
    void CompleteSeek() override { m_inner->CompleteSeek(); }
    TAVRIX_IMPLEMENT_REFCOUNT(SeekHookAudio)

private:
    ~SeekHookAudio() override = default;
    Tavrix::RefCountImpl m_refCount;
    const boost::intrusive_ptr<ScriptedAudioStream> m_inner;
    const std::function<void()> m_hook;
};

// The reader never stores into a buffer of capacity 0, so a retrieval that
// waits for it after SetBufferSize(0) must give up instead of waiting for
// ever (the presentation pass that waited so held m_mutexPlay, and the next
// stop or step hung behind it).
TEST(StressRegressions, WaitingRetrievalGivesUpOnceTheBufferIsSwitchedToDirectReading) {
    EngineHarness h;
    h.engine->SetStreamSync(ScriptedVideoStream::MakeUniform(20, 40000));
    ASSERT_TRUE(h.access.ReadThreadRunning());
    h.engine->SetBufferSize(0);

    auto retrieval = std::async(std::launch::async, [&h] {
        boost::intrusive_ptr<Tavrix::Proc::IDataVideo> frame;
        return h.access.RetrieveBufferedImage(frame, true);
    });
    const bool finished = retrieval.wait_for(kGuardTimeout) == std::future_status::ready;
    EXPECT_TRUE(finished);
    // On failure the reader's end releases the retrieval, so the test ends.
    h.engine->Deinitialize();
    EXPECT_FALSE(retrieval.get());
}

// A resume restarts a bound audio renderer even without an audio stream; a
// renderer that reports ReadyForUse at once has then made the start Playing,
// and the resume itself must not publish Playing a second time.
TEST(StressRegressions, ResumeWhoseRendererReportsReadyAtOncePublishesPlayingOnce) {
    EngineHarness h;
    h.audio->SetReadyMode(ReadyMode::InsideStartPlayback);
    h.BindRenderers(true);
    h.engine->SetStreamSync(ScriptedVideoStream::MakeUniform(250, 40000));
    h.engine->StartSync();
    h.engine->StopSync();
    ASSERT_TRUE(h.access.Paused());

    h.observer.Mark();
    h.engine->StartSync();
    EXPECT_EQ(h.observer.Statuses(), (StatusList{S::Starting, S::Playing}));
    EXPECT_EQ(h.engine->GetStatus(), S::Playing);
}

// The host unbinds the audio renderer while a seek of audio-only playback
// runs: the seek's silent resume has nothing to restart, but its pause must
// end, or a later Start "resumes" and publishes Starting over Playing.
TEST(StressRegressions, SeekWhoseRendererIsUnboundMeanwhileLeavesNoPauseBehind) {
    EngineHarness h;
    h.audio->SetInitializeResult(false);
    h.BindRenderers(true);
    h.engine->SetStreamSync(boost::intrusive_ptr<Tavrix::Proc::IStreamAudio>(
        new SeekHookAudio(ScriptedAudioStream::MakeUniform(100, 40000),
                          [&h] { h.engine->SetRenderer(boost::intrusive_ptr<IAudioRenderer>()); })));
    h.engine->StartSync();
    ASSERT_EQ(h.engine->GetStatus(), S::Playing);

    h.engine->SetPositionSync(1000000);
    EXPECT_FALSE(h.access.Paused());
    h.engine->SetRenderer(boost::intrusive_ptr<IAudioRenderer>(RecordingAudioRenderer::Create()));
    h.observer.Mark();
    h.engine->StartSync();
    EXPECT_EQ(h.observer.Statuses(), StatusList{});
    EXPECT_EQ(h.engine->GetStatus(), S::Playing);
}

}  // namespace
}  // namespace Testing
}  // namespace Player
}  // namespace Tavrix
