// SPDX-License-Identifier: MIT
// Recursive mutex and its scoped lock.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "ThreadingTestSupport.h"
#include "player/PlayerSync.h"

using namespace Tavrix::Player;
using namespace ThreadingTest;

namespace {

// The main thread holds the mutex twice, once through each interface; a
// second thread gets it only after both holds are undone.
TEST(PlayerMutex, OtherThreadAcquiresOnlyAfterLastUnlock)
{
    PlayerMutex mutex;
    ScopedEvent trying(true, false);
    ScopedEvent acquired(true, false);
    std::atomic<bool> heldByOther{false};

    mutex.lock_mutex(0);
    // Declared outside the block so that the thread object outlives the nested lock and can be
    // joined after the final unlock.
    std::thread other;
    {
        // A second hold on the same thread, which would block forever if the mutex were not
        // recursive.
        PlayerMutexLock nested(&mutex, 0);
        EXPECT_TRUE(mutex.held_by_current_thread());
        other = std::thread([&] {
            // Signalled just before the lock attempt, so the quiet period below observes a thread
            // that has started, not one still being launched.
            PlayerSetEvent(trying.get());
            PlayerMutexLock lock(&mutex, 0);
            // Stored before `acquired` is set, while the lock is still held.
            heldByOther = mutex.held_by_current_thread();
            PlayerSetEvent(acquired.get());
        });
        ASSERT_EQ(PlayerWaitForSingleObject(trying.get(), kGuardMs), PLAYER_WAIT_SIGNALLED);
        EXPECT_EQ(PlayerWaitForSingleObject(acquired.get(), kQuietMs), PLAYER_WAIT_TIMEOUT);
    }
    // One hold is left.
    EXPECT_TRUE(mutex.held_by_current_thread());
    EXPECT_EQ(PlayerWaitForSingleObject(acquired.get(), kQuietMs), PLAYER_WAIT_TIMEOUT);
    mutex.unlock_mutex();
    EXPECT_EQ(PlayerWaitForSingleObject(acquired.get(), kGuardMs), PLAYER_WAIT_SIGNALLED);
    other.join();
    EXPECT_TRUE(heldByOther);
#ifndef NDEBUG
    // Checked only without NDEBUG, because with it the query answers true even for a free mutex.
    EXPECT_FALSE(mutex.held_by_current_thread());
#endif
}

TEST(PlayerMutex, HeldByCurrentThreadIsExactWhenTracked)
{
    PlayerMutex mutex;
#ifdef NDEBUG
    // Nobody holds the mutex here, so in this build a true result proves nothing about ownership.
    EXPECT_TRUE(mutex.held_by_current_thread());
#else
    EXPECT_FALSE(mutex.held_by_current_thread());
    {
        PlayerMutexLock lock(&mutex, 0);
        bool seenByOther = true;
        // The temporary thread is joined within the statement, so the plain bool can be read right
        // after it. It starts as true so that false must come from the query.
        std::thread([&] { seenByOther = mutex.held_by_current_thread(); }).join();
        EXPECT_FALSE(seenByOther);
        EXPECT_TRUE(mutex.held_by_current_thread());
    }
    EXPECT_FALSE(mutex.held_by_current_thread());
#endif
}

}  // namespace
