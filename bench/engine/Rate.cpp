// SPDX-License-Identifier: MIT
// Playback at a rate: the wall time a clip takes at each rate against its
// media duration divided by the rate, with the engine's free clock and with
// the clock-driven audio renderer playing the kit's tone at the rate (pitch
// kept). The time runs from the Playing to the EndOfStream the observer
// stamped on the engine's threads. Beside it, the share of the clip's frames
// shown; the rest were skipped by the lateness rule (at 4x a 60 fps clip is
// due 240 frames a second). Each clip lasts the same wall time at every rate.
#include <algorithm>
#include <set>

#include "Phases.h"
#include "Rig.h"

namespace Bench {

namespace {
constexpr std::chrono::milliseconds kTimeout{5000};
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
            auto* engine = dynamic_cast<Tavrix::Player::PlayerCoreImpl*>(rig.core.get());
            const std::string figure = Format("playback time at %gx, %s clock", rate, clock);
            if (!engine || !rig.Bind(kTimeout)) {
                rows.push_back({figure, "binding failed", "", "", "within 2%", "MISSED"});
                continue;
            }
            engine->SetRate(rate);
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
}

}  // namespace Bench
