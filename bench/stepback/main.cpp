// SPDX-License-Identifier: MIT
// stepback_bench: frame steps through the engine and the FFmpeg media layer
// on generated clips, with the frame cache (the default budget) and without
// it (budget 0: every landing seeks to the key frame and decodes up to the
// target, the naive cost), in the same run.
//
// For each clip: 30 steps back from the middle of a group, 30 steps forward
// from there, and a seek to a key frame followed by one step back (across
// the group boundary) for up to five boundaries, each after a seek to the
// last frame, so that the key frame is reached by a plain seek. A step is timed from the
// GoToPrevFrame/GoToNextFrame call to the Render of the new frame; the
// engine is paused (never started) and reads ahead as it does by default.
// Also measured: the time to decode one group at the stream (a seek to the
// group's last frame with no cache), and the cache's peak memory.
//
//   stepback_bench [--clips DIR] [--quick]
// The clips are made with the ffmpeg command in DIR (default
// ./stepback_clips) when missing: single-threaded and bit-exact, so the
// bytes are the same everywhere. --quick runs the 320x240 clips only.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "media/FfmpegMedia.h"
#include "player/Player.h"
#include "synthetic/RecordingObserver.h"
#include "synthetic/RecordingVideoRenderer.h"

using namespace Tavrix;
using Player::IPlayerControl;
using Synthetic::SteadyMicros;

namespace {

using int64 = std::int64_t;
constexpr int kSteps = 30;
constexpr int kCrossings = 5;
constexpr auto kTimeout = std::chrono::seconds(20);

struct Clip {
    std::string codec;  // h264, hevc, vp9
    int gop;
    unsigned width, height;
    std::string rate;   // frames per second as ffmpeg takes it
    int midFrame;       // the steps start here: the middle of a group
    int frames;

    std::string Name() const {
        return codec + "_g" + std::to_string(gop) + "_" + std::to_string(width) + "x" + std::to_string(height) +
               (codec == "vp9" ? ".webm" : ".mp4");
    }
    std::string Encoder() const {
        const std::string g = std::to_string(gop);
        if (codec == "h264")
            return "-c:v libx264 -preset veryfast -bf 3 -g " + g + " -keyint_min " + g + " -sc_threshold 0";
        if (codec == "hevc")
            return "-c:v libx265 -preset ultrafast -x265-params keyint=" + g + ":min-keyint=" + g +
                   ":scenecut=0:bframes=3:pools=1:frame-threads=1:log-level=error";
        return "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -row-mt 0 -g " + g + " -keyint_min " + g;
    }
};

std::vector<Clip> Clips(bool quick) {
    std::vector<Clip> clips;
    for (const char* codec : {"h264", "hevc", "vp9"})
        for (int gop : {12, 50, 250})
            for (int big = 0; big < (quick ? 1 : 2); ++big) {
                Clip c;
                c.codec = codec;
                c.gop = gop;
                c.width = big ? 1920 : 320;
                c.height = big ? 1080 : 240;
                c.rate = big ? "60" : (c.codec == "vp9" ? "30000/1001" : "25");
                // The middle of the first group that has kSteps frames before it.
                int group = 0;
                while (group * gop + gop / 2 < kSteps) ++group;
                c.midFrame = group * gop + gop / 2;
                // Room for the steps forward and for the boundaries crossed.
                const int crossings = std::max(1, std::min(kCrossings, 120 / gop));
                c.frames = std::max(c.midFrame + kSteps + 20, crossings * gop + 10);
                clips.push_back(c);
            }
    return clips;
}

bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Makes the missing clips, one chain of encodes per codec, the chains side by side.
void MakeClips(const std::vector<Clip>& clips, const std::string& dir) {
    std::string script = "mkdir -p '" + dir + "'";
    for (const char* codec : {"h264", "hevc", "vp9"}) {
        std::string chain;
        for (const Clip& c : clips) {
            const std::string out = dir + "/" + c.Name();
            if (c.codec != codec || Exists(out)) continue;
            char size[32];
            std::snprintf(size, sizeof size, "%ux%u", c.width, c.height);
            chain += std::string(chain.empty() ? "" : " && ") + "'" PLAYER_FFMPEG_COMMAND
                     "' -hide_banner -loglevel error -y -threads 1 -f lavfi -i testsrc=size=" + size + ":rate=" + c.rate +
                     " -frames:v " + std::to_string(c.frames) + " -pix_fmt yuv420p " + c.Encoder() + " -an -bitexact '" +
                     out + ".tmp." + (c.codec == "vp9" ? "webm" : "mp4") + "' && mv '" + out + ".tmp." +
                     (c.codec == "vp9" ? "webm" : "mp4") + "' '" + out + "'";
        }
        if (!chain.empty()) script += " && { (" + chain + ") & }";
    }
    script += " && wait";
    const int64 t0 = SteadyMicros();
    if (std::system(script.c_str()) != 0) std::fprintf(stderr, "stepback_bench: an encode failed\n");
    for (const Clip& c : clips)
        if (!Exists(dir + "/" + c.Name())) {
            std::fprintf(stderr, "stepback_bench: could not make %s\n", c.Name().c_str());
            std::exit(2);
        }
    std::fprintf(stderr, "clips ready in %.1f s\n", double(SteadyMicros() - t0) / 1e6);
}

struct Stats {
    double p50 = 0, max = 0;
};
Stats Summarise(std::vector<double> ms) {
    Stats s;
    if (ms.empty()) return s;
    std::sort(ms.begin(), ms.end());
    s.p50 = ms[(ms.size() - 1) / 2];
    s.max = ms.back();
    return s;
}

// One engine showing one clip's video, paused.
class Harness {
public:
    Harness(const std::string& path, std::size_t budget)
        : m_media(Media::OpenMedia(path, true, false, budget)),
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

