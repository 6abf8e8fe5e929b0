// SPDX-License-Identifier: MIT
// Cost: CPU time of the whole process per minute of playback, against a
// bare loop that makes the wake-ups the design prescribes and nothing else,
// and against the GStreamer peer.
//
// The engine runs with a video stream only (free clock), a renderer that
// only counts, and no observer; the window starts half a second after
// Playing, so start-up is excluded. The baseline has a timer thread that
// ticks every half frame duration (the engine's sync period) and signals a
// waiting thread, and a second timer thread ticking every 16 ms (the
// position timer), each computing its next deadline after its tick as the
// engine's timer does. The on-time pacing is measured as a host runs it,
// with one observer subscribed and pictures drawn once, against the
// GStreamer peer playing the same rate in the same process; and per stream,
// 1, 8 and 32 engines against as many peer pipelines in one process (32 also
// with the process pinned to two cores, and with sound), with the CPU and
// wake-ups of each kind of thread.
//
// Threads: run by the benchmark's main thread; the floors' own threads are
// described at BareWakeLoop.
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include "GstPeer.h"
#include "Phases.h"
#include "Rig.h"

namespace Bench {

namespace {

// The floor: a ticker that signals a waiting thread every tick, and a
// position timer; optionally a reader woken every second tick, as the
// engine's reader is woken once per frame. Sync chooses the primitives:
// the standard library's, or Boost's (which the engine is built on).
// Threads: the tickers wait on m_quitCond with deadlines; the waiters wait
// on their own condition. m_mutex guards every flag.
struct StdSync {
    using Mutex = std::mutex;
    using Cond = std::condition_variable;
    using Lock = std::unique_lock<std::mutex>;
    using Clock = std::chrono::steady_clock;
    static Clock::time_point After(unsigned ms) { return Clock::now() + std::chrono::milliseconds(ms); }
    static bool WaitUntil(Cond& c, Lock& l, Clock::time_point t) { return c.wait_until(l, t) == std::cv_status::timeout; }
};
struct BoostSync {
    using Mutex = boost::mutex;
    using Cond = boost::condition_variable;
    using Lock = boost::unique_lock<boost::mutex>;
    using Clock = boost::chrono::steady_clock;
    static Clock::time_point After(unsigned ms) { return Clock::now() + boost::chrono::milliseconds(ms); }
    static bool WaitUntil(Cond& c, Lock& l, Clock::time_point t) { return c.wait_until(l, t) == boost::cv_status::timeout; }
};

template <class Sync>
class BareWakeLoop {
public:
    BareWakeLoop(unsigned tickMs, unsigned positionMs, bool reader) : m_reader(reader) {
        m_threads.emplace_back([this] { Wait(m_tickCond, m_tickSignalled); });
        if (reader) m_threads.emplace_back([this] { Wait(m_readCond, m_readSignalled); });
        m_threads.emplace_back([this, tickMs] { Tick(tickMs, true); });
        m_threads.emplace_back([this, positionMs] { Tick(positionMs, false); });
    }
    ~BareWakeLoop() {
        {
            typename Sync::Lock lock(m_mutex);
            m_quit = true;
        }
        m_quitCond.notify_all();
        m_tickCond.notify_all();
        m_readCond.notify_all();
        for (std::thread& t : m_threads) t.join();
    }

private:
    void Tick(unsigned periodMs, bool signal) {
        typename Sync::Lock lock(m_mutex);
        unsigned ticks = 0;
        while (!m_quit) {
            const auto deadline = Sync::After(periodMs);
            while (!m_quit && !Sync::WaitUntil(m_quitCond, lock, deadline)) {
            }
            if (m_quit) return;
            if (!signal) continue;
            m_tickSignalled = true;
            m_tickCond.notify_one();
            if (m_reader && (++ticks % 2) == 0) {
                m_readSignalled = true;
                m_readCond.notify_one();
            }
        }
    }
    void Wait(typename Sync::Cond& cond, bool& signalled) {
        typename Sync::Lock lock(m_mutex);
        while (!m_quit) {
            while (!m_quit && !signalled) cond.wait(lock);
            signalled = false;
        }
    }

