// SPDX-License-Identifier: MIT
// first_seek_bench: what the first seek into a file costs against the same
// seeks later, through the FFmpeg media layer and through the engine.
//
// Each repetition opens the file afresh and lands on two targets (A, then B,
// far enough apart that landing on one drops the frames cached for the
// other) twice over: A B A B. A landing is timed from Seek to the end of the
// ReadFrame that returns the target's frame (layer), or from SetPosition to
// the Render it causes (engine, paused, never started; its first seek comes
// once the stream is set, as soon as the open allows). For every landing the process's
// minor page faults are counted as well (getrusage: all threads, the
// decoder's among them), and a hash of the picture shows that every landing
// on a target returns the same bytes.
//
//   first_seek_bench FILE [--reps N] [--a FRACTION] [--b FRACTION] [--settle MS] [--reserve] [--no-engine]
// The targets default to 69% and 39% of the video's duration (late in a
// group of pictures for 2 s groups in a 20 s clip). --settle waits that long
// between the open (the engine's VideoStreamSet) and the first landing
// (default 0: the first seek comes straight after the open). --reserve opens
// with OpenOptions::reservePictures (the pictures of a first landing made
// ahead, right after the open).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "media/FfmpegMedia.h"
#include "player/Player.h"
#include "synthetic/RecordingObserver.h"
#include "synthetic/RecordingVideoRenderer.h"

using namespace Tavrix;
using Player::IPlayerControl;
using Synthetic::SteadyMicros;

namespace {

using int64 = std::int64_t;
constexpr auto kTimeout = std::chrono::seconds(30);
constexpr int kLandings = 4;  // A B A B
const char* const kLandingNames[kLandings] = {"A first", "B first", "A again", "B again"};

long MinorFaults() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

// FNV-1a over the picture's visible bytes.
std::uint64_t HashPicture(const Proc::IDataVideo& f) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned p = 0; p < 3; ++p) {
        const unsigned w = p ? (f.GetWidth() + 1) / 2 : f.GetWidth();
        const unsigned rows = p ? (f.GetHeight() + 1) / 2 : f.GetHeight();
        const std::uint8_t* row = f.GetPlane(p);
        for (unsigned y = 0; y < rows; ++y, row += f.GetStride(p))
            for (unsigned x = 0; x < w; ++x) h = (h ^ row[x]) * 1099511628211ull;
    }
    return h;
}

struct Sample {
    double ms = 0;
    long faults = 0;
};

struct Column {
    std::vector<Sample> samples;
    double P50Ms() const { return Percentile(true, 50); }
    double P50Faults() const { return Percentile(false, 50); }
    double Percentile(bool ms, int pct) const {
        std::vector<double> v;
        for (const Sample& s : samples) v.push_back(ms ? s.ms : double(s.faults));
        if (v.empty()) return 0;
        std::sort(v.begin(), v.end());
        return v[(v.size() - 1) * std::size_t(pct) / 100];
    }
    double MaxMs() const { return Percentile(true, 100); }
};

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "first_seek_bench: %s\n", what.c_str());
    std::exit(1);
}

// One landing through the layer: Seek, CompleteSeek, ReadFrame.
Sample LayerLanding(Proc::IStreamVideo& video, int64 target, std::uint64_t* hash) {
    const long f0 = MinorFaults();
    const int64 t0 = SteadyMicros();
    int64 reached = 0;
    video.Seek(target, &reached);
    video.CompleteSeek();
    boost::intrusive_ptr<Proc::IDataVideo> frame = video.ReadFrame();
    Sample s{double(SteadyMicros() - t0) / 1000.0, MinorFaults() - f0};
    if (!frame) Fail("no frame after a seek");
    *hash = HashPicture(*frame);
    return s;
}

// Video only; with reserve, the pictures of a first landing made ahead.
Media::MediaSource OpenVideo(const std::string& path, bool reserve) {
    Media::OpenOptions options;
    options.audio = false;
    options.reservePictures = reserve;
    return Media::OpenMedia(path, options);
}

// One engine showing the file's video, paused (never started).
class Harness {
public:
    Harness(const std::string& path, bool reserve)
        : m_media(OpenVideo(path, reserve)),
          m_system(Player::CreateRTPlayerSystem()),
          m_renderer(new Synthetic::RecordingVideoRenderer()) {
        m_core = m_system->GetPlayerCore();
        m_control = m_system->GetPlayerControl();
        m_system->GetEventSender().Subscribe(&m_observer);
        m_core->SetRenderer(boost::intrusive_ptr<Player::IVideoRenderer>(m_renderer));
        m_core->SetStream(m_media.video);
        if (m_observer.WaitForStatus(IPlayerControl::VideoStreamSet, 0, kTimeout) < 0) Fail("no VideoStreamSet");
    }
    ~Harness() { m_system->GetEventSender().Unsubscribe(&m_observer); }

