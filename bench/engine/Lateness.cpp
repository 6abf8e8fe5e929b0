// Presentation lateness and the audio-video offset.
//
// Lateness: at each Render from the presentation thread, the engine's play
// clock minus the start time of the frame rendered (its first showing only;
// the last frame redrawn while the sound finishes is not a new showing).
// The engine shows a frame on the first sync tick at or after it is due, so
// the design bound is half a frame duration.
//
// Audio-video offset: every millisecond of wall time, the sound being heard
// against the frame on screen: 0 while the sound lies within that frame's
// interval, otherwise how far outside (positive: the picture is behind the
// sound). It is computed afterwards from the Render records: the frame on
// screen is the last one rendered, and the sound heard is interpolated
// between the audio clock readings taken at each Render.
#include <cmath>
#include <cstdio>
#include <set>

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
        for (bool audio : {false, true}) {
            RigConfig c;
            c.rate = rc.rate;
            c.durationUs = s.latenessSeconds * 1000000;
            c.audio = audio;
            c.record = true;
            c.playClock = true;
            c.reserve = std::size_t(Tavrix::Synthetic::FrameTiming::CountFor(c.rate, c.durationUs)) * 2 + 64;
            Rig rig(c);
            const char* clock = audio ? "audio" : "free";
            Progress(Format("lateness: %s fps, %s clock, %lld s", rc.name, clock, (long long)s.latenessSeconds));
            const double frameUs = double(rig.timing.Start(rig.timing.Count())) / double(rig.timing.Count());
            const double boundUs = frameUs / 2.0;
            const std::string figure = Format("lateness %s fps, %s clock", rc.name, clock);
            if (!rig.Bind(std::chrono::seconds(5))) {
                rows.push_back({figure, "binding failed", "", "", "", "MISSED"});
                continue;
            }
            rig.control->Start();
            const bool ended = rig.WaitStatus(IPlayerControl::EndOfStream,
                                              std::chrono::milliseconds(c.durationUs / 1000 + 20000));
            const std::vector<Probe> records = rig.renderer->Records();

            // First showings while playing, in order.
            std::vector<Probe> shown;
            std::set<int64> seen;
            for (const Probe& p : records) {
                if (p.playTime == NoTime || p.frameTime == NoTime) continue;
                if (!seen.insert(p.frameTime).second) continue;
                shown.push_back(p);
            }
            std::vector<double> lateness;
            const int64 wall0 = shown.empty() ? 0 : shown.front().wall;
            for (const Probe& p : shown) {
                lateness.push_back(double(p.playTime - p.frameTime));
                if (csv)
                    std::fprintf(csv, "%s,%s,%lld,%.6f,%.3f,%.3f\n", rc.name, clock,
                                 (long long)rig.timing.IndexAt(p.frameTime), double(p.wall - wall0) / 1e6,
                                 Ms(double(p.playTime - p.frameTime)), Ms(boundUs));
            }
            // Frames never rendered at all (the engine skips late frames without drawing them).
            std::set<int64> all;
            for (const Probe& p : records)
                if (p.frameTime != NoTime) all.insert(p.frameTime);
            const long long skipped = (long long)rig.timing.Count() - (long long)all.size();

            const Summary sum = Summarize(lateness);
            const bool ok = ended && skipped == 0 && sum.count > 0 && sum.p99 <= boundUs + 1000.0;
            rows.push_back({figure,
                            Triple(sum, frameUs) + Format(", %lld of %lld skipped", skipped,
                                                          (long long)rig.timing.Count()) +
                                (ended ? "" : ", no EndOfStream"),
                            Format("half frame %.2f ms", Ms(boundUs)), Ratios(sum, boundUs),
                            Format("p99 <= %.2f ms, 0 skipped", Ms(boundUs + 1000.0)), ok ? "ok" : "MISSED"});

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
            const bool offOk = off.count > 0 && off.p99 <= boundUs + 1000.0;
            offsetRows.push_back(
                {Format("A/V offset %s fps", rc.name),
                 Triple(off, frameUs) + Format(", in step %.1f%% of the time",
                                               off.count ? 100.0 * double(inStep) / double(off.count) : 0.0),
                 Format("half frame %.2f ms", Ms(boundUs)), Ratios(off, boundUs),
                 Format("p99 <= %.2f ms", Ms(boundUs + 1000.0)), offOk ? "ok" : "MISSED"});
        }
    }
    rows.insert(rows.end(), offsetRows.begin(), offsetRows.end());
    if (csv) std::fclose(csv);
    Progress(csv ? "lateness: per-frame CSV written to " + csvPath : "lateness: cannot write " + csvPath);
}

}  // namespace Bench
