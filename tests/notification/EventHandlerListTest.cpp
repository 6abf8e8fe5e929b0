// SPDX-License-Identifier: MIT
// Observer registry: order of delivery, duplicates, changes made from inside
// a callback, nested deliveries, raising observers, and subscription changes
// racing deliveries on other threads.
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

#include "Engine/Notification/EventHandlerList.h"
#include "player/PlayerInterfaces.h"

namespace Tavrix {
namespace Player {
namespace {

using Registry = Tavrix::Core::EventHandlerList<IPlayerEventObserver, Tavrix::Core::SyncExecutePolicy>;
using Names = std::vector<std::string>;

constexpr std::chrono::seconds kGuard{20};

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

// Runs fn; aborts the program when it has not returned within the guard.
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

// Writes "<name>:<status>" or "<name>@<position>" to a shared log, then runs
// its hook (if any) for status changes.
class LoggingObserver : public IPlayerEventObserver {
public:
    LoggingObserver(std::string name, Names& log) : m_name(std::move(name)), m_log(log) {}
    void OnStatusChanged(IPlayerControl::Statuses status) override {
        m_log.push_back(m_name + ":" + std::to_string(static_cast<int>(status)));
        if (hook) hook(status);
    }
    void OnPositionChanged(int64 position) override { m_log.push_back(m_name + "@" + std::to_string(position)); }

    std::function<void(IPlayerControl::Statuses)> hook;

private:
    std::string m_name;
    Names& m_log;
};

class EventHandlerListTest : public ::testing::Test {
protected:
    void Status(IPlayerControl::Statuses s) { registry.Notify(&IPlayerEventObserver::OnStatusChanged, s); }

