// SPDX-License-Identifier: MIT
// Allocations that fail where the engine cannot hand the failure to anyone:
// a job the queue has no memory for, and the end-of-media stop that the
// presentation thread posts as its last act. Neither may end the process,
// lose a job silently or leave a playback that never ends.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <new>

#include "FailingAllocation.h"
#include "fixture/EngineHarness.h"

namespace Tavrix {
namespace Player {
namespace Testing {
namespace {

using Tavrix::Testing::FailedAllocations;
using Tavrix::Testing::FailNextAllocationsOnThisThread;

// A job that records whether it ran and when it is destroyed; it may be
// replaced by any job of its kind. Built on the test thread, run on the
// worker; the flags are atomic.
class TrackedJob final : public ThreadJobBase {
public:
    TrackedJob(std::atomic<bool>& ran, std::atomic<bool>& destroyed)
        : ThreadJobBase("00000000-0000-0000-0000-0000000000A1"), m_ran(ran), m_destroyed(destroyed) {}
    ~TrackedJob() override { m_destroyed.store(true); }
    void Run() override { m_ran.store(true); }
    bool CanBeReplacedBy(IThreadJob*) override { return true; }

private:
    std::atomic<bool>& m_ran;
    std::atomic<bool>& m_destroyed;
};

// Tells that the worker has reached it, then holds the worker until `open`
// is ready.
class GateJob final : public ThreadJobBase {
public:
    GateJob(std::promise<void>& reached, std::shared_future<void> open)
        : ThreadJobBase("00000000-0000-0000-0000-0000000000A2"), m_reached(reached), m_open(std::move(open)) {}
    void Run() override {
        m_reached.set_value();
        m_open.wait_for(kGuardTimeout);
    }

private:
    std::promise<void>& m_reached;
    std::shared_future<void> m_open;
};

// The queue has no memory for a job: the job is destroyed without running,
// the caller gets the allocation failure, the job it was to replace goes
// with it (a job that replaces nothing leaves the queue as it was), and the
// executor goes on with later jobs.
TEST(OutOfMemory, AJobTheQueueCannotTakeIsDestroyedAndTheCallerIsTold) {
    for (bool replace : {true, false}) {
        SCOPED_TRACE(replace ? "replacing" : "not replacing");
        CJobExecutor executor;
        ASSERT_TRUE(executor.StartThread(2));
        std::promise<void> reached, open;
        ASSERT_TRUE(executor.AddJob(new GateJob(reached, open.get_future().share()), false, false));
        ASSERT_EQ(reached.get_future().wait_for(kGuardTimeout), std::future_status::ready);
        std::atomic<bool> waitingRan{false}, waitingDestroyed{false};
        ASSERT_TRUE(executor.AddJob(new TrackedJob(waitingRan, waitingDestroyed), false, false));

        std::atomic<bool> ran{false}, destroyed{false};
        auto* job = new TrackedJob(ran, destroyed);
        const long failedBefore = FailedAllocations();
        FailNextAllocationsOnThisThread(1);
        EXPECT_THROW(executor.AddJob(job, false, replace), std::bad_alloc);
        FailNextAllocationsOnThisThread(0);
        EXPECT_EQ(FailedAllocations(), failedBefore + 1);
        EXPECT_TRUE(destroyed.load());
        EXPECT_EQ(waitingDestroyed.load(), replace);
        EXPECT_EQ(executor.GetJobCount(), replace ? 0u : 1u);

        open.set_value();
        std::atomic<bool> laterRan{false}, laterDestroyed{false};
        ASSERT_TRUE(executor.AddJob(new TrackedJob(laterRan, laterDestroyed), false, false));
        executor.WaitForIdle();
        EXPECT_TRUE(laterRan.load());
        EXPECT_EQ(waitingRan.load(), !replace);
        EXPECT_FALSE(ran.load());
        EXPECT_TRUE(executor.StopThread());
    }
}

// The presentation thread reaches the end of the video but cannot get the
// memory for the stop it posts: it tells the host and tries again, and the
// playback ends in EndOfStream once the memory is there, instead of the
// process being ended by an exception that no one catches. The failures
// are asked for on the presentation thread while it shows the last frame.
TEST(OutOfMemory, PlaybackEndsWhenTheEndOfMediaStopCannotBePostedAtFirst) {
    constexpr int kFailures = 3;
    EngineHarness h;
    h.BindRenderers();
    std::atomic<long> failedBefore{-1};
    h.video->SetRenderHook([&](const RenderRecord& record) {
        if (record.index != 2) return;
        failedBefore.store(FailedAllocations());
        FailNextAllocationsOnThisThread(kFailures);
    });
    // Unpaced, so that no frame is skipped as late on a loaded machine: the
    // last one is always drawn, by the presentation thread.
    h.engine->DisableSync(true);
    h.engine->SetBufferSize(0);
    h.engine->SetStreamSync(ScriptedVideoStream::MakeUniform(3, 40000));
    h.engine->StartSync();
    ASSERT_TRUE(h.observer.WaitForStatus(IPlayerControl::EndOfStream));
    ASSERT_GE(failedBefore.load(), 0);
    EXPECT_EQ(FailedAllocations(), failedBefore.load() + kFailures);
    // The engine goes on: the stop ran and another playback starts.
    h.WaitForJobs();
    EXPECT_EQ(h.engine->GetStatus(), IPlayerControl::EndOfStream);
    h.video->SetRenderHook(nullptr);
    h.engine->SetPositionSync(0);
    h.engine->StartSync();
    EXPECT_TRUE(h.observer.WaitForStatusCount(IPlayerControl::EndOfStream, 2));
}

}  // namespace
}  // namespace Testing
}  // namespace Player
}  // namespace Tavrix
