// SPDX-License-Identifier: MIT
// Playback at a rate: the wall time a clip takes at each rate against its
// media duration divided by the rate, with the engine's free clock and with
// the clock-driven audio renderer playing the kit's tone at the rate (pitch
// kept). The time runs from the Playing to the EndOfStream the observer
// stamped on the engine's threads. Beside it, the share of the clip's frames
// shown; the rest were skipped by the lateness rule (at 4x a 60 fps clip is
// due 240 frames a second). Each clip lasts the same wall time at every rate.
//
// Beside the GStreamer peer at the same rate (a rate seek on its pipeline,
// see GstPeer.h), both with one picture drawn once, in the on-time pacing:
// the lateness p99 in wall time (the play clock's lateness divided by the
// rate) and the process's CPU per minute of media played, over a window
// that starts half a second after playing begins.
//
// Threads: run by the benchmark's main thread.
#include <algorithm>
#include <functional>
#include <set>

#include "GstPeer.h"
#include "Phases.h"
#include "Rig.h"

namespace Bench {

namespace {
constexpr std::chrono::milliseconds kTimeout{5000};

// CPU seconds of the process per minute of media over `seconds` of wall
// time, half a second after the call; `position` reads the media position
// (microseconds, negative when unknown).
double CpuPerMediaMinute(int64 seconds, const std::function<int64()>& position) {
    SleepMicros(500000);
    const int64 p0 = position();
    const ProcessTimes a = ReadProcessTimes();
    SleepMicros(seconds * 1000000);
    const ProcessTimes b = ReadProcessTimes();
    const int64 p1 = position();
    const double media = double(p1 - p0) / 1e6;
    return p0 >= 0 && p1 >= 0 && media > 0 ? (b.cpuSeconds - a.cpuSeconds) * 60.0 / media : 0;
}

struct AtRate {
    Summary lateness;  // wall microseconds
    double cpuPerMediaMinute = 0;
    long long shown = 0, frames = 0;
    std::string error;
};

AtRate PeerAtRate(boost::rational<int64> fps, double rate, int64 windowSeconds, int64 durationUs) {
    PeerConfig pc;
    pc.rate = fps;
    pc.durationUs = durationUs;
    pc.drawnOnce = true;
    pc.playbackRate = rate;
    pc.lateness = true;
    PeerPipeline pipeline(pc);
    AtRate r;
    r.frames = Tavrix::Synthetic::FrameTiming::CountFor(fps, durationUs);
    if (!pipeline.Play()) {
        r.error = pipeline.Error();
        return r;
    }
    r.cpuPerMediaMinute = CpuPerMediaMinute(windowSeconds, [&pipeline] { return pipeline.Position(); });
    if (!pipeline.WaitEnd(int64(double(durationUs) / rate) + 20000000)) r.error = pipeline.Error();
    const std::vector<double> lateness = pipeline.Lateness();
    r.lateness = Summarize(lateness);
    r.shown = (long long)lateness.size();
    return r;
}

AtRate EngineAtRate(boost::rational<int64> fps, double rate, int64 windowSeconds, int64 durationUs) {
    RigConfig c;
    c.rate = fps;
    c.durationUs = durationUs;
    c.predrawn = true;
    c.onTime = true;
    c.record = true;
    c.playClock = true;
    c.reserve = std::size_t(Tavrix::Synthetic::FrameTiming::CountFor(fps, durationUs)) * 2 + 64;
    Rig rig(c);
    AtRate r;
    r.frames = rig.timing.Count();
    if (!rig.Bind(kTimeout)) {
        r.error = "binding failed";
        return r;
    }
    rig.SetRate(rate);
    rig.control->Start();
    if (!rig.WaitStatus(IPlayerControl::Playing, kTimeout)) {
        r.error = "did not play";
        return r;
    }
    r.cpuPerMediaMinute = CpuPerMediaMinute(windowSeconds, [&rig] { return rig.PlayPosition(); });
    if (!rig.WaitStatus(IPlayerControl::EndOfStream,
                        std::chrono::milliseconds(int64(double(durationUs) / rate) / 1000) + kTimeout * 4))
        r.error = "no EndOfStream";
    std::vector<double> lateness;
    for (const Probe& p : FirstShowings(rig.renderer->Records()))
        lateness.push_back(double(p.playTime - p.frameTime) / rate);
    r.lateness = Summarize(lateness);
    r.shown = (long long)lateness.size();
    return r;
}

// 25 and 60 fps at 0.5x to 4x, the peer first, then the engine.
void RunRateBesidePeer(const Settings& s, std::vector<Row>& rows) {
    const int64 windowSeconds = std::max<int64>(2, s.costSeconds / 2);
    for (const boost::rational<int64> fps : {boost::rational<int64>(25, 1), boost::rational<int64>(60, 1)}) {
        for (double rate : {0.5, 1.0, 2.0, 4.0}) {
            const int64 durationUs = int64(double(windowSeconds * 1000000 + 1500000) * rate);
            const int f = int(fps.numerator() / fps.denominator());
            Progress(Format("rate: %gx at %d fps beside the GStreamer peer, %lld s", rate, f,
                            (long long)windowSeconds));
            const AtRate peer = PeerAtRate(fps, rate, windowSeconds, durationUs);
            const AtRate engine = EngineAtRate(fps, rate, windowSeconds, durationUs);
            const bool peerOk = peer.error.empty() && peer.cpuPerMediaMinute > 0;
            const std::string who = Format("rate %gx, %d fps, OnTime", rate, f);
            rows.push_back(
                {who + ": lateness",
                 Format("p99 %.2f / max %.2f ms (wall), %lld of %lld shown", engine.lateness.p99 / 1000.0,
                        engine.lateness.max / 1000.0, engine.shown, engine.frames) +
                     (engine.error.empty() ? "" : ", " + engine.error),
                 peerOk ? Format("peer p99 %.2f / max %.2f ms, %lld of %lld shown", peer.lateness.p99 / 1000.0,
                                 peer.lateness.max / 1000.0, peer.shown, peer.frames)
                        : "peer: " + peer.error,
                 peerOk && peer.lateness.p99 > 0 ? Format("%.2f of the peer", engine.lateness.p99 / peer.lateness.p99)
                                                 : std::string(""),
                 "", ""});
            const double ratio = peerOk ? engine.cpuPerMediaMinute / peer.cpuPerMediaMinute : 0;
            rows.push_back({who + ": CPU per minute of media",
                            Format("%.3f s CPU/min of media", engine.cpuPerMediaMinute),
                            peerOk ? Format("peer %.3f s CPU/min of media", peer.cpuPerMediaMinute)
                                   : std::string("no peer"),
                            peerOk ? Format("%.2f of the peer", ratio) : std::string(""), "", ""});
        }
    }
}

}  // namespace

void RunRate(const Settings& s, std::vector<Row>& rows) {
    const int64 wallUs = std::max<int64>(2, s.latenessSeconds / 2) * 1000000;
    for (bool audio : {false, true}) {
        for (double rate : {0.25, 0.5, 1.0, 1.5, 2.0, 4.0}) {
            const char* clock = audio ? "audio" : "free";
            Progress(Format("rate: %gx, %s clock, %.0f s", rate, clock, double(wallUs) / 1e6));
            RigConfig c;
            c.rate = {60, 1};
            c.durationUs = int64(double(wallUs) * rate);
            c.audio = audio;
            c.observer = true;
            c.record = true;
            c.reserve = std::size_t(c.durationUs / 16000) + 64;
            Rig rig(c);
            const std::string figure = Format("playback time at %gx, %s clock", rate, clock);
            if (!rig.Bind(kTimeout)) {
                rows.push_back({figure, "binding failed", "", "", "within 2%", "MISSED"});
                continue;
            }
            rig.SetRate(rate);
            const std::size_t from = rig.observer.StatusCount();
            rig.control->Start();
            const auto guard = std::chrono::milliseconds(3 * wallUs / 1000 + 5000);
            const long playing = rig.observer.WaitForStatus(IPlayerControl::Playing, from, kTimeout);
            const long ended = playing < 0 ? -1 : rig.observer.WaitForStatus(IPlayerControl::EndOfStream, from, guard);
            if (ended < 0) {
                rows.push_back({figure, "did not end", "", "", "within 2%", "MISSED"});
                continue;
            }
            const auto statuses = rig.observer.Statuses();
            const double took = double(statuses[std::size_t(ended)].wallTime - statuses[std::size_t(playing)].wallTime);
            const double expected = double(rig.timing.TotalDuration()) / rate;
            const double ratio = took / expected;
            rows.push_back({figure, Format("%.3f s", took / 1e6), Format("%.3f s (duration / rate)", expected / 1e6),
                            Format("%.4f", ratio), "within 2%",
                            (ratio > 0.98 && ratio < 1.02) ? "ok" : "MISSED"});
            std::set<int64> shown;
            for (const Probe& p : rig.renderer->Records())
                if (p.frameTime != NoTime) shown.insert(p.frameTime);
            rows.push_back({Format("frames shown at %gx, %s clock", rate, clock),
                            Format("%zu of %lld", shown.size(), static_cast<long long>(rig.timing.Count())), "",
                            "", "", ""});
        }
    }
    RunRateBesidePeer(s, rows);
}

}  // namespace Bench
