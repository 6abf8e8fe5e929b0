// SPDX-License-Identifier: MIT
// Job executor: ordering, replacement of waiting jobs, refusal, exceptions
// escaping jobs, idleness, stopping, and jobs that stop or destroy their own
// executor. The worker is held busy by jobs waiting on a latch, never by a
// sleep; every wait has a generous limit that only guards against hangs.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Engine/Errors/PlayerException.h"
#include "Engine/Errors/PlayerRaise.h"
#include "Engine/Jobs/JobExecutor.h"

namespace Tavrix {
namespace Player {
namespace {

constexpr std::chrono::seconds kGuard{20};

// One-shot latch: Open releases every present and future Wait.
class Latch {
public:
    // Notifies under the lock: a waiter may destroy the latch as soon as it
    // returns.
    void Open() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_cond.notify_all();
    }
    bool Wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, kGuard, [this] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_open = false;
};

// Runs fn on the calling thread; aborts the test program when fn has not
// returned within the guard limit (a deadlock would otherwise stall the run).
void WithHangGuard(const char* what, const std::function<void()>& fn) {
    Latch done;
    std::thread watchdog([&] {
        if (!done.Wait()) {
            std::fprintf(stderr, "hang: %s did not return\n", what);
            std::abort();
        }
    });
    fn();
    done.Open();
    watchdog.join();
}

// What the jobs did, in order; any thread.
class Journal {
public:
    void Ran(const std::string& name) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ran.push_back(name);
    }
    void Destroyed(const std::string& name) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_destroyed.push_back(name);
    }
    std::vector<std::string> RanList() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_ran;
    }
    std::vector<std::string> DestroyedList() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_destroyed;
    }
    std::size_t DestroyedCount(const std::string& name) const {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::size_t n = 0;
        for (const auto& d : m_destroyed) n += d == name ? 1 : 0;
        return n;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_ran;
    std::vector<std::string> m_destroyed;
};

// A job that records its run and its destruction; its run does `action`,
// its destructor does `onDestroy`. Replaceable jobs agree to be replaced by
// any newer job of their kind (the executor has already matched the kind).
class TestJob : public ThreadJobBase {
public:
    TestJob(Journal& journal, std::string name, const std::string& kind, bool replaceable = true,
            std::function<void()> action = {})
        : ThreadJobBase(kind), m_journal(journal), m_name(std::move(name)), m_replaceable(replaceable),
          m_action(std::move(action)) {}
    // The hook runs last: it may release a test that then ends its journal.
    ~TestJob() override {
        m_journal.Destroyed(m_name);
        if (onDestroy) onDestroy();
    }
    void Run() override {
        m_journal.Ran(m_name);
        if (m_action) m_action();
    }
    bool CanBeReplacedBy(IThreadJob*) override { return m_replaceable; }

    std::function<void()> onDestroy;

private:
    Journal& m_journal;
    std::string m_name;
    bool m_replaceable;
    std::function<void()> m_action;
};

class JobExecutorTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(executor.StartThread(2)); }
    // A test that failed early must not leave the worker held.
    void TearDown() override { release.Open(); }

    // Posts a job that holds the worker until `release` opens, and returns
    // once the worker has started it.
    void HoldWorker(const std::string& name = "busy", const std::string& kind = "hold") {
        Latch started;
        ASSERT_TRUE(executor.AddJob(new TestJob(journal, name, kind, true,
                                                [this, &started] {
                                                    started.Open();
                                                    ASSERT_TRUE(release.Wait());
                                                }),
                                    false, false));
        ASSERT_TRUE(started.Wait());
    }

    // Lets the held job finish and waits until every job has run.
    void Drain() {
        release.Open();
        WithHangGuard("StopThread", [this] { executor.StopThread(); });
    }

    Journal journal;
    Latch release;
    CJobExecutor executor;
};

using Names = std::vector<std::string>;

TEST(ThreadJobBaseTest, KeepsKindAndIdAndRefusesReplacement) {
    struct Job : ThreadJobBase {
        Job() : ThreadJobBase("kind-1") {}
        void Run() override {}
    } job;
    EXPECT_EQ(job.GetGuid(), "kind-1");
    EXPECT_EQ(job.GetId(), 0u);
    unsigned int id = 42;
    job.SetId(id);
    EXPECT_EQ(job.GetId(), 42u);
    EXPECT_FALSE(job.CanBeReplacedBy(&job));
    EXPECT_FALSE(job.CanBeReplacedBy(nullptr));
}

