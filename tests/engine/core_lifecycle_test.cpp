// SPDX-License-Identifier: MIT
// The engine object's lifecycle and the player system: creation, the
// interfaces behind one engine, reference counting, renderer binding and
// drawing, shutdown (also from the engine's own worker) and release.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

#include <boost/thread/exceptions.hpp>

#include "fixture/EngineHarness.h"

namespace Tavrix {
namespace Player {
namespace Testing {

namespace {

// A video renderer that fulfils a promise when it is destroyed: the engine
// drops its renderers last in its shutdown, so the promise tells that the
// shutdown ran to its end. Any thread.
class LatchVideoRenderer final : public IVideoRenderer {
public:
    static boost::intrusive_ptr<LatchVideoRenderer> Create(std::promise<void>& destroyed) {
        return boost::intrusive_ptr<LatchVideoRenderer>(new LatchVideoRenderer(destroyed));
    }
    void Render(boost::intrusive_ptr<Tavrix::Proc::IDataVideo>) override {}
    void SetImageSize(unsigned int, unsigned int) override {}
    TAVRIX_IMPLEMENT_REFCOUNT(LatchVideoRenderer)

private:
    explicit LatchVideoRenderer(std::promise<void>& destroyed) : m_destroyed(destroyed) {}
    ~LatchVideoRenderer() override { m_destroyed.set_value(); }

