// SPDX-License-Identifier: MIT
// Unsubscribe and deliveries in progress: when Unsubscribe returns, no call
// to that observer runs or can still start on another thread, so a host may
// delete the observer at once. A call on the unsubscribing thread itself is
// not waited for, and unsubscribing another observer from inside a delivery
// neither deadlocks nor lets that observer be called afterwards.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "Engine/Notification/EventHandlerList.h"
#include "player/PlayerInterfaces.h"

namespace Tavrix {
namespace Player {
namespace {

using Registry = Tavrix::Core::EventHandlerList<IPlayerEventObserver, Tavrix::Core::SyncExecutePolicy>;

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
    bool IsSet() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_set;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    bool m_set = false;
};

// Runs fn; aborts the program when it has not returned within the guard.
void WithHangGuard(const char* what, const std::function<void()>& fn) {
    Flag done;
    std::thread watchdog([&] {
        if (!done.Wait()) {
            std::fprintf(stderr, "hang: %s did not return\n", what);
            std::abort();
        }
    });
    fn();
    done.Set();
    watchdog.join();
}

struct Quiet : IPlayerEventObserver {
    std::atomic<int> calls{0};
    void OnStatusChanged(IPlayerControl::Statuses) override { ++calls; }
    void OnPositionChanged(int64) override { ++calls; }
};

// The delivering thread is inside the observer; another thread unsubscribes
// it and deletes it as soon as Unsubscribe returns. The callback goes on
// using its own members after the unsubscriber has started: Unsubscribe must
// wait for it (a use after free otherwise).
TEST(UnsubscribeWaitTest, ReturnsOnlyAfterTheCallToThatObserverOnAnotherThreadEnded) {
    Registry registry;
    Flag entered, unsubscribing, unsubscribed;
    struct Slow : IPlayerEventObserver {
        Flag* entered;
        Flag* unsubscribing;
        Flag* unsubscribed;
        std::atomic<bool> returnedEarly{false};
        int touched = 0;
        void OnStatusChanged(IPlayerControl::Statuses) override {
            entered->Set();
            EXPECT_TRUE(unsubscribing->Wait());
            // A correct Unsubscribe cannot return while this call runs: the
            // wait only gives a wrong one the time to do so.
            if (unsubscribed->Wait(std::chrono::milliseconds(200))) returnedEarly = true;
            ++touched;
        }
        void OnPositionChanged(int64) override {}
    };
    auto* slow = new Slow;
    slow->entered = &entered;
    slow->unsubscribing = &unsubscribing;
    slow->unsubscribed = &unsubscribed;
    registry.Subscribe(slow);
    std::atomic<bool> early{false};
    std::thread deliverer([&] { registry.Notify(&IPlayerEventObserver::OnStatusChanged, IPlayerControl::Playing); });
    ASSERT_TRUE(entered.Wait());
    WithHangGuard("Unsubscribe of an observer being called elsewhere", [&] {
        unsubscribing.Set();
        registry.Unsubscribe(slow);
        unsubscribed.Set();
        early = slow->returnedEarly.load();
        EXPECT_EQ(slow->touched, 1);
        delete slow;
    });
    deliverer.join();
    EXPECT_FALSE(early.load());
    EXPECT_EQ(registry.GetObserverCount(), 0u);
}

// A delivery that took its snapshot before the Unsubscribe never calls the
// unsubscribed observer afterwards.
TEST(UnsubscribeWaitTest, ObserverUnsubscribedDuringADeliveryIsNotCalledLater) {
    Registry registry;
    Flag entered, release;
    struct First : IPlayerEventObserver {
        Flag* entered;
        Flag* release;
        void OnStatusChanged(IPlayerControl::Statuses) override {
            entered->Set();
            EXPECT_TRUE(release->Wait());
        }
        void OnPositionChanged(int64) override {}
    } first;
    first.entered = &entered;
    first.release = &release;
    Quiet second;
    registry.Subscribe(&first);
    registry.Subscribe(&second);
    std::thread deliverer([&] { registry.Notify(&IPlayerEventObserver::OnStatusChanged, IPlayerControl::Playing); });
    ASSERT_TRUE(entered.Wait());
    WithHangGuard("Unsubscribe of an observer waiting in the snapshot", [&] { registry.Unsubscribe(&second); });
    release.Set();
    deliverer.join();
    EXPECT_EQ(second.calls.load(), 0);
}

// From inside its own callback, and an observer unsubscribing another one
// from inside a delivery (also while a nested delivery runs on the same
// thread): each returns at once, without waiting for the calls in progress
// on its own thread.
TEST(UnsubscribeWaitTest, UnsubscribingOnTheDeliveringThreadReturnsAtOnce) {
    Registry registry;
    struct Self : IPlayerEventObserver {
        Registry* registry;
        IPlayerEventObserver* other;
        void OnStatusChanged(IPlayerControl::Statuses s) override {
            if (s == IPlayerControl::Playing) {
                // A nested delivery: the other observer is called inside it.
                registry->Notify(&IPlayerEventObserver::OnStatusChanged, IPlayerControl::Starting);
                return;
            }
            registry->Unsubscribe(this);
        }
        void OnPositionChanged(int64) override {}
    } self;
    struct Other : IPlayerEventObserver {
        Registry* registry;
        IPlayerEventObserver* first;
        std::atomic<int> calls{0};
        void OnStatusChanged(IPlayerControl::Statuses) override {
            ++calls;
            registry->Unsubscribe(first);  // being called on this thread, further out
            registry->Unsubscribe(this);
        }
        void OnPositionChanged(int64) override {}
    } other;
    self.registry = &registry;
    self.other = &other;
    other.registry = &registry;
    other.first = &self;
    registry.Subscribe(&self);
    registry.Subscribe(&other);
    WithHangGuard("Unsubscribe on the delivering thread",
                  [&] { registry.Notify(&IPlayerEventObserver::OnStatusChanged, IPlayerControl::Playing); });
    EXPECT_EQ(registry.GetObserverCount(), 0u);
    // In the nested delivery only: it unsubscribed itself there, which the
    // outer delivery on the same thread heeds.
    EXPECT_EQ(other.calls.load(), 1);
}

}  // namespace
}  // namespace Player
}  // namespace Tavrix