    const bool m_reader;
    typename Sync::Mutex m_mutex;
    typename Sync::Cond m_quitCond, m_tickCond, m_readCond;
    bool m_quit = false, m_tickSignalled = false, m_readSignalled = false;
    std::vector<std::thread> m_threads;  // started last, joined by the destructor
};

// One per-stream case: how many streams play at once, whether the process
// is pinned to two cores meanwhile, and whether each has sound (the engine's
// clock-driven audio renderer as its clock; the peer's tone branch).
struct StreamCase {
    int streams;
    bool pinned;
    bool audio;
};
const StreamCase kStreamCases[] = {{1, false, false}, {8, false, false}, {32, false, false},
                                   {32, true, false},  {1, false, true},  {32, false, true}};

// A cost window over streams already playing: CPU per stream and what each
// kind of thread cost one stream. The window starts half a second after the
// call, so start-up is excluded; the per-thread lines go to stderr.
struct StreamWindow {
    double cpuPerMinute = 0;      // per stream
    double wakeupsPerSecond = 0;  // voluntary context switches of the process
    double framesPerSecond = 0;   // per stream
    std::vector<ThreadKind> kinds;
};

StreamWindow MeasureStreams(int64 seconds, int streams, const std::function<std::size_t()>& frames) {
    SleepMicros(500000);
    const std::size_t f0 = frames ? frames() : 0;
    const std::vector<ThreadTimes> ta = ReadThreadTimes();
    const ProcessTimes a = ReadProcessTimes();
    const int64 w0 = NowMicros();
    SleepMicros(seconds * 1000000);
    const ProcessTimes b = ReadProcessTimes();
    const double wall = double(NowMicros() - w0) / 1e6;
    const std::vector<ThreadTimes> tb = ReadThreadTimes();
    Progress("  threads that ran in the window:\n" + DescribeThreads(ta, tb, wall));
    StreamWindow w;
    w.kinds = GroupThreads(ta, tb, wall, streams);
    w.cpuPerMinute = (b.cpuSeconds - a.cpuSeconds) * 60.0 / wall / streams;
    w.wakeupsPerSecond = double(b.voluntarySwitches - a.voluntarySwitches) / wall;
    w.framesPerSecond = frames ? double(frames() - f0) / wall / streams : 0;
    return w;
}

// The engine's own threads are named tvx-*; the kit's audio renderer (the
// host's side, like the peer's audio sink) names its thread alike.
const char* const kKitAudioThread = "tvx-clock-audio";
bool EngineThread(const std::string& name) { return name.compare(0, 4, "tvx-") == 0 && name != kKitAudioThread; }

std::string MainThreadName() {
    std::string name;
    if (std::FILE* f = std::fopen("/proc/self/comm", "r")) {
        char buf[64] = {0};
        if (std::fgets(buf, sizeof buf, f)) name = buf;
        std::fclose(f);
    }
    while (!name.empty() && name.back() == '\n') name.pop_back();
    return name;
}

// The threads' lines "name cpu s/min wake-ups/s; ...", and the wake-ups per
// second of those that `counted` accepts.
std::string Breakdown(const std::vector<ThreadKind>& kinds, const std::string& mainName,
                      const std::function<bool(const std::string&)>& counted, double* wakeups) {
    std::string out;
    *wakeups = 0;
    for (const ThreadKind& k : kinds) {
        if (counted(k.name)) *wakeups += k.wakeupsPerSecond;
        const std::string name = k.name == kKitAudioThread ? "kit audio renderer"
                                 : EngineThread(k.name) ? k.name.substr(4)
                                 : k.name == mainName   ? "main"
                                                        : k.name;
        if (!out.empty()) out += "; ";
        out += Format("%s %.3f s/min %.1f/s", name.c_str(), k.cpuMsPerSecond * 60.0 / 1000.0, k.wakeupsPerSecond);
    }
    return out;
}

// N engines (OnTime, one observer, pictures drawn once) and, just before,
// N peer pipelines with their one picture drawn once, in one process: CPU
// and wake-ups per stream side by side, and what each kind of thread costs
// one stream. The engine's wake-ups are its own threads' (tvx-*); the
// peer's, every thread but the main one.
void RunCostPerStream(const Settings& s, std::vector<Row>& rows) {
    const std::string mainName = MainThreadName();
    for (const boost::rational<int64> rate : {boost::rational<int64>(25, 1), boost::rational<int64>(60, 1)}) {
        const int fps = int(rate.numerator() / rate.denominator());
        // The position timer's 62 ticks a second (16 ms), and 1.2 wake-ups per frame.
        const double wakeupTarget = 62.0 + 1.2 * fps;
        for (const StreamCase& k : kStreamCases) {
            const int n = k.streams;
            std::unique_ptr<PinnedToTwoCores> pin;
            if (k.pinned) pin.reset(new PinnedToTwoCores());
            const std::string what =
                Format("%d fps, %d stream%s", fps, n, n > 1 ? "s" : "") + (k.audio ? ", audio clock" : "") +
                (pin ? ", pinned to cores " + pin->Describe() : "");
            Progress(Format("cost per stream: %s, GStreamer peer, %lld s", what.c_str(), (long long)s.costSeconds));
            StreamWindow peer;
            std::string peerError;
            {
                PeerConfig pc;
                pc.rate = rate;
                pc.durationUs = (s.costSeconds + 3) * 1000000;
                pc.drawnOnce = true;
                pc.audio = k.audio;
                std::vector<std::unique_ptr<PeerPipeline>> pipelines;
                for (int i = 0; i < n && peerError.empty(); ++i) {
                    pipelines.emplace_back(new PeerPipeline(pc));
                    if (!pipelines.back()->Ready()) peerError = pipelines.back()->Error();
                }
                for (auto& p : pipelines)
                    if (peerError.empty() && !p->Play()) peerError = p->Error();
                if (peerError.empty()) peer = MeasureStreams(s.costSeconds, n, nullptr);
            }
            Progress(Format("cost per stream: %s, engine OnTime with an observer, %lld s", what.c_str(),
                            (long long)s.costSeconds));
            RigConfig c;
            c.rate = rate;
            c.durationUs = (s.costSeconds + 6) * 1000000;
            c.predrawn = true;
            c.observer = true;
            c.onTime = true;
            c.audio = k.audio;
            StreamWindow engine;
            bool ok = true;
            {
                std::vector<std::unique_ptr<Rig>> rigs;
                for (int i = 0; i < n; ++i) {
                    rigs.emplace_back(new Rig(c));
                    ok = rigs.back()->Bind(std::chrono::seconds(10)) && ok;
                }
                for (auto& r : rigs) r->control->Start();
                for (auto& r : rigs) ok = r->WaitStatus(IPlayerControl::Playing, std::chrono::seconds(10)) && ok;
                engine = MeasureStreams(s.costSeconds, n, [&rigs] {
                    std::size_t f = 0;
                    for (auto& r : rigs) f += r->renderer->Count();
                    return f;
                });
                for (auto& r : rigs) r->control->Stop();
                for (auto& r : rigs) r->WaitStatus(IPlayerControl::Stopped, std::chrono::seconds(10));
            }
            pin.reset();

            double engineWakeups = 0, peerWakeups = 0;
            const std::string engineThreads = Breakdown(
                engine.kinds, mainName, EngineThread, &engineWakeups);
            const std::string peerThreads = Breakdown(
                peer.kinds, mainName, [&mainName](const std::string& t) { return t != mainName; }, &peerWakeups);
            const bool peerOk = peerError.empty() && peer.cpuPerMinute > 0;
            const double ratio = peerOk ? engine.cpuPerMinute / peer.cpuPerMinute : 0;
            const std::string who = "cost per stream " + what;
            rows.push_back({who + ": engine OnTime, observer",
                            Format("%.3f s CPU/min, %.1f engine wake-ups/s, %.1f frames/s", engine.cpuPerMinute,
                                   engineWakeups, engine.framesPerSecond) +
                                (ok ? "" : ", not all played"),
                            peerOk ? Format("peer %.3f s CPU/min, %.1f wake-ups/s", peer.cpuPerMinute, peerWakeups)
                                   : "peer: " + peerError,
                            peerOk ? Format("%.2f of the peer", ratio) : std::string(""),
                            Format("CPU <= 1.2 x peer, wake-ups <= %.0f/s", wakeupTarget),
                            // Without the peer built in, the wake-ups alone are judged.
                            ok && (PeerBuilt() ? peerOk && ratio <= 1.2 : true) && engineWakeups <= wakeupTarget
                                ? "ok"
                                : "MISSED"});
            rows.push_back({who + ": engine threads", engineThreads, "", "", "", ""});
            rows.push_back({who + ": peer threads", peerOk ? peerThreads : std::string("not measured"), "", "", "",
                            ""});
        }
    }
}

}  // namespace

void RunCost(const Settings& s, std::vector<Row>& rows) {
    for (const boost::rational<int64> rate : {boost::rational<int64>(25, 1), boost::rational<int64>(60, 1)}) {
        const int fps = int(rate.numerator() / rate.denominator());
        const int64 nominalUs = 1000000 * rate.denominator() / rate.numerator();
        const unsigned tickMs = unsigned(nominalUs / 1000) >> 1;

        Progress(Format("cost: %d fps, bare wake-up loop, %lld s", fps, (long long)s.costSeconds));
        StreamWindow floor;
        {
            BareWakeLoop<StdSync> loop(tickMs, 16, false);
            floor = MeasureStreams(s.costSeconds, 1, nullptr);
        }
        rows.push_back({Format("cost %d fps, bare wake-up loop", fps),
                        Format("%.3f s CPU/min, %.0f wake-ups/s", floor.cpuPerMinute, floor.wakeupsPerSecond),
                        "(baseline)", "1.00", "", ""});
        Progress(Format("cost: %d fps, the same with Boost primitives and a reader woken per frame, %lld s", fps,
                        (long long)s.costSeconds));
        StreamWindow design;
        {
            BareWakeLoop<BoostSync> loop(tickMs, 16, true);
            design = MeasureStreams(s.costSeconds, 1, nullptr);
        }
        rows.push_back({Format("cost %d fps, Boost floor: same + reader wake per frame", fps),
                        Format("%.3f s CPU/min, %.0f wake-ups/s", design.cpuPerMinute, design.wakeupsPerSecond),
                        Format("%.3f s CPU/min", floor.cpuPerMinute),
                        floor.cpuPerMinute > 0 ? Format("%.2f", design.cpuPerMinute / floor.cpuPerMinute) : "", "", ""});

        for (bool predrawn : {false, true}) {
            Progress(Format("cost: %d fps, engine%s, %lld s", fps, predrawn ? " (pre-drawn pictures)" : "",
                            (long long)s.costSeconds));
            RigConfig c;
            c.rate = rate;
            c.durationUs = (s.costSeconds + 5) * 1000000;
            c.predrawn = predrawn;
            StreamWindow engine;
            bool ok = false;
            {
                Rig rig(c);
                if (rig.Bind(std::chrono::seconds(5))) {
                    rig.control->Start();
                    if (rig.WaitStatus(IPlayerControl::Playing, std::chrono::seconds(5))) {
                        ProbeRenderer* r = rig.renderer.get();
                        engine = MeasureStreams(s.costSeconds, 1, [r] { return r->Count(); });
                        ok = true;
                    }
                    rig.control->Stop();
                    rig.WaitStatus(IPlayerControl::Stopped, std::chrono::seconds(5));
                }
            }
            const double ratio = floor.cpuPerMinute > 0 ? engine.cpuPerMinute / floor.cpuPerMinute : 0;
            rows.push_back({Format("cost %d fps, engine, %s", fps,
                                   predrawn ? "pictures drawn once" : "kit stream drawing each frame"),
                            ok ? Format("%.3f s CPU/min, %.0f wake-ups/s, %.1f frames/s", engine.cpuPerMinute,
                                        engine.wakeupsPerSecond, engine.framesPerSecond)
                               : std::string("did not play"),
                            Format("%.3f s CPU/min", floor.cpuPerMinute),
                            Format("%.2f (%.2f of the Boost floor)", ratio,
                                   design.cpuPerMinute > 0 ? engine.cpuPerMinute / design.cpuPerMinute : 0.0),
                            "<= 1.20",
                            ok && ratio <= 1.2 ? "ok" : "MISSED"});
        }

        // As a host plays: one observer, pictures drawn once; both pacings
        // and the peer, one after the other.
        Progress(Format("cost: %d fps, GStreamer peer, %lld s", fps, (long long)s.costSeconds));
        PeerConfig pc;
        pc.rate = rate;
        pc.durationUs = (s.costSeconds + 1) * 1000000;
        const PeerRun peer = RunPeer(pc);
        const bool peerOk = peer.built && peer.ok && peer.cpuPerMinute > 0;
        rows.push_back({Format("cost %d fps, GStreamer peer", fps),
                        peerOk ? Format("%.3f s CPU/min", peer.cpuPerMinute) : peer.error, "(peer)", "", "", ""});
        const double peerTarget = fps <= 25 ? 1.5 : 1.2;
        for (bool onTime : {false, true}) {
            Progress(Format("cost: %d fps, engine %s with an observer, %lld s", fps, onTime ? "OnTime" : "OnTick",
                            (long long)s.costSeconds));
            RigConfig c;
            c.rate = rate;
            c.durationUs = (s.costSeconds + 5) * 1000000;
            c.predrawn = true;
            c.observer = true;
            c.onTime = onTime;
            StreamWindow engine;
            bool ok = false;
            {
                Rig rig(c);
                if (rig.Bind(std::chrono::seconds(5))) {
                    rig.control->Start();
                    if (rig.WaitStatus(IPlayerControl::Playing, std::chrono::seconds(5))) {
                        ProbeRenderer* r = rig.renderer.get();
                        engine = MeasureStreams(s.costSeconds, 1, [r] { return r->Count(); });
                        ok = true;
                    }
                    rig.control->Stop();
                    rig.WaitStatus(IPlayerControl::Stopped, std::chrono::seconds(5));
                }
            }
            const double ratio = peerOk ? engine.cpuPerMinute / peer.cpuPerMinute : 0;
            rows.push_back({Format("cost %d fps, engine %s, observer, pictures drawn once", fps,
                                   onTime ? "OnTime" : "OnTick"),
                            ok ? Format("%.3f s CPU/min, %.0f wake-ups/s, %.1f frames/s", engine.cpuPerMinute,
                                        engine.wakeupsPerSecond, engine.framesPerSecond)
                               : std::string("did not play"),
                            peerOk ? Format("peer %.3f s CPU/min", peer.cpuPerMinute) : std::string("no peer"),
                            peerOk ? Format("%.2f of the peer", ratio) : std::string(""),
                            onTime ? Format("<= %.1f x peer", peerTarget) : std::string(""),
                            onTime ? (ok && peerOk && ratio <= peerTarget ? "ok" : "MISSED") : ""});
        }
    }
    RunCostPerStream(s, rows);
}

}  // namespace Bench