    std::promise<void>& m_destroyed;
    RefCountImpl m_refCount;
};

bool Fulfilled(std::future<void>& f) { return f.wait_for(kGuardTimeout) == std::future_status::ready; }

PlayerCoreImpl* EngineOf(const boost::intrusive_ptr<IPlayerCore>& core) {
    return dynamic_cast<PlayerCoreImpl*>(core.get());
}

}  // namespace

// --- player system ---------------------------------------------------------------

TEST(CorePlayerSystem, TwoSystemsHaveTwoEnginesWithTheirOwnWorkers) {
    LiveSnapshot live;
    {
        boost::intrusive_ptr<IPlayerSystem> first = CreateRTPlayerSystem();
        boost::intrusive_ptr<IPlayerSystem> second = PlayerSystem::CreateRT();
        RecordingObserver o1, o2;
        first->GetEventSender().Subscribe(&o1);
        second->GetEventSender().Subscribe(&o2);
        boost::intrusive_ptr<IPlayerCore> c1 = first->GetPlayerCore();
        boost::intrusive_ptr<IPlayerCore> c2 = second->GetPlayerCore();
        ASSERT_NE(EngineOf(c1), nullptr);
        ASSERT_NE(EngineOf(c2), nullptr);
        EXPECT_NE(EngineOf(c1), EngineOf(c2));

        c1->SetStream(ScriptedVideoStream::MakeUniform(5, 40000));
        c2->SetStream(ScriptedAudioStream::MakeUniform(5, 40000));
        ASSERT_TRUE(o1.WaitForStatus(IPlayerControl::VideoStreamSet));
        ASSERT_TRUE(o2.WaitForStatus(IPlayerControl::AudioStreamSet));
        // Each engine told only its own observer, each on its own worker.
        EXPECT_EQ(o1.AllStatuses(), StatusList{IPlayerControl::VideoStreamSet});
        EXPECT_EQ(o2.AllStatuses(), StatusList{IPlayerControl::AudioStreamSet});
        const std::thread::id w1 = o1.Events().front().thread;
        const std::thread::id w2 = o2.Events().front().thread;
        EXPECT_NE(w1, w2);
        EXPECT_NE(w1, std::this_thread::get_id());
        EXPECT_NE(w2, std::this_thread::get_id());
        EXPECT_NE(EngineOf(c1)->GetVideoStream(), nullptr);
        EXPECT_EQ(EngineOf(c2)->GetVideoStream(), nullptr);

        first->GetEventSender().Unsubscribe(&o1);
        second->GetEventSender().Unsubscribe(&o2);
    }
    EXPECT_EQ(live.Leaks(), "");
}

TEST(CorePlayerSystem, CoreAndControlAreOneEngineAndEveryReferenceCounts) {
    boost::intrusive_ptr<IPlayerSystem> system = CreateRTPlayerSystem();
    PlayerCoreImpl* engine;
    {
        boost::intrusive_ptr<IPlayerCore> core = system->GetPlayerCore();
        engine = EngineOf(core);
        ASSERT_NE(engine, nullptr);
        // The system's reference and this one.
        EXPECT_EQ(engine->GetRefCount(), 2u);
        boost::intrusive_ptr<IPlayerControl> control = system->GetPlayerControl();
        EXPECT_EQ(dynamic_cast<PlayerCoreImpl*>(control.get()), engine);
        EXPECT_EQ(engine->GetRefCount(), 3u);
        boost::intrusive_ptr<IPlayerControl> control2 = system->GetPlayerControl();
        EXPECT_EQ(engine->GetRefCount(), 4u);
        // The registry is the engine's, reached through either object.
        EXPECT_EQ(&system->GetEventSender(), &engine->GetEventSender());
        // The counting operations answer what the counter answers.
        EXPECT_EQ(engine->AddRef(), 5u);
        EXPECT_EQ(engine->Release(), 4u);
    }
    EXPECT_EQ(engine->GetRefCount(), 1u);
    EXPECT_EQ(system->GetRefCount(), 1u);
}

TEST(CorePlayerSystem, EngineOutlivesItsSystemShutDownAndLaterCommandsDoNothing) {
    RecordingObserver observer;  // outlives the engine; not counted
    LiveSnapshot live;
    boost::intrusive_ptr<RecordingVideoRenderer> video = RecordingVideoRenderer::Create();
    boost::intrusive_ptr<RecordingAudioRenderer> audio = RecordingAudioRenderer::Create();
    {
        boost::intrusive_ptr<IPlayerSystem> system = CreateRTPlayerSystem();
        boost::intrusive_ptr<IPlayerCore> core = system->GetPlayerCore();
        boost::intrusive_ptr<IPlayerControl> control = system->GetPlayerControl();
        system->GetEventSender().Subscribe(&observer);
        core->SetRenderer(boost::intrusive_ptr<IVideoRenderer>(video));
        core->SetRenderer(boost::intrusive_ptr<IAudioRenderer>(audio));
        core->SetStreams(ScriptedVideoStream::MakeUniform(10000, 40000), ScriptedAudioStream::MakeUniform(10000, 40000));
        control->Start();
        ASSERT_TRUE(observer.WaitForStatus(IPlayerControl::Playing));

        PlayerCoreImpl* engine = EngineOf(core);
        PlayerCoreTestAccess access(*engine);
        system.reset();  // the engine stays, shut down
        EXPECT_EQ(engine->GetStatus(), IPlayerControl::Stopped);
        EXPECT_FALSE(access.HasVideoThread());
        EXPECT_FALSE(access.HasReadThread());
        EXPECT_EQ(engine->GetVideoStream(), nullptr);
        EXPECT_EQ(engine->GetAudioStream(), nullptr);
        EXPECT_EQ(video->GetRefCount(), 1u);  // the engine let its renderers go
        EXPECT_EQ(audio->GetRefCount(), 1u);

        observer.Mark();
        control->Start();
        core->SetStream(ScriptedVideoStream::MakeUniform(5, 40000));
        // A shut-down engine refuses jobs at once; nothing is left to run.
        EXPECT_EQ(access.JobCount(), 0u);
        EXPECT_EQ(observer.Statuses(), StatusList{});
        EXPECT_EQ(engine->GetStatus(), IPlayerControl::Stopped);
        engine->GetEventSender().Unsubscribe(&observer);
    }
    video.reset();
    audio.reset();
    EXPECT_EQ(live.Leaks(), "");
}

// When the job worker cannot be created, creating the system fails with the
// thread error; an engine without its worker would drop every command unseen.
// Once threads can be had again, a system is created as usual. Runs in a fresh
// child process under an address-space limit that leaves no room for a thread
// stack: the limit must not reach the rest of the tests.
TEST(CorePlayerSystem, CreationFailsWithTheThreadErrorWhenTheWorkerCannotBeCreated) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' own allocations fail under an address-space limit";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run = [] {
        long pages = 0;
        if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
            std::fclose(statm);
        }
        if (pages <= 0) std::_Exit(3);
        rlimit saved{};
        getrlimit(RLIMIT_AS, &saved);
        rlimit limit = saved;
        // A megabyte above what is mapped now: less than any thread stack.
        limit.rlim_cur = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (1u << 20);
        if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
        std::string error;
        try {
            CreateRTPlayerSystem();
        } catch (const boost::thread_resource_error& e) {
            error = e.what();
        }
        if (setrlimit(RLIMIT_AS, &saved) != 0) std::_Exit(3);
        std::fprintf(stderr, "%s\n", error.c_str());
        boost::intrusive_ptr<IPlayerSystem> system = CreateRTPlayerSystem();
        const bool works = system && EngineOf(system->GetPlayerCore())->GetStatus() == IPlayerControl::Stopped;
        system.reset();
        std::_Exit(works && error.find("cannot create the engine's job worker thread") == 0 ? 0 : 1);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "cannot create the engine's job worker thread");
#endif
}

