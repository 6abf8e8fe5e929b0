// SPDX-License-Identifier: MIT
// Periodic timer on a thread of its own.
#include "player/SmartTimer.h"

#include <boost/chrono/duration.hpp>
#include <boost/chrono/system_clocks.hpp>

#include "outside/core_support/Exception.h"
#include "player/ThreadNames.h"

namespace Tavrix {
namespace Player {

namespace {
// The state of the timer whose thread this is (null on other threads).
thread_local const void* t_tickingState = nullptr;
}  // namespace

SmartTimer::SmartTimer(unsigned int periodMs, SmartTimerProc callback, unsigned int* user, unsigned int flags,
                       const char* threadName)
    : m_pState(std::make_shared<State>())
{
    m_pState->period = periodMs;
    m_pState->threadName = threadName;
    Start(callback, nullptr, user, flags);
}

SmartTimer::SmartTimer(unsigned int periodMs, PlayerEvent* event, unsigned int* user, unsigned int flags,
                       const char* threadName)
    : m_pState(std::make_shared<State>())
{
    m_pState->period = periodMs;
    m_pState->threadName = threadName;
    Start(nullptr, event, user, flags);
}

// Each constructor hands over only the argument its type carries: with bit 2
// the callback form wins (an event passed with bit 2 is never set), and the
// event form needs bit 8 with bit 2 clear. Any other combination ticks
// without doing anything.
void SmartTimer::Start(SmartTimerProc callback, PlayerEvent* event, unsigned int* user, unsigned int flags)
{
    if (flags & SMART_TIMER_CALLBACK) {
        m_pState->callback = callback;
        m_pState->user = user;
    } else if (flags & SMART_TIMER_EVENT) {
        m_pState->event = event;
    }
    m_pState->timerAddress = reinterpret_cast<std::uint64_t>(this);
    // Every field is written before the thread starts, and none changes later.
    // The mutex is held until the handle is stored: the first tick (which
    // may destroy the timer and so read the handle) takes it first.
    boost::lock_guard<boost::mutex> lock(m_pState->mutex);
    m_pThread = std::make_shared<boost::thread>(&SmartTimer::ThreadFunc, this);
}

SmartTimer::~SmartTimer()
{
    // The flag is cleared before the mutex is taken: a timer of period 0
    // re-takes its mutex back to back and could keep this thread from ever
    // getting it, but it checks the flag before each re-lock and ends.
    m_pState->running.store(false);
    if (t_tickingState == m_pState.get()) {
        // Destroyed from its own tick: this thread holds the mutex and cannot
        // join itself. It ends when the callback returns (it finds the flag
        // cleared), holding the state alive by its own reference.
        try {
            m_pThread->detach();
        } catch (...) {
        }
        m_pThread.reset();
        return;
    }
    // Taking the mutex waits for a tick in progress, and guarantees that the
    // timer thread is either past its last check or asleep in its wait,
    // where the notification reaches it.
    { boost::lock_guard<boost::mutex> lock(m_pState->mutex); }
    m_pState->wakeUp.notify_one();
    try {
        if (m_pThread->joinable())
            m_pThread->join();
    } catch (...) {
    }
    m_pThread.reset();
}

void SmartTimer::ThreadFunc(SmartTimer* timer)
{
    // The timer is alive here: its constructor has returned from starting
    // this thread, and its destructor joins (or detaches) it. From here on
    // only the shared state is used.
    std::shared_ptr<State> state = timer->m_pState;
    if (state->threadName)
        PlayerSetCurrentThreadName(state->threadName);
    Run(state);
}

void SmartTimer::Run(const std::shared_ptr<State>& state)
{
    // Anything a tick throws ends this thread only; the timer stays valid
    // and is destroyed normally later.
    State& st = *state;
    t_tickingState = &st;
    try {
        while (st.running.load()) {
            boost::unique_lock<boost::mutex> lock(st.mutex);
            if (!st.running.load())
                return;
            // The deadline is absolute and taken after the previous tick has
            // returned: the interval is the period plus the tick's own time,
            // and spurious wake-ups do not bring a tick forward.
            const auto deadline = boost::chrono::steady_clock::now() + boost::chrono::milliseconds(st.period);
            while (st.running.load()) {
                if (st.wakeUp.wait_until(lock, deadline) == boost::cv_status::timeout)
                    break;
            }
            if (!st.running.load())
                return;
            if (st.callback)
                st.callback(st.timerAddress, 0, st.user, nullptr, nullptr);
            else if (st.event)
                st.event->setEvent();
        }
    } catch (const Tavrix::Exception&) {
    } catch (...) {
    }
}

}  // namespace Player
}  // namespace Tavrix
