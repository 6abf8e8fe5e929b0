// SPDX-License-Identifier: MIT
#include "Measure.h"

#include <dirent.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace Bench {

// The values come in by copy, so sorting leaves the caller's list in its own order. Each
// percentile is then read from the sorted copy: of 10 values p50 is the 5th and p99 the 10th, and
// with fewer than 100 values p99 equals max.
Summary Summarize(std::vector<double> values) {
    Summary s;
    s.count = values.size();
    if (values.empty()) return s;
    std::sort(values.begin(), values.end());
    auto rank = [&](double q) {
        // The rank counts from 1, so 250 values give ceil(247.5) = 248 for p99, which is index
        // 247. The zero test keeps the unsigned k - 1 from wrapping.
        const std::size_t k = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
        return values[std::min(values.size() - 1, k == 0 ? 0 : k - 1)];
    };
    s.p50 = rank(0.50);
    s.p99 = rank(0.99);
    s.max = values.back();
    return s;
}

ProcessTimes ReadProcessTimes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    ProcessTimes t;
    t.cpuSeconds = double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) / 1e6 +
                   double(usage.ru_stime.tv_sec) + double(usage.ru_stime.tv_usec) / 1e6;
    t.voluntarySwitches = usage.ru_nvcsw;
    t.involuntarySwitches = usage.ru_nivcsw;
    return t;
}

// The second number in statm is the resident size in pages, hence the page size factor. A failed
// open or parse gives 0.
std::size_t ResidentBytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return 0;
    unsigned long size = 0, resident = 0;
    const int n = std::fscanf(f, "%lu %lu", &size, &resident);
    std::fclose(f);
    return n == 2 ? std::size_t(resident) * std::size_t(sysconf(_SC_PAGESIZE)) : 0;
}

std::vector<ThreadTimes> ReadThreadTimes() {
    std::vector<ThreadTimes> out;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return out;
    // A thread can end while the directory is being walked. Its schedstat then no longer opens or
    // reads, and the thread is left out.
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const std::string path = std::string("/proc/self/task/") + e->d_name + "/schedstat";
        std::FILE* f = std::fopen(path.c_str(), "r");
        if (!f) continue;
        // The time spent waiting to run is read only to reach the third number, the times
        // scheduled in.
        unsigned long long cpu = 0, wait = 0, runs = 0;
        const bool read = std::fscanf(f, "%llu %llu %llu", &cpu, &wait, &runs) == 3;
        std::fclose(f);
        if (!read) continue;
        ThreadTimes t;
        t.tid = std::atoi(e->d_name);
        t.cpuNs = double(cpu);
        t.runs = double(runs);
        const std::string base = std::string("/proc/self/task/") + e->d_name;
        if (std::FILE* c = std::fopen((base + "/comm").c_str(), "r")) {
            char name[64] = {0};
            if (std::fgets(name, sizeof name, c)) {
                t.name = name;
                while (!t.name.empty() && (t.name.back() == '\n' || t.name.back() == ' ')) t.name.pop_back();
            }
            std::fclose(c);
        }
        if (std::FILE* st = std::fopen((base + "/status").c_str(), "r")) {
            char line[256];
            while (std::fgets(line, sizeof line, st)) {
                unsigned long long n = 0;
                // sscanf matches from the start of the line, so the first pattern cannot match the
                // nonvoluntary line. Each line adds its own count, and the two sum in switches.
                if (std::sscanf(line, "voluntary_ctxt_switches: %llu", &n) == 1 ||
                    std::sscanf(line, "nonvoluntary_ctxt_switches: %llu", &n) == 1)
                    t.switches += double(n);
            }
            std::fclose(st);
        }
        out.push_back(t);
    }
    closedir(dir);
    return out;
}

// Readings are joined by thread id, so a thread that started or ended in between is in one list
// only and drops out. Requiring more runs than before also keeps the division by t.runs below from
// being by zero.
std::string DescribeThreads(const std::vector<ThreadTimes>& before, const std::vector<ThreadTimes>& after,
                            double seconds) {
    std::vector<ThreadTimes> d;
    for (const ThreadTimes& a : after)
        for (const ThreadTimes& b : before)
            if (a.tid == b.tid && a.runs > b.runs) {
                ThreadTimes t = a;
                t.cpuNs -= b.cpuNs;
                t.runs -= b.runs;
                t.switches -= b.switches;
                d.push_back(t);
            }
    std::sort(d.begin(), d.end(), [](const ThreadTimes& x, const ThreadTimes& y) { return x.cpuNs > y.cpuNs; });
    std::string out;
    // For example, 50 ms of CPU in 100 runs over 2 seconds prints 25 ms CPU/s, 50 runs/s and 500
    // us per run.
    for (const ThreadTimes& t : d)
        out += Format("    thread %d %s: %.3f ms CPU/s, %.1f runs/s, %.1f us per run\n", t.tid, t.name.c_str(),
                      t.cpuNs / 1e6 / seconds, t.runs / seconds, t.cpuNs / 1e3 / t.runs);
    return out;
}