// --- the engine object -------------------------------------------------------------

TEST(CoreEngine, NewEngineIsStoppedWithDefaults) {
    EngineHarness h;
    EXPECT_EQ(h.engine->GetStatus(), IPlayerControl::Stopped);
    EXPECT_EQ(h.engine->GetBufferSize(), 10u);
    EXPECT_EQ(h.engine->GetCurrentImage(), nullptr);
    EXPECT_EQ(h.engine->GetPlayPosition(), NoTime);
    EXPECT_EQ(h.engine->GetDuration(), 0);
    EXPECT_FALSE(h.access.HasReadThread());
    EXPECT_FALSE(h.access.HasVideoThread());
    EXPECT_EQ(h.engine->GetRefCount(), 1u);
}

TEST(CoreEngine, DeinitializeTwiceIsHarmless) {
    LiveSnapshot live;
    {
        EngineHarness h;
        h.BindRenderers(true);
        h.engine->SetStreamsSync(ScriptedVideoStream::MakeUniform(100, 40000), ScriptedAudioStream::MakeUniform(100, 40000));
        h.engine->StartSync();
        ASSERT_TRUE(h.observer.WaitForStatus(IPlayerControl::Playing));

        h.observer.Mark();
        h.engine->Deinitialize();
        EXPECT_EQ(h.observer.Statuses(), (StatusList{IPlayerControl::Stopping, IPlayerControl::Stopped}));
        EXPECT_FALSE(h.access.HasVideoThread());
        EXPECT_FALSE(h.access.HasReadThread());
        EXPECT_FALSE(h.access.HasSyncTimer());
        EXPECT_FALSE(h.access.HasUpdateTimer());
        EXPECT_EQ(h.engine->GetVideoStream(), nullptr);
        EXPECT_EQ(h.engine->GetAudioStream(), nullptr);
        EXPECT_EQ(h.video->GetRefCount(), 1u);
        EXPECT_EQ(h.audio->GetRefCount(), 1u);

        h.observer.Mark();
        h.audio->ClearCalls();
        const std::size_t renders = h.video->RenderCount();
        h.engine->Deinitialize();
        EXPECT_EQ(h.observer.Events().size(), 0u);
        EXPECT_EQ(h.audio->Calls(), std::vector<std::string>{});
        EXPECT_EQ(h.video->RenderCount(), renders);
        EXPECT_EQ(h.engine->GetStatus(), IPlayerControl::Stopped);
        // The harness deinitializes a third time, the destructor a fourth.
    }
    EXPECT_EQ(live.Leaks(), "");
}

TEST(CoreEngine, ReleasingTheLastReferenceDestroysTheEngine) {
    LiveSnapshot live;
    boost::intrusive_ptr<RecordingVideoRenderer> video = RecordingVideoRenderer::Create();
    PlayerCoreImpl* engine = new PlayerCoreImpl();
    EXPECT_EQ(engine->AddRef(), 1u);
    engine->SetRenderer(boost::intrusive_ptr<IVideoRenderer>(video));
    engine->SetStreamSync(ScriptedVideoStream::MakeUniform(20, 40000));
    EXPECT_EQ(video->GetRefCount(), 2u);
    EXPECT_EQ(engine->Release(), 0u);  // destroyed here, with its reader and stream
    EXPECT_EQ(video->GetRefCount(), 1u);
    video.reset();
    EXPECT_EQ(live.Leaks(), "");
}

// --- renderers and drawing -------------------------------------------------------------

