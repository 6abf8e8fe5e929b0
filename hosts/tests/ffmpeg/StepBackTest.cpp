// SPDX-License-Identifier: MIT
// Stepping back through the FFmpeg media layer on generated clips, driven
// the way the engine drives a stream: a step is a seek to just before the
// frame shown, then the frame read, then the engine's read-ahead. Every
// frame shown must be the one a plain forward decode gives at that place
// (time, length and picture), whatever the frame cache holds, and the
// cache must stay within its budget.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "TestClips.h"
#include "media/FfmpegMedia.h"

using namespace Tavrix;
using Media::FrameCacheStats;
using Media::OpenMedia;

namespace {

using int64 = std::int64_t;

constexpr int kReadAhead = 10;  // the engine's default buffer

using TestClips::Clip;

struct Shown {
    int64 time = NoTime, duration = 0;
    std::uint64_t picture = 0;
    bool operator==(const Shown& o) const { return time == o.time && duration == o.duration && picture == o.picture; }
};

std::ostream& operator<<(std::ostream& out, const Shown& s) {
    return out << "{" << s.time << " us, " << s.duration << " us, picture " << std::hex << s.picture << std::dec << "}";
}

std::uint64_t PictureHash(const Proc::IDataVideo& f) {
    std::uint64_t h = 1469598103934665603ULL;
    for (unsigned p = 0; p < 3; ++p) {
        const unsigned w = p ? (f.GetWidth() + 1) / 2 : f.GetWidth();
        const unsigned rows = p ? (f.GetHeight() + 1) / 2 : f.GetHeight();
        for (unsigned y = 0; y < rows; ++y) {
            const std::uint8_t* row = f.GetPlane(p) + std::size_t(y) * f.GetStride(p);
            for (unsigned x = 0; x < w; ++x) h = (h ^ row[x]) * 1099511628211ULL;
        }
    }
    return h;
}

Shown Describe(const boost::intrusive_ptr<Proc::IDataVideo>& f) {
    return f ? Shown{f->GetTime(), f->GetDuration(), PictureHash(*f)} : Shown{};
}

// Every frame of the clip as a forward decode with no cache gives it.
std::vector<Shown> ForwardDecode(const std::string& clip) {
    Media::MediaSource src = OpenMedia(Clip(clip), true, false, 0);
    std::vector<Shown> frames;
    while (auto f = src.video->ReadFrame()) frames.push_back(Describe(f));
    return frames;
}

// One video stream driven as the engine drives it.
struct Driver {
    boost::intrusive_ptr<Proc::IStreamVideo> video;
    int64 step;  // the engine's back step: one frame at the clip's rate

