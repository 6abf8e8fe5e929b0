// SPDX-License-Identifier: MIT
// Periodic timer: pacing, stopping, failing ticks and the two forms.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ThreadingTestSupport.h"
#include "outside/core_support/Exception.h"
#include "player/SmartTimer.h"

using namespace Tavrix::Player;
using namespace ThreadingTest;
using Clock = std::chrono::steady_clock;

namespace {

double Milliseconds(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Handed to the callback through the user pointer.
struct Ticks {
    std::atomic<unsigned> count{0};
    unsigned reportAt = 1;               // `reached` is set when count gets here
    ScopedEvent reached{true, false};
    std::chrono::milliseconds work{0};   // busy time of each tick
    PlayerEvent* enteredFirst = nullptr; // set on entry of the first tick, if given
    PlayerEvent* releaseFirst = nullptr; // the first tick waits for it, if given
    std::atomic<bool> firstReturned{false};
    int throwKind = 0;                   // 1 Tavrix::Exception, 2 std::runtime_error, 3 int

    std::mutex mutex;                    // guards the fields below
    std::vector<Clock::time_point> starts;
    std::uint64_t timerArgument = 0;
    unsigned int message = 99;
    unsigned int* user = nullptr;
    bool nullTail = false;

    unsigned int* AsUser() { return reinterpret_cast<unsigned int*>(this); }
};

void OnTick(std::uint64_t timer, unsigned int message, unsigned int* user, unsigned int* a, unsigned int* b)
{
    Ticks& ticks = *reinterpret_cast<Ticks*>(user);
    const Clock::time_point start = Clock::now();
    {
        std::lock_guard<std::mutex> lock(ticks.mutex);
        ticks.starts.push_back(start);
        ticks.timerArgument = timer;
        ticks.message = message;
        ticks.user = user;
        ticks.nullTail = a == nullptr && b == nullptr;
    }
    const unsigned count = ++ticks.count;
    if (count == 1) {
        PlayerSetEvent(ticks.enteredFirst);
        PlayerWaitForSingleObject(ticks.releaseFirst, PLAYER_INFINITE);
    }
    while (Clock::now() - start < ticks.work) {
    }
    if (count == ticks.reportAt)
        PlayerSetEvent(ticks.reached.get());
    if (count == 1)
        ticks.firstReturned = true;
    switch (ticks.throwKind) {
    case 1: throw Tavrix::Exception();
    case 2: throw std::runtime_error("tick failed");
    case 3: throw 7;
    default: break;
    }
}

// The timer may tick a few more times while it is being destroyed; the
// fields read by the tests are final once the timer is gone.
TEST(SmartTimer, CallbackPacingAndArguments)
{
    struct Case {
        unsigned int period;
        unsigned int workMs;
    };
    for (const Case& c : {Case{16, 0}, Case{16, 10}}) {
        SCOPED_TRACE(c.workMs);
        Ticks ticks;
        ticks.reportAt = 8;
        ticks.work = std::chrono::milliseconds(c.workMs);
        const Clock::time_point constructed = Clock::now();
        auto timer = std::make_unique<SmartTimer>(c.period, &OnTick, ticks.AsUser(), 7u);
        const std::uint64_t address = reinterpret_cast<std::uint64_t>(timer.get());
        ASSERT_EQ(PlayerWaitForSingleObject(ticks.reached.get(), kGuardMs), PLAYER_WAIT_SIGNALLED);
        timer.reset();

        std::lock_guard<std::mutex> lock(ticks.mutex);
        ASSERT_GE(ticks.starts.size(), 8u);
        EXPECT_EQ(ticks.timerArgument, address);
        EXPECT_EQ(ticks.message, 0u);
        EXPECT_EQ(ticks.user, ticks.AsUser());
        EXPECT_TRUE(ticks.nullTail);

        // Each deadline is set after the previous tick has returned, so no
        // interval is shorter than period plus the tick's own time.
        const double minimum = c.period + c.workMs;
        EXPECT_GE(Milliseconds(constructed, ticks.starts[0]), c.period);
        for (std::size_t i = 1; i < ticks.starts.size(); ++i)
            EXPECT_GE(Milliseconds(ticks.starts[i - 1], ticks.starts[i]), minimum - 0.01) << "interval " << i;
        // Loose upper bound: the timer does not drift by whole periods.
        const double mean = Milliseconds(ticks.starts[0], ticks.starts[7]) / 7;
        EXPECT_LT(mean, 4 * minimum);
    }
}

TEST(SmartTimer, DestroyedRightAfterConstructionNeverTicks)
{
    Ticks ticks;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < 20; ++i)
        SmartTimer timer(60000, &OnTick, ticks.AsUser(), SMART_TIMER_CALLBACK);
    EXPECT_LT(MillisecondsSince(start), kGuardMs);
    EXPECT_EQ(ticks.count, 0u);
}

TEST(SmartTimer, DestroyDuringSlowTickWaitsForItAndNoTickFollows)
{
    Ticks ticks;
    ScopedEvent entered(true, false);
    ScopedEvent release(true, false);
    ScopedEvent destroyed(true, false);
    ticks.enteredFirst = entered.get();
    ticks.releaseFirst = release.get();
    auto timer = std::make_unique<SmartTimer>(1, &OnTick, ticks.AsUser(), SMART_TIMER_CALLBACK);
    ASSERT_EQ(PlayerWaitForSingleObject(entered.get(), kGuardMs), PLAYER_WAIT_SIGNALLED);

    bool tickHadReturned = false;
    std::thread destroyer([&] {
        timer.reset();
        tickHadReturned = ticks.firstReturned;
        PlayerSetEvent(destroyed.get());
    });
    EXPECT_EQ(PlayerWaitForSingleObject(destroyed.get(), kQuietMs), PLAYER_WAIT_TIMEOUT);
    PlayerSetEvent(release.get());
    destroyer.join();
    EXPECT_TRUE(tickHadReturned);
    EXPECT_EQ(ticks.count, 1u);
}

// A period of 0 ticks back to back; the destroying thread still gets in.
TEST(SmartTimer, PeriodZeroTicksBackToBackAndStopsPromptly)
{
    for (int round = 0; round < 20; ++round) {
        Ticks ticks;
        ticks.reportAt = 200;
        auto timer = std::make_unique<SmartTimer>(0, &OnTick, ticks.AsUser(), SMART_TIMER_CALLBACK);
        ASSERT_EQ(PlayerWaitForSingleObject(ticks.reached.get(), kGuardMs), PLAYER_WAIT_SIGNALLED);
        const Clock::time_point start = Clock::now();
        timer.reset();
        ASSERT_LT(MillisecondsSince(start), kGuardMs) << "round " << round;
        EXPECT_GE(ticks.count, 200u);
    }
}

TEST(SmartTimer, ThrowingTickEndsTheTimerThreadOnly)
{
    for (int kind : {1, 2, 3}) {
        SCOPED_TRACE(kind);
        Ticks ticks;
        ticks.throwKind = kind;
        ticks.reportAt = 1;
        auto timer = std::make_unique<SmartTimer>(1, &OnTick, ticks.AsUser(), SMART_TIMER_CALLBACK);
        ASSERT_EQ(PlayerWaitForSingleObject(ticks.reached.get(), kGuardMs), PLAYER_WAIT_SIGNALLED);
        // Fifty periods pass without a second tick.
        ScopedEvent never(true, false);
        PlayerWaitForSingleObject(never.get(), kQuietMs);
        EXPECT_EQ(ticks.count, 1u);
        timer.reset();
        EXPECT_EQ(ticks.count, 1u);
    }
}

TEST(SmartTimer, EventFormReleasesAWaiterOncePerTick)
{
    constexpr unsigned int period = 5;
    constexpr int releases = 6;
    ScopedEvent event(false, false);
    const Clock::time_point start = Clock::now();
    auto timer = std::make_unique<SmartTimer>(period, event.get(), nullptr, 9u);
    for (int i = 0; i < releases; ++i)
        ASSERT_EQ(PlayerWaitForSingleObject(event.get(), kGuardMs), PLAYER_WAIT_SIGNALLED) << "release " << i;
    // Each release took a tick of its own.
    EXPECT_GE(MillisecondsSince(start), releases * period);
    timer.reset();
}

TEST(SmartTimer, CallbackFormWinsOverEventForm)
{
    {
        Ticks ticks;
        ticks.reportAt = 2;
        SmartTimer timer(1, &OnTick, ticks.AsUser(), SMART_TIMER_CALLBACK | SMART_TIMER_EVENT);
        EXPECT_EQ(PlayerWaitForSingleObject(ticks.reached.get(), kGuardMs), PLAYER_WAIT_SIGNALLED);
    }
    {
        // The event is never set while the timer ticks every millisecond.
        ScopedEvent event(true, false);
        SmartTimer timer(1, event.get(), nullptr, SMART_TIMER_CALLBACK | SMART_TIMER_EVENT);
        EXPECT_EQ(PlayerWaitForSingleObject(event.get(), kQuietMs), PLAYER_WAIT_TIMEOUT);
    }
}

}  // namespace