    // Runs a command; milliseconds from the call to the Render it caused.
    // Waits for its position report too, so commands never overlap.
    template <class Command>
    double Timed(Command command, int64* shown) {
        const std::size_t renders = m_renderer->Count();
        const std::size_t positions = m_observer.PositionCount();
        const int64 t0 = SteadyMicros();
        command(*m_control);
        if (!m_renderer->WaitForCountAbove(renders, kTimeout)) Fail("no Render");
        const Synthetic::RenderRecord r = m_renderer->Records()[renders];
        if (!m_observer.WaitForPositionsAbove(positions, kTimeout)) Fail("no position report");
        if (shown) *shown = r.frameTime;
        return double(r.wallTime - t0) / 1000.0;
    }
    int64 Seek(int64 t) {
        int64 shown = NoTime;
        Timed([t](IPlayerControl& c) { c.SetPosition(t); }, &shown);
        return shown;
    }
    Media::FrameCacheStats CacheStats() { return Media::GetFrameCacheStats(m_media.video.get()); }

private:
    [[noreturn]] static void Fail(const char* what) {
        std::fprintf(stderr, "stepback_bench: %s within %lld s\n", what, (long long)kTimeout.count());
        std::exit(1);
    }
    Media::MediaSource m_media;
    boost::intrusive_ptr<Player::IPlayerSystem> m_system;
    boost::intrusive_ptr<Player::IPlayerCore> m_core;
    boost::intrusive_ptr<IPlayerControl> m_control;
    Synthetic::RecordingObserver m_observer;
    boost::intrusive_ptr<Synthetic::RecordingVideoRenderer> m_renderer;
};

struct Result {
    Stats back, forward, cross;
    std::size_t peakBytes = 0, budget = 0;
    int wrong = 0;  // steps that showed another frame than the one expected
};

Result Measure(const Clip& c, const std::string& path, const std::vector<int64>& times, std::size_t budget) {
    Result r;
    Harness h(path, budget);
    auto index = [&](int64 t) { return int(std::find(times.begin(), times.end(), t) - times.begin()); };
    std::vector<double> back, forward, cross;
    int64 shown = NoTime;

    if (index(h.Seek(times[c.midFrame])) != c.midFrame) ++r.wrong;
    for (int i = 1; i <= kSteps; ++i) {
        back.push_back(h.Timed([](IPlayerControl& ctl) { ctl.GoToPrevFrame(); }, &shown));
        if (index(shown) != c.midFrame - i) ++r.wrong;
    }
    if (index(h.Seek(times[c.midFrame])) != c.midFrame) ++r.wrong;
    for (int i = 1; i <= kSteps; ++i) {
        forward.push_back(h.Timed([](IPlayerControl& ctl) { ctl.GoToNextFrame(); }, &shown));
        if (index(shown) != c.midFrame + i) ++r.wrong;
    }
    for (int b = 1; b <= kCrossings && b * c.gop + 1 < int(times.size()); ++b) {
        // Far away first, so that the key frame is reached by a plain seek.
        h.Seek(times.back());
        if (index(h.Seek(times[b * c.gop])) != b * c.gop) ++r.wrong;
        cross.push_back(h.Timed([](IPlayerControl& ctl) { ctl.GoToPrevFrame(); }, &shown));
        if (index(shown) != b * c.gop - 1) ++r.wrong;
    }
    r.back = Summarise(back);
    r.forward = Summarise(forward);
    r.cross = Summarise(cross);
    const Media::FrameCacheStats s = h.CacheStats();
    r.peakBytes = s.peakBytes;
    r.budget = s.budget;
    return r;
}

// Milliseconds to decode one whole group: a seek to the last frame of the
// first group with no cache (the best of three).
double GroupDecodeMs(const Clip& c, const std::string& path, const std::vector<int64>& times) {
    Media::MediaSource m = Media::OpenMedia(path, true, false, 0);
    const int last = c.gop - 1;
    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
        int64 reached = 0;
        const int64 t0 = SteadyMicros();
        m.video->Seek(times[last], &reached);
        m.video->CompleteSeek();
        m.video->ReadFrame();
        best = std::min(best, double(SteadyMicros() - t0) / 1000.0);
        m.video->Seek(times.back(), &reached);  // away, so the next round decodes again
        m.video->CompleteSeek();
    }
    return best;
}

