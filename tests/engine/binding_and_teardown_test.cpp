// SPDX-License-Identifier: MIT
// A host of the interfaces, at the two ends of a player's life: binding a
// stream whose format cannot be read, and the teardown that a release made
// inside a callback hands to a teardown thread.
//
//  - A binding whose stream raises in GetFormatCodec tells the host
//    (OnError, source the stream, operation GetFormatCodec) and still ends in
//    its status, with that kind of stream unbound.
//  - WaitForEngineTeardowns returns once such a teardown has ended, and
//    raises PlayerException instead of waiting where the teardown could be
//    waiting for the caller's own thread.
//  - A PlayerHelper destroyed inside another observer's callback is not
//    called by the delivery in progress.
//
// Threads: the test thread drives the engine through its interfaces; the
// hooks run on the engine's threads and record into atomics or the
// recording observer.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "Engine/Core/PlayerCore.h"
#include "Engine/Errors/PlayerException.h"
#include "fixture/Fixture.h"
#include "player/Player.h"

namespace Tavrix {
namespace Player {
namespace Testing {
namespace {

using Status = IPlayerControl::Statuses;

// A player system as a host holds it: the system and its two interfaces,
// let go of together, once, on whichever thread calls Drop.
struct HostPlayer {
    std::mutex mutex;
    boost::intrusive_ptr<IPlayerSystem> system = CreateRTPlayerSystem();
    boost::intrusive_ptr<IPlayerCore> core = system->GetPlayerCore();
    boost::intrusive_ptr<IPlayerControl> control = system->GetPlayerControl();
    std::atomic<bool> dropping{false};  // set before the references go
    std::atomic<bool> dropped{false};   // set once they have gone

    void Drop() {
        boost::intrusive_ptr<IPlayerSystem> s;
        boost::intrusive_ptr<IPlayerCore> c;
        boost::intrusive_ptr<IPlayerControl> ctl;
        {
            std::lock_guard<std::mutex> lock(mutex);
            s.swap(system);
            c.swap(core);
            ctl.swap(control);
        }
        if (!s) return;
        dropping = true;
        ctl.reset();
        c.reset();
        s.reset();
        dropped = true;
    }
};

// --- binding a stream whose format cannot be read ------------------------------

enum class Bad { VideoInSetStreams, AudioInSetStreams, VideoAlone, AudioAlone };

struct BindingCase {
    Bad bad;
    const char* name;
};

class FormatFailure : public ::testing::TestWithParam<BindingCase> {};

TEST_P(FormatFailure, IsReportedAndTheBindingEndsInItsStatusWithThatKindUnbound) {
    const Bad bad = GetParam().bad;
    const bool badVideo = bad == Bad::VideoInSetStreams || bad == Bad::VideoAlone;
    RecordingObserver observer;
    LiveSnapshot live;
    {
        PlayerHelper helper(CreateRTPlayerSystem());
        helper.GetSystem()->GetEventSender().Subscribe(&observer);
        boost::intrusive_ptr<IPlayerCore> core = helper.GetPlayerCore();
        auto video = ScriptedVideoStream::MakeUniform(20, 40000);
        auto audio = ScriptedAudioStream::MakeUniform(30, 40000);
        core->SetStreams(video, audio);
        ASSERT_TRUE(observer.WaitForStatus(IPlayerControl::AudioStreamSet));

        auto newVideo = ScriptedVideoStream::MakeUniform(10, 40000);
        auto newAudio = ScriptedAudioStream::MakeUniform(10, 40000);
        if (badVideo)
            newVideo->Fail(StreamOp::GetFormatCodec);
        else
            newAudio->Fail(StreamOp::GetFormatCodec);
        observer.Mark();
        Status last = IPlayerControl::AudioStreamSet;
        switch (bad) {
            case Bad::VideoInSetStreams:
            case Bad::AudioInSetStreams: core->SetStreams(newVideo, newAudio); break;
            case Bad::VideoAlone:
                core->SetStream(boost::intrusive_ptr<Tavrix::Proc::IStreamVideo>(newVideo));
                last = IPlayerControl::VideoStreamSet;
                break;
            case Bad::AudioAlone: core->SetStream(boost::intrusive_ptr<Tavrix::Proc::IStreamAudio>(newAudio)); break;
        }
        // The host waiting for the binding is not left to time out.
        ASSERT_TRUE(observer.WaitForStatus(last));
        const std::vector<ErrorRecord> errors = observer.Errors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].report.source, badVideo ? PlayerErrorReport::VideoStream : PlayerErrorReport::AudioStream);
        EXPECT_EQ(errors[0].report.operation, "GetFormatCodec");

