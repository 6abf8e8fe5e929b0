// SPDX-License-Identifier: MIT
// Job executor costs, each beside a baseline measured in the same run:
//  - post-to-run latency and posting throughput of CJobExecutor against a
//    bare worker thread over std::deque and a condition variable;
//  - posting with replacement into a queue of 1,000 waiting jobs of other
//    kinds against posting without replacement into the same queue.
// Every benchmark reports "vs_baseline": its time per iteration divided by
// its baseline's (the baseline itself reports 1). Baselines are registered
// first, so their figure is known when the compared benchmark runs.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "Engine/Jobs/JobExecutor.h"

namespace {

using Tavrix::Player::CJobExecutor;
using Tavrix::Player::IThreadJob;
using Tavrix::Player::ThreadJobBase;
using Clock = std::chrono::steady_clock;

// Kind texts shaped like the engine's GUID kinds (same length, so a kind
// comparison has to look at the bytes).
const std::string kKindPosted = "{5D3E8C2A-1B7F-4E9A-8C6D-0F2B4A6E8C01}";
const std::vector<std::string> kOtherKinds = {
    "{5D3E8C2A-1B7F-4E9A-8C6D-0F2B4A6E8C02}", "{5D3E8C2A-1B7F-4E9A-8C6D-0F2B4A6E8C03}",
    "{5D3E8C2A-1B7F-4E9A-8C6D-0F2B4A6E8C04}", "{5D3E8C2A-1B7F-4E9A-8C6D-0F2B4A6E8C05}",
    "{5D3E8C2A-1B7F-4E9A-8C6D-0F2B4A6E8C06}", "{5D3E8C2A-1B7F-4E9A-8C6D-0F2B4A6E8C07}",
    "{5D3E8C2A-1B7F-4E9A-8C6D-0F2B4A6E8C08}",
};

// Counts its runs; agrees to be replaced, as the engine's command jobs do.
class CountingJob : public ThreadJobBase {
public:
    CountingJob(const std::string& kind, std::atomic<long>& runs) : ThreadJobBase(kind), m_runs(runs) {}
    void Run() override { m_runs.fetch_add(1, std::memory_order_release); }
    bool CanBeReplacedBy(IThreadJob*) override { return true; }

private:
    std::atomic<long>& m_runs;
};

// Holds the worker until released; the poster spins until it has started.
class HoldJob : public ThreadJobBase {
public:
    HoldJob(std::atomic<bool>& started, std::atomic<bool>& release)
        : ThreadJobBase("hold"), m_started(started), m_release(release) {}
    void Run() override {
        m_started.store(true);
        while (!m_release.load()) std::this_thread::yield();
    }

private:
    std::atomic<bool>& m_started;
    std::atomic<bool>& m_release;
};

void SpinUntil(const std::atomic<long>& runs, long target) {
    while (runs.load(std::memory_order_acquire) < target) std::this_thread::yield();
}

// The baseline worker: one thread, a deque and a condition variable, running
// and destroying the same job objects the executor gets.
class BareWorker {
public:
    BareWorker() : m_thread([this] { Loop(); }) {}
    ~BareWorker() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_cond.notify_one();
        m_thread.join();
    }
    void Post(IThreadJob* job) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_queue.push_back(job);
        }
        m_cond.notify_one();
    }

private:
    void Loop() {
        for (;;) {
            IThreadJob* job;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_cond.wait(lock, [this] { return m_stop || !m_queue.empty(); });
                if (m_queue.empty()) return;
                job = m_queue.front();
                m_queue.pop_front();
            }
            job->Run();
            job->Destroy();
        }
    }

    std::mutex m_mutex;  // guards m_queue and m_stop
    std::condition_variable m_cond;
    std::deque<IThreadJob*> m_queue;
    bool m_stop = false;
    std::thread m_thread;
};

// Time per iteration of each baseline, written when the baseline finishes.
double g_latencyBaselineNs = 0;
double g_throughputBaselineNs = 0;
double g_replaceBaselineNs = 0;

void Report(benchmark::State& state, double totalSeconds, double* baselineNs, bool isBaseline) {
    const double perIterationNs = totalSeconds * 1e9 / static_cast<double>(state.iterations());
    if (isBaseline) *baselineNs = perIterationNs;
    state.counters["vs_baseline"] = isBaseline ? 1.0 : (*baselineNs > 0 ? perIterationNs / *baselineNs : 0.0);
}

// ---------------------------------------------------------------------------
// Post-to-run latency: post one job to an idle worker and wait until it ran.

