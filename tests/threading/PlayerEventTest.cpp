// SPDX-License-Identifier: MIT
// Manual- and auto-reset events and their handle-style functions.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "ThreadingTestSupport.h"
#include "player/PlayerSync.h"

using namespace Tavrix::Player;
using namespace ThreadingTest;

namespace {

// Drives events through their create, set, reset, wait and close calls, first on a single thread
// and then with a second thread blocked in the wait. Most threaded cases use Waiter, which
// performs one wait on its own thread and publishes the result through a second event. They call
// AwaitWaiters before they act, so that the set, reset or bare wake-up meets a thread that is
// already waiting instead of one still starting up.
TEST(PlayerEvent, AutoResetCreatedSignalledIsConsumedByOneWait)
{
    for (unsigned int limit : {0u, PLAYER_INFINITE, 9u}) {
        // Each limit gets a fresh event, because the first wait uses up the initial signal and the
        // second must then time out.
        ScopedEvent event(false, true);
        EXPECT_EQ(PlayerWaitForSingleObject(event.get(), limit), PLAYER_WAIT_SIGNALLED) << "limit " << limit;
        EXPECT_EQ(PlayerWaitForSingleObject(event.get(), 0), PLAYER_WAIT_TIMEOUT) << "limit " << limit;
    }
}

TEST(PlayerEvent, ManualResetStaysSignalledUntilReset)
{
    ScopedEvent event(true, false);
    PlayerSetEvent(event.get());
    // The closing 0 repeats the first limit to show that the waits in between consumed nothing.
    for (unsigned int limit : {0u, PLAYER_INFINITE, 9u, 0u})
        EXPECT_EQ(PlayerWaitForSingleObject(event.get(), limit), PLAYER_WAIT_SIGNALLED) << "limit " << limit;
    PlayerResetEvent(event.get());
    EXPECT_EQ(PlayerWaitForSingleObject(event.get(), 0), PLAYER_WAIT_TIMEOUT);
}

TEST(PlayerEvent, TimedOutWaitLeavesStateAndMeasuresItsLimit)
{
    ScopedEvent event(false, false);
    EXPECT_EQ(PlayerWaitForSingleObject(event.get(), 0), PLAYER_WAIT_TIMEOUT);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(PlayerWaitForSingleObject(event.get(), 9), PLAYER_WAIT_TIMEOUT);
    // Only a lower bound is checked, since scheduling can lengthen a wait but must not shorten it.
    EXPECT_GE(MillisecondsSince(start), 9.0);

    // The time-out consumed nothing: a later set is still seen.
    PlayerSetEvent(event.get());
    EXPECT_EQ(PlayerWaitForSingleObject(event.get(), 0), PLAYER_WAIT_SIGNALLED);
}

TEST(PlayerEvent, NullHandlesAreIgnored)
{
    // The cast makes the event overload explicit, as the same function name also accepts thread
    // handles. Even without a limit this call has to return, or the test would hang.
    EXPECT_EQ(PlayerWaitForSingleObject(static_cast<PlayerEvent*>(nullptr), PLAYER_INFINITE), PLAYER_WAIT_NO_EVENT);
    EXPECT_EQ(PlayerWaitForSingleObject(static_cast<PlayerEvent*>(nullptr), 0), PLAYER_WAIT_NO_EVENT);
    PlayerSetEvent(nullptr);
    PlayerResetEvent(nullptr);
    PlayerCloseHandle(static_cast<PlayerEvent*>(nullptr));
}

// A thread that waits on an event once and reports its result.
class Waiter {
public:
    Waiter(PlayerEvent* event, unsigned int limit)
        : m_done(true, false), m_thread([this, event, limit] {
              // The result is stored before m_done is set and read only after m_done is seen
              // signalled, so m_result needs no atomic.
              m_result = PlayerWaitForSingleObject(event, limit);
              PlayerSetEvent(m_done.get());
          })
    {
    }
    // Joins before the members are destroyed, so the thread never uses a dead m_done. The join
    // lasts until the wait ends, so an infinite wait needs a set first, and the event must be
    // declared before its Waiter to outlive it.
    ~Waiter() { m_thread.join(); }