TEST_F(JobExecutorTest, BurstOfOneKindCollapsesToTheLastBehindOtherWaitingJobs) {
    HoldWorker();
    ASSERT_TRUE(executor.AddJob(new TestJob(journal, "start1", "control"), false, true));
    ASSERT_TRUE(executor.AddJob(new TestJob(journal, "seek", "position"), false, true));
    ASSERT_TRUE(executor.AddJob(new TestJob(journal, "stop", "control"), false, true));
    ASSERT_TRUE(executor.AddJob(new TestJob(journal, "start2", "control"), false, true));
    EXPECT_EQ(executor.GetJobCount(), 2u);
    // The replaced jobs went at the post, before any of them could run.
    EXPECT_EQ(journal.DestroyedList(), (Names{"start1", "stop"}));

    Drain();
    EXPECT_EQ(journal.RanList(), (Names{"busy", "seek", "start2"}));
    EXPECT_EQ(journal.DestroyedCount("start1"), 1u);
    EXPECT_EQ(journal.DestroyedCount("stop"), 1u);
    EXPECT_EQ(journal.DestroyedCount("start2"), 1u);
}

TEST_F(JobExecutorTest, ReplacementNeedsSameKindTextAndTheWaitingJobsConsent) {
    HoldWorker();
    ASSERT_TRUE(executor.AddJob(new TestJob(journal, "prefix", "Play"), false, true));
    ASSERT_TRUE(executor.AddJob(new TestJob(journal, "stubborn", "PlayJob", false), false, true));
    ASSERT_TRUE(executor.AddJob(new TestJob(journal, "newer", "PlayJob"), false, true));
    Drain();
    // "Play" is a different kind from "PlayJob"; "stubborn" refused to go.
    EXPECT_EQ(journal.RanList(), (Names{"busy", "prefix", "stubborn", "newer"}));
}

TEST_F(JobExecutorTest, PostingWithoutReplacementNeverRemovesAJob) {
    HoldWorker();
    for (const char* name : {"eos1", "eos2", "eos3"})
        ASSERT_TRUE(executor.AddJob(new TestJob(journal, name, "stop-internal"), false, false));
    EXPECT_EQ(executor.GetJobCount(), 3u);
    EXPECT_TRUE(journal.DestroyedList().empty());
    Drain();
    EXPECT_EQ(journal.RanList(), (Names{"busy", "eos1", "eos2", "eos3"}));
}

TEST_F(JobExecutorTest, RunningJobIsNotReplacedAndItsReplacementRunsAfterIt) {
    Latch finished;
    Latch started;
    ASSERT_TRUE(executor.AddJob(new TestJob(journal, "running", "control", true,
                                            [&] {
                                                started.Open();
                                                ASSERT_TRUE(release.Wait());
                                                journal.Ran("running-finished");
                                            }),
                                false, true));
    ASSERT_TRUE(started.Wait());
    ASSERT_TRUE(executor.AddJob(new TestJob(journal, "replacement", "control"), false, true));
    EXPECT_TRUE(journal.DestroyedList().empty());
    Drain();
    EXPECT_EQ(journal.RanList(), (Names{"running", "running-finished", "replacement"}));
}

TEST_F(JobExecutorTest, JobCountLeavesOutTheRunningJob) {
    EXPECT_EQ(executor.GetJobCount(), 0u);
    HoldWorker();
    EXPECT_EQ(executor.GetJobCount(), 0u);
    ASSERT_TRUE(executor.AddJob(new TestJob(journal, "second", "other"), false, false));
    EXPECT_EQ(executor.GetJobCount(), 1u);
    // The replacement takes the place of the waiting job: still one.
    ASSERT_TRUE(executor.AddJob(new TestJob(journal, "third", "other"), false, true));
    EXPECT_EQ(executor.GetJobCount(), 1u);
    Drain();
    EXPECT_EQ(executor.GetJobCount(), 0u);
}

TEST_F(JobExecutorTest, AddToFrontGoesBeforeTheWaitingJobsAndIdsFollowThePosts) {
    HoldWorker();
    std::vector<IThreadJob*> posted;
    for (const char* name : {"a", "b"}) {
        posted.push_back(new TestJob(journal, name, name));
        ASSERT_TRUE(executor.AddJob(posted.back(), false, false));
    }
    posted.push_back(new TestJob(journal, "urgent", "urgent"));
    ASSERT_TRUE(executor.AddJob(posted.back(), true, false));
    // The hold job was the first post.
    EXPECT_EQ(posted[0]->GetId(), 2u);
    EXPECT_EQ(posted[1]->GetId(), 3u);
    EXPECT_EQ(posted[2]->GetId(), 4u);
    Drain();
    EXPECT_EQ(journal.RanList(), (Names{"busy", "urgent", "a", "b"}));
}

