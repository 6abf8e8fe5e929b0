// SPDX-License-Identifier: MIT
// WaitForIdle and a post that lands right after the worker's last look at an
// empty queue: the idle signal must not be given for a queue that has a job
// again, so a waiter never returns before that job has run.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Engine/Jobs/JobExecutor.h"

namespace Tavrix {
namespace Player {
namespace {

constexpr std::chrono::seconds kGuard{20};

class Flag {
public:
    void Set() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_set = true;
        m_cond.notify_all();
    }
    bool Wait(std::chrono::milliseconds limit = kGuard) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cond.wait_for(lock, limit, [this] { return m_set; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_set = false;
};

class FunctionJob final : public ThreadJobBase {
public:
    explicit FunctionJob(std::function<void()> fn) : ThreadJobBase("wait-for-idle-race"), m_fn(std::move(fn)) {}
    void Run() override { m_fn(); }

private:
    std::function<void()> m_fn;
};

// Calls a hook once, on the worker, when it first finds the queue empty:
// that is the moment between the worker's last look and its idle signal.
class EmptyLookHookExecutor final : public CJobExecutor {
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

TEST(WaitForIdleRaceTest, JobPostedAfterTheLastEmptyLookRunsBeforeWaitForIdleReturns) {
    EmptyLookHookExecutor executor;
    Flag latePosted, idleReturned;
    std::atomic<bool> lateDone{false};
    executor.onFirstEmpty = [&] {
        EXPECT_TRUE(executor.AddJob(new FunctionJob([&] {
                                        // A correct WaitForIdle cannot return while this
                                        // job runs: the wait only gives a wrong one the
                                        // time to do so.
                                        idleReturned.Wait(std::chrono::milliseconds(200));
                                        lateDone = true;
                                    }),
                                    false, false));
        latePosted.Set();
    };
    ASSERT_TRUE(executor.StartThread(2));
    ASSERT_TRUE(executor.AddJob(new FunctionJob([] {}), false, false));
    ASSERT_TRUE(latePosted.Wait());
    bool doneWhenIdle = false;
    std::thread waiter([&] {
        executor.WaitForIdle();
        doneWhenIdle = lateDone.load();
        idleReturned.Set();
    });
    waiter.join();
    EXPECT_TRUE(doneWhenIdle) << "WaitForIdle returned while a job was queued";
    executor.StopThread();
}

}  // namespace
}  // namespace Player
}  // namespace Tavrix