        const bool both = bad == Bad::VideoInSetStreams || bad == Bad::AudioInSetStreams;
        // The stream queries are the engine class's.
        auto* engine = dynamic_cast<PlayerCoreImpl*>(core.get());
        ASSERT_NE(engine, nullptr);
        boost::intrusive_ptr<Tavrix::Proc::IStreamVideo> videoAfter = engine->GetVideoStream();
        boost::intrusive_ptr<Tavrix::Proc::IStreamAudio> audioAfter = engine->GetAudioStream();
        if (badVideo) {
            EXPECT_EQ(videoAfter, nullptr);
            EXPECT_EQ(audioAfter, both ? newAudio : audio);
        } else {
            EXPECT_EQ(videoAfter, both ? newVideo : video);
            EXPECT_EQ(audioAfter, nullptr);
        }
        // What is bound plays.
        helper.GetPlayerControl()->Start();
        EXPECT_TRUE(helper.WaitForStatus(IPlayerControl::Playing, kGuardTimeout));
        helper.GetSystem()->GetEventSender().Unsubscribe(&observer);
    }
    EXPECT_EQ(live.Leaks(), "");
}

INSTANTIATE_TEST_SUITE_P(Bindings, FormatFailure,
                         ::testing::Values(BindingCase{Bad::VideoInSetStreams, "VideoInSetStreams"},
                                           BindingCase{Bad::AudioInSetStreams, "AudioInSetStreams"},
                                           BindingCase{Bad::VideoAlone, "VideoAlone"},
                                           BindingCase{Bad::AudioAlone, "AudioAlone"}),
                         [](const ::testing::TestParamInfo<BindingCase>& info) { return info.param.name; });

// --- the wait for a teardown handed off -----------------------------------------

// The host lets go of a playing player from inside its position report; the
// wait on the test thread returns only when the engine has stopped (the
// teardown's Stopped reached the observer) and let go of every object.
TEST(TeardownWait, ReturnsOnceTheTeardownHandedOffFromACallbackHasEnded) {
    RecordingObserver observer;  // outlives the engine: the host gave its pointers away
    LiveSnapshot live;
    {
        auto host = std::make_unique<HostPlayer>();
        host->system->GetEventSender().Subscribe(&observer);
        host->core->SetRenderer(boost::intrusive_ptr<IVideoRenderer>(RecordingVideoRenderer::Create()));
        host->core->SetStream(boost::intrusive_ptr<Tavrix::Proc::IStreamVideo>(
            ScriptedVideoStream::MakeUniform(500, 40000)));
        observer.SetPositionHook([&host](int64) { host->Drop(); });
        host->control->Start();
        ASSERT_TRUE(WaitUntil([&] { return host->dropped.load(); }));
        WaitForEngineTeardowns();
        EXPECT_EQ(observer.LastStatus(), IPlayerControl::Stopped);
        EXPECT_EQ(live.Leaks(), "");
        observer.SetPositionHook(nullptr);
    }
}

enum class WaitSite { StatusOnWorker, PositionAfterRelease, RenderOnPresentation, StatusOnTeardownThread };

struct WaitCase {
    WaitSite site;
    const char* name;
};

class TeardownWaitInside : public ::testing::TestWithParam<WaitCase> {};

// Inside a callback the wait could be for the caller's own thread (a
// teardown waits for the job worker, joins the presentation thread, deletes
// the position timer from outside its tick, and calls the host on its own
// thread): it raises PlayerException there, also where a teardown is under
// way, and the teardown then ends.
TEST_P(TeardownWaitInside, ACallbackRaisesInsteadOfWaitingForItsOwnThread) {
    const WaitSite site = GetParam().site;
    RecordingObserver observer;
    LiveSnapshot live;
    enum Outcome { NotYet, Raised, Returned, Other };
    std::atomic<int> outcome{NotYet};
    auto waitInside = [&outcome] {
        int expected = NotYet;
        if (!outcome.compare_exchange_strong(expected, Other)) return;  // once
        try {
            WaitForEngineTeardowns();
            outcome = Returned;
        } catch (const PlayerException&) {
            outcome = Raised;
        } catch (...) {
        }
    };
    {
        auto host = std::make_unique<HostPlayer>();
        boost::intrusive_ptr<RecordingVideoRenderer> video = RecordingVideoRenderer::Create();
        host->system->GetEventSender().Subscribe(&observer);
        host->core->SetRenderer(boost::intrusive_ptr<IVideoRenderer>(video));
        switch (site) {
            case WaitSite::StatusOnWorker:
                observer.SetStatusHook([&](Status s) {
                    if (s == IPlayerControl::VideoStreamSet) waitInside();
                });
                break;
            case WaitSite::PositionAfterRelease:
                observer.SetPositionHook([&](int64) {
                    host->Drop();
                    waitInside();
                });
                break;
            case WaitSite::RenderOnPresentation:
                video->SetRenderHook([&](const RenderRecord&) { waitInside(); });
                break;
            case WaitSite::StatusOnTeardownThread:
                observer.SetStatusHook([&](Status s) {
                    if (s == IPlayerControl::Playing) host->Drop();
                    // The teardown's stop, delivered on the teardown thread.
                    if (s == IPlayerControl::Stopping && host->dropping.load()) waitInside();
                });
                break;
        }
        host->core->SetStream(boost::intrusive_ptr<Tavrix::Proc::IStreamVideo>(
            ScriptedVideoStream::MakeUniform(500, 40000)));
        if (site != WaitSite::StatusOnWorker) host->control->Start();
        if (!WaitUntil([&] { return outcome.load() != NotYet && outcome.load() != Other; })) {
            // A wait that never returns: the engine's threads are stuck for good.
            std::fprintf(stderr, "hang: WaitForEngineTeardowns inside %s did not return\n", GetParam().name);
            std::abort();
        }
        EXPECT_EQ(outcome.load(), Raised);
        host->Drop();
        WaitForEngineTeardowns();
        observer.SetStatusHook(nullptr);
        observer.SetPositionHook(nullptr);
        video->SetRenderHook(nullptr);
        video.reset();
        host.reset();
        EXPECT_TRUE(WaitUntil([&] { return live.Leaks().empty(); })) << live.Leaks();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sites, TeardownWaitInside,
    ::testing::Values(WaitCase{WaitSite::StatusOnWorker, "StatusOnWorker"},
                      WaitCase{WaitSite::PositionAfterRelease, "PositionAfterRelease"},
                      WaitCase{WaitSite::RenderOnPresentation, "RenderOnPresentation"},
                      WaitCase{WaitSite::StatusOnTeardownThread, "StatusOnTeardownThread"}),
    [](const ::testing::TestParamInfo<WaitCase>& info) { return info.param.name; });

// --- a helper destroyed inside a callback -----------------------------------------

// The host's observer, subscribed before the helper, destroys the helper (the
// last holder of the system) inside a status delivery on the job worker: the
// rest of that delivery must not call the helper's freed observer, and the
// engine's teardown then runs to its end.
TEST(HelperDestroyedInACallback, IsNotCalledByTheDeliveryInProgress) {
    RecordingObserver observer;
    LiveSnapshot live;
    {
        boost::intrusive_ptr<IPlayerSystem> system = CreateRTPlayerSystem();
        system->GetEventSender().Subscribe(&observer);
        auto helper = std::make_unique<PlayerHelper>(system);
        boost::intrusive_ptr<IPlayerCore> core = system->GetPlayerCore();
        system.reset();
        std::mutex helperMutex;
        std::atomic<bool> destroyed{false};
        observer.SetStatusHook([&](Status s) {
            if (s != IPlayerControl::VideoStreamSet) return;
            std::unique_ptr<PlayerHelper> gone;
            {
                std::lock_guard<std::mutex> lock(helperMutex);
                gone.swap(helper);
            }
            gone.reset();
            destroyed = true;
        });
        core->SetStreams(ScriptedVideoStream::MakeUniform(10, 40000), ScriptedAudioStream::MakeUniform(10, 40000));
        core.reset();
        ASSERT_TRUE(WaitUntil([&] { return destroyed.load(); }));
        WaitForEngineTeardowns();
        // The binding ran to its end: the helper's removal cut no delivery short.
        EXPECT_TRUE(observer.WaitForStatus(IPlayerControl::AudioStreamSet));
        observer.SetStatusHook(nullptr);
    }
    EXPECT_TRUE(WaitUntil([&] { return live.Leaks().empty(); })) << live.Leaks();
}

}  // namespace
}  // namespace Testing
}  // namespace Player
}  // namespace Tavrix
