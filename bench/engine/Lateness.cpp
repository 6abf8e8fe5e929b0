// SPDX-License-Identifier: MIT
// Presentation lateness and the audio-video offset.
//
// Lateness: at each Render from the presentation thread, the engine's play
// clock minus the start time of the frame rendered (its first showing only;
// the last frame redrawn while the sound finishes is not a new showing).
// With the tick pacing the engine shows a frame on the first sync tick at or
// after it is due, so the design bound is half a frame duration; with the
// on-time pacing the figures are set against the GStreamer peer, run at the
// same rate just before, in the same process.
//
// Audio-video offset: every millisecond of wall time, the sound being heard
// against the frame on screen: 0 while the sound lies within that frame's
// interval, otherwise how far outside (positive: the picture is behind the
// sound). It is computed afterwards from the Render records: the frame on
// screen is the last one rendered, and the sound heard is interpolated
// between the audio clock readings taken at each Render.
//
// Threads: run by the benchmark's main thread; the records come from the
// probe renderer (see Rig.h).
#include <cmath>
#include <cstdio>
#include <set>

#include "GstPeer.h"
#include "Phases.h"
#include "Rig.h"

namespace Bench {

namespace {

struct RateCase {
    boost::rational<int64> rate;
    const char* name;
};
const RateCase kRates[] = {{{25, 1}, "25"}, {{30000, 1001}, "30000/1001"}, {{60, 1}, "60"}};

double Ms(double us) { return us / 1000.0; }

double Ratio(double a, double b) { return b > 0 ? a / b : 0.0; }

std::string Triple(const Summary& s, double frameUs) {
    return Format("p50 %.2f / p99 %.2f / max %.2f ms (%.2f / %.2f / %.2f frame)", Ms(s.p50), Ms(s.p99), Ms(s.max),
                  s.p50 / frameUs, s.p99 / frameUs, s.max / frameUs);
}

std::string Ratios(const Summary& s, double boundUs) {
    return Format("%.2f / %.2f / %.2f", s.p50 / boundUs, s.p99 / boundUs, s.max / boundUs);
}

// The sound heard at wall time t, from the readings taken at two Renders.
double AudioAt(const Probe& a, const Probe& b, int64 t) {
    if (b.wall == a.wall) return double(a.audioTime);
    const double f = double(t - a.wall) / double(b.wall - a.wall);
    return double(a.audioTime) + f * double(b.audioTime - a.audioTime);
}

}  // namespace

void RunLateness(const Settings& s, std::vector<Row>& rows) {
    const std::string csvPath = s.outDir + "/lateness.csv";
    std::FILE* csv = std::fopen(csvPath.c_str(), "w");
    if (csv) std::fprintf(csv, "fps,clock,frame,wall_s,lateness_ms,half_frame_ms\n");
    std::vector<Row> offsetRows;

    for (const RateCase& rc : kRates) {
        // The peer first, then the engine in both pacings: one rate's runs
        // follow each other closely, under the same load.
        Progress(Format("lateness: %s fps, GStreamer peer, %lld s", rc.name, (long long)s.latenessSeconds));
        PeerConfig pc;
        pc.rate = rc.rate;
        pc.durationUs = s.latenessSeconds * 1000000;
        pc.lateness = true;
        const PeerRun peer = RunPeer(pc);
        const Summary peerSum = Summarize(peer.latenessUs);
        const bool peerOk = peer.built && peer.ok && peerSum.count > 0;
        if (peerOk && csv) {
            const double frame = 1e6 * double(rc.rate.denominator()) / double(rc.rate.numerator());
            for (std::size_t i = 0; i < peer.latenessUs.size(); ++i)
                std::fprintf(csv, "%s,peer,%zu,%.6f,%.3f,%.3f\n", rc.name, i, double(i) * frame / 1e6,
                             Ms(peer.latenessUs[i]), Ms(frame / 2.0));
        }
        rows.push_back({Format("lateness %s fps, GStreamer peer", rc.name),
                        peerOk ? Format("p50 %.3f / p99 %.3f / max %.3f ms, %lld buffers", Ms(peerSum.p50),
                                        Ms(peerSum.p99), Ms(peerSum.max), peer.frames)
                               : peer.error,
                        "(peer)", "", "", ""});

        for (bool onTime : {false, true}) {
            for (bool audio : {false, true}) {
                RigConfig c;
                c.rate = rc.rate;
                c.durationUs = s.latenessSeconds * 1000000;
                c.audio = audio;
                c.record = true;
                c.playClock = true;
                c.onTime = onTime;
                c.reserve = std::size_t(Tavrix::Synthetic::FrameTiming::CountFor(c.rate, c.durationUs)) * 2 + 64;
                Rig rig(c);
                const char* clock = audio ? "audio" : "free";
                const char* pacing = onTime ? "time" : "tick";
                Progress(Format("lateness: %s fps, %s clock, %s pacing, %lld s", rc.name, clock, pacing,
                                (long long)s.latenessSeconds));
                const double frameUs = double(rig.timing.Start(rig.timing.Count())) / double(rig.timing.Count());
                const double boundUs = frameUs / 2.0;
                const std::string figure = Format("lateness %s fps, %s clock, %s", rc.name, clock,
                                                  onTime ? "OnTime" : "OnTick");
                if (!rig.Bind(std::chrono::seconds(5))) {
                    rows.push_back({figure, "binding failed", "", "", "", "MISSED"});
                    continue;
                }
                rig.control->Start();
                const bool ended = rig.WaitStatus(IPlayerControl::EndOfStream,
                                                  std::chrono::milliseconds(c.durationUs / 1000 + 20000));
                const std::vector<Probe> records = rig.renderer->Records();

                const std::vector<Probe> shown = FirstShowings(records);
                std::vector<double> lateness;
                double earliest = 0;
                const int64 wall0 = shown.empty() ? 0 : shown.front().wall;
                for (const Probe& p : shown) {
                    const double late = double(p.playTime - p.frameTime);
                    lateness.push_back(late);
                    if (late < earliest) earliest = late;
                    if (csv)
                        std::fprintf(csv, "%s,%s_%s,%lld,%.6f,%.3f,%.3f\n", rc.name, clock, pacing,
                                     (long long)rig.timing.IndexAt(p.frameTime), double(p.wall - wall0) / 1e6,
                                     Ms(late), Ms(boundUs));
                }
                // Frames never rendered at all (the engine skips late frames without drawing them).
                std::set<int64> all;
                for (const Probe& p : records)
                    if (p.frameTime != NoTime) all.insert(p.frameTime);
                const long long skipped = (long long)rig.timing.Count() - (long long)all.size();

                const Summary sum = Summarize(lateness);
                const std::string measured =
                    Triple(sum, frameUs) +
                    Format(", earliest %.2f ms, %lld of %lld skipped", Ms(earliest), skipped,
                           (long long)rig.timing.Count()) +
                    (ended ? "" : ", no EndOfStream");
                if (!onTime) {
                    const bool ok = ended && skipped == 0 && sum.count > 0 && sum.p99 <= boundUs + 1000.0;
                    rows.push_back({figure, measured, Format("half frame %.2f ms", Ms(boundUs)), Ratios(sum, boundUs),
                                    Format("p99 <= %.2f ms, 0 skipped", Ms(boundUs + 1000.0)), ok ? "ok" : "MISSED"});
                } else {
                    // p99 within 1 ms and twice the peer's, p50 within 0.5 ms,
                    // nothing skipped, nothing more than 0.5 ms early.
                    const bool ok = ended && skipped == 0 && sum.count > 0 && sum.p99 <= 1000.0 &&
                                    (!peerOk || sum.p99 <= 2.0 * peerSum.p99) && sum.p50 <= 500.0 &&
                                    earliest >= -500.0;
                    rows.push_back(
                        {figure, measured,
                         peerOk ? Format("peer p50 %.3f / p99 %.3f ms", Ms(peerSum.p50), Ms(peerSum.p99))
                                : std::string("peer not measured"),
                         peerOk ? Format("%.2f / %.2f of the peer", Ratio(sum.p50, peerSum.p50),
                                         Ratio(sum.p99, peerSum.p99))
                                : std::string(""),
                         "p99 <= 1 ms and <= 2 x peer, p50 <= 0.5 ms, 0 skipped, none > 0.5 ms early",
                         ok ? "ok" : "MISSED"});
                }

                if (!audio) continue;
                // The offset, sampled each millisecond between the first showing
                // and the end of the last frame.
                std::vector<Probe> withSound;
                for (const Probe& p : records)
                    if (p.playTime != NoTime && p.audioTime != NoTime && p.frameTime != NoTime) withSound.push_back(p);
                std::vector<double> offsets;
                long long inStep = 0;
                const double videoEnd = double(rig.timing.TotalDuration());
                for (std::size_t i = 0; i + 1 < withSound.size(); ++i) {
                    const Probe& a = withSound[i];
                    const Probe& b = withSound[i + 1];
                    for (int64 t = a.wall; t < b.wall; t += 1000) {
                        const double heard = AudioAt(a, b, t);
                        if (heard >= videoEnd) break;
                        const double start = double(a.frameTime), end = double(a.frameTime + a.frameDuration);
                        const double lag = heard >= end ? heard - end : heard < start ? heard - start : 0.0;
                        if (lag == 0.0) ++inStep;
                        offsets.push_back(std::fabs(lag));
                    }
                }
                const Summary off = Summarize(offsets);
                const double offBound = onTime ? 2000.0 : boundUs + 1000.0;
                const bool offOk = off.count > 0 && off.p99 <= offBound;
                offsetRows.push_back(
                    {Format("A/V offset %s fps, %s", rc.name, onTime ? "OnTime" : "OnTick"),
                     Triple(off, frameUs) + Format(", in step %.1f%% of the time",
                                                   off.count ? 100.0 * double(inStep) / double(off.count) : 0.0),
                     Format("half frame %.2f ms", Ms(boundUs)), Ratios(off, boundUs),
                     Format("p99 <= %.2f ms", Ms(offBound)), offOk ? "ok" : "MISSED"});
            }
        }
    }
    rows.insert(rows.end(), offsetRows.begin(), offsetRows.end());
    if (csv) std::fclose(csv);
    Progress(csv ? "lateness: per-frame CSV written to " + csvPath : "lateness: cannot write " + csvPath);
}

}  // namespace Bench
