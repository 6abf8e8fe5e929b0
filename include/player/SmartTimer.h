#pragma once
// Periodic timer with a thread of its own: every period it calls a callback
// or sets an event. Ticking starts at construction and stops at destruction.
// Two threads meet here: the timer thread (ticks, under the timer mutex) and
// the thread that destroys the timer. A callback must not destroy its own timer.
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
// thread cannot be started; the destructor waits for a tick in progress and
// raises nothing.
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

    // The timer thread's function; not for hosts.
    static void ThreadFunc(SmartTimer* timer);

private:
    void Start(SmartTimerProc callback, PlayerEvent* event, unsigned int* user, unsigned int flags);

    boost::mutex m_mutex;                   // held by the timer thread across each wait and tick
    std::shared_ptr<boost::thread> m_pThread;
    std::atomic<bool> m_bRunning;           // cleared by the destructor before it takes m_mutex
    boost::condition_variable m_wakeUp;
    unsigned int m_nPeriod;
    SmartTimerProc m_pCallback;
    unsigned int* m_pUser;
    PlayerEvent* m_pEvent;
    const char* m_szThreadName;             // written before the thread starts
};

}  // namespace Player
}  // namespace Tavrix