    Names log;
    LoggingObserver a{"A", log}, b{"B", log}, c{"C", log}, d{"D", log};
    Registry registry;
};

TEST_F(EventHandlerListTest, DeliversInOrderOfSubscriptionAndKeepsOrderAfterRemoval) {
    Status(IPlayerControl::Playing);  // nobody subscribed: nothing happens
    EXPECT_TRUE(log.empty());

    // The host subscribes through the publisher interface.
    Tavrix::Core::EventPublisher<IPlayerEventObserver>& publisher = registry;
    publisher.Subscribe(&a);
    publisher.Subscribe(&b);
    publisher.Subscribe(&c);
    Status(IPlayerControl::Playing);
    registry.Notify(&IPlayerEventObserver::OnPositionChanged, int64{1234567890123});
    EXPECT_EQ(log, (Names{"A:2", "B:2", "C:2", "A@1234567890123", "B@1234567890123", "C@1234567890123"}));

    log.clear();
    publisher.Unsubscribe(&b);
    Status(IPlayerControl::Stopped);
    EXPECT_EQ(log, (Names{"A:0", "C:0"}));
}

TEST_F(EventHandlerListTest, DuplicatesNullAndUnknownObserversChangeNothing) {
    registry.Subscribe(&a);
    registry.Subscribe(&b);
    registry.Subscribe(&a);  // stays first, once
    registry.Subscribe(nullptr);
    registry.Unsubscribe(nullptr);
    registry.Unsubscribe(&c);  // never subscribed
    EXPECT_EQ(registry.GetObserverCount(), 2u);
    Status(IPlayerControl::Starting);
    EXPECT_EQ(log, (Names{"A:3", "B:3"}));

    log.clear();
    registry.Unsubscribe(&a);  // one Unsubscribe undoes the double Subscribe
    Status(IPlayerControl::Starting);
    EXPECT_EQ(log, (Names{"B:3"}));
}

TEST_F(EventHandlerListTest, ObserverSubscribedFromACallbackIsCalledFromTheNextEvent) {
    registry.Subscribe(&a);
    registry.Subscribe(&b);
    a.hook = [this](IPlayerControl::Statuses) { registry.Subscribe(&c); };
    Status(IPlayerControl::Starting);
    EXPECT_EQ(log, (Names{"A:3", "B:3"}));
    log.clear();
    Status(IPlayerControl::Playing);
    EXPECT_EQ(log, (Names{"A:2", "B:2", "C:2"}));
}

TEST_F(EventHandlerListTest, ObserverUnsubscribingItselfIsFollowedByTheOthersAndNotCalledAgain) {
    registry.Subscribe(&a);
    registry.Subscribe(&b);
    registry.Subscribe(&c);
    b.hook = [this](IPlayerControl::Statuses) { registry.Unsubscribe(&b); };
    Status(IPlayerControl::Stopping);
    EXPECT_EQ(log, (Names{"A:1", "B:1", "C:1"}));
    log.clear();
    Status(IPlayerControl::Stopped);
    EXPECT_EQ(log, (Names{"A:0", "C:0"}));
}

TEST_F(EventHandlerListTest, ObserverRemovedByAnEarlierOneIsNotCalledByThatDelivery) {
    registry.Subscribe(&a);
    registry.Subscribe(&b);
    registry.Subscribe(&c);
    // A host may free B once Unsubscribe has returned, also inside A's
    // callback: the delivery in progress on this thread must skip it.
    a.hook = [this](IPlayerControl::Statuses) { registry.Unsubscribe(&b); };
    Status(IPlayerControl::Stopping);
    EXPECT_EQ(log, (Names{"A:1", "C:1"}));
}

TEST_F(EventHandlerListTest, NestedDeliveryRunsToItsEndInsideTheOuterOne) {
    registry.Subscribe(&a);
    registry.Subscribe(&b);
    registry.Subscribe(&c);
    a.hook = [this](IPlayerControl::Statuses s) {
        if (s == IPlayerControl::Starting) Status(IPlayerControl::Playing);
    };
    Status(IPlayerControl::Starting);
    EXPECT_EQ(log, (Names{"A:3", "A:2", "B:2", "C:2", "B:3", "C:3"}));
}

TEST_F(EventHandlerListTest, RaisingObserverEndsOnlyThatDelivery) {
    registry.Subscribe(&a);
    registry.Subscribe(&b);
    registry.Subscribe(&c);
    b.hook = [](IPlayerControl::Statuses s) {
        if (s == IPlayerControl::Playing) throw std::runtime_error("observer failed");
    };
    EXPECT_THROW(Status(IPlayerControl::Playing), std::runtime_error);
    EXPECT_EQ(log, (Names{"A:2", "B:2"}));

    // The execution lock was released: another thread can deliver.
    log.clear();
    WithHangGuard("delivery after a raise", [this] {
        std::thread other([this] { Status(IPlayerControl::EndOfStream); });
        other.join();
    });
    EXPECT_EQ(log, (Names{"A:6", "B:6", "C:6"}));
}

// Subscription changes of other observers never wait for a delivery in
// progress on another thread (the observer being called is waited for: see
// unsubscribe_wait_test.cpp).
TEST(EventHandlerListThreadsTest, SubscriptionChangesDoNotWaitForADeliveryElsewhere) {
    Registry registry;
    Latch inCallback, release;
    struct Blocking : IPlayerEventObserver {
        Latch* entered = nullptr;
        Latch* release = nullptr;
        void OnStatusChanged(IPlayerControl::Statuses) override {
            entered->Open();
            EXPECT_TRUE(release->Wait());
        }
        void OnPositionChanged(int64) override {}
    } blocking;
    blocking.entered = &inCallback;
    blocking.release = &release;
    struct Quiet : IPlayerEventObserver {
        void OnStatusChanged(IPlayerControl::Statuses) override {}
        void OnPositionChanged(int64) override {}
    } other;
    registry.Subscribe(&blocking);

    std::thread deliverer([&] { registry.Notify(&IPlayerEventObserver::OnStatusChanged, IPlayerControl::Playing); });
    ASSERT_TRUE(inCallback.Wait());
    WithHangGuard("Subscribe/Unsubscribe during a delivery", [&] {
        registry.Subscribe(&other);
        registry.Unsubscribe(&other);
    });
    std::thread unsubscriber([&] { registry.Unsubscribe(&blocking); });
    release.Open();
    unsubscriber.join();
    deliverer.join();
    EXPECT_EQ(registry.GetObserverCount(), 0u);
}

// Several threads deliver while others subscribe and unsubscribe their own
// observers. An observer subscribed throughout sees every event exactly
// once, and no two deliveries ever call observers at the same time.
TEST(EventHandlerListThreadsTest, ConcurrentSubscriptionsAndDeliveries) {
    struct Counting : IPlayerEventObserver {
        std::atomic<int>* inside = nullptr;
        std::atomic<bool>* overlapped = nullptr;
        std::atomic<int> calls{0};
        void OnStatusChanged(IPlayerControl::Statuses) override {
            if (inside->fetch_add(1) != 0) overlapped->store(true);
            calls.fetch_add(1);
            inside->fetch_sub(1);
        }
        void OnPositionChanged(int64) override { calls.fetch_add(1); }
    };
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    constexpr int kNotifiers = 3;
    constexpr int kEventsEach = 2000;
    constexpr int kTogglers = 3;

    Registry registry;
    Counting steady;
    steady.inside = &inside;
    steady.overlapped = &overlapped;
    registry.Subscribe(&steady);
    std::vector<Counting> transient(kTogglers);
    for (auto& t : transient) {
        t.inside = &inside;
        t.overlapped = &overlapped;
    }

    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kTogglers; ++i) {
        threads.emplace_back([&, i] {
            while (!done.load()) {
                registry.Subscribe(&transient[i]);
                registry.Subscribe(&transient[i]);
                registry.Unsubscribe(&transient[i]);
            }
        });
    }
    std::vector<std::thread> notifiers;
    for (int i = 0; i < kNotifiers; ++i) {
        notifiers.emplace_back([&, i] {
            for (int e = 0; e < kEventsEach; ++e) {
                if (i % 2 == 0)
                    registry.Notify(&IPlayerEventObserver::OnStatusChanged, IPlayerControl::Playing);
                else
                    registry.Notify(&IPlayerEventObserver::OnPositionChanged, int64{e});
            }
        });
    }
    for (auto& t : notifiers) t.join();
    done.store(true);
    for (auto& t : threads) t.join();

    EXPECT_EQ(steady.calls.load(), kNotifiers * kEventsEach);
    EXPECT_FALSE(overlapped.load());
    EXPECT_EQ(registry.GetObserverCount(), 1u);
}

}  // namespace
}  // namespace Player
}  // namespace Tavrix
