// SPDX-License-Identifier: MIT
#pragma once
// Small measuring helpers shared by the phases: percentile summaries, the
// process's CPU time, context switches, resident memory and thread count,
// and the table the program prints. Plain functions and values; the
// process figures read /proc and getrusage and may be called from any thread.
#include <cstdint>
#include <string>
#include <vector>

namespace Bench {

using int64 = std::int64_t;

struct Summary {
    std::size_t count = 0;
    double p50 = 0, p99 = 0, max = 0;
};
// Nearest-rank percentiles of the values (any unit); all zero when empty.
Summary Summarize(std::vector<double> values);

struct ProcessTimes {
    double cpuSeconds = 0;             // user + system of every thread so far
    long long voluntarySwitches = 0;   // context switches: each is one wait that blocked
    long long involuntarySwitches = 0;
};
ProcessTimes ReadProcessTimes();
// CPU nanoseconds and times scheduled in, per thread id, from schedstat.
struct ThreadTimes {
    int tid = 0;
    double cpuNs = 0;
    double runs = 0;
    std::string name;     // the thread's name (comm)
    double switches = 0;  // voluntary + involuntary context switches (status)
};
std::vector<ThreadTimes> ReadThreadTimes();
// Per-thread lines "tid: x ms CPU/s, y runs/s" for the threads that ran
// between the two readings, busiest first.
std::string DescribeThreads(const std::vector<ThreadTimes>& before, const std::vector<ThreadTimes>& after,
                            double seconds);
// The threads that ran between the two readings grouped by name, each
// group's CPU (ms per second) and wake-ups (context switches per second)
// divided by streams: what one stream's thread of that kind costs.
struct ThreadKind {
    std::string name;
    int threads = 0;
    double cpuMsPerSecond = 0;
    double wakeupsPerSecond = 0;
};
std::vector<ThreadKind> GroupThreads(const std::vector<ThreadTimes>& before, const std::vector<ThreadTimes>& after,
                                     double seconds, int streams);
// Resident set size in bytes.
std::size_t ResidentBytes();
// Threads of this process now.
int ThreadCount();
// The 1-minute load average, or -1 when unknown.
double LoadAverage1();

// Pins every thread of the process to two cores of the main thread's
// current mask (the highest two; never cores 0 and 1) and gives every thread
// the saved mask back when destroyed. Threads started meanwhile inherit the
// pinning from the thread that starts them. Made and destroyed by the main
// thread, with no other thread of the bench changing affinities.
class PinnedToTwoCores {
public:
    PinnedToTwoCores();
    ~PinnedToTwoCores();
    PinnedToTwoCores(const PinnedToTwoCores&) = delete;
    PinnedToTwoCores& operator=(const PinnedToTwoCores&) = delete;
    bool Pinned() const { return !m_cores.empty(); }
    // "13,14", or why nothing was pinned.
    std::string Describe() const;

private:
    std::vector<int> m_saved;  // the main thread's cores before
    std::vector<int> m_cores;  // the two pinned to; empty when fewer than two were free
};

// Sleeps for the given microseconds (the phases pace themselves; nothing
// here synchronises with the engine through sleeping).
void SleepMicros(int64 us);

// One line of the results table.
struct Row {
    std::string figure;
    std::string measured;
    std::string baseline;
    std::string ratio;
    std::string target;
    std::string verdict;  // "ok", "MISSED" or empty when the figure has no target
};

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Prints the rows as an aligned text table, or as a Markdown table.
std::string RenderTable(const std::vector<Row>& rows, bool markdown);

}  // namespace Bench