TEST(JobExecutorLifecycleTest, PostsBeforeStartAndAfterStopAreRefusedAndDestroyed) {
    Journal journal;
    CJobExecutor executor;
    EXPECT_FALSE(executor.AddJob(new TestJob(journal, "early", "k"), false, false));
    EXPECT_FALSE(executor.AddJob(nullptr, false, false));
    ASSERT_TRUE(executor.StartThread(2));
    EXPECT_FALSE(executor.AddJob(nullptr, false, true));
    ASSERT_TRUE(executor.AddJob(new TestJob(journal, "accepted", "k"), false, false));
    EXPECT_TRUE(executor.StopThread());
    EXPECT_FALSE(executor.AddJob(new TestJob(journal, "late", "k"), false, true));
    EXPECT_FALSE(executor.AddJob(new TestJob(journal, "late2", "k"), true, false));

    EXPECT_EQ(journal.RanList(), (Names{"accepted"}));
    EXPECT_EQ(journal.DestroyedList(), (Names{"early", "accepted", "late", "late2"}));
    EXPECT_EQ(executor.GetJobCount(), 0u);
}

TEST(JobExecutorLifecycleTest, SecondStartThreadIsRefused) {
    Journal journal;
    CJobExecutor executor;
    ASSERT_TRUE(executor.StartThread(2));
    EXPECT_FALSE(executor.StartThread(2));
    // The first worker still serves.
    ASSERT_TRUE(executor.AddJob(new TestJob(journal, "job", "k"), false, false));
    executor.StopThread();
    EXPECT_EQ(journal.RanList(), (Names{"job"}));
}

TEST(JobExecutorLifecycleTest, WaitForIdleReturnsAtOnceWhenThereIsNothingToWaitFor) {
    CJobExecutor executor;
    WithHangGuard("WaitForIdle before start", [&] { executor.WaitForIdle(); });
    ASSERT_TRUE(executor.StartThread(2));
    WithHangGuard("WaitForIdle when idle", [&] { executor.WaitForIdle(); });
    executor.StopThread();
    WithHangGuard("WaitForIdle after stop", [&] { executor.WaitForIdle(); });
    EXPECT_TRUE(executor.StopThread());  // a second stop is harmless
}

TEST_F(JobExecutorTest, WaitForIdleWaitsUntilThePostedJobsHaveRun) {
    Latch started;
    ASSERT_TRUE(executor.AddJob(new TestJob(journal, "slow", "k", false,
                                            [&] {
                                                started.Open();
                                                ASSERT_TRUE(release.Wait());
                                            }),
                                false, false));
    ASSERT_TRUE(executor.AddJob(new TestJob(journal, "next", "k2"), false, false));
    ASSERT_TRUE(started.Wait());
    std::thread releaser([&] { release.Open(); });
    WithHangGuard("WaitForIdle", [&] { executor.WaitForIdle(); });
    releaser.join();
    EXPECT_EQ(journal.RanList(), (Names{"slow", "next"}));
}

TEST_F(JobExecutorTest, StopThreadRunsEveryJobPostedBeforeIt) {
    HoldWorker();
    Names expected{"busy"};
    for (int i = 0; i < 50; ++i) {
        expected.push_back("job" + std::to_string(i));
        ASSERT_TRUE(executor.AddJob(new TestJob(journal, expected.back(), expected.back()), false, false));
    }
    std::thread releaser([&] { release.Open(); });
    WithHangGuard("StopThread", [&] { executor.StopThread(); });
    releaser.join();
    EXPECT_EQ(journal.RanList(), expected);
    EXPECT_EQ(journal.DestroyedList().size(), expected.size());
}

// A post that lands while the worker has just found its queue empty, followed
// at once by the stop, must still run: the race is hit by repetition.
TEST(JobExecutorLifecycleTest, StopRightAfterAPostStillRunsThatPost) {
    for (int round = 0; round < 300; ++round) {
        Journal journal;
        CJobExecutor executor;
        ASSERT_TRUE(executor.StartThread(2));
        ASSERT_TRUE(executor.AddJob(new TestJob(journal, "first", "a"), false, false));
        ASSERT_TRUE(executor.AddJob(new TestJob(journal, "second", "b"), false, false));
        WithHangGuard("StopThread", [&] { executor.StopThread(); });
        ASSERT_EQ(journal.RanList(), (Names{"first", "second"})) << "round " << round;
    }
}

