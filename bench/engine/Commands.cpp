// SPDX-License-Identifier: MIT
// Command latency: from the host's call to the moment its effect is seen.
//   Start -> Playing published, Stop (a pause) -> Stopped published,
//   SetPosition while playing -> the frame at the target rendered,
//   GoToNextFrame while paused -> its Render.
// The engine plays the kit's 25 fps clip with its tone through the
// clock-driven audio renderer. The seeks are measured twice: with the kit's
// stream, which draws every picture it reads, and with the pictures drawn
// once, which shows what the drawing adds. The baseline is a bare
// post-to-run on a job executor of the engine's kind: the time from AddJob
// to the job running. Times are stamped by the thread that sees the effect
// (the observer's or renderer's record), so how the main thread waits does
// not enter them.
// Threads: run by the benchmark's main thread; StampJob runs on the
// executor's worker.
#include <future>
#include <memory>
#include <random>

#include "Phases.h"
#include "Rig.h"

namespace Bench {

namespace {

using Tavrix::Player::CJobExecutor;
using Tavrix::Player::ThreadJobBase;
constexpr std::chrono::milliseconds kTimeout{5000};

// Stamps the time it runs; runs on the executor's worker, read by the poster
// through the promise.
class StampJob : public ThreadJobBase {
public:
    explicit StampJob(std::promise<int64>& ran) : ThreadJobBase("{B3A1E0C4-7D52-4F1B-9E36-2C8A5D7F0B19}"), m_ran(ran) {}
    void Run() override { m_ran.set_value(NowMicros()); }

private:
    std::promise<int64>& m_ran;
};

std::string Pair(const Summary& s) { return Format("p50 %.3f / p99 %.3f ms", s.p50 / 1000.0, s.p99 / 1000.0); }

std::unique_ptr<Rig> MakeRig(int trials, bool predrawn) {
    RigConfig c;
    c.rate = {25, 1};
    c.durationUs = 300 * 1000000LL;
    c.audio = true;
    c.observer = true;
    c.record = true;
    c.predrawn = predrawn;
    c.reserve = std::size_t(4 * trials) + 64;
    return std::unique_ptr<Rig>(new Rig(c));
}

// Seeks to random frames while playing; returns false when one failed.
bool SeekTrials(Rig& rig, int trials, std::vector<double>& out) {
    const std::size_t before = rig.observer.StatusCount();
    rig.control->Start();
    if (rig.observer.WaitForStatus(IPlayerControl::Playing, before, kTimeout) < 0) return false;
    std::mt19937 random(9);
    std::uniform_int_distribution<int64> frame(50, rig.timing.Count() - 500);
    bool ok = true;
    for (int i = 0; i < trials && ok; ++i) {
        const int64 target = rig.timing.Start(frame(random));
        const std::size_t rendered = rig.renderer->Count();
        const int64 t0 = NowMicros();
        rig.control->SetPosition(target);
        Probe p;
        ok = rig.renderer->WaitFor(rendered, [target](const Probe& r) { return r.frameTime == target; }, kTimeout, &p);
        if (ok) out.push_back(double(p.wall - t0));
        SleepMicros(30000);  // play on between seeks
    }
    rig.control->Stop();
    rig.WaitStatus(IPlayerControl::Stopped, kTimeout);
    return ok;
}

}  // namespace

void RunCommands(const Settings& s, std::vector<Row>& rows) {
    Progress(Format("commands: executor post-to-run, %d trials", s.trials));
    std::vector<double> post;
    {
        CJobExecutor executor;
        executor.StartThread(2);
        for (int i = 0; i < s.trials; ++i) {
            std::promise<int64> ran;
            std::future<int64> done = ran.get_future();
            const int64 t0 = NowMicros();
            executor.AddJob(new StampJob(ran), false, false);
            post.push_back(double(done.get() - t0));
            SleepMicros(5000);  // the worker is asleep again, as it is before a command
        }
        executor.StopThread();
    }
    const Summary base = Summarize(post);
    rows.push_back({"executor post-to-run (command baseline)", Pair(base), "(baseline)", "1.00", "", ""});

    std::vector<double> start, stop, seek, seekPredrawn, step;
    std::string failure;
    auto fail = [&](const std::string& what) {
        if (failure.empty()) failure = what;
    };
    {
        std::unique_ptr<Rig> rig = MakeRig(s.trials, false);
        if (!rig->Bind(kTimeout)) fail("binding");
        Progress(Format("commands: Start and Stop, %d trials each", s.trials));
        for (int i = 0; i < s.trials && failure.empty(); ++i) {
            std::size_t before = rig->observer.StatusCount();
            int64 t0 = NowMicros();
            rig->control->Start();
            long at = rig->observer.WaitForStatus(IPlayerControl::Playing, before, kTimeout);
            if (at < 0) {
                fail("Start: no Playing");
                break;
            }
            start.push_back(double(rig->observer.Statuses()[std::size_t(at)].wallTime - t0));
            SleepMicros(40000);
            before = rig->observer.StatusCount();
            t0 = NowMicros();
            rig->control->Stop();
            at = rig->observer.WaitForStatus(IPlayerControl::Stopped, before, kTimeout);
            if (at < 0) {
                fail("Stop: no Stopped");
                break;
            }
            stop.push_back(double(rig->observer.Statuses()[std::size_t(at)].wallTime - t0));
            SleepMicros(10000);
        }

        Progress(Format("commands: GoToNextFrame while paused, %d trials", s.trials));
        for (int i = 0; i < s.trials && failure.empty(); ++i) {
            const std::size_t before = rig->renderer->Count();
            const int64 t0 = NowMicros();
            rig->control->GoToNextFrame();
            Probe p;
            if (!rig->renderer->WaitFor(before, [](const Probe&) { return true; }, kTimeout, &p)) {
                fail("GoToNextFrame: no Render");
                break;
            }
            step.push_back(double(p.wall - t0));
            SleepMicros(5000);
        }

        Progress(Format("commands: SetPosition while playing, %d trials", s.trials));
        if (failure.empty() && !SeekTrials(*rig, s.trials, seek)) fail("SetPosition: the target frame was not rendered");
    }
    {
        Progress(Format("commands: SetPosition while playing, pictures drawn once, %d trials", s.trials));
        std::unique_ptr<Rig> rig = MakeRig(s.trials, true);
        if (!rig->Bind(kTimeout) || !SeekTrials(*rig, s.trials, seekPredrawn))
            fail("SetPosition (pictures drawn once): the target frame was not rendered");
    }

    struct Case {
        const char* name;
        const std::vector<double>* values;
    };
    for (const Case& k : {Case{"Start -> Playing published", &start}, Case{"Stop -> Stopped published", &stop},
                          Case{"SetPosition -> target frame rendered", &seek},
                          Case{"SetPosition, pictures drawn once", &seekPredrawn},
                          Case{"GoToNextFrame -> its Render", &step}}) {
        const Summary m = Summarize(*k.values);
        const bool ok = failure.empty() && int(m.count) >= s.trials && m.p50 < 1000.0 && m.p99 < 5000.0;
        rows.push_back({Format("command %s", k.name),
                        Pair(m) + Format(" (%zu trials)", m.count) + (failure.empty() ? "" : ", " + failure),
                        Pair(base),
                        base.p50 > 0 && base.p99 > 0 ? Format("%.1f / %.1f", m.p50 / base.p50, m.p99 / base.p99) : "",
                        "p50 < 1 ms, p99 < 5 ms", ok ? "ok" : "MISSED"});
    }
}

}  // namespace Bench
