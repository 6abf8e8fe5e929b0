// SPDX-License-Identifier: MIT
// Recursive mutexes and manual- or auto-reset events of the threading toolkit.
#include "player/PlayerSync.h"

#include <boost/chrono/duration.hpp>
#include <boost/chrono/system_clocks.hpp>

namespace Tavrix {
namespace Player {

// ---------------------------------------------------------------------------
// PlayerMutex

PlayerMutex::PlayerMutex() = default;

PlayerMutex::~PlayerMutex() = default;

// Where the recursive mutex is a native recursive pthread mutex, release
// builds call pthread directly: the wrappers then compile to a single jump
// instead of Boost's retry-on-EINTR loop (which that call never needs).
#if defined(NDEBUG) && defined(BOOST_THREAD_PLATFORM_PTHREAD) && defined(BOOST_THREAD_HAS_PTHREAD_MUTEXATTR_SETTYPE)
#define PLAYER_MUTEX_DIRECT_PTHREAD 1
#endif

void PlayerMutex::lock_mutex(int)
{
#ifdef PLAYER_MUTEX_DIRECT_PTHREAD
    pthread_mutex_lock(m_mutex.native_handle());
#else
    m_mutex.lock();
#endif
#ifndef NDEBUG
    // Only the holder reaches this point, so the depth needs no lock of its
    // own; the owner is atomic because other threads read it.
    if (m_depth++ == 0)
        m_owner.store(boost::this_thread::get_id(), std::memory_order_relaxed);
#endif
}

void PlayerMutex::unlock_mutex()
{
#ifndef NDEBUG
    // The owner is cleared before the last unlock: once the mutex is free
    // another thread may take it and write its own id.
    if (--m_depth == 0)
        m_owner.store(boost::thread::id(), std::memory_order_relaxed);
#endif
#ifdef PLAYER_MUTEX_DIRECT_PTHREAD
    pthread_mutex_unlock(m_mutex.native_handle());
#else
    m_mutex.unlock();
#endif
}

bool PlayerMutex::held_by_current_thread() const
{
#ifndef NDEBUG
    // A thread sees its own id here only while it holds the mutex: it wrote
    // the id itself, and it clears it again before releasing.
    return m_owner.load(std::memory_order_relaxed) == boost::this_thread::get_id();
#else
    return true;
#endif
}

// ---------------------------------------------------------------------------
// PlayerMutexLock

PlayerMutexLock::PlayerMutexLock(PlayerMutex* mutex, int) : m_pMutex(mutex)
{
    m_pMutex->lock_mutex(0);
}

PlayerMutexLock::~PlayerMutexLock()
{
    m_pMutex->unlock_mutex();
}

// ---------------------------------------------------------------------------
// PlayerEvent

PlayerEvent::PlayerEvent(bool manualReset, bool initialState)
    : m_pMutex(new boost::mutex),
      m_pCondition(nullptr),
      m_bManualReset(manualReset),
      m_bSignalled(initialState),
      m_nNotifying(0),
      m_nGeneration(0),
      m_nWaiters(0)
{
    try {
        m_pCondition = new boost::condition_variable;
    } catch (...) {
        delete m_pMutex;
        throw;
    }
}

PlayerEvent::~PlayerEvent()
{
    // A setEvent that has released the mutex may still be notifying: a
    // waiter it released can return and destroy the event before then.
    // Every setter counted itself under the mutex, so once the mutex has
    // been taken here the count covers all of them.
    { boost::lock_guard<boost::mutex> lock(*m_pMutex); }
    while (m_nNotifying.load(std::memory_order_acquire) != 0)
        boost::this_thread::yield();
    delete m_pCondition;
    delete m_pMutex;
}

void PlayerEvent::setEvent()
{
    // The waiters are notified after the mutex is released, so that a woken
    // thread does not block at once on the mutex the setter still holds, and
    // only when one is blocked: a set that finds nobody waiting (a reader
    // busy reading, a thread re-arming itself) is a lock and an unlock. No
    // wake-up is lost: a waiter registers in m_nWaiters and reads the
    // generation under the mutex before it blocks, and the condition
    // variable's wait releases the mutex atomically, so a set that finds
    // m_nWaiters at 0 happens before any later waiter reads the generation
    // (which then already shows the set), and one that finds a waiter
    // notifies it after the waiter is on the condition variable.
    bool notify;
    {
        boost::lock_guard<boost::mutex> lock(*m_pMutex);
        m_bSignalled = true;
        ++m_nGeneration;
        notify = m_nWaiters != 0;
        if (notify)
            m_nNotifying.fetch_add(1, std::memory_order_relaxed);
    }
    if (notify) {
        m_pCondition->notify_all();
        m_nNotifying.fetch_sub(1, std::memory_order_release);
    }
}

void PlayerEvent::resetEvent()
{
    boost::lock_guard<boost::mutex> lock(*m_pMutex);
    m_bSignalled = false;
}

bool PlayerEvent::wait(unsigned int timeLimitMs)
{
    boost::unique_lock<boost::mutex> lock(*m_pMutex);
    bool result = true;
    if (!m_bSignalled) {
        if (timeLimitMs == 0) {
            result = false;
        } else {
            // A waiter that blocked counts as woken only when a setEvent ran
            // meanwhile (the generation moved), never by a spurious wake-up.
            // It does not look at the signalled flag again, so a set counts
            // even when a reset followed before this thread got the mutex.
            const std::uint64_t generation = m_nGeneration;
            ++m_nWaiters;
            if (timeLimitMs == PLAYER_INFINITE) {
                while (m_nGeneration == generation)
                    m_pCondition->wait(lock);
            } else {
                const auto deadline =
                    boost::chrono::steady_clock::now() + boost::chrono::milliseconds(timeLimitMs);
                while (m_nGeneration == generation) {
                    if (m_pCondition->wait_until(lock, deadline) == boost::cv_status::timeout) {
                        result = m_nGeneration != generation;
                        break;
                    }
                }
            }
            --m_nWaiters;
        }
    }
    if (result && !m_bManualReset)
        m_bSignalled = false;
    return result;
}

bool PlayerEvent::wait_microseconds(std::int64_t timeLimitUs)
{
    boost::unique_lock<boost::mutex> lock(*m_pMutex);
    bool result = true;
    if (!m_bSignalled) {
        if (timeLimitUs <= 0) {
            result = false;
        } else {
            // As in wait: only a setEvent meanwhile counts as a wake-up.
            const std::uint64_t generation = m_nGeneration;
            ++m_nWaiters;
            const auto deadline = boost::chrono::steady_clock::now() + boost::chrono::microseconds(timeLimitUs);
            while (m_nGeneration == generation) {
                if (m_pCondition->wait_until(lock, deadline) == boost::cv_status::timeout) {
                    result = m_nGeneration != generation;
                    break;
                }
            }
            --m_nWaiters;
        }
    }
    if (result && !m_bManualReset)
        m_bSignalled = false;
    return result;
}

// ---------------------------------------------------------------------------
// Handle-style functions; a null event stands for "no event".

PlayerEvent* PlayerCreateEvent(bool manualReset, bool initialState)
{
    return new PlayerEvent(manualReset, initialState);
}

void PlayerSetEvent(PlayerEvent* event)
{
    if (event)
        event->setEvent();
}

void PlayerResetEvent(PlayerEvent* event)
{
    if (event)
        event->resetEvent();
}

unsigned int PlayerWaitForSingleObject(PlayerEvent* event, unsigned int timeLimitMs)
{
    if (!event)
        return PLAYER_WAIT_NO_EVENT;
    return event->wait(timeLimitMs) ? PLAYER_WAIT_SIGNALLED : PLAYER_WAIT_TIMEOUT;
}

unsigned int PlayerWaitForSingleObjectMicroseconds(PlayerEvent* event, std::int64_t timeLimitUs)
{
    if (!event)
        return PLAYER_WAIT_NO_EVENT;
    return event->wait_microseconds(timeLimitUs) ? PLAYER_WAIT_SIGNALLED : PLAYER_WAIT_TIMEOUT;
}

void PlayerCloseHandle(PlayerEvent* event)
{
    delete event;
}

}  // namespace Player
}  // namespace Tavrix
