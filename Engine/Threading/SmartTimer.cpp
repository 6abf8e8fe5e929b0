// Periodic timer on a thread of its own.
#include "player/SmartTimer.h"

#include <boost/chrono/duration.hpp>
#include <boost/chrono/system_clocks.hpp>

#include "outside/core_support/Exception.h"
#include "player/ThreadNames.h"

namespace Tavrix {
namespace Player {

SmartTimer::SmartTimer(unsigned int periodMs, SmartTimerProc callback, unsigned int* user, unsigned int flags,
                       const char* threadName)
    : m_bRunning(true), m_nPeriod(periodMs), m_pCallback(nullptr), m_pUser(nullptr), m_pEvent(nullptr),
      m_szThreadName(threadName)
{
    Start(callback, nullptr, user, flags);
}

SmartTimer::SmartTimer(unsigned int periodMs, PlayerEvent* event, unsigned int* user, unsigned int flags,
                       const char* threadName)
    : m_bRunning(true), m_nPeriod(periodMs), m_pCallback(nullptr), m_pUser(nullptr), m_pEvent(nullptr),
      m_szThreadName(threadName)
{
    Start(nullptr, event, user, flags);
}

// Each constructor hands over only the argument its type carries: with bit 2
// the callback form wins (an event passed with bit 2 is never set), and the
// event form needs bit 8 with bit 2 clear. Any other combination ticks
// without doing anything.
void SmartTimer::Start(SmartTimerProc callback, PlayerEvent* event, unsigned int* user, unsigned int flags)
{
    if (flags & SMART_TIMER_CALLBACK) {
        m_pCallback = callback;
        m_pUser = user;
    } else if (flags & SMART_TIMER_EVENT) {
        m_pEvent = event;
    }
    // Every field is written before the thread starts, and none changes later.
    m_pThread = std::make_shared<boost::thread>(&SmartTimer::ThreadFunc, this);
}

SmartTimer::~SmartTimer()
{
    // The flag is cleared before the mutex is taken: a timer of period 0
    // re-takes its mutex back to back and could keep this thread from ever
    // getting it, but it checks the flag before each re-lock and ends.
    // Taking the mutex then waits for a tick in progress, and guarantees that
    // the timer thread is either past its last check or asleep in its wait,
    // where the notification reaches it.
    m_bRunning.store(false);
    { boost::lock_guard<boost::mutex> lock(m_mutex); }
    m_wakeUp.notify_one();
    try {
        if (m_pThread->joinable())
            m_pThread->join();
    } catch (...) {
    }
    m_pThread.reset();
}

void SmartTimer::ThreadFunc(SmartTimer* timer)
{
    if (timer->m_szThreadName)
        PlayerSetCurrentThreadName(timer->m_szThreadName);
    // Anything a tick throws ends this thread only; the timer stays valid
    // and is destroyed normally later.
    try {
        while (timer->m_bRunning.load()) {
            boost::unique_lock<boost::mutex> lock(timer->m_mutex);
            if (!timer->m_bRunning.load())
                return;
            // The deadline is absolute and taken after the previous tick has
            // returned: the interval is the period plus the tick's own time,
            // and spurious wake-ups do not bring a tick forward.
            const auto deadline =
                boost::chrono::steady_clock::now() + boost::chrono::milliseconds(timer->m_nPeriod);
            while (timer->m_bRunning.load()) {
                if (timer->m_wakeUp.wait_until(lock, deadline) == boost::cv_status::timeout)
                    break;
            }
            if (!timer->m_bRunning.load())
                return;
            if (timer->m_pCallback)
                timer->m_pCallback(reinterpret_cast<std::uint64_t>(timer), 0, timer->m_pUser, nullptr, nullptr);
            else if (timer->m_pEvent)
                timer->m_pEvent->setEvent();
        }
    } catch (const Tavrix::Exception&) {
    } catch (...) {
    }
}

}  // namespace Player
}  // namespace Tavrix
