// SPDX-License-Identifier: MIT
// Threading toolkit against the bare primitives it is built on, measured
// side by side: each benchmark times the toolkit and its baseline in
// alternating batches within one run and reports their ratio.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/thread/recursive_mutex.hpp>

#include "player/PlayerSync.h"
#include "player/SmartTimer.h"

using namespace Tavrix::Player;
using Clock = std::chrono::steady_clock;

namespace {

double Seconds(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

// ---------------------------------------------------------------------------
// Set-to-wake round trip: the benchmark thread sets "ping" and waits for
// "pong"; a partner thread waits for "ping" and sets "pong".

class EventPingPong {
public:
    EventPingPong()
        : m_ping(PlayerCreateEvent(false, false)),
          m_pong(PlayerCreateEvent(false, false)),
          m_partner([this] {
              for (;;) {
                  PlayerWaitForSingleObject(m_ping, PLAYER_INFINITE);
                  if (m_stop.load())
                      break;
                  PlayerSetEvent(m_pong);
              }
          })
    {
    }
    ~EventPingPong()
    {
        m_stop.store(true);
        PlayerSetEvent(m_ping);
        m_partner.join();
        PlayerCloseHandle(m_ping);
        PlayerCloseHandle(m_pong);
    }
    void RoundTrip()
    {
        PlayerSetEvent(m_ping);
        PlayerWaitForSingleObject(m_pong, PLAYER_INFINITE);
    }

private:
    PlayerEvent* m_ping;
    PlayerEvent* m_pong;
    std::atomic<bool> m_stop{false};
    std::thread m_partner;
};

// The same exchange on a bare mutex and condition variable pair. With
// NotifyUnderLock the pair wakes the other side while holding the mutex, as
// PlayerEvent must (a woken waiter may destroy the event as soon as it
// returns, so the setter cannot touch it after unlocking); without, it
// notifies after unlocking, the fastest idiomatic form.
template <bool NotifyUnderLock>
class BarePingPong {
public:
    BarePingPong()
        : m_partner([this] {
              for (;;) {
                  Take(m_ping);
                  if (m_stop.load())
                      break;
                  Give(m_pong);
              }
          })
    {
    }
    ~BarePingPong()
    {
        m_stop.store(true);
        Give(m_ping);
        m_partner.join();
    }
    void RoundTrip()
    {
        Give(m_ping);
        Take(m_pong);
    }

private:
    void Give(bool& flag)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        flag = true;
        if (!NotifyUnderLock)
            lock.unlock();
        m_condition.notify_all();
    }
    void Take(bool& flag)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_condition.wait(lock, [&] { return flag; });
        flag = false;
    }

    std::mutex m_mutex;  // guards both flags
    std::condition_variable m_condition;
    bool m_ping = false;
    bool m_pong = false;
    std::atomic<bool> m_stop{false};
    std::thread m_partner;
};

void BM_EventRoundTrip(benchmark::State& state)
{
    constexpr int batch = 200;
    EventPingPong player;
    BarePingPong<true> bareLocked;
    BarePingPong<false> bareUnlocked;
    double seconds[3] = {0, 0, 0};
    int first = 0;
    for (auto _ : state) {
        const Clock::time_point begin = Clock::now();
        // The order rotates so that no side always runs warm or cold.
        for (int step = 0; step < 3; ++step) {
            const int side = (first + step) % 3;
            const Clock::time_point start = Clock::now();
            for (int i = 0; i < batch; ++i) {
                if (side == 0)
                    player.RoundTrip();
                else if (side == 1)
                    bareLocked.RoundTrip();
                else
                    bareUnlocked.RoundTrip();
            }
            seconds[side] += Seconds(start, Clock::now());
        }
        first = (first + 1) % 3;
        state.SetIterationTime(Seconds(begin, Clock::now()));
    }
    const double trips = static_cast<double>(state.iterations()) * batch;
    state.counters["player_us"] = seconds[0] / trips * 1e6;
    state.counters["bare_us"] = seconds[1] / trips * 1e6;
    state.counters["bare_unlocked_us"] = seconds[2] / trips * 1e6;
    state.counters["ratio"] = seconds[0] / seconds[1];
    state.counters["ratio_unlocked"] = seconds[0] / seconds[2];
}
BENCHMARK(BM_EventRoundTrip)->UseManualTime()->MinTime(2.0);