    // Result of the wait, or PLAYER_WAIT_NO_EVENT when it has not returned
    // within `limitMs`.
    unsigned int ResultWithin(unsigned int limitMs)
    {
        // m_done is manual-reset, so a test can ask again after a quiet period and still see the
        // result later.
        if (PlayerWaitForSingleObject(m_done.get(), limitMs) != PLAYER_WAIT_SIGNALLED)
            return PLAYER_WAIT_NO_EVENT;
        return m_result;
    }

private:
    ScopedEvent m_done;
    unsigned int m_result = PLAYER_WAIT_NO_EVENT;  // written before m_done is set
    // Declared last: members are initialized in declaration order, so m_done and m_result are
    // ready before the thread starts.
    std::thread m_thread;
};

TEST(PlayerEvent, InfiniteWaitEndsOnlyWithSet)
{
    ScopedEvent event(false, false);
    Waiter waiter(event.get(), PLAYER_INFINITE);
    ASSERT_TRUE(PlayerEventProbe::AwaitWaiters(event.get(), 1));
    // 8 is "no limit", not eight milliseconds.
    EXPECT_EQ(waiter.ResultWithin(kQuietMs), PLAYER_WAIT_NO_EVENT);
    PlayerSetEvent(event.get());
    EXPECT_EQ(waiter.ResultWithin(kGuardMs), PLAYER_WAIT_SIGNALLED);
    // The released waiter consumed the signal of this auto-reset event.
    EXPECT_FALSE(PlayerEventProbe::Signalled(event.get()));
}

TEST(PlayerEvent, OneSetReleasesEveryWaiterOfAnAutoResetEvent)
{
    ScopedEvent event(false, false);
    Waiter first(event.get(), PLAYER_INFINITE);
    Waiter second(event.get(), kGuardMs);
    ASSERT_TRUE(PlayerEventProbe::AwaitWaiters(event.get(), 2));
    PlayerSetEvent(event.get());
    EXPECT_EQ(first.ResultWithin(kGuardMs), PLAYER_WAIT_SIGNALLED);
    EXPECT_EQ(second.ResultWithin(kGuardMs), PLAYER_WAIT_SIGNALLED);
    // Both waiters were released by the one set, yet nothing of it remains for a later wait.
    EXPECT_EQ(PlayerWaitForSingleObject(event.get(), 0), PLAYER_WAIT_TIMEOUT);
}

// A setter notifies after releasing the event's mutex; a waiter it released
// may destroy the event at once, which must wait for the notification to end
// (a use after free otherwise, which the sanitizer builds report).
TEST(PlayerEvent, WaiterMayDestroyTheEventAsSoonAsItIsReleased)
{
    // Repeated because the overlap between the set and the close depends on timing.
    for (int round = 0; round < 200; ++round) {
        PlayerEvent* event = PlayerCreateEvent(false, false);
        std::thread waiter([event] {
            EXPECT_EQ(PlayerWaitForSingleObject(event, PLAYER_INFINITE), PLAYER_WAIT_SIGNALLED);
            PlayerCloseHandle(event);
        });
        ASSERT_TRUE(PlayerEventProbe::AwaitWaiters(event, 1));
        // This thread's last use of the event, which the waiter may close while this call is still
        // running.
        PlayerSetEvent(event);
        waiter.join();
    }
}

TEST(PlayerEvent, SetCountsEvenWhenResetFollowsAtOnce)
{
    for (bool manualReset : {false, true}) {
        ScopedEvent event(manualReset, false);
        Waiter waiter(event.get(), PLAYER_INFINITE);
        ASSERT_TRUE(PlayerEventProbe::AwaitWaiters(event.get(), 1));
        PlayerSetEvent(event.get());
        // The waiter may not have run yet when the state is cleared, so its wait must succeed
        // because a set happened, not because the event is still signalled.
        PlayerResetEvent(event.get());
        EXPECT_EQ(waiter.ResultWithin(kGuardMs), PLAYER_WAIT_SIGNALLED) << "manual reset " << manualReset;
    }
}

TEST(PlayerEvent, ResetWakesNoWaiter)
{
    ScopedEvent event(true, false);
    Waiter waiter(event.get(), PLAYER_INFINITE);
    ASSERT_TRUE(PlayerEventProbe::AwaitWaiters(event.get(), 1));
    PlayerResetEvent(event.get());
    EXPECT_EQ(waiter.ResultWithin(kQuietMs), PLAYER_WAIT_NO_EVENT);
    PlayerSetEvent(event.get());
    EXPECT_EQ(waiter.ResultWithin(kGuardMs), PLAYER_WAIT_SIGNALLED);
}

TEST(PlayerEvent, SpuriousWakeUpIsNotASet)
{
    {
        ScopedEvent event(false, false);
        Waiter waiter(event.get(), PLAYER_INFINITE);
        ASSERT_TRUE(PlayerEventProbe::AwaitWaiters(event.get(), 1));
        PlayerEventProbe::WakeWithoutSet(event.get());
        EXPECT_EQ(waiter.ResultWithin(kQuietMs), PLAYER_WAIT_NO_EVENT);
        PlayerSetEvent(event.get());
        EXPECT_EQ(waiter.ResultWithin(kGuardMs), PLAYER_WAIT_SIGNALLED);
    }
    {
        // A limited wait keeps waiting for the rest of its limit.
        constexpr unsigned int limit = 200;
        ScopedEvent event(false, false);
        // Taken before the waiter starts, so the measured time covers its whole wait. If the
        // wake-up came after 5 ms, the wait would still have to last about 195 ms more.
        const auto start = std::chrono::steady_clock::now();
        Waiter waiter(event.get(), limit);
        ASSERT_TRUE(PlayerEventProbe::AwaitWaiters(event.get(), 1));
        PlayerEventProbe::WakeWithoutSet(event.get());
        EXPECT_EQ(waiter.ResultWithin(kGuardMs), PLAYER_WAIT_TIMEOUT);
        EXPECT_GE(MillisecondsSince(start), limit);
    }
}

}  // namespace
