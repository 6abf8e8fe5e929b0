// SPDX-License-Identifier: MIT
// Scale: 1, 8 and 32 engines in one process, each playing a 30 fps clip
// (video, free clock, a recording renderer): total CPU, p99 lateness over
// all engines and the threads each engine adds. Memory: one engine playing
// a clip with sound, resident size after a first and a second interval.
// Threads: run by the benchmark's main thread.
#include <memory>
#include <set>

#include "Phases.h"
#include "Rig.h"

namespace Bench {

namespace {
// Threads a playing engine is designed to have: job worker, reader,
// presentation, sync timer and position timer.
constexpr int kDesignThreads = 5;
// Upper limit on each wait for a status; a wait that runs out clears `ok` or is ignored, so a
// stuck engine delays the run without hanging it.
constexpr std::chrono::milliseconds kTimeout{10000};
}  // namespace

// Runs each pacing with 1, 8 and then 32 engines and adds three rows per run. The single engine
// has to come first, because its CPU figure is the baseline for the larger runs of the same
// pacing.
void RunScale(const Settings& s, std::vector<Row>& rows) {
    for (bool onTime : {false, true}) {
        double singleCpu = 0;
        for (int n : {1, 8, 32}) {
            Progress(Format("scale: %d engine%s, %s, %lld s", n, n > 1 ? "s" : "", onTime ? "OnTime" : "OnTick",
                            (long long)s.scaleSeconds));
            // Taken while no rig of this run exists, so the later difference counts only threads
            // that appeared since.
            const int threadsBefore = ThreadCount();
            RigConfig c;
            c.rate = {30, 1};
            // Six seconds longer than the measured window, leaving room for start-up and settling
            // before the clip ends.
            c.durationUs = (s.scaleSeconds + 6) * 1000000;
            c.record = true;
            c.playClock = true;
            c.onTime = onTime;
            // Twice the clip's frame count plus 64, so the record list need not reallocate inside
            // Render during the window. With scaleSeconds = 10 that is 30 * 16 * 2 + 64 = 1024.
            c.reserve = std::size_t(30 * (s.scaleSeconds + 6)) * 2 + 64;
            std::vector<std::unique_ptr<Rig>> rigs;
            bool ok = true;
            for (int i = 0; i < n; ++i) {
                rigs.emplace_back(new Rig(c));
                // Bind stands before `&& ok` so that it still runs after an earlier engine failed.
                ok = rigs.back()->Bind(kTimeout) && ok;
            }
            for (auto& r : rigs) r->control->Start();
            for (auto& r : rigs) ok = r->WaitStatus(IPlayerControl::Playing, kTimeout) && ok;
            // Keeps the cost of starting out of the CPU window and lets the engines' threads come
            // up before they are counted.
            SleepMicros(500000);
            const int threadsDuring = ThreadCount();
            const ProcessTimes a = ReadProcessTimes();
            const int64 w0 = NowMicros();
            SleepMicros(s.scaleSeconds * 1000000);
            const ProcessTimes b = ReadProcessTimes();
            const int64 w1 = NowMicros();
            std::vector<double> lateness;
            long long skipped = 0;
            for (auto& r : rigs) {
                // Kept per engine, since all rigs play the same clip and their frame times
                // coincide.
                std::set<int64> seen;
                int64 firstIndex = -1, lastIndex = -1;
                for (const Probe& p : r->renderer->Records()) {
                    if (p.wall < w0 || p.wall > w1 || p.playTime == NoTime || p.frameTime == NoTime) continue;
                    if (!seen.insert(p.frameTime).second) continue;
                    lateness.push_back(double(p.playTime - p.frameTime));
                    const int64 index = r->timing.IndexAt(p.frameTime);
                    if (firstIndex < 0) firstIndex = index;
                    lastIndex = index;
                }
                // Frames spanned minus distinct frames seen: indices 10 to 14 with four of them
                // shown give 5 - 4 = 1 skipped.
                if (firstIndex >= 0) skipped += (lastIndex - firstIndex + 1) - (long long)seen.size();
            }
            for (auto& r : rigs) r->control->Stop();
            for (auto& r : rigs) r->WaitStatus(IPlayerControl::Stopped, kTimeout);
            // Destroys the engines before the next run takes its thread count.
            rigs.clear();

            const double wall = double(w1 - w0) / 1e6;
            // Scaled to a minute of wall time: 3 CPU seconds over a 10 s window become 18.
            const double cpu = (b.cpuSeconds - a.cpuSeconds) * 60.0 / wall;
            if (n == 1) singleCpu = cpu;
            const Summary late = Summarize(lateness);
            const double boundUs = 1e6 / 30.0 / 2.0;
            const double threads = double(threadsDuring - threadsBefore) / n;
            const std::string who = Format("scale %d engine%s %s", n, n > 1 ? "s" : "", onTime ? "OnTime" : "OnTick");
            // Tick pacing: half a frame plus 1 ms; on time: 2 ms.
            const double lateBound = onTime ? 2000.0 : boundUs + 1000.0;
            // The ratio is 1.00 when n engines cost exactly n times the single one, and lower when
            // they share work.
            rows.push_back({who + ": CPU",
                            Format("%.3f s CPU/min (%.3f per engine)", cpu, cpu / n) + (ok ? "" : ", not all played"),
                            n == 1 ? std::string("(baseline)") : Format("%d x 1 engine = %.3f s/min", n, n * singleCpu),
                            singleCpu > 0 ? Format("%.2f", cpu / (n * singleCpu)) : "", "", ""});
            // The ratio is against half a frame, 16.67 ms, in both pacings, while the verdict uses
            // lateBound: 17.67 ms on tick, 2 ms on time. A run with no samples is MISSED.
            rows.push_back({who + ": p99 lateness",
                            Format("%.2f ms, %lld frames skipped", late.p99 / 1000.0, skipped),
                            Format("half frame %.2f ms", boundUs / 1000.0), Format("%.2f", late.p99 / boundUs),
                            Format("<= %.2f ms", lateBound / 1000.0),
                            ok && late.count > 0 && late.p99 <= lateBound ? "ok" : "MISSED"});
            rows.push_back({who + ": threads per engine", Format("%.2f", threads),
                            Format("%d (design)", kDesignThreads),
                            Format("%.2f", threads / kDesignThreads), "", ""});
        }
    }
}

// Leaves `record` off, so the probe only counts renders and its own list cannot pass for engine
// growth. Both rows are added even when the engine fails to play, with zeros.
void RunMemory(const Settings& s, std::vector<Row>& rows) {
    Progress(Format("memory: one engine with sound, %lld s", (long long)s.memorySecondSeconds));
    RigConfig c;
    c.rate = {30, 1};
    c.durationUs = (s.memorySecondSeconds + 10) * 1000000;
    c.audio = true;
    Rig rig(c);
    std::size_t first = 0, second = 0;
    std::size_t framesFirst = 0, framesSecond = 0;
    bool ok = rig.Bind(kTimeout);
    if (ok) {
        rig.control->Start();
        ok = rig.WaitStatus(IPlayerControl::Playing, kTimeout);
    }
    const int64 t0 = NowMicros();
    if (ok) {
        // Both sleeps aim at a moment counted from t0, so time spent sampling does not push the
        // second reading later.
        SleepMicros(t0 + s.memoryFirstSeconds * 1000000 - NowMicros());
        first = ResidentBytes();
        framesFirst = rig.renderer->Count();
        SleepMicros(t0 + s.memorySecondSeconds * 1000000 - NowMicros());
        second = ResidentBytes();
        framesSecond = rig.renderer->Count();
        // Checked before Stop: an engine that left Playing during the interval makes the result
        // MISSED, whatever its memory did.
        ok = rig.Status() == IPlayerControl::Playing;
        rig.control->Stop();
        rig.WaitStatus(IPlayerControl::Stopped, kTimeout);
    }
    const double mib = 1024.0 * 1024.0;
    // Subtracted as doubles because the unsigned sizes would wrap if memory shrank; negative
    // growth passes the bound.
    const double growth = double(second) - double(first);
    rows.push_back({Format("memory 1 engine after %lld s", (long long)s.memoryFirstSeconds),
                    Format("%.2f MiB resident, %zu frames shown", double(first) / mib, framesFirst), "(baseline)",
                    "1.00", "", ""});
    rows.push_back({Format("memory 1 engine after %lld s", (long long)s.memorySecondSeconds),
                    Format("%.2f MiB resident (%+.0f KiB), %zu frames shown", double(second) / mib, growth / 1024.0,
                           framesSecond),
                    Format("%.2f MiB", double(first) / mib), first ? Format("%.3f", double(second) / double(first)) : "",
                    "flat: growth < 256 KiB", ok && growth < 256.0 * 1024.0 ? "ok" : "MISSED"});
}

}  // namespace Bench