// An executor that runs a hook the first time the worker finds its queue
// empty, while the worker is still between that look and its next step.
class EmptyQueueHookExecutor : public CJobExecutor {
public:
    std::function<void()> onFirstEmpty;
    IThreadJob* GetNextJob() override {
        IThreadJob* job = CJobExecutor::GetNextJob();
        if (!job && onFirstEmpty) {
            auto hook = std::move(onFirstEmpty);
            onFirstEmpty = nullptr;
            hook();
        }
        return job;
    }
};

// The worker has just found the queue empty; a job is posted and the stop
// requested before it acts on that: the job must still run.
TEST(JobExecutorLifecycleTest, PostAndStopRightAfterTheWorkerFoundTheQueueEmptyStillRunsThePost) {
    Journal journal;
    Latch hookDone;
    EmptyQueueHookExecutor executor;
    executor.onFirstEmpty = [&] {
        EXPECT_TRUE(executor.AddJob(new TestJob(journal, "late-post", "b"), false, false));
        executor.StopThread();
        hookDone.Open();
    };
    ASSERT_TRUE(executor.StartThread(2));
    ASSERT_TRUE(executor.AddJob(new TestJob(journal, "first", "a"), false, false));
    ASSERT_TRUE(hookDone.Wait());
    WithHangGuard("StopThread", [&] { executor.StopThread(); });
    EXPECT_EQ(journal.RanList(), (Names{"first", "late-post"}));
}

TEST_F(JobExecutorTest, ExceptionOfAnyTypeFromAJobEndsOnlyThatJob) {
    struct Thrower {
        const char* name;
        std::function<void()> raise;
    };
    const Thrower throwers[] = {
        {"player-exception", [] { PLAYER_RAISE(PlayerException, "GoToPrevFrame FAILED", "GoToPrevFrame"); }},
        {"invalid-arguments", [] { PLAYER_RAISE(InvalidArguments, "m_pVideoStream==NULL", "GoToNextFrame"); }},
        {"runtime-error", [] { throw std::runtime_error("not an engine exception"); }},
        {"int", [] { throw 7; }},
    };
    Names expected;
    for (const Thrower& t : throwers) {
        ASSERT_TRUE(executor.AddJob(new TestJob(journal, t.name, t.name, false, t.raise), false, false));
        ASSERT_TRUE(executor.AddJob(new TestJob(journal, std::string("after-") + t.name, "after"), false, false));
        expected.push_back(t.name);
        expected.push_back(std::string("after-") + t.name);
    }
    Drain();
    EXPECT_EQ(journal.RanList(), expected);
    for (const Thrower& t : throwers) EXPECT_EQ(journal.DestroyedCount(t.name), 1u) << t.name;
}

TEST_F(JobExecutorTest, JobMayPostFurtherJobs) {
    Latch childRan;
    ASSERT_TRUE(executor.AddJob(new TestJob(journal, "parent", "p", false,
                                            [&] {
                                                EXPECT_TRUE(executor.AddJob(
                                                    new TestJob(journal, "child", "c", false,
                                                                [&] { childRan.Open(); }),
                                                    false, true));
                                            }),
                                false, false));
    ASSERT_TRUE(childRan.Wait());
    Drain();
    EXPECT_EQ(journal.RanList(), (Names{"parent", "child"}));
}

// A replaced or refused job is destroyed without the queue lock: here its
// destructor waits for another thread that posts to the same executor, which
// would deadlock if the poster still held the lock.
TEST_F(JobExecutorTest, ReplacedAndRefusedJobsAreDestroyedOutsideTheQueueLock) {
    HoldWorker();
    auto postFromAnotherThread = [this](const std::string& name) {
        std::thread poster([this, name] { executor.AddJob(new TestJob(journal, name, "side"), false, false); });
        poster.join();
    };
    auto* old = new TestJob(journal, "old", "control");
    old->onDestroy = [&] { postFromAnotherThread("posted-by-replaced"); };
    ASSERT_TRUE(executor.AddJob(old, false, true));
    WithHangGuard("AddJob with replacement",
                  [&] { ASSERT_TRUE(executor.AddJob(new TestJob(journal, "new", "control"), false, true)); });
    Drain();
    // The side job was posted while "old" was destroyed, after "new" went in.
    EXPECT_EQ(journal.RanList(), (Names{"busy", "new", "posted-by-replaced"}));

    Latch destroyed;
    auto* refused = new TestJob(journal, "refused", "control");
    refused->onDestroy = [&] {
        postFromAnotherThread("refused-too");
        destroyed.Open();
    };
    WithHangGuard("refused AddJob", [&] { EXPECT_FALSE(executor.AddJob(refused, false, true)); });
    EXPECT_TRUE(destroyed.Wait());
}