TEST(CoreRenderers, ReplacingTheVideoRendererShowsTheCurrentFrameAtOnceOnTheCallersThread) {
    EngineHarness h;
    h.BindRenderers();
    boost::intrusive_ptr<ScriptedFrame> still = ScriptedFrame::Make(0, 40000, 7);
    h.engine->SetImageSync(still);
    ASSERT_EQ(h.video->RenderCount(), 1u);

    boost::intrusive_ptr<RecordingVideoRenderer> second = RecordingVideoRenderer::Create();
    std::thread::id caller;
    std::thread host([&] {
        caller = std::this_thread::get_id();
        h.engine->SetRenderer(boost::intrusive_ptr<IVideoRenderer>(second));
    });
    host.join();
    ASSERT_EQ(second->RenderCount(), 1u);
    EXPECT_EQ(second->LastRender().frame, still.get());
    EXPECT_EQ(second->LastRender().thread, caller);
    EXPECT_EQ(h.video->RenderCount(), 1u);  // the old renderer is not drawn again
    EXPECT_EQ(h.video->GetRefCount(), 1u);  // and was let go

    // The next draw goes to the new renderer only.
    h.access.Draw();
    EXPECT_EQ(second->RenderCount(), 2u);
    EXPECT_EQ(h.video->RenderCount(), 1u);
}

TEST(CoreRenderers, FirstRendererShowsTheCurrentFrameAndAnEmptyOneDrawsNothing) {
    EngineHarness h;
    // A current frame without any renderer: nothing is drawn, nothing fails.
    h.engine->SetImageSync(ScriptedFrame::Make(0, 40000));
    ASSERT_NE(h.engine->GetCurrentImage(), nullptr);

    // The still image reaches the first renderer bound after it, at once:
    // nothing else would ever draw it.
    h.engine->SetRenderer(boost::intrusive_ptr<IVideoRenderer>(h.video));
    ASSERT_EQ(h.video->RenderCount(), 1u);
    EXPECT_EQ(h.video->Renders()[0].frame, h.engine->GetCurrentImage().get());

    h.engine->SetRenderer(boost::intrusive_ptr<IVideoRenderer>());
    EXPECT_EQ(h.video->RenderCount(), 1u);
    EXPECT_EQ(h.video->GetRefCount(), 1u);
    h.access.Draw();  // no renderer bound: nothing to draw on

    // After a removal the next renderer shows it too.
    boost::intrusive_ptr<RecordingVideoRenderer> second = RecordingVideoRenderer::Create();
    h.engine->SetRenderer(boost::intrusive_ptr<IVideoRenderer>(second));
    EXPECT_EQ(second->RenderCount(), 1u);
    h.access.Draw();
    EXPECT_EQ(second->RenderCount(), 2u);
}

TEST(CoreRenderers, ReplacingWithoutACurrentFrameDrawsNothing) {
    EngineHarness h;
    h.BindRenderers();
    boost::intrusive_ptr<RecordingVideoRenderer> second = RecordingVideoRenderer::Create();
    h.engine->SetRenderer(boost::intrusive_ptr<IVideoRenderer>(second));
    EXPECT_EQ(second->RenderCount(), 0u);
}

TEST(CoreRenderers, AudioRendererIsOnlyStored) {
    EngineHarness h;
    h.engine->SetRenderer(boost::intrusive_ptr<IAudioRenderer>(h.audio));
    EXPECT_EQ(h.audio->Calls(), std::vector<std::string>{});
    EXPECT_EQ(h.audio->GetRefCount(), 2u);
    h.engine->SetRenderer(boost::intrusive_ptr<IAudioRenderer>());
    EXPECT_EQ(h.audio->GetRefCount(), 1u);
    EXPECT_EQ(h.audio->Calls(), std::vector<std::string>{});
}

// --- the last reference released on the engine's own worker --------------------------

