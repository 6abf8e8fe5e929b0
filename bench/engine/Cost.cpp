// SPDX-License-Identifier: MIT
// Cost: CPU time of the whole process per minute of playback, against a
// bare loop that makes the wake-ups the design prescribes and nothing else.
//
// The engine runs with a video stream only (free clock), a renderer that
// only counts, and no observer; the window starts half a second after
// Playing, so start-up is excluded. The baseline has a timer thread that
// ticks every half frame duration (the engine's sync period) and signals a
// waiting thread, and a second timer thread ticking every 16 ms (the
// position timer), each computing its next deadline after its tick as the
// engine's timer does. The on-time pacing is measured as a host runs it,
// with one observer subscribed and pictures drawn once, against the
// GStreamer peer playing the same rate in the same process.
#include <condition_variable>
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

struct CostFigure {
    double cpuPerMinute = 0;
    double wakeupsPerSecond = 0;  // voluntary context switches of the process
    double framesPerSecond = 0;
};

CostFigure Window(int64 seconds, const std::function<std::size_t()>& frames) {
    SleepMicros(500000);
    const std::size_t f0 = frames ? frames() : 0;
    const std::vector<ThreadTimes> ta = ReadThreadTimes();
    const ProcessTimes a = ReadProcessTimes();
    const int64 w0 = NowMicros();
    SleepMicros(seconds * 1000000);
    const ProcessTimes b = ReadProcessTimes();
    const double wall = double(NowMicros() - w0) / 1e6;
    Progress("  threads that ran in the window:\n" + DescribeThreads(ta, ReadThreadTimes(), wall));
    const std::size_t f1 = frames ? frames() : 0;
    CostFigure c;
    c.cpuPerMinute = (b.cpuSeconds - a.cpuSeconds) * 60.0 / wall;
    c.wakeupsPerSecond = double(b.voluntarySwitches - a.voluntarySwitches) / wall;
    c.framesPerSecond = double(f1 - f0) / wall;
    return c;
}

}  // namespace

// N engines at once, each playing as a host plays (OnTime, one observer,
// pictures drawn once): CPU per stream, the engine threads' wake-ups per
// stream and what each kind of engine thread costs one stream.
static void RunCostPerStream(const Settings& s, std::vector<Row>& rows) {
    double single = 0;
    for (int n : {1, 8, 32}) {
        Progress(Format("cost: 25 fps, %d engine%s OnTime with an observer, %lld s", n, n > 1 ? "s" : "",
                        (long long)s.costSeconds));
        RigConfig c;
        c.rate = {25, 1};
        c.durationUs = (s.costSeconds + 6) * 1000000;
        c.predrawn = true;
        c.observer = true;
        c.onTime = true;
        std::vector<std::unique_ptr<Rig>> rigs;
        bool ok = true;
        for (int i = 0; i < n; ++i) {
            rigs.emplace_back(new Rig(c));
            ok = rigs.back()->Bind(std::chrono::seconds(10)) && ok;
        }
        for (auto& r : rigs) r->control->Start();
        for (auto& r : rigs) ok = r->WaitStatus(IPlayerControl::Playing, std::chrono::seconds(10)) && ok;
        SleepMicros(500000);
        std::size_t f0 = 0, f1 = 0;
        for (auto& r : rigs) f0 += r->renderer->Count();
        const std::vector<ThreadTimes> ta = ReadThreadTimes();
        const ProcessTimes a = ReadProcessTimes();
        const int64 w0 = NowMicros();
        SleepMicros(s.costSeconds * 1000000);
        const ProcessTimes b = ReadProcessTimes();
        const double wall = double(NowMicros() - w0) / 1e6;
        const std::vector<ThreadKind> kinds = GroupThreads(ta, ReadThreadTimes(), wall, n);
        for (auto& r : rigs) f1 += r->renderer->Count();
        for (auto& r : rigs) r->control->Stop();
        for (auto& r : rigs) r->WaitStatus(IPlayerControl::Stopped, std::chrono::seconds(10));
        rigs.clear();

        const double cpu = (b.cpuSeconds - a.cpuSeconds) * 60.0 / wall / n;
        if (n == 1) single = cpu;
        double wakeups = 0;
        std::string breakdown;
        for (const ThreadKind& k : kinds) {
            if (k.name.compare(0, 4, "tvx-") != 0) continue;
            wakeups += k.wakeupsPerSecond;
            if (!breakdown.empty()) breakdown += "; ";
            breakdown += Format("%s %.3f s/min %.1f/s", k.name.c_str() + 4, k.cpuMsPerSecond * 60.0 / 1000.0,
                                k.wakeupsPerSecond);
        }
        const std::string who = Format("cost per stream 25 fps OnTime, observer, %d stream%s", n, n > 1 ? "s" : "");
        rows.push_back({who,
                        Format("%.3f s CPU/min, %.1f engine wake-ups/s, %.1f frames/s", cpu, wakeups,
                               double(f1 - f0) / wall / n) +
                            (ok ? "" : ", not all played"),
                        n == 1 ? std::string("(baseline)") : Format("1 stream %.3f s CPU/min", single),
                        n == 1 || single <= 0 ? std::string("1.00") : Format("%.2f", cpu / single), "", ""});
        rows.push_back({who + ": engine threads", breakdown, "", "", "", ""});
    }
}

void RunCost(const Settings& s, std::vector<Row>& rows) {
    for (const boost::rational<int64> rate : {boost::rational<int64>(25, 1), boost::rational<int64>(60, 1)}) {
        const int fps = int(rate.numerator() / rate.denominator());
        const int64 nominalUs = 1000000 * rate.denominator() / rate.numerator();
        const unsigned tickMs = unsigned(nominalUs / 1000) >> 1;

        Progress(Format("cost: %d fps, bare wake-up loop, %lld s", fps, (long long)s.costSeconds));
        CostFigure floor;
        {
            BareWakeLoop<StdSync> loop(tickMs, 16, false);
            floor = Window(s.costSeconds, nullptr);
        }
        rows.push_back({Format("cost %d fps, bare wake-up loop", fps),
                        Format("%.3f s CPU/min, %.0f wake-ups/s", floor.cpuPerMinute, floor.wakeupsPerSecond),
                        "(baseline)", "1.00", "", ""});
        Progress(Format("cost: %d fps, the same with Boost primitives and a reader woken per frame, %lld s", fps,
                        (long long)s.costSeconds));
        CostFigure design;
        {
            BareWakeLoop<BoostSync> loop(tickMs, 16, true);
            design = Window(s.costSeconds, nullptr);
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
            CostFigure engine;
            bool ok = false;
            {
                Rig rig(c);
                if (rig.Bind(std::chrono::seconds(5))) {
                    rig.control->Start();
                    if (rig.WaitStatus(IPlayerControl::Playing, std::chrono::seconds(5))) {
                        ProbeRenderer* r = rig.renderer.get();
                        engine = Window(s.costSeconds, [r] { return r->Count(); });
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
        const PeerRun peer = RunPeer(rate, (s.costSeconds + 1) * 1000000);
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
            CostFigure engine;
            bool ok = false;
            {
                Rig rig(c);
                if (rig.Bind(std::chrono::seconds(5))) {
                    rig.control->Start();
                    if (rig.WaitStatus(IPlayerControl::Playing, std::chrono::seconds(5))) {
                        ProbeRenderer* r = rig.renderer.get();
                        engine = Window(s.costSeconds, [r] { return r->Count(); });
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
