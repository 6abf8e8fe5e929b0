// SPDX-License-Identifier: MIT
#pragma once
// Periodic timer with a thread of its own: every period it calls a callback
// or sets an event. Ticking starts at construction and stops at destruction.
// Two threads meet here: the timer thread (ticks, under the timer mutex) and
// the thread that destroys the timer. A callback may destroy its own timer:
// the destructor then neither takes the mutex its thread holds for the tick
// nor joins that thread; it detaches it, and the thread ends as soon as the
// callback returns, touching only the state it shares with the timer.
#include <atomic>
#include <cstdint>
#include <memory>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "player/Export.h"
#include "player/PlayerSync.h"

namespace Tavrix {
namespace Player {

// timer address, message (0), user pointer, two null pointers.
typedef void (*SmartTimerProc)(std::uint64_t timer, unsigned int message, unsigned int* user, unsigned int*,
                               unsigned int*);

// Constructor flags.
constexpr unsigned int SMART_TIMER_CALLBACK = 2;  // call the callback every period
constexpr unsigned int SMART_TIMER_EVENT = 8;     // set the event every period (when bit 2 is clear)

// A periodic timer; see the file description. The constructors raise when the
// thread cannot be started; the destructor waits for a tick in progress (on
// another thread than the timer's) and raises nothing.
class TAVRIX_PLAYER_API SmartTimer {
public:
    // Callback form (flag bit 2). threadName, when given, names the timer's
    // thread (a static string, at most 15 characters).
    SmartTimer(unsigned int periodMs, SmartTimerProc callback, unsigned int* user, unsigned int flags,
               const char* threadName = nullptr);
    // Event form (flag bit 8, bit 2 clear): the event is set every period; not owned.
    SmartTimer(unsigned int periodMs, PlayerEvent* event, unsigned int* user, unsigned int flags,
               const char* threadName = nullptr);
    ~SmartTimer();
    SmartTimer(const SmartTimer&) = delete;
    SmartTimer& operator=(const SmartTimer&) = delete;

    // The timer thread's function; not for hosts. It takes its own reference
    // to the shared state first and never touches the timer object after that.
    static void ThreadFunc(SmartTimer* timer);

private:
    // What the timer thread uses: shared by the timer and its thread, so a
    // thread detached by a timer destroyed from its own tick never touches
    // freed memory. The fields other than the flag are written before the
    // thread starts and never change.
    struct State {
        boost::mutex mutex;               // held by the timer thread across each wait and tick
        std::atomic<bool> running{true};  // cleared by the destructor before it takes the mutex
        boost::condition_variable wakeUp;
        unsigned int period = 0;
        SmartTimerProc callback = nullptr;
        unsigned int* user = nullptr;
        PlayerEvent* event = nullptr;
        std::uint64_t timerAddress = 0;   // passed to the callback
        const char* threadName = nullptr;  // names the timer's thread when set
    };

    void Start(SmartTimerProc callback, PlayerEvent* event, unsigned int* user, unsigned int flags);
    static void Run(const std::shared_ptr<State>& state);

    std::shared_ptr<State> m_pState;
    std::shared_ptr<boost::thread> m_pThread;
};

}  // namespace Player
}  // namespace Tavrix