std::string Cell(const Stats& s) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f / %.1f", s.p50, s.max);
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir = "stepback_clips";
    bool quick = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--clips" && i + 1 < argc) dir = argv[++i];
        else if (a == "--quick") quick = true;
        else {
            std::fprintf(stderr, "usage: stepback_bench [--clips DIR] [--quick]\n");
            return 2;
        }
    }
    const std::vector<Clip> clips = Clips(quick);
    MakeClips(clips, dir);

    std::printf("| clip | fps | step back p50 / max ms | naive back | step forward | naive forward | "
                "step back over a group boundary | naive | one group decode ms | cache peak MB | wrong frames | "
                "targets |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const Clip& c : clips) {
        const std::string path = dir + "/" + c.Name();
        const std::vector<int64> times = Media::ScanVideoFrameTimes(path);
        if (int(times.size()) <= c.midFrame + kSteps) {
            std::fprintf(stderr, "stepback_bench: %s has %zu frames\n", path.c_str(), times.size());
            return 1;
        }
        const Result cached = Measure(c, path, times, Media::kDefaultFrameCacheBytes);
        const Result naive = Measure(c, path, times, 0);
        const double group = GroupDecodeMs(c, path, times);
        // Targets: a step back within one frame's time (p50) and one group's
        // decode (max), steps forward as without the cache (within a
        // millisecond at p50), the cache within its budget, every frame right.
        const double frameMs = double(times[c.midFrame + 1] - times[c.midFrame]) / 1000.0;
        std::string verdict;
        if (cached.back.p50 > frameMs) verdict += "back p50 MISSED; ";
        if (cached.back.max > group) verdict += "back max MISSED; ";
        if (cached.forward.p50 > naive.forward.p50 + 1.0) verdict += "forward MISSED; ";
        if (cached.peakBytes > cached.budget) verdict += "memory MISSED; ";
        if (cached.wrong + naive.wrong) verdict += "wrong frames; ";
        if (verdict.empty()) verdict = "ok";
        else verdict.resize(verdict.size() - 2);
        std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %.1f | %.1f | %d | %s |\n", c.Name().c_str(),
                    c.rate.c_str(), Cell(cached.back).c_str(), Cell(naive.back).c_str(), Cell(cached.forward).c_str(),
                    Cell(naive.forward).c_str(), Cell(cached.cross).c_str(), Cell(naive.cross).c_str(), group,
                    double(cached.peakBytes) / (1 << 20), cached.wrong + naive.wrong, verdict.c_str());
        std::fflush(stdout);
    }
    return 0;
}