    explicit Driver(const std::string& clip, std::size_t budget = Media::kDefaultFrameCacheBytes)
        : video(OpenMedia(Clip(clip), true, false, budget).video) {
        const auto rate = video->GetFormatCodec()->GetFrameRate();
        step = std::clamp<int64>(int64(1000000 * rate.denominator() / rate.numerator()), 16666, 50000);
    }
    // Seek, show the frame landed on, read ahead.
    Shown Land(int64 t) {
        int64 reached = 0;
        video->Seek(t, &reached);
        video->CompleteSeek();
        const int64 position = video->GetPosition();
        const Shown shown = Describe(video->ReadFrame());
        EXPECT_EQ(position, shown.time);
        for (int i = 0; i < kReadAhead; ++i) video->ReadFrame();
        return shown;
    }
    Shown StepBack(const Shown& from) { return Land(std::max<int64>(0, from.time - step)); }
    FrameCacheStats Stats() { return Media::GetFrameCacheStats(video.get()); }
};

struct StepCase {
    const char* clip;
    int start;     // frame index the steps start from
    int groupLen;  // frames between key frames
};
void PrintTo(const StepCase& c, std::ostream* out) { *out << c.clip; }

class StepBackClips : public ::testing::TestWithParam<StepCase> {};

// From the middle of a group back to the first frame, over at least two
// group boundaries: every frame in reverse order. Steps inside a group
// decode nothing; crossing into the group before decodes it once. Then
// reading on from the first frame gives the whole clip in order, through
// the cached frames and on past them.
TEST_P(StepBackClips, EveryFrameInReverseThenPlaysOn) {
    const StepCase& c = GetParam();
    const std::vector<Shown> ref = ForwardDecode(c.clip);
    ASSERT_GT(int(ref.size()), c.start);
    Driver d(c.clip);

    Shown shown = d.Land(ref[c.start].time);
    ASSERT_EQ(shown, ref[c.start]);
    for (int i = c.start - 1; i >= 0; --i) {
        shown = d.StepBack(shown);
        ASSERT_EQ(shown, ref[i]) << "step back to frame " << i;
    }
    const FrameCacheStats stats = d.Stats();
    const int groups = (c.start + c.groupLen - 1) / c.groupLen;  // groups entered before the start's own
    EXPECT_GE(groups, 2);
    EXPECT_LE(stats.decodedLandings, std::uint64_t(1 + groups + 1));
    EXPECT_GE(stats.cachedLandings, std::uint64_t(c.start - groups - 1));
    EXPECT_LE(stats.peakBytes, stats.budget);

    // Plays on from the first frame: the read-ahead already read frames 1..10.
    int64 reached = 0;
    d.video->Seek(ref[0].time, &reached);
    d.video->CompleteSeek();
    std::size_t i = 0;
    while (auto f = d.video->ReadFrame()) {
        ASSERT_LT(i, ref.size());
        ASSERT_EQ(Describe(f), ref[i]) << "frame " << i << " after the steps";
        ++i;
    }
    EXPECT_EQ(i, ref.size());
}

INSTANTIATE_TEST_SUITE_P(Clips, StepBackClips,
                         ::testing::Values(StepCase{"step_h264_g12.mp4", 30, 12},
                                           StepCase{"step_hevc_open_g12.mp4", 30, 12},
                                           StepCase{"step_vp9_g15.webm", 40, 15}, StepCase{"vfr.mkv", 28, 12}));

// A budget smaller than one group, or none at all: the steps still land on
// every frame in reverse order, and the cache never holds more than its
// budget.
TEST(StepBackBudget, AGroupThatDoesNotFitStillStepsRight) {
    const std::vector<Shown> ref = ForwardDecode("step_h264_g12.mp4");
    const std::size_t frameBytes = [] {
        Driver probe("step_h264_g12.mp4");
        probe.Land(0);
        return probe.Stats().bytes / std::max<std::size_t>(1, probe.Stats().frames);
    }();
    ASSERT_GT(frameBytes, 320u * 240u);
    for (const std::size_t budget : {std::size_t(0), frameBytes / 2, 3 * frameBytes + frameBytes / 2}) {
        SCOPED_TRACE("budget " + std::to_string(budget));
        Driver d("step_h264_g12.mp4", budget);
        Shown shown = d.Land(ref[30].time);
        ASSERT_EQ(shown, ref[30]);
        for (int i = 29; i >= 0; --i) {
            shown = d.StepBack(shown);
            ASSERT_EQ(shown, ref[i]) << "step back to frame " << i;
        }
        const FrameCacheStats stats = d.Stats();
        EXPECT_LE(stats.peakBytes, budget);
        EXPECT_LE(stats.bytes, budget);
    }
}

// After steps back, a seek far away lands exactly, a seek onto a frame
// decoded on the way there lands exactly without decoding, and reading on
// (playback resumed) gives the frames in order and lets the cache go.
TEST(StepBackThen, SeekOrResumePlaysOnCorrectly) {
    const std::vector<Shown> ref = ForwardDecode("ten_seconds.mp4");  // a key frame every 25
    ASSERT_EQ(ref.size(), 250u);
    Driver d("ten_seconds.mp4");
    Shown shown = d.Land(ref[60].time);
    for (int i = 0; i < 3; ++i) shown = d.StepBack(shown);
    ASSERT_EQ(shown, ref[57]);

    EXPECT_EQ(d.Land(ref[205].time), ref[205]);
    const std::uint64_t decoded = d.Stats().decodedLandings;
    EXPECT_EQ(d.Land(ref[202].time), ref[202]);  // decoded on the way from 200 to 205
    shown = d.StepBack(d.StepBack(ref[202]));
    EXPECT_EQ(shown, ref[200]);
    EXPECT_EQ(d.Stats().decodedLandings, decoded);

    shown = d.StepBack(d.StepBack(d.Land(ref[120].time)));
    ASSERT_EQ(shown, ref[118]);
    std::size_t i = 118 + 1 + kReadAhead;
    while (auto f = d.video->ReadFrame()) {
        ASSERT_LT(i, ref.size());
        ASSERT_EQ(Describe(f), ref[i]) << "frame " << i;
        ++i;
    }
    EXPECT_EQ(i, ref.size());
    const FrameCacheStats stats = d.Stats();
    EXPECT_EQ(stats.frames, 0u);
    EXPECT_EQ(stats.bytes, 0u);
    EXPECT_LE(stats.peakBytes, stats.budget);
}

// Reading on far past a landing (steps forward) keeps the cache from
// growing: it slides, the latest frames in it, so stepping back from there
// still decodes nothing.
TEST(StepBackThen, ReadingOnSlidesTheCache) {
    const std::vector<Shown> ref = ForwardDecode("ten_seconds.mp4");
    Driver d("ten_seconds.mp4");
    EXPECT_EQ(d.Land(ref[24].time), ref[24]);            // 0..23 decoded on the way
    const std::size_t atLanding = d.Stats().frames;
    for (int i = 0; i < 40; ++i) d.video->ReadFrame();   // read on to 74
    const FrameCacheStats stats = d.Stats();
    EXPECT_LT(stats.frames, atLanding + 20);
    EXPECT_GT(stats.frames, atLanding);
    Shown shown = ref[75];
    for (int i = 74; i > 60; --i) {
        shown = d.StepBack(shown);
        ASSERT_EQ(shown, ref[i]) << "step back to frame " << i;
    }
    EXPECT_EQ(d.Stats().decodedLandings, stats.decodedLandings);
}

// Playback resumed inside a long run of cached frames is served from them,
// and the frames it leaves behind go.
TEST(StepBackThen, PlaybackThroughCachedFramesLetsThePastGo) {
    const std::vector<Shown> ref = ForwardDecode("step_h264_g100.mp4");
    ASSERT_EQ(ref.size(), 125u);
    Driver d("step_h264_g100.mp4");
    EXPECT_EQ(d.Land(ref[99].time), ref[99]);  // 0..98 decoded on the way
    ASSERT_GE(d.Stats().frames, 99u);
    const std::uint64_t decoded = d.Stats().decodedLandings;
    EXPECT_EQ(d.Land(ref[5].time), ref[5]);
    for (std::size_t i = 5 + 1 + kReadAhead; i < 95; ++i) ASSERT_EQ(Describe(d.video->ReadFrame()), ref[i]) << i;
    EXPECT_EQ(d.Stats().decodedLandings, decoded);
    EXPECT_LT(d.Stats().frames, 30u);
    for (std::size_t i = 95; i < ref.size(); ++i) ASSERT_EQ(Describe(d.video->ReadFrame()), ref[i]) << i;
    EXPECT_FALSE(d.video->ReadFrame());
    EXPECT_EQ(d.Stats().frames, 0u);
}

}  // namespace