TEST(CoreLastReference, HostPostsCommandsAndDropsItsPointerAtOnce) {
    LiveSnapshot live;
    std::promise<void> destroyed;
    std::future<void> done = destroyed.get_future();
    {
        boost::intrusive_ptr<PlayerCoreImpl> engine(new PlayerCoreImpl());
        engine->SetRenderer(boost::intrusive_ptr<IVideoRenderer>(LatchVideoRenderer::Create(destroyed)));
        boost::intrusive_ptr<RecordingAudioRenderer> audio = RecordingAudioRenderer::Create();
        engine->SetRenderer(boost::intrusive_ptr<IAudioRenderer>(audio));
        engine->SetStreams(ScriptedVideoStream::MakeUniform(10000, 40000), ScriptedAudioStream::MakeUniform(10000, 40000));
        engine->Start();
        // Only the jobs hold the engine now; the last of them to finish
        // destroys it on the worker, while it plays.
    }
    ASSERT_TRUE(Fulfilled(done));
    EXPECT_TRUE(WaitUntil([&] { return live.Leaks().empty(); })) << live.Leaks();
}

TEST(CoreLastReference, HostReleasesTheSystemInsideOnStatusChanged) {
    RecordingObserver observer;  // outlives the engine; not counted
    LiveSnapshot live;
    std::promise<void> destroyed;
    std::future<void> done = destroyed.get_future();
    {
        boost::intrusive_ptr<IPlayerSystem> system = CreateRTPlayerSystem();
        boost::intrusive_ptr<IPlayerCore> core = system->GetPlayerCore();
        boost::intrusive_ptr<IPlayerControl> control = system->GetPlayerControl();
        system->GetEventSender().Subscribe(&observer);
        core->SetRenderer(boost::intrusive_ptr<IVideoRenderer>(LatchVideoRenderer::Create(destroyed)));
        core->SetStream(ScriptedVideoStream::MakeUniform(10000, 40000));
        control->Start();
        ASSERT_TRUE(observer.WaitForStatus(IPlayerControl::Playing));

        // On the worker, inside the next status change, the host lets go of
        // everything it holds; the system's release shuts the engine down
        // there, and the job's reference is the last.
        std::mutex m;
        boost::intrusive_ptr<IPlayerSystem> heldSystem = std::move(system);
        boost::intrusive_ptr<IPlayerCore> heldCore = std::move(core);
        boost::intrusive_ptr<IPlayerControl> heldControl = std::move(control);
        observer.SetStatusHook([&](IPlayerControl::Statuses s) {
            if (s != IPlayerControl::VideoStreamSet) return;
            boost::intrusive_ptr<IPlayerSystem> sys;
            boost::intrusive_ptr<IPlayerCore> c;
            boost::intrusive_ptr<IPlayerControl> ctl;
            {
                std::lock_guard<std::mutex> lock(m);
                sys.swap(heldSystem);
                c.swap(heldCore);
                ctl.swap(heldControl);
            }
            ctl.reset();
            c.reset();
            sys.reset();
        });
        {
            std::lock_guard<std::mutex> lock(m);
            heldCore->SetStream(ScriptedVideoStream::MakeUniform(10000, 40000));
        }
        ASSERT_TRUE(Fulfilled(done));
        observer.SetStatusHook(nullptr);
    }
    EXPECT_TRUE(WaitUntil([&] { return live.Leaks().empty(); })) << live.Leaks();
}

TEST(CoreLastReference, ReleasingAPlayingSystemNeverHangs) {
    LiveSnapshot live;
    for (int round = 0; round < 100; ++round) {
        SCOPED_TRACE(round);
        RecordingObserver observer;
        boost::intrusive_ptr<IPlayerSystem> system = CreateRTPlayerSystem();
        system->GetEventSender().Subscribe(&observer);
        {
            boost::intrusive_ptr<IPlayerCore> core = system->GetPlayerCore();
            boost::intrusive_ptr<IPlayerControl> control = system->GetPlayerControl();
            core->SetRenderer(boost::intrusive_ptr<IVideoRenderer>(RecordingVideoRenderer::Create()));
            core->SetRenderer(boost::intrusive_ptr<IAudioRenderer>(RecordingAudioRenderer::Create()));
            core->SetStreams(ScriptedVideoStream::MakeUniform(100000, 40000),
                             ScriptedAudioStream::MakeUniform(100000, 40000));
            control->Start();
            ASSERT_TRUE(observer.WaitForStatus(IPlayerControl::Playing));
        }
        // Shuts the engine down while it plays: the reader, the presentation
        // thread and the timers all end.
        system.reset();
        EXPECT_EQ(observer.LastStatus(), IPlayerControl::Stopped);
    }
    EXPECT_EQ(live.Leaks(), "");
}

}  // namespace Testing
}  // namespace Player
}  // namespace Tavrix
