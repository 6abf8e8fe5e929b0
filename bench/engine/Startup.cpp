// SPDX-License-Identifier: MIT
// First frames in the on-time pacing: the lateness of the frames that come
// right after a Start (one engine, and 32 engines started together), after a
// resume (Stop, then Start, while playing) and after a seek while playing.
// These are the frames a presentation pass shows with no earlier frame of
// the run to keep time by. Lateness is taken as in the lateness phase: the
// engine's play clock at Render minus the frame's start, at its first showing.
// The peer's pipelines, prerolled and then set playing together, are
// measured beside them the same way (the pipeline clock at the handoff).
//
// Threads: run by the benchmark's main thread; the records come from the
// probe renderer (see Rig.h).
#include <algorithm>
#include <memory>
#include <random>

#include "GstPeer.h"
#include "Phases.h"
#include "Rig.h"

namespace Bench {

namespace {

constexpr std::chrono::milliseconds kTimeout{10000};

double Ms(double us) { return us / 1000.0; }

RigConfig FirstFrameConfig(boost::rational<int64> rate, bool audio, int64 durationUs) {
    RigConfig c;
    c.rate = rate;
    c.durationUs = durationUs;
    c.audio = audio;
    c.record = true;
    c.playClock = true;
    c.onTime = true;
    c.reserve = std::size_t(Tavrix::Synthetic::FrameTiming::CountFor(rate, durationUs)) * 2 + 64;
    return c;
}

// The lateness of every frame's first showing while playing, added to
// `all`, and the first frame's in `first` (false when the engine showed
// nothing).
bool FirstLateness(const Rig& rig, std::vector<double>& all, double* first) {
    const std::vector<Probe> shown = FirstShowings(rig.renderer->Records());
    for (const Probe& p : shown) all.push_back(double(p.playTime - p.frameTime));
    if (shown.empty()) return false;
    *first = double(shown.front().playTime - shown.front().frameTime);
    return true;
}

// N engines bound, then started one after the other as fast as the calls go,
// each playing its clip to the end.
void StartedTogether(int n, boost::rational<int64> rate, const char* fps, bool audio, int64 clipUs,
                     std::vector<Row>& rows) {
    const char* clock = audio ? "audio" : "free";
    Progress(Format("startup: %d engine%s started together, %s fps, %s clock, %.0f s", n, n > 1 ? "s" : "", fps,
                    clock, double(clipUs) / 1e6));
    const RigConfig c = FirstFrameConfig(rate, audio, clipUs);
    std::vector<std::unique_ptr<Rig>> rigs;
    bool ok = true;
    for (int i = 0; i < n; ++i) {
        rigs.emplace_back(new Rig(c));
        ok = rigs.back()->Bind(kTimeout) && ok;
    }
    std::vector<int64> startWall;
    for (auto& r : rigs) {
        startWall.push_back(NowMicros());
        r->control->Start();
    }
    for (auto& r : rigs)
        ok = r->WaitStatus(IPlayerControl::EndOfStream, std::chrono::milliseconds(clipUs / 1000) + kTimeout) && ok;
    std::vector<double> all, firsts, toShow;
    for (std::size_t i = 0; i < rigs.size(); ++i) {
        double first = 0;
        if (FirstLateness(*rigs[i], all, &first)) firsts.push_back(first);
        // The wall time from the Start call to the first frame's showing:
        // what the host waits for, whatever clock the lateness is taken by.
        const std::vector<Probe> shown = FirstShowings(rigs[i]->renderer->Records());
        if (!shown.empty()) toShow.push_back(double(shown.front().wall - startWall[i]));
    }
    rigs.clear();
    const Summary late = Summarize(all), first = Summarize(firsts), wait = Summarize(toShow);
    const double boundUs = n > 1 ? 2000.0 : 1000.0;
    rows.push_back({Format("lateness with the first frame, %s fps, %s clock, ", fps, clock) +
                        (n > 1 ? Format("%d engines started together", n) : std::string("1 engine")) + ", OnTime",
                    Format("max %.2f / p99 %.2f ms over %zu frames, first frame max %.2f / p50 %.2f ms; Start to "
                           "first showing (wall) p50 %.2f / max %.2f ms",
                           Ms(late.max), Ms(late.p99), late.count, Ms(first.max), Ms(first.p50), Ms(wait.p50),
                           Ms(wait.max)) +
                        (ok ? "" : ", not all played to the end"),
                    "", "", Format("max <= %.0f ms, first frame included", Ms(boundUs)),
                    ok && int(firsts.size()) == n && late.max <= boundUs ? "ok" : "MISSED"});
}

// The peer's same measure: N pipelines built and prerolled, then set
// playing one after the other as fast as the calls go, each to its end; the
// lateness of every buffer, and of each pipeline's first buffer.
void PeerStartedTogether(int n, boost::rational<int64> rate, const char* fps, bool audio, int64 clipUs,
                         std::vector<Row>& rows) {
    if (!PeerBuilt()) return;
    Progress(Format("startup: peer, %d pipeline%s started together, %s fps, %s branch, %.0f s", n, n > 1 ? "s" : "",
                    fps, audio ? "with an audio" : "no audio", double(clipUs) / 1e6));
    PeerConfig pc;
    pc.rate = rate;
    pc.durationUs = clipUs;
    pc.audio = audio;
    pc.lateness = true;
    std::vector<std::unique_ptr<PeerPipeline>> pipelines;
    std::string error;
    for (int i = 0; i < n; ++i) {
        pipelines.emplace_back(new PeerPipeline(pc));
        if (!pipelines.back()->Ready() && error.empty()) error = pipelines.back()->Error();
    }
    for (auto& p : pipelines)
        if (!p->Play() && error.empty()) error = p->Error();
    for (auto& p : pipelines)
        if (!p->WaitEnd(clipUs + 20000000) && error.empty()) error = p->Error();
    std::vector<double> all, firsts;
    for (auto& p : pipelines) {
        const std::vector<double> late = p->Lateness();
        all.insert(all.end(), late.begin(), late.end());
        if (!late.empty()) firsts.push_back(late.front());
    }
    pipelines.clear();
    const Summary late = Summarize(all), first = Summarize(firsts);
    rows.push_back({Format("lateness with the first buffer, %s fps, GStreamer peer (%s), ", fps,
                           audio ? "with an audio branch" : "video only") +
                        (n > 1 ? Format("%d pipelines started together", n) : std::string("1 pipeline")),
                    Format("max %.2f / p99 %.2f ms over %zu buffers, first buffer max %.2f / p50 %.2f ms",
                           Ms(late.max), Ms(late.p99), late.count, Ms(first.max), Ms(first.p50)) +
                        (error.empty() ? "" : ", " + error),
                    "(peer)", "", "", ""});
}

// One engine playing: `trials` resumes (Stop, then Start) and `trials` seeks,
// each followed by the lateness of the first new frame it shows.
void ResumeAndSeek(int trials, boost::rational<int64> rate, const char* fps, bool audio, std::vector<Row>& rows) {
    const char* clock = audio ? "audio" : "free";
    Progress(Format("startup: %d resumes and %d seeks while playing, %s fps, %s clock", trials, trials, fps, clock));
    Rig rig(FirstFrameConfig(rate, audio, 120 * 1000000LL));
    std::vector<double> resumed, sought, soughtNext;
    std::string failure;
    if (!rig.Bind(kTimeout)) failure = "binding failed";
    if (failure.empty()) {
        rig.control->Start();
        if (!rig.WaitStatus(IPlayerControl::Playing, kTimeout)) failure = "Start: no Playing";
    }
    for (int i = 0; i < trials && failure.empty(); ++i) {
        SleepMicros(300000);
        rig.control->Stop();
        if (!rig.WaitStatus(IPlayerControl::Stopped, kTimeout)) {
            failure = "Stop: no Stopped";
            break;
        }
        SleepMicros(100000);
        const std::vector<Probe> before = rig.renderer->Records();
        const int64 last = before.empty() ? NoTime : before.back().frameTime;
        rig.control->Start();
        Probe p;
        // The frame on screen at the pause may be drawn again; the first
        // frame after it is the one the resume has to time.
        if (!rig.renderer->WaitFor(
                before.size(),
                [last](const Probe& r) { return r.playTime != NoTime && r.frameTime != NoTime && r.frameTime > last; },
                kTimeout, &p)) {
            failure = "resume: no new frame shown";
            break;
        }
        resumed.push_back(double(p.playTime - p.frameTime));
    }
    std::mt19937 random(11);
    std::uniform_int_distribution<int64> frame(50, rig.timing.Count() - 500);
    long long unclocked = 0;
    for (int i = 0; i < trials && failure.empty(); ++i) {
        SleepMicros(300000);
        const int64 index = frame(random);
        const int64 target = rig.timing.Start(index), next = rig.timing.Start(index + 1);
        const std::size_t from = rig.renderer->Count();
        rig.control->SetPosition(target);
        // The target frame, and the one after it: the seek starts the clock
        // at the target as it shows it, so the frame after is the first one
        // the clock has to be on time for.
        Probe p, q;
        if (!rig.renderer->WaitFor(from, [target](const Probe& r) { return r.frameTime == target; }, kTimeout, &p) ||
            !rig.renderer->WaitFor(from, [next](const Probe& r) { return r.frameTime == next; }, kTimeout, &q)) {
            failure = "seek: the target frame or the next was not shown";
            break;
        }
        // Shown while the engine did not report Playing: no clock to time it by.
        if (p.playTime == NoTime || q.playTime == NoTime) {
            ++unclocked;
            continue;
        }
        sought.push_back(double(p.playTime - p.frameTime));
        soughtNext.push_back(double(q.playTime - q.frameTime));
    }
    rig.control->Stop();
    rig.WaitStatus(IPlayerControl::Stopped, kTimeout);

    struct Case {
        const char* name;
        const std::vector<double>* values;
    };
    for (const Case& k : {Case{"resume (Stop, Start)", &resumed}, Case{"seek while playing (the target)", &sought},
                          Case{"seek while playing (the frame after the target)", &soughtNext}}) {
        const Summary m = Summarize(*k.values);
        std::string measured = Format("max %.2f / p50 %.2f ms over %zu trials", Ms(m.max), Ms(m.p50), m.count);
        if (k.values != &resumed && unclocked > 0) measured += Format(", %lld shown before Playing", unclocked);
        if (!failure.empty()) measured += ", " + failure;
        rows.push_back({Format("first frame after a %s, %s fps, %s clock, OnTime", k.name, fps, clock), measured, "",
                        "", "max <= 1 ms",
                        failure.empty() && int(m.count) == trials && m.max <= 1000.0 ? "ok" : "MISSED"});
    }
}

}  // namespace

void RunStartup(const Settings& s, std::vector<Row>& rows) {
    const int64 clipUs = std::max<int64>(3, s.latenessSeconds / 2) * 1000000;
    const int trials = std::max(5, s.trials / 4);
    struct RateCase {
        boost::rational<int64> rate;
        const char* name;
    };
    for (const RateCase& rc : {RateCase{{25, 1}, "25"}, RateCase{{60, 1}, "60"}}) {
        for (bool audio : {false, true}) {
            for (int n : {1, 32}) StartedTogether(n, rc.rate, rc.name, audio, clipUs, rows);
            for (int n : {1, 32}) PeerStartedTogether(n, rc.rate, rc.name, audio, clipUs, rows);
            ResumeAndSeek(trials, rc.rate, rc.name, audio, rows);
        }
    }
}

}  // namespace Bench