// WaitForIdle and StopThread from a job of the same executor return (no
// self-wait); the worker still runs what was queued, then ends.
TEST(JobExecutorSelfTest, JobThatWaitsForIdleAndStopsItsOwnExecutorDoesNotHang) {
    Journal journal;
    Latch stopped;
    Latch holdSecond;
    Latch secondPosted;
    auto executor = std::make_unique<CJobExecutor>();
    ASSERT_TRUE(executor->StartThread(2));
    CJobExecutor* exec = executor.get();
    // The self-stopping job waits until the job behind it is queued, so the
    // stop always finds that job posted before it.
    ASSERT_TRUE(exec->AddJob(new TestJob(journal, "self-stop", "a", false,
                                         [&] {
                                             ASSERT_TRUE(secondPosted.Wait());
                                             exec->WaitForIdle();
                                             EXPECT_TRUE(exec->StopThread());
                                             EXPECT_FALSE(exec->AddJob(new TestJob(journal, "refused", "x"),
                                                                       false, false));
                                             journal.Ran("self-stop-returned");
                                             stopped.Open();
                                         }),
                             false, false));
    ASSERT_TRUE(exec->AddJob(new TestJob(journal, "queued-before-stop", "b", false,
                                         [&] { ASSERT_TRUE(holdSecond.Wait()); }),
                             false, false));
    secondPosted.Open();
    ASSERT_TRUE(stopped.Wait());
    EXPECT_FALSE(exec->AddJob(new TestJob(journal, "late", "x"), false, false));
    WithHangGuard("WaitForIdle after a self-stop", [&] { exec->WaitForIdle(); });

    // Destroying the executor from here while its worker is still busy with
    // the queued job: the destructor waits for the worker, which finishes its
    // queue first.
    std::thread destroyer([&] { executor.reset(); });
    holdSecond.Open();
    WithHangGuard("destroying the executor", [&] { destroyer.join(); });
    EXPECT_EQ(journal.RanList(), (Names{"self-stop", "self-stop-returned", "queued-before-stop"}));
    EXPECT_EQ(journal.DestroyedList().size(), 4u);
    for (const char* name : {"refused", "late", "self-stop", "queued-before-stop"})
        EXPECT_EQ(journal.DestroyedCount(name), 1u) << name;
}

TEST(JobExecutorSelfTest, JobThatDeletesItsOwnExecutorDoesNotCrash) {
    Journal journal;
    Latch deleted;
    Latch jobDestroyed;
    Latch queuedDestroyed;
    auto* executor = new CJobExecutor;
    ASSERT_TRUE(executor->StartThread(2));
    auto* killer = new TestJob(journal, "killer", "a", false, [&] {
        delete executor;
        deleted.Open();
    });
    killer->onDestroy = [&] { jobDestroyed.Open(); };
    auto* queued = new TestJob(journal, "queued", "b", false);
    queued->onDestroy = [&] { queuedDestroyed.Open(); };
    // The gate job holds the worker until the killer and the job behind it
    // are both queued.
    Latch posted;
    ASSERT_TRUE(executor->AddJob(new TestJob(journal, "gate", "g", false, [&] { ASSERT_TRUE(posted.Wait()); }),
                                 false, false));
    ASSERT_TRUE(executor->AddJob(killer, false, false));
    ASSERT_TRUE(executor->AddJob(queued, false, false));
    posted.Open();

    ASSERT_TRUE(deleted.Wait());
    ASSERT_TRUE(queuedDestroyed.Wait());
    ASSERT_TRUE(jobDestroyed.Wait());
    // The job waiting behind the killer went with the executor, unrun.
    EXPECT_EQ(journal.RanList(), (Names{"gate", "killer"}));
}

TEST(JobExecutorConcurrencyTest, PostsFromSeveralThreadsAllRunOnce) {
    Journal journal;
    CJobExecutor executor;
    ASSERT_TRUE(executor.StartThread(2));
    constexpr int kThreads = 4;
    constexpr int kJobsEach = 200;
    std::atomic<int> runs{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kJobsEach; ++i) {
                const std::string name = std::to_string(t) + "/" + std::to_string(i);
                executor.AddJob(new TestJob(journal, name, name, false, [&] { runs.fetch_add(1); }), false,
                                i % 2 == 0);
                (void)executor.GetJobCount();
            }
        });
    }
    for (auto& p : posters) p.join();
    WithHangGuard("StopThread", [&] { executor.StopThread(); });
    EXPECT_EQ(runs.load(), kThreads * kJobsEach);
    EXPECT_EQ(journal.DestroyedList().size(), static_cast<std::size_t>(kThreads * kJobsEach));
}

}  // namespace
}  // namespace Player
}  // namespace Tavrix
