// SPDX-License-Identifier: MIT
// engine_bench: plays synthetic media through the engine in real time and
// prints one table of presentation lateness, audio-video offset, CPU cost,
// command latency, scale, memory, playback at a rate and first-frame
// lateness, each beside a baseline or the GStreamer peer measured in the
// same run. Progress goes to stderr, the table to stdout, per-frame lateness to
// <out>/lateness.csv. Run with --help for the options.
// Threads: the main thread parses the options and runs the phases one
// after another.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "Phases.h"
#include "Rig.h"

using namespace Bench;

namespace {

// These are the names --only accepts. The wanted() calls in main and the usage text repeat them as
// separate literals, so a phase that is added or renamed has to change in all three places.
const char* const kPhases[] = {"lateness", "cost", "commands", "scale", "memory", "rate", "startup"};

const char* kUsage =
    "usage: engine_bench [options]\n"
    "  --out DIR            directory for lateness.csv (default: the executable's directory)\n"
    "  --only LIST          comma-separated phases: lateness,cost,commands,scale,memory,rate,startup (default: all)\n"
    "  --long               memory after 1 and 10 minutes (default: after 10 s and 1 minute)\n"
    "  --quick              short windows for a smoke run (figures are rough)\n"
    "  --seconds N          N seconds per lateness, cost and scale run (half of it for the rate rows\n"
    "                       beside the peer and the first-frame clips)\n"
    "  --markdown           print the table as Markdown\n"
    "  --help               this text\n";

std::string ExecutableDir() {
    char path[4096];
    // readlink writes no terminating NUL and cuts a long path silently, so one byte is held back
    // for the terminator set below.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    path[n] = '\0';
    std::string s(path);
    const auto slash = s.rfind('/');
    // A path of /opt/b/engine_bench gives /opt/b, with no trailing slash.
    return slash == std::string::npos ? "." : s.substr(0, slash);
}

}  // namespace

namespace Bench {
void Progress(const std::string& line) {
    std::fprintf(stderr, "[engine_bench] %s\n", line.c_str());
    std::fflush(stderr);
}
}  // namespace Bench

int main(int argc, char** argv) {
    Settings s;
    s.outDir = ExecutableDir();
    // Left empty, this means every phase. As a set it also ignores repeated names and the order
    // they were typed in, since main fixes the running order.
    std::set<std::string> only;
    bool markdown = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // An option that needs a value but comes last fails the i + 1 < argc test, falls through
        // to the final else and is reported as unknown.
        if (a == "--out" && i + 1 < argc) {
            s.outDir = argv[++i];
        } else if (a == "--only" && i + 1 < argc) {
            std::string list = argv[++i];
            std::size_t pos = 0;
            // For "cost,rate" the first pass takes "cost" and moves pos to 5, and the second finds
            // no comma, takes "rate" and breaks. The test is <= so that an empty list or a
            // trailing comma still yields an empty name, which is rejected as unknown.
            while (pos <= list.size()) {
                const std::size_t comma = list.find(',', pos);
                const std::string name = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
                bool known = false;
                for (const char* p : kPhases) known |= name == p;
                if (!known) {
                    std::fprintf(stderr, "engine_bench: unknown phase '%s'\n%s", name.c_str(), kUsage);
                    return 2;
                }
                only.insert(name);
                if (comma == std::string::npos) break;
                pos = comma + 1;
            }
        } else if (a == "--long") {
            // Options apply from left to right and the later one wins: --quick --long keeps these
            // memory times with the other windows short, while --long --quick ends with 3 and 8
            // seconds.
            s.memoryFirstSeconds = 60;
            s.memorySecondSeconds = 600;
        } else if (a == "--quick") {
            s.latenessSeconds = 3;
            s.costSeconds = 3;
            s.trials = 20;
            s.scaleSeconds = 2;
            s.memoryFirstSeconds = 3;
            s.memorySecondSeconds = 8;
        } else if (a == "--seconds" && i + 1 < argc) {
            // atoll returns 0 for text that doesn't start with a number, so the check below
            // rejects it along with zero and negative values.
            const long long n = std::atoll(argv[++i]);
            if (n < 1) {
                std::fprintf(stderr, "engine_bench: --seconds needs a number of seconds\n%s", kUsage);
                return 2;
            }
            // The memory times and the trial count keep their values here.
            s.latenessSeconds = s.costSeconds = s.scaleSeconds = n;
        } else if (a == "--markdown") {
            markdown = true;
        } else if (a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        } else {
            std::fprintf(stderr, "engine_bench: unknown option '%s'\n%s", a.c_str(), kUsage);
            return 2;
        }
    }
    auto wanted = [&](const char* phase) { return only.empty() || only.count(phase) > 0; };

    const double loadBefore = LoadAverage1();
    const int64 t0 = NowMicros();
    std::vector<Row> rows;
    if (wanted("lateness")) RunLateness(s, rows);
    if (wanted("cost")) RunCost(s, rows);
    if (wanted("commands")) RunCommands(s, rows);
    if (wanted("scale")) RunScale(s, rows);
    if (wanted("memory")) RunMemory(s, rows);
    if (wanted("rate")) RunRate(s, rows);
    if (wanted("startup")) RunStartup(s, rows);
    const double loadAfter = LoadAverage1();

    int missed = 0;
    // The comparison adds 1 or 0, and only a verdict of exactly "MISSED" counts.
    for (const Row& r : rows) missed += r.verdict == "MISSED";
    std::printf("engine_bench: %u cores, load average %.2f before and %.2f after, %.0f s\n",
                std::thread::hardware_concurrency(), loadBefore, loadAfter, double(NowMicros() - t0) / 1e6);
    std::fputs(RenderTable(rows, markdown).c_str(), stdout);
    std::printf("%d target%s missed\n", missed, missed == 1 ? "" : "s");
    // Missed targets don't change the exit status, so a script has to read the printed count; 2 is
    // returned for bad options.
    return 0;
}