    // SetPosition(t) to the Render it causes; waits for the position report
    // too, so that commands never overlap.
    Sample Seek(int64 t, int64* shown) {
        const std::size_t renders = m_renderer->Count();
        const std::size_t positions = m_observer.PositionCount();
        const long f0 = MinorFaults();
        const int64 t0 = SteadyMicros();
        m_control->SetPosition(t);
        if (!m_renderer->WaitForCountAbove(renders, kTimeout)) Fail("no Render after SetPosition");
        const Synthetic::RenderRecord r = m_renderer->Records()[renders];
        const long faults = MinorFaults() - f0;
        if (!m_observer.WaitForPositionsAbove(positions, kTimeout)) Fail("no position report");
        *shown = r.frameTime;
        return Sample{double(r.wallTime - t0) / 1000.0, faults};
    }

private:
    Media::MediaSource m_media;
    boost::intrusive_ptr<Player::IPlayerSystem> m_system;
    boost::intrusive_ptr<Player::IPlayerCore> m_core;
    boost::intrusive_ptr<IPlayerControl> m_control;
    Synthetic::RecordingObserver m_observer;
    boost::intrusive_ptr<Synthetic::RecordingVideoRenderer> m_renderer;
};

void PrintRow(const char* what, const Column& c) {
    std::printf("| %s | %.1f | %.1f | %.0f |\n", what, c.P50Ms(), c.MaxMs(), c.P50Faults());
}

}  // namespace

int main(int argc, char** argv) {
    std::string path;
    int reps = 10;
    double fa = 0.69, fb = 0.39;
    int settleMs = 0;
    bool engine = true;
    bool reserve = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--reps" && i + 1 < argc) reps = std::max(1, std::atoi(argv[++i]));
        else if (a == "--a" && i + 1 < argc) fa = std::atof(argv[++i]);
        else if (a == "--b" && i + 1 < argc) fb = std::atof(argv[++i]);
        else if (a == "--settle" && i + 1 < argc) settleMs = std::max(0, std::atoi(argv[++i]));
        else if (a == "--no-engine") engine = false;
        else if (a == "--reserve") reserve = true;
        else if (path.empty() && a[0] != '-') path = a;
        else {
            std::fprintf(stderr, "usage: first_seek_bench FILE [--reps N] [--a FRACTION] [--b FRACTION] [--settle MS] [--reserve] [--no-engine]\n");
            return 2;
        }
    }
    if (path.empty()) {
        std::fprintf(stderr, "usage: first_seek_bench FILE [--reps N] [--a FRACTION] [--b FRACTION] [--settle MS] [--reserve] [--no-engine]\n");
        return 2;
    }

    Column open, layer[kLandings], viaEngine[kLandings];
    std::uint64_t hashes[2] = {0, 0};
    int64 targets[2] = {0, 0};
    int mismatches = 0;
    for (int rep = 0; rep < reps; ++rep) {
        const long f0 = MinorFaults();
        const int64 t0 = SteadyMicros();
        Media::MediaSource m = OpenVideo(path, reserve);
        open.samples.push_back(Sample{double(SteadyMicros() - t0) / 1000.0, MinorFaults() - f0});
        if (!m.video) Fail(path + " has no video stream");
        if (settleMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));
        const int64 duration = m.info.videoDuration;
        targets[0] = int64(double(duration) * fa);
        targets[1] = int64(double(duration) * fb);
        for (int k = 0; k < kLandings; ++k) {
            std::uint64_t h = 0;
            layer[k].samples.push_back(LayerLanding(*m.video, targets[k % 2], &h));
            if (rep == 0 && k < 2) hashes[k] = h;
            else if (h != hashes[k % 2]) ++mismatches;
        }
    }
    if (engine)
        for (int rep = 0; rep < reps; ++rep) {
            Harness h(path, reserve);
            if (settleMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(settleMs));
            for (int k = 0; k < kLandings; ++k) {
                int64 shown = NoTime;
                viaEngine[k].samples.push_back(h.Seek(targets[k % 2], &shown));
            }
        }

    std::printf("first_seek_bench %s: %d repetitions, targets A %.3f s, B %.3f s, settle %d ms%s\n",
                path.c_str(), reps, double(targets[0]) / 1e6, double(targets[1]) / 1e6, settleMs,
                reserve ? ", pictures reserved" : "");
    std::printf("| what | p50 ms | max ms | p50 minor faults |\n|---|---|---|---|\n");
    PrintRow("open (OpenMedia, video only)", open);
    for (int k = 0; k < kLandings; ++k) PrintRow((std::string("layer seek ") + kLandingNames[k]).c_str(), layer[k]);
    if (engine)
        for (int k = 0; k < kLandings; ++k)
            PrintRow((std::string("engine SetPosition ") + kLandingNames[k]).c_str(), viaEngine[k]);
    std::printf("picture hashes: A %016llx, B %016llx; landings that returned other bytes: %d\n",
                (unsigned long long)hashes[0], (unsigned long long)hashes[1], mismatches);
    return mismatches ? 1 : 0;
}
