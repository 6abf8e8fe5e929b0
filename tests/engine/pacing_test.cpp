// SPDX-License-Identifier: MIT
// On-time pacing: the wait between passes, and the presentation thread that
// shows each frame at its due time, never before it, whichever way the
// pacing is set while playing.
#include <mutex>

#include <gtest/gtest.h>

#include "Engine/Core/PlayerPacing.h"
#include "fixture/EngineHarness.h"
#include "player/PlayerHelper.h"

namespace Tavrix {
namespace Player {
namespace Testing {
namespace {

using S = IPlayerControl;
using Pacing = PlayerCoreImpl::Pacing;

// --- the wait ------------------------------------------------------------------

struct WaitCase {
    const char* what;
    PacingReading reading;
    int64 wait;
};

PacingReading Reading(bool byClock, int64 remaining, int attempt = 0, bool clockMoved = true) {
    PacingReading r;
    r.byClock = byClock;
    r.remaining = remaining;
    r.frameDuration = 40000.0;
    r.attempt = attempt;
    r.clockMoved = clockMoved;
    return r;
}

// The same reading at a playback rate (its times stay media time).
PacingReading AtRate(PacingReading r, double rate) {
    r.rate = rate;
    return r;
}

class PacingWait : public ::testing::TestWithParam<WaitCase> {};

TEST_P(PacingWait, WaitsUntilDueNeverBeyondOneFrame) {
    const WaitCase c = GetParam();
    EXPECT_EQ(PacingWaitMicroseconds(c.reading), c.wait) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PacingWait,
    ::testing::Values(WaitCase{"due now", Reading(true, 0), 0}, WaitCase{"overdue", Reading(true, -5000), 0},
                      WaitCase{"exactly the time left", Reading(true, 12345), 12345},
                      WaitCase{"one microsecond left", Reading(true, 1), 1},
                      WaitCase{"a jump ahead is re-read within a frame", Reading(true, 5000000), 40000},
                      WaitCase{"clock moving: the time left again", Reading(true, 300, 3, true), 300},
                      WaitCase{"clock stood still: at least the floor", Reading(true, 10, 1, false), 500},
                      WaitCase{"clock still again: the floor doubles", Reading(true, 10, 3, false), 2000},
                      WaitCase{"clock still long: one frame at most", Reading(true, 10, 12, false), 40000},
                      WaitCase{"more left than the floor", Reading(true, 7000, 1, false), 7000},
                      WaitCase{"no play time yet: short at first", Reading(true, NoTime, 0), 1000},
                      WaitCase{"no play time yet: doubling", Reading(true, NoTime, 2), 4000},
                      WaitCase{"no play time for long: half a frame", Reading(true, NoTime, 9), 20000},
                      WaitCase{"no due moment: half a frame", Reading(false, 5000), 20000},
                      WaitCase{"at 4x the time left takes a quarter", AtRate(Reading(true, 12345), 4.0), 3087},
                      WaitCase{"at 4x one frame at most is a quarter", AtRate(Reading(true, 5000000), 4.0), 10000},
                      WaitCase{"at 0.5x the time left takes twice as long", AtRate(Reading(true, 7000), 0.5), 14000},
                      WaitCase{"at 0.25x a jump is re-read within a frame", AtRate(Reading(true, 5000000), 0.25),
                               160000},
                      WaitCase{"at 2x no due moment: half a frame", AtRate(Reading(false, 5000), 2.0), 10000},
                      WaitCase{"at 2x overdue is due now", AtRate(Reading(true, -5000), 2.0), 0},
                      WaitCase{"at 1.5x clock still: the floor is wall time", AtRate(Reading(true, 10, 1, false), 1.5),
                               500}));

TEST(PacingWaitBound, AClockThatStandsStillCostsAFewWakeUpsPerFrame) {
    // Re-checks of a clock that does not move, a microsecond before the
    // frame is due: the waits add up to a frame within a handful of wakes.
    int64 waited = 0;
    int wakes = 0;
    for (int attempt = 0; waited < 40000; ++attempt, ++wakes) {
        waited += PacingWaitMicroseconds(Reading(true, 1, attempt, attempt == 0));
        ASSERT_LT(wakes, 10);
    }
}

// --- the presentation thread ---------------------------------------------------

// The clock's value at each Render, recorded on the presentation thread.
struct ClockAtRender {
    std::mutex mutex;
    std::vector<std::pair<int64, int64>> seen;  // (frame time, clock)
};

TEST(PacingOnTime, FrameIsNeverShownBeforeItsTimeOnASettableClock) {
    EngineHarness h;
    h.engine->SetPacing(Pacing::OnTime);
    h.BindRenderers(true);
    auto record = std::make_shared<ClockAtRender>();
    RecordingAudioRenderer* audio = h.audio.get();  // the harness outlives the playback
    h.video->SetRenderHook([record, audio](const RenderRecord& r) {
        std::lock_guard<std::mutex> lock(record->mutex);
        record->seen.emplace_back(r.time, audio->Clock());
    });
    h.engine->SetStreamsSync(ScriptedVideoStream::MakeUniform(10, 40000), ScriptedAudioStream::MakeUniform(10, 40000));
    h.engine->StartSync();
    ASSERT_EQ(h.engine->GetStatus(), S::Playing);
    ASSERT_TRUE(h.video->WaitForRenders(1));
    h.audio->LogQueries(true);

    for (int frame = 1; frame < 5; ++frame) {
        const int64 due = frame * int64(40000);
        // One microsecond short of the due time, for several looks at the
        // clock: the frame must not come.
        h.audio->ClearCalls();
        h.audio->SetClock(due - 1);
        ASSERT_TRUE(h.audio->WaitForCall("GetTime", 4)) << frame;
        EXPECT_EQ(h.video->RenderCount(), static_cast<std::size_t>(frame)) << frame;
        h.audio->SetClock(due);
        ASSERT_TRUE(h.video->WaitForRenders(frame + 1)) << frame;
    }
    // The hook runs just after the render is counted.
    ASSERT_TRUE(WaitUntil([&] {
        std::lock_guard<std::mutex> lock(record->mutex);
        return record->seen.size() == 5u;
    }));
    std::lock_guard<std::mutex> lock(record->mutex);
    for (const auto& [frameTime, clock] : record->seen) EXPECT_GE(clock, frameTime);
}

TEST(PacingOnTime, FreeClockShowsEveryFrameAtOrAfterItsTime) {
    EngineHarness h;
    h.engine->SetPacing(Pacing::OnTime);
    h.BindRenderers();
    auto record = std::make_shared<ClockAtRender>();
    PlayerCoreImpl* engine = h.engine.get();
    h.video->SetRenderHook([record, engine](const RenderRecord& r) {
        std::lock_guard<std::mutex> lock(record->mutex);
        record->seen.emplace_back(r.time, engine->GetPlayPosition());
    });
    h.engine->SetStreamSync(ScriptedVideoStream::MakeUniform(8, 20000));
    h.engine->StartSync();
    ASSERT_TRUE(h.observer.WaitForStatus(S::EndOfStream));
    std::lock_guard<std::mutex> lock(record->mutex);
    ASSERT_GE(record->seen.size(), 8u);
    for (std::size_t i = 1; i < record->seen.size(); ++i) {
        if (record->seen[i].second == NoTime) continue;  // not Playing any more (the stop)
        EXPECT_GE(record->seen[i].second, record->seen[i].first) << i;
    }
}

// A start's free clock stands at the start until the first frame is shown,
// and runs from then on: a first frame slow to come (held at the stream
// here) is shown at its own time, and the positions the host is told never
// go back, a change of rate meanwhile included. A clock that ran from the
// Start would have moved meanwhile; one never let go would show no second
// frame.
TEST(PacingOnTime, AStartsFreeClockRunsFromTheFirstFrameShown) {
    EngineHarness h;
    h.engine->SetPacing(Pacing::OnTime);
    h.BindRenderers();
    auto video = ScriptedVideoStream::MakeUniform(50, 40000);
    h.engine->SetStreamSync(video);
    const std::size_t rendersBefore = h.video->RenderCount();
    video->Gate().Close();
    h.engine->StartSync();
    ASSERT_EQ(h.engine->GetStatus(), S::Playing);
    ASSERT_TRUE(video->Gate().WaitForBlocked());
    // Reports of the position timer while the first frame is held, before
    // and after a change of rate (which rebases a running clock).
    h.observer.Mark();
    ASSERT_TRUE(h.observer.WaitForPositions(2));
    h.engine->SetRate(2.0);
    const std::size_t atRate = h.observer.Positions().size();
    ASSERT_TRUE(h.observer.WaitForPositions(atRate + 2));
    const std::size_t held = atRate + 2;
    EXPECT_EQ(h.video->RenderCount(), rendersBefore);
    EXPECT_EQ(h.engine->GetPlayPosition(), 0);
    video->Gate().Open();
    ASSERT_TRUE(h.video->WaitForRenders(rendersBefore + 2));
    ASSERT_TRUE(WaitUntil([&] { return h.engine->GetPlayPosition() > 80000; }));
    h.engine->StopSync();
    const std::vector<int64> positions = h.observer.Positions();
    for (std::size_t i = 0; i < positions.size(); ++i) {
        if (i < held) {
            EXPECT_EQ(positions[i], 0) << i;
        }
        if (i > 0) {
            EXPECT_GE(positions[i], positions[i - 1]) << i;
        }
    }
}

// Started in either pacing, switched to the other and back while playing:
// each frame still comes when the clock reaches it.
class PacingSwitch : public ::testing::TestWithParam<Pacing> {};

TEST_P(PacingSwitch, PacingChangesWhilePlayingInBothDirections) {
    const Pacing first = GetParam();
    const Pacing other = first == Pacing::OnTick ? Pacing::OnTime : Pacing::OnTick;
    EngineHarness h;
    h.BindRenderers(true);
    h.engine->SetStreamsSync(ScriptedVideoStream::MakeUniform(10, 40000), ScriptedAudioStream::MakeUniform(10, 40000));
    h.engine->SetPacing(first);
    h.engine->StartSync();
    ASSERT_TRUE(h.video->WaitForRenders(1));
    EXPECT_EQ(h.engine->GetPacing(), first);
    h.audio->SetClock(40000);
    ASSERT_TRUE(h.video->WaitForRenders(2));
    h.engine->SetPacing(other);
    EXPECT_EQ(h.engine->GetPacing(), other);
    h.audio->SetClock(80000);
    ASSERT_TRUE(h.video->WaitForRenders(3));
    h.engine->SetPacing(first);
    h.audio->SetClock(120000);
    ASSERT_TRUE(h.video->WaitForRenders(4));
    h.engine->SetPacing(other);
    h.audio->SetClock(160000);
    ASSERT_TRUE(h.video->WaitForRenders(5));
    EXPECT_EQ(h.video->RenderedIndices(), (std::vector<long>{0, 1, 2, 3, 4}));
    h.engine->StopSync();
    EXPECT_EQ(h.engine->GetStatus(), S::Stopped);
}

INSTANTIATE_TEST_SUITE_P(StartedIn, PacingSwitch, ::testing::Values(Pacing::OnTick, Pacing::OnTime),
                         [](const ::testing::TestParamInfo<Pacing>& info) {
                             return info.param == Pacing::OnTick ? std::string("OnTick") : std::string("OnTime");
                         });

// In OnTime the sync timer's tick is held; a change of rate re-times (and so
// destroys) the held timer, and the playback switched to OnTick afterwards is
// paced by the new one up to its end.
TEST(PacingOnTime, RateChangesReTimeTheHeldSyncTimerAndOnTickPacesAfterwards) {
    EngineHarness h;
    h.engine->SetPacing(Pacing::OnTime);
    h.BindRenderers();
    h.engine->SetStreamSync(ScriptedVideoStream::MakeUniform(12, 20000));
    h.engine->StartSync();
    ASSERT_TRUE(h.video->WaitForRenders(2));
    for (double rate : {2.0, 1.0}) {
        h.engine->SetRate(rate);
        ASSERT_TRUE(WaitUntil([&] { return h.access.JobCount() == 0; })) << rate;
        EXPECT_TRUE(h.access.HasSyncTimer()) << rate;
    }
    h.engine->SetPacing(Pacing::OnTick);
    ASSERT_TRUE(h.observer.WaitForStatus(S::EndOfStream));
    const std::vector<long> shown = h.video->RenderedIndices();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back(), 11);
    for (std::size_t i = 1; i < shown.size(); ++i) EXPECT_GE(shown[i], shown[i - 1]) << i;
}

TEST(PacingHelper, AHostHoldingOnlyTheInterfacesChoosesThePacing) {
    boost::intrusive_ptr<IPlayerSystem> system = CreateRTPlayerSystem();
    boost::intrusive_ptr<IPlayerCore> core = system->GetPlayerCore();
    PlayerCoreImpl* engine = dynamic_cast<PlayerCoreImpl*>(core.get());
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->GetPacing(), Pacing::OnTick);  // the engine's default
    PlayerHelper player(system);
    player.SetPacingOnTime(true);
    EXPECT_EQ(engine->GetPacing(), Pacing::OnTime);
    player.SetPacingOnTime(false);
    EXPECT_EQ(engine->GetPacing(), Pacing::OnTick);
    core.reset();
    system.reset();
}

}  // namespace
}  // namespace Testing
}  // namespace Player
}  // namespace Tavrix