template <class PostFn>
double MeasureLatency(benchmark::State& state, PostFn post, std::atomic<long>& runs) {
    double total = 0;
    long expected = runs.load();
    for (auto _ : state) {
        const auto start = Clock::now();
        post();
        SpinUntil(runs, ++expected);
        const std::chrono::duration<double> elapsed = Clock::now() - start;
        state.SetIterationTime(elapsed.count());
        total += elapsed.count();
    }
    return total;
}

void BM_Latency_BareWorker(benchmark::State& state) {
    std::atomic<long> runs{0};
    BareWorker worker;
    const double total = MeasureLatency(state, [&] { worker.Post(new CountingJob(kKindPosted, runs)); }, runs);
    Report(state, total, &g_latencyBaselineNs, true);
}

void BM_Latency_JobExecutor(benchmark::State& state) {
    std::atomic<long> runs{0};
    CJobExecutor executor;
    executor.StartThread(2);
    const double total =
        MeasureLatency(state, [&] { executor.AddJob(new CountingJob(kKindPosted, runs), false, true); }, runs);
    executor.StopThread();
    Report(state, total, &g_latencyBaselineNs, false);
}

// ---------------------------------------------------------------------------
// Posting throughput: a burst of 1,000 posts of distinct kinds while the
// worker runs them; only the posting is timed, the drain is not.

constexpr int kBurst = 1000;

template <class PostFn>
double MeasureBurst(benchmark::State& state, PostFn post, std::atomic<long>& runs) {
    double total = 0;
    long expected = runs.load();
    for (auto _ : state) {
        const auto start = Clock::now();
        for (int i = 0; i < kBurst; ++i) post(i);
        const std::chrono::duration<double> elapsed = Clock::now() - start;
        expected += kBurst;
        SpinUntil(runs, expected);
        state.SetIterationTime(elapsed.count());
        total += elapsed.count();
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
    return total;
}

void BM_PostBurst_BareWorker(benchmark::State& state) {
    std::atomic<long> runs{0};
    BareWorker worker;
    const double total = MeasureBurst(
        state, [&](int i) { worker.Post(new CountingJob(kOtherKinds[i % kOtherKinds.size()], runs)); }, runs);
    Report(state, total, &g_throughputBaselineNs, true);
}

void BM_PostBurst_JobExecutor(benchmark::State& state) {
    std::atomic<long> runs{0};
    CJobExecutor executor;
    executor.StartThread(2);
    const double total = MeasureBurst(
        state,
        [&](int i) { executor.AddJob(new CountingJob(kOtherKinds[i % kOtherKinds.size()], runs), false, false); },
        runs);
    executor.StopThread();
    Report(state, total, &g_throughputBaselineNs, false);
}

// ---------------------------------------------------------------------------
// Posting into a queue of 1,000 waiting jobs of other kinds, the worker held
// busy. With replacement every post walks the whole queue and drops the
// previous post (same kind), so the queue stays at 1,001; without it the
// queue only grows at the back.

constexpr int kWaiting = 1000;

void PostIntoLongQueue(benchmark::State& state, bool replace) {
    std::atomic<long> runs{0};
    std::atomic<bool> started{false}, release{false};
    CJobExecutor executor;
    executor.StartThread(2);
    executor.AddJob(new HoldJob(started, release), false, false);
    while (!started.load()) std::this_thread::yield();
    for (int i = 0; i < kWaiting; ++i)
        executor.AddJob(new CountingJob(kOtherKinds[i % kOtherKinds.size()], runs), false, false);

    double total = 0;
    for (auto _ : state) {
        auto* job = new CountingJob(kKindPosted, runs);
        const auto start = Clock::now();
        executor.AddJob(job, false, replace);
        const std::chrono::duration<double> elapsed = Clock::now() - start;
        state.SetIterationTime(elapsed.count());
        total += elapsed.count();
    }
    state.counters["queued"] = static_cast<double>(executor.GetJobCount());
    release.store(true);
    executor.StopThread();
    Report(state, total, &g_replaceBaselineNs, !replace);
}

void BM_PostIntoQueueOf1000_NoReplace(benchmark::State& state) { PostIntoLongQueue(state, false); }
void BM_PostIntoQueueOf1000_Replace(benchmark::State& state) { PostIntoLongQueue(state, true); }

BENCHMARK(BM_Latency_BareWorker)->UseManualTime();
BENCHMARK(BM_Latency_JobExecutor)->UseManualTime();
BENCHMARK(BM_PostBurst_BareWorker)->UseManualTime();
BENCHMARK(BM_PostBurst_JobExecutor)->UseManualTime();
// A fixed count bounds the queue that the no-replacement variant builds up.
BENCHMARK(BM_PostIntoQueueOf1000_NoReplace)->UseManualTime()->Iterations(100000);
BENCHMARK(BM_PostIntoQueueOf1000_Replace)->UseManualTime()->Iterations(100000);

}  // namespace

BENCHMARK_MAIN();
