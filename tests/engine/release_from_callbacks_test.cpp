// SPDX-License-Identifier: MIT
// A host lets go of its last reference from inside a callback, on each thread
// the engine calls the host from: the position timer, the presentation thread
// inside Render, the job worker inside the Render of a frame step, the audio
// renderer's thread inside the stream read of GetAudioData and inside the
// Playing delivered by ReadyForUse. Released are either the player system
// with its core and control pointers, or an engine the host owns directly.
// Each case must end with the engine shut down and destroyed, every fixture
// object released and no thread of the engine left, without a hang, a crash
// or a sanitizer report.
//
// Also here: a ...Sync operation called directly on one of those threads,
// where it may have to wait for that thread, raises PlayerException naming
// the problem instead of hanging.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>

#include "Engine/Core/PlayerCore.h"
#include "Engine/Core/PlayerSystem.h"
#include "Engine/Errors/PlayerException.h"
#include "fixture/EngineHarness.h"
#include "fixture/Fixture.h"

namespace Tavrix {
namespace Player {
namespace Testing {
namespace {

// An audio stream that calls a hook inside ReadData, on the reading thread.
class HookedAudioStream final : public Tavrix::Proc::IStreamAudio {
public:
    static boost::intrusive_ptr<HookedAudioStream> Create(boost::intrusive_ptr<ScriptedAudioStream> inner) {
        return boost::intrusive_ptr<HookedAudioStream>(new HookedAudioStream(std::move(inner)));
    }
    void SetReadHook(std::function<void()> hook) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_hook = std::move(hook);
    }
    boost::intrusive_ptr<Tavrix::Proc::IDataAudio> ReadData(int flags) override {
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            hook = m_hook;
        }
        if (hook) hook();
        return m_inner->ReadData(flags);
    }
    boost::intrusive_ptr<const Tavrix::Conf::IFormatCodecAudio> GetFormatCodec() override {
        return m_inner->GetFormatCodec();
    }
    int64 GetDuration() override { return m_inner->GetDuration(); }
    int64 GetPosition() override { return m_inner->GetPosition(); }
    void Seek(int64 position, int64* reached) override { m_inner->Seek(position, reached); }
    void CompleteSeek() override { m_inner->CompleteSeek(); }

    TAVRIX_IMPLEMENT_REFCOUNT(HookedAudioStream)

private:
    explicit HookedAudioStream(boost::intrusive_ptr<ScriptedAudioStream> inner) : m_inner(std::move(inner)) {}
    ~HookedAudioStream() override = default;

    boost::intrusive_ptr<ScriptedAudioStream> m_inner;
    std::mutex m_mutex;
    std::function<void()> m_hook;
    RefCountImpl m_refCount;
};

// Every reference the host holds; DropAll lets go of them on the calling
// thread, once.
struct HostReferences {
    std::mutex mutex;
    boost::intrusive_ptr<IPlayerSystem> system;
    boost::intrusive_ptr<IPlayerCore> core;
    boost::intrusive_ptr<IPlayerControl> control;
    boost::intrusive_ptr<PlayerCoreImpl> engine;
    std::atomic<bool> taken{false};
    std::atomic<bool> dropped{false};  // set once DropAll has returned
    // Whether the engine was shut down before DropAll returned, under the
    // callback's own stack (it lets go of the video stream then).
    std::atomic<bool> shutDownInside{false};

    void DropAll() {
        const long streams = LiveObjects::Count(LiveKind::VideoStream);
        if (!DropAllNow()) return;
        if (LiveObjects::Count(LiveKind::VideoStream) < streams) shutDownInside = true;
        dropped = true;
    }