// ---------------------------------------------------------------------------
// Uncontended lock and unlock.

void BM_MutexLockUnlock(benchmark::State& state)
{
    constexpr int batch = 1000;
    PlayerMutex player;
    boost::recursive_mutex bare;
    double playerSeconds = 0;
    double bareSeconds = 0;
    bool playerFirst = true;
    for (auto _ : state) {
        const Clock::time_point begin = Clock::now();
        // The order alternates so that neither side always runs second.
        for (int side = 0; side < 2; ++side) {
            const Clock::time_point start = Clock::now();
            if ((side == 0) == playerFirst) {
                for (int i = 0; i < batch; ++i) {
                    player.lock_mutex(0);
                    benchmark::ClobberMemory();
                    player.unlock_mutex();
                }
                playerSeconds += Seconds(start, Clock::now());
            } else {
                for (int i = 0; i < batch; ++i) {
                    bare.lock();
                    benchmark::ClobberMemory();
                    bare.unlock();
                }
                bareSeconds += Seconds(start, Clock::now());
            }
        }
        playerFirst = !playerFirst;
        state.SetIterationTime(Seconds(begin, Clock::now()));
    }
    const double pairs = static_cast<double>(state.iterations()) * batch;
    state.counters["player_ns"] = playerSeconds / pairs * 1e9;
    state.counters["bare_ns"] = bareSeconds / pairs * 1e9;
    state.counters["ratio"] = playerSeconds / bareSeconds;
}
BENCHMARK(BM_MutexLockUnlock)->UseManualTime()->MinTime(0.5);

// ---------------------------------------------------------------------------
// Tick interval of a 16 ms timer with an empty callback.

struct TickLog {
    static constexpr unsigned kTicks = 40;
    std::atomic<unsigned> count{0};
    Clock::time_point starts[kTicks];  // each written once, before `done` is set
    PlayerEvent* done = nullptr;
};

void RecordTick(std::uint64_t, unsigned int, unsigned int* user, unsigned int*, unsigned int*)
{
    TickLog& log = *reinterpret_cast<TickLog*>(user);
    const unsigned index = log.count.load();
    if (index >= TickLog::kTicks)
        return;
    log.starts[index] = Clock::now();
    log.count.store(index + 1);
    if (index + 1 == TickLog::kTicks)
        PlayerSetEvent(log.done);
}

void BM_TimerInterval(benchmark::State& state)
{
    constexpr unsigned int period = 16;
    double intervalSum = 0;
    double absErrorSum = 0;
    double worst = 0;
    unsigned intervals = 0;
    for (auto _ : state) {
        TickLog log;
        log.done = PlayerCreateEvent(true, false);
        {
            SmartTimer timer(period, &RecordTick, reinterpret_cast<unsigned int*>(&log), SMART_TIMER_CALLBACK);
            PlayerWaitForSingleObject(log.done, PLAYER_INFINITE);
        }
        PlayerCloseHandle(log.done);
        for (unsigned i = 1; i < TickLog::kTicks; ++i) {
            const double ms = Seconds(log.starts[i - 1], log.starts[i]) * 1e3;
            intervalSum += ms;
            absErrorSum += ms > period ? ms - period : period - ms;
            worst = std::max(worst, ms - period);
            ++intervals;
        }
        state.SetIterationTime(Seconds(log.starts[0], log.starts[TickLog::kTicks - 1]));
    }
    const double mean = intervalSum / intervals;
    state.counters["mean_ms"] = mean;
    state.counters["mean_error_ms"] = mean - period;
    state.counters["mean_abs_error_ms"] = absErrorSum / intervals;
    state.counters["worst_late_ms"] = worst;
    state.counters["ratio"] = mean / period;
}
BENCHMARK(BM_TimerInterval)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
