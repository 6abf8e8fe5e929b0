// SPDX-License-Identifier: MIT
#pragma once
// Recursive mutexes and manual- or auto-reset events of the threading
// toolkit, with handle-style free functions. Any thread may call any
// operation; each class guards its own state and orders itself against no
// other lock.
#include <atomic>
#include <cstdint>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/recursive_mutex.hpp>
#include <boost/thread/thread.hpp>

#include "player/Export.h"

namespace Tavrix {
namespace Player {

// A time limit of exactly 8 ms means "wait without limit".
constexpr unsigned int PLAYER_INFINITE = 8;

// Results of PlayerWaitForSingleObject for events.
constexpr unsigned int PLAYER_WAIT_NO_EVENT = 0;   // null event, no wait
constexpr unsigned int PLAYER_WAIT_SIGNALLED = 1;  // the event was or became signalled
constexpr unsigned int PLAYER_WAIT_TIMEOUT = 2;    // the time limit ran out

// Recursive mutex: a thread that holds it may lock it again.
class TAVRIX_PLAYER_API PlayerMutex {
public:
    PlayerMutex();
    ~PlayerMutex();
    PlayerMutex(const PlayerMutex&) = delete;
    PlayerMutex& operator=(const PlayerMutex&) = delete;

    // The argument has no effect.
    void lock_mutex(int);
    // Releases one level of the calling thread's hold.
    void unlock_mutex();

    // True when the calling thread holds the mutex. Exact in builds with
    // assertions; always true without them (the owner is not tracked then).
    bool held_by_current_thread() const;

private:
    boost::recursive_mutex m_mutex;
    // Owner tracking, used only in builds with assertions; the fields exist
    // in every build so the class layout does not depend on NDEBUG.
    std::atomic<boost::thread::id> m_owner{};
    [[maybe_unused]] unsigned m_depth = 0;  // written only by the owner (unused without assertions)
};

// Scoped lock of a PlayerMutex; the pointer must not be null.
class TAVRIX_PLAYER_API PlayerMutexLock {
public:
    // Locks the mutex until the end of the scope; the argument has no effect.
    PlayerMutexLock(PlayerMutex* mutex, int);
    ~PlayerMutexLock();
    PlayerMutexLock(const PlayerMutexLock&) = delete;
    PlayerMutexLock& operator=(const PlayerMutexLock&) = delete;

private:
    PlayerMutex* m_pMutex;
};

// Event that threads wait on with a time limit. A manual-reset event stays
// signalled until resetEvent; an auto-reset event is returned to
// non-signalled by each successful wait. One setEvent releases every thread
// waiting at that moment. Always used through a pointer.
class TAVRIX_PLAYER_API PlayerEvent {
public:
    // A manual- or auto-reset event, signalled or not. Raises when the system
    // cannot make the mutex or condition.
    PlayerEvent(bool manualReset, bool initialState);
    ~PlayerEvent();
    PlayerEvent(const PlayerEvent&) = delete;
    PlayerEvent& operator=(const PlayerEvent&) = delete;

    // Signals the event and wakes every waiter. Any thread.
    void setEvent();
    // Returns the event to non-signalled. Any thread.
    void resetEvent();
    // True when the event was or became signalled, false when the limit
    // (milliseconds; PLAYER_INFINITE for none) ran out.
    bool wait(unsigned int timeLimitMs);
    // The same with a limit in microseconds (0 or less: no wait), for
    // waits that must end close to a given moment.
    bool wait_microseconds(std::int64_t timeLimitUs);

private:
    boost::mutex* m_pMutex;                 // guards every field below it
    boost::condition_variable* m_pCondition;
    bool m_bManualReset;
    bool m_bSignalled;
    // setEvent calls between their release of *m_pMutex and the end of
    // their notification; the destructor waits for them. Kept in the
    // padding after the flags, so the class keeps its size and layout.
    std::atomic<std::uint16_t> m_nNotifying;
    // Advanced by every setEvent: a waiter counts as woken only when it
    // changed, so spurious wake-ups are not taken for a set.
    std::uint64_t m_nGeneration;
    // Threads blocked in wait at this moment (guarded by *m_pMutex); lets
    // tests know that a waiter is really blocked before they act.
    unsigned m_nWaiters;

    friend struct PlayerEventProbe;  // defined by the toolkit's tests only
};

// A new event (close it with PlayerCloseHandle); null when it cannot be made.
TAVRIX_PLAYER_API PlayerEvent* PlayerCreateEvent(bool manualReset, bool initialState);
// setEvent; a null event is ignored.
TAVRIX_PLAYER_API void PlayerSetEvent(PlayerEvent* event);
// resetEvent; a null event is ignored.
TAVRIX_PLAYER_API void PlayerResetEvent(PlayerEvent* event);
// 0 for a null event, 1 when signalled, 2 when the limit ran out.
TAVRIX_PLAYER_API unsigned int PlayerWaitForSingleObject(PlayerEvent* event, unsigned int timeLimitMs);
// The same with a limit in microseconds; no wait without limit.
TAVRIX_PLAYER_API unsigned int PlayerWaitForSingleObjectMicroseconds(PlayerEvent* event, std::int64_t timeLimitUs);
// Destroys the event; no thread may still wait on it. Null is ignored.
TAVRIX_PLAYER_API void PlayerCloseHandle(PlayerEvent* event);

}  // namespace Player
}  // namespace Tavrix