// Both seconds and streams are divisors and must not be zero. Four threads of one name using 40 ms
// each over 2 seconds with 4 streams add 5 apiece, so the group shows 20 ms per second per stream.
std::vector<ThreadKind> GroupThreads(const std::vector<ThreadTimes>& before, const std::vector<ThreadTimes>& after,
                                     double seconds, int streams) {
    std::vector<ThreadKind> kinds;
    for (const ThreadTimes& a : after)
        for (const ThreadTimes& b : before) {
            if (a.tid != b.tid || a.runs <= b.runs) continue;
            auto k = std::find_if(kinds.begin(), kinds.end(), [&](const ThreadKind& x) { return x.name == a.name; });
            if (k == kinds.end()) {
                kinds.push_back({a.name, 0, 0, 0});
                // push_back may move the elements, so the iterator is taken again.
                k = kinds.end() - 1;
            }
            ++k->threads;
            k->cpuMsPerSecond += (a.cpuNs - b.cpuNs) / 1e6 / seconds / streams;
            k->wakeupsPerSecond += (a.switches - b.switches) / seconds / streams;
        }
    std::sort(kinds.begin(), kinds.end(),
              [](const ThreadKind& x, const ThreadKind& y) { return x.cpuMsPerSecond > y.cpuMsPerSecond; });
    return kinds;
}

int ThreadCount() {
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return -1;
    int n = 0;
    while (dirent* e = readdir(dir))
        if (e->d_name[0] != '.') ++n;
    closedir(dir);
    return n;
}

double LoadAverage1() {
    double load[1] = {-1};
    return getloadavg(load, 1) == 1 ? load[0] : -1;
}

namespace {
// Gives every thread of the process the cores listed.
void PinAllThreads(const std::vector<int>& cores) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cores) CPU_SET(c, &set);
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return;
    // An affinity mask belongs to one thread, so each thread id gets its own call.
    while (dirent* e = readdir(dir))
        if (e->d_name[0] != '.') sched_setaffinity(std::atoi(e->d_name), sizeof set, &set);
    closedir(dir);
}
}  // namespace

// The saved cores are in ascending order and are searched from the top, each find going in at the
// front: a mask of 0 to 7 gives 6,7. If the mask cannot be read, both lists stay empty and nothing
// is pinned.
PinnedToTwoCores::PinnedToTwoCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) m_saved.push_back(c);
    // Cores 0 and 1 are left to the machine's own work.
    for (auto c = m_saved.rbegin(); c != m_saved.rend() && m_cores.size() < 2; ++c)
        if (*c > 1) m_cores.insert(m_cores.begin(), *c);
    if (m_cores.size() < 2) {
        // A mask of 0 to 2 offers only core 2. Clearing the list makes Pinned() false, so the
        // destructor changes no masks.
        m_cores.clear();
        return;
    }
    PinAllThreads(m_cores);
}

PinnedToTwoCores::~PinnedToTwoCores() {
    if (Pinned()) PinAllThreads(m_saved);
}

std::string PinnedToTwoCores::Describe() const {
    if (!Pinned()) return "not pinned: fewer than two cores above 1 in the mask";
    // The constructor leaves either two cores or none, so both indexes are valid here.
    return Format("%d,%d", m_cores[0], m_cores[1]);
}

void SleepMicros(int64 us) {
    if (us > 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
}

std::string Format(const char* format, ...) {
    // Text beyond 511 characters is cut off, so longer output is built by joining several results.
    char buf[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    return buf;
}

std::string RenderTable(const std::vector<Row>& rows, bool markdown) {
    const std::vector<std::string> head = {"figure", "measured", "baseline", "ratio", "target", "result"};
    auto cells = [](const Row& r) {
        return std::vector<std::string>{r.figure, r.measured, r.baseline, r.ratio, r.target, r.verdict};
    };
    std::vector<std::size_t> width(head.size());
    for (std::size_t i = 0; i < head.size(); ++i) width[i] = head[i].size();
    // All rows are measured before any is written, because the padding below subtracts a cell's
    // size from its column width, and that unsigned difference must not go below zero.
    for (const Row& r : rows) {
        const auto c = cells(r);
        for (std::size_t i = 0; i < c.size(); ++i) width[i] = std::max(width[i], c[i].size());
    }
    std::string out;
    // In plain text the padding after the last filled cell is trimmed, stopping at the previous
    // line's newline. A Markdown line ends in a bar, so nothing is trimmed there.
    auto line = [&](const std::vector<std::string>& c) {
        for (std::size_t i = 0; i < c.size(); ++i) {
            out += markdown ? "| " : (i ? "  " : "");
            out += c[i] + std::string(width[i] - c[i].size(), ' ');
            if (markdown) out += " ";
        }
        if (markdown) out += "|";
        while (!out.empty() && out.back() == ' ') out.pop_back();
        out += "\n";
    };
    line(head);
    // Markdown recognises a table by the row of dashes under its header.
    std::vector<std::string> rule;
    for (std::size_t w : width) rule.push_back(std::string(w, markdown ? '-' : '='));
    line(rule);
    for (const Row& r : rows) line(cells(r));
    return out;
}

}  // namespace Bench
