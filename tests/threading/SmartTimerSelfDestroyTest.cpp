// SPDX-License-Identifier: MIT
// A timer destroyed from inside its own callback: the destructor must not
// take the mutex its own thread holds for the tick nor join that thread; the
// thread ends once the callback returns, and no tick follows.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "fixture/FixtureSupport.h"
#include "player/SmartTimer.h"

namespace Tavrix {
namespace Player {
namespace {

using Testing::CountThreads;

constexpr std::chrono::seconds kGuard{20};

struct SelfDestroying {
    std::atomic<SmartTimer*> timer{nullptr};  // stored once the constructor has returned
    std::atomic<int> ticksAfterDestruction{0};
    std::mutex mutex;
    std::condition_variable changed;
    bool destroyed = false;  // mutex

    static void Tick(std::uint64_t, unsigned int, unsigned int* user, unsigned int*, unsigned int*) {
        auto* self = reinterpret_cast<SelfDestroying*>(user);
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            if (self->destroyed) ++self->ticksAfterDestruction;
        }
        SmartTimer* timer = self->timer.exchange(nullptr);
        if (!timer) return;
        delete timer;
        std::lock_guard<std::mutex> lock(self->mutex);
        self->destroyed = true;
        self->changed.notify_all();
    }
};

TEST(SmartTimerSelfDestroyTest, CallbackDestroysItsOwnTimerWithoutHangingOrLeavingItsThread) {
    const int baseline = CountThreads();
    SelfDestroying state;
    // Period 0: any tick after the destruction would come at once.
    state.timer = new SmartTimer(0, &SelfDestroying::Tick, reinterpret_cast<unsigned int*>(&state), 2);
    {
        std::unique_lock<std::mutex> lock(state.mutex);
        ASSERT_TRUE(state.changed.wait_for(lock, kGuard, [&] { return state.destroyed; }))
            << "the destructor did not return on the timer's own thread";
    }
    // The detached thread ends by itself once the callback has returned.
    const auto deadline = std::chrono::steady_clock::now() + kGuard;
    while (CountThreads() > baseline && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_LE(CountThreads(), baseline);
    EXPECT_EQ(state.ticksAfterDestruction.load(), 0);
}

}  // namespace
}  // namespace Player
}  // namespace Tavrix
