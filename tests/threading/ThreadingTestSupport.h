// SPDX-License-Identifier: MIT
#pragma once
// Helpers shared by the threading toolkit tests.
#include <chrono>
#include <thread>

#include "player/PlayerSync.h"

namespace Tavrix {
namespace Player {

// Looks inside an event so that a test acts only once its waiters are
// really blocked, and can fake a spurious wake-up.
struct PlayerEventProbe {
    static unsigned Waiters(PlayerEvent* event)
    {
        boost::lock_guard<boost::mutex> lock(*event->m_pMutex);
        return event->m_nWaiters;
    }

    // Spins (yielding) until `count` threads are blocked in wait; false if
    // that does not happen within the guard.
    static bool AwaitWaiters(PlayerEvent* event, unsigned count)
    {
        const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (Waiters(event) != count) {
            if (std::chrono::steady_clock::now() > guard)
                return false;
            std::this_thread::yield();
        }
        return true;
    }

    // Wakes every waiter without a set, as a spurious wake-up would.
    static void WakeWithoutSet(PlayerEvent* event)
    {
        boost::lock_guard<boost::mutex> lock(*event->m_pMutex);
        event->m_pCondition->notify_all();
    }

    static bool Signalled(PlayerEvent* event)
    {
        boost::lock_guard<boost::mutex> lock(*event->m_pMutex);
        return event->m_bSignalled;
    }
};

}  // namespace Player
}  // namespace Tavrix

namespace ThreadingTest {

// Guard against hangs: far longer than any correct wait here takes.
constexpr unsigned int kGuardMs = 10000;
// Window in which something that must not happen is given the chance to.
constexpr unsigned int kQuietMs = 50;

// Owns an event for the length of a test.
struct ScopedEvent {
    ScopedEvent(bool manualReset, bool initialState)
        : event(Tavrix::Player::PlayerCreateEvent(manualReset, initialState))
    {
    }
    ~ScopedEvent() { Tavrix::Player::PlayerCloseHandle(event); }
    ScopedEvent(const ScopedEvent&) = delete;
    ScopedEvent& operator=(const ScopedEvent&) = delete;
    Tavrix::Player::PlayerEvent* get() const { return event; }

    Tavrix::Player::PlayerEvent* event;
};

inline double MillisecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace ThreadingTest