    bool DropAllNow() {
        boost::intrusive_ptr<IPlayerSystem> s;
        boost::intrusive_ptr<IPlayerCore> c;
        boost::intrusive_ptr<IPlayerControl> ctl;
        boost::intrusive_ptr<PlayerCoreImpl> e;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (taken.exchange(true)) return false;
            s.swap(system);
            c.swap(core);
            ctl.swap(control);
            e.swap(engine);
        }
        ctl.reset();
        c.reset();
        e.reset();
        s.reset();
        return true;
    }
};

enum class Site {
    PositionTimer,
    PresentationRender,
    StepRenderOnWorker,      // GoToNextFrame while paused
    PrevFrameRenderOnWorker,  // GoToPrevFrame while paused
    RereadRenderOnWorker,     // RereadLastImageAndDisplay while paused
    AudioStreamRead,
    ReadyForUseThread
};
enum class Held { SystemAndPointers, EngineOnly };

struct ReleaseCase {
    Site site;
    Held held;
    const char* name;
};

class ReleaseFromCallback : public ::testing::TestWithParam<ReleaseCase> {};

TEST_P(ReleaseFromCallback, EngineShutsDownAfterTheCallbackAndLeavesNothingBehind) {
    const ReleaseCase c = GetParam();
    const int baselineThreads = CountThreads();
    RecordingObserver observer;  // outlives every delivery; not counted
    LiveSnapshot live;
    {
        auto host = std::make_shared<HostReferences>();
        IPlayerCore* core;
        IPlayerControl* control;
        Tavrix::Core::EventPublisher<IPlayerEventObserver>* sender;
        if (c.held == Held::SystemAndPointers) {
            host->system = CreateRTPlayerSystem();
            host->core = host->system->GetPlayerCore();
            host->control = host->system->GetPlayerControl();
            core = host->core.get();
            control = host->control.get();
            sender = &host->system->GetEventSender();
        } else {
            host->engine.reset(new PlayerCoreImpl());
            core = host->engine.get();
            control = host->engine.get();
            sender = &host->engine->GetEventSender();
        }
        sender->Subscribe(&observer);

        boost::intrusive_ptr<RecordingVideoRenderer> video = RecordingVideoRenderer::Create();
        boost::intrusive_ptr<RecordingAudioRenderer> audio = RecordingAudioRenderer::Create();
        boost::intrusive_ptr<HookedAudioStream> sound =
            HookedAudioStream::Create(ScriptedAudioStream::MakeUniform(10000, 40000));
        const bool withAudio = c.site == Site::AudioStreamRead || c.site == Site::ReadyForUseThread;
        core->SetRenderer(boost::intrusive_ptr<IVideoRenderer>(video));
        if (withAudio) {
            if (c.site == Site::ReadyForUseThread) {
                audio->SetInitializeResult(true);
                audio->SetReadyMode(ReadyMode::FromOwnThread);
            }
            core->SetRenderer(boost::intrusive_ptr<IAudioRenderer>(audio));
            core->SetStreams(ScriptedVideoStream::MakeUniform(10000, 40000), sound);
        } else {
            core->SetStream(ScriptedVideoStream::MakeUniform(10000, 40000));
        }

        std::atomic<bool> armed{false};
        auto dropOnce = [host, &armed] {
            if (armed.load()) host->DropAll();
        };
        switch (c.site) {
            case Site::PositionTimer:
                observer.SetPositionHook([dropOnce](int64) { dropOnce(); });
                armed = true;
                control->Start();
                break;
            case Site::PresentationRender:
                video->SetRenderHook([dropOnce](const RenderRecord&) { dropOnce(); });
                control->Start();
                ASSERT_TRUE(observer.WaitForStatus(IPlayerControl::Playing));
                armed = true;
                break;
            case Site::StepRenderOnWorker:
            case Site::PrevFrameRenderOnWorker:
            case Site::RereadRenderOnWorker:
                video->SetRenderHook([dropOnce](const RenderRecord&) { dropOnce(); });
                control->Start();
                ASSERT_TRUE(observer.WaitForStatus(IPlayerControl::Playing));
                ASSERT_TRUE(video->WaitForRenders(2));
                observer.Mark();
                control->Stop();  // pauses: the presentation thread stays, suspended
                ASSERT_TRUE(observer.WaitForStatus(IPlayerControl::Stopped));
                armed = true;
                if (c.site == Site::StepRenderOnWorker) control->GoToNextFrame();
                if (c.site == Site::PrevFrameRenderOnWorker) control->GoToPrevFrame();
                if (c.site == Site::RereadRenderOnWorker) control->RereadLastImageAndDisplay();
                break;
            case Site::AudioStreamRead: {
                control->Start();
                ASSERT_TRUE(observer.WaitForStatus(IPlayerControl::Playing));
                sound->SetReadHook(dropOnce);
                armed = true;
                // The renderer's pull thread.
                std::thread pull([audio] { audio->PullAudio(); });
                pull.join();
                break;
            }
            case Site::ReadyForUseThread:
                observer.SetStatusHook([dropOnce](IPlayerControl::Statuses s) {
                    if (s == IPlayerControl::Playing) dropOnce();
                });
                armed = true;
                control->Start();
                ASSERT_TRUE(audio->WaitForCall("StartPlayback"));
                audio->ReleaseReady();
                break;
        }
        ASSERT_TRUE(WaitUntil([&] { return host->dropped.load(); }));
        EXPECT_FALSE(host->shutDownInside.load()) << "shut down under the callback's own stack";
        // The engine lets go of the renderers and streams when it shuts down,
        // and its threads (and the teardown's) end after that.
        video.reset();
        audio.reset();
        sound.reset();
        EXPECT_TRUE(WaitUntil([&] { return live.Leaks().empty(); })) << live.Leaks();
        EXPECT_TRUE(WaitUntil([&] { return CountThreads() <= baselineThreads; }))
            << CountThreads() - baselineThreads << " threads left";
        PlayerCoreImpl::WaitForHandedOffTeardowns();
        // Unsubscribing is not possible (the host gave its pointers away);
        // the observer outlives the engine instead.
        observer.SetStatusHook(nullptr);
        observer.SetPositionHook(nullptr);
    }
    EXPECT_EQ(live.Leaks(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Sites, ReleaseFromCallback,
    ::testing::Values(ReleaseCase{Site::PositionTimer, Held::SystemAndPointers, "PositionTimerSystem"},
                      ReleaseCase{Site::PositionTimer, Held::EngineOnly, "PositionTimerEngine"},
                      ReleaseCase{Site::PresentationRender, Held::SystemAndPointers, "PresentationRenderSystem"},
                      ReleaseCase{Site::PresentationRender, Held::EngineOnly, "PresentationRenderEngine"},
                      ReleaseCase{Site::StepRenderOnWorker, Held::SystemAndPointers, "StepRenderSystem"},
                      ReleaseCase{Site::StepRenderOnWorker, Held::EngineOnly, "StepRenderEngine"},
                      ReleaseCase{Site::PrevFrameRenderOnWorker, Held::SystemAndPointers, "PrevFrameRenderSystem"},
                      ReleaseCase{Site::RereadRenderOnWorker, Held::SystemAndPointers, "RereadRenderSystem"},
                      ReleaseCase{Site::AudioStreamRead, Held::SystemAndPointers, "AudioStreamReadSystem"},
                      ReleaseCase{Site::AudioStreamRead, Held::EngineOnly, "AudioStreamReadEngine"},
                      ReleaseCase{Site::ReadyForUseThread, Held::SystemAndPointers, "ReadyForUseSystem"},
                      ReleaseCase{Site::ReadyForUseThread, Held::EngineOnly, "ReadyForUseEngine"}),
    [](const ::testing::TestParamInfo<ReleaseCase>& info) { return std::string(info.param.name); });

// --- ...Sync operations on the engine's own threads -------------------------

enum class SyncSite { PresentationRender, PositionTimer, AudioStreamRead };

struct SyncOutcome {
    std::atomic<bool> done{false};
    std::atomic<bool> raised{false};
    std::string description;  // written before done
    std::string method;
};

class SyncOnEngineThread : public ::testing::TestWithParam<SyncSite> {};

TEST_P(SyncOnEngineThread, StopSyncRaisesInsteadOfWaitingForItsOwnThread) {
    const SyncSite site = GetParam();
    EngineHarness h;
    h.BindRenderers(site == SyncSite::AudioStreamRead);
    boost::intrusive_ptr<HookedAudioStream> sound =
        HookedAudioStream::Create(ScriptedAudioStream::MakeUniform(1000, 40000));
    if (site == SyncSite::AudioStreamRead)
        h.engine->SetStreamsSync(ScriptedVideoStream::MakeUniform(1000, 40000), sound);
    else
        h.engine->SetStreamSync(ScriptedVideoStream::MakeUniform(1000, 40000));

    SyncOutcome out;
    std::atomic<bool> armed{false};
    PlayerCoreImpl* engine = h.engine.get();
    auto stopOnce = [&out, &armed, engine] {
        if (!armed.load() || out.done.load()) return;
        try {
            engine->StopSync();
        } catch (const PlayerException& e) {
            if (const std::string* d = boost::get_error_info<TagDescription>(e)) out.description = *d;
            if (const std::string* m = boost::get_error_info<PlayerException::TagMethodName>(e)) out.method = *m;
            out.raised = true;
        }
        out.done = true;
    };
    if (site == SyncSite::PresentationRender) h.video->SetRenderHook([&](const RenderRecord&) { stopOnce(); });
    if (site == SyncSite::PositionTimer) h.observer.SetPositionHook([&](int64) { stopOnce(); });
    if (site == SyncSite::AudioStreamRead) sound->SetReadHook(stopOnce);

    h.engine->Start();
    ASSERT_TRUE(h.observer.WaitForStatus(IPlayerControl::Playing));
    armed = true;
    if (site == SyncSite::AudioStreamRead) {
        std::thread pull([&] { h.audio->PullAudio(); });  // the renderer's pull thread
        pull.join();
    }
    ASSERT_TRUE(WaitUntil([&] { return out.done.load(); }));
    EXPECT_TRUE(out.raised.load());
    EXPECT_NE(out.description.find("engine thread"), std::string::npos) << out.description;
    EXPECT_EQ(out.method, "StopSync");
    // Nothing was stopped: playback goes on until the worker stops it.
    EXPECT_EQ(h.engine->GetStatus(), IPlayerControl::Playing);
    h.video->SetRenderHook(nullptr);
    h.observer.SetPositionHook(nullptr);
    sound->SetReadHook(nullptr);
    h.engine->StopSync();
    EXPECT_EQ(h.engine->GetStatus(), IPlayerControl::Stopped);
}

INSTANTIATE_TEST_SUITE_P(Sites, SyncOnEngineThread,
                         ::testing::Values(SyncSite::PresentationRender, SyncSite::PositionTimer,
                                           SyncSite::AudioStreamRead));

}  // namespace
}  // namespace Testing
}  // namespace Player
}  // namespace Tavrix
