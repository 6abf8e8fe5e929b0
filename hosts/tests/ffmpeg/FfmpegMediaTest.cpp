// The FFmpeg media layer on clips the ffmpeg command generated for the test
// run (MakeClips.cmake): every frame read in order with tiling times, exact
// seeks, audio blocks, and the errors for bad files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/FfmpegMedia.h"

using namespace Tavrix;
using Media::MediaError;
using Media::OpenMedia;

namespace {

using int64 = std::int64_t;

std::string Clip(const std::string& name) { return std::string(PLAYER_TEST_CLIPS) + "/" + name; }

struct ReadFrame {
    int64 time, duration;
};

std::vector<ReadFrame> ReadAll(Proc::IStreamVideo& video) {
    std::vector<ReadFrame> frames;
    while (auto f = video.ReadFrame()) {
        frames.push_back({f->GetTime(), f->GetDuration()});
        EXPECT_EQ(video.GetPosition(), f->GetTime() + f->GetDuration());
        if (frames.size() > 10000) break;
    }
    return frames;
}

void SeekTo(Proc::IStreamBase& s, int64 t) {
    int64 reached = 0;
    s.Seek(t, &reached);
    s.CompleteSeek();
}

struct ClipCase {
    const char* name;
    unsigned width, height;
    boost::rational<int64> rate;
    int64 frames;
    int64 audioUs;  // length of the sound; 0: none
    bool constantRate;
};

void PrintTo(const ClipCase& c, std::ostream* out) { *out << c.name; }

class ClipTest : public ::testing::TestWithParam<ClipCase> {};

// Every frame comes once, in order, as an I420 picture of the clip's size;
// each lasts until the next starts (so frame times tile) and the times are
// those of the packets. The sound comes as contiguous S16 stereo blocks.
TEST_P(ClipTest, ReadsEveryFrameAndTheWholeSound) {
    const ClipCase& c = GetParam();
    Media::MediaSource src = OpenMedia(Clip(c.name));
    ASSERT_TRUE(src.video);
    EXPECT_EQ(src.info.width, c.width);
    EXPECT_EQ(src.info.height, c.height);
    EXPECT_EQ(src.video->GetFormatCodec()->GetFrameRate(), c.rate);

    const std::vector<int64> scanned = Media::ScanVideoFrameTimes(Clip(c.name));
    EXPECT_EQ(int64(scanned.size()), c.frames);
    EXPECT_EQ(src.video->GetPosition(), scanned.front());
    auto first = src.video->ReadFrame();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->GetWidth(), c.width);
    EXPECT_EQ(first->GetHeight(), c.height);
    for (unsigned p = 0; p < 3; ++p) {
        EXPECT_NE(first->GetPlane(p), nullptr);
        EXPECT_GE(first->GetStride(p), p ? c.width / 2 : c.width);
    }
    std::vector<ReadFrame> frames{{first->GetTime(), first->GetDuration()}};
    for (const auto& f : ReadAll(*src.video)) frames.push_back(f);
    ASSERT_EQ(int64(frames.size()), c.frames);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].time, scanned[i]) << "frame " << i;
        EXPECT_GT(frames[i].duration, 0) << "frame " << i;
        if (i + 1 < frames.size()) {
            EXPECT_EQ(frames[i].time + frames[i].duration, frames[i + 1].time) << "frame " << i;
        }
    }
    EXPECT_FALSE(src.video->ReadFrame());
    // A constant rate keeps frames on its grid even where the container
    // rounds times to milliseconds: each lasts one frame, to the microsecond.
    if (c.constantRate) {
        const int64 nominal = int64(1000000 * c.rate.denominator() / c.rate.numerator());
        for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
            EXPECT_GE(frames[i].duration, nominal) << "frame " << i;
            EXPECT_LE(frames[i].duration, nominal + 1) << "frame " << i;
        }
    }
    // The length covers the last frame, give or take the container's rounding.
    EXPECT_NEAR(double(src.video->GetDuration()), double(frames.back().time + frames.back().duration), 2000.0);

    if (!c.audioUs) return;
    ASSERT_TRUE(src.audio);
    const Conf::SampleInfo info = src.audio->GetFormatCodec()->GetSampleInfo();
    EXPECT_EQ(info.GetSampleFormat(), Conf::SampleFormatS16);
    EXPECT_EQ(info.GetSampleRate(), 48000);
    EXPECT_EQ(info.GetChannelCount(), 2);
    EXPECT_EQ(info.GetChannelLayout(), Conf::ChannelLayoutStereo);
    int64 next = src.audio->GetPosition(), bytes = 0;
    while (auto b = src.audio->ReadData(0)) {
        EXPECT_EQ(b->GetTime(), next);
        EXPECT_EQ(b->GetSize() % 4, 0u);
        EXPECT_NEAR(double(b->GetDuration()), double(b->GetSize() / 4) * 1e6 / 48000, 1.0);
        next = b->GetTime() + b->GetDuration();
        EXPECT_EQ(src.audio->GetPosition(), next);
        bytes += int64(b->GetSize());
    }
    EXPECT_NEAR(double(bytes) / 4 / 48000, double(c.audioUs) / 1e6, 0.03);
    EXPECT_NEAR(double(src.audio->GetDuration()), double(c.audioUs), 30000.0);
}

// Seek and CompleteSeek land on the frame that contains the target: at a
// frame's start, inside it, just before a key frame (where reordered frames
// make the key frame show later than its neighbours), before the first frame
// and after the last; reading on from there gives the following frames.
TEST_P(ClipTest, SeekLandsOnTheFrameContainingTheTarget) {
    const ClipCase& c = GetParam();
    Media::MediaSource src = OpenMedia(Clip(c.name));
    const std::vector<int64> t = Media::ScanVideoFrameTimes(Clip(c.name));
    const int64 n = int64(t.size());
    struct Target {
        int64 time, frame;
    };
    const std::vector<Target> targets = {
        {t[n / 2], n / 2},          {t[n / 2] + 1, n / 2},    {t[n / 2 + 1] - 1, n / 2},
        {t[11], 11},                {t[12] - 1, 11},          {t[3], 3},
        {-5000000, 0},              {0, 0},                   {t[n - 1] + 1, n - 1},
        {t[n - 1] + 60000000, n - 1}, {t[1], 1},              {t[n - 2], n - 2},
    };
    for (const Target& g : targets) {
        SeekTo(*src.video, g.time);
        EXPECT_EQ(src.video->GetPosition(), t[g.frame]) << "seek to " << g.time;
        for (int64 k = g.frame; k < std::min(n, g.frame + 3); ++k) {
            auto f = src.video->ReadFrame();
            ASSERT_TRUE(f) << "seek to " << g.time << ", frame " << k;
            EXPECT_EQ(f->GetTime(), t[k]) << "seek to " << g.time << ", frame " << k;
        }
    }
    if (!src.audio) return;
    // Sound lands exactly on the target: the next block starts there.
    for (int64 target : {int64(1234567), int64(0), int64(500000), c.audioUs / 2 + 7}) {
        SeekTo(*src.audio, target);
        EXPECT_NEAR(double(src.audio->GetPosition()), double(target), 21.0) << target;
        auto b = src.audio->ReadData(0);
        ASSERT_TRUE(b);
        EXPECT_NEAR(double(b->GetTime()), double(target), 21.0) << target;
    }
    SeekTo(*src.audio, c.audioUs + 1000000);
    EXPECT_FALSE(src.audio->ReadData(0));
}

INSTANTIATE_TEST_SUITE_P(Clips, ClipTest,
                         ::testing::Values(ClipCase{"h264_aac_25.mp4", 320, 240, {25, 1}, 50, 2000000, true},
                                           ClipCase{"vp9_opus_ntsc.webm", 320, 240, {30000, 1001}, 60, 2000000, true},
                                           ClipCase{"long_audio.mp4", 320, 240, {25, 1}, 25, 2000000, true},
                                           ClipCase{"vfr.mkv", 320, 240, {25, 1}, 30, 0, false}),
                         [](const auto& info) {
                             std::string s = info.param.name;
                             for (char& ch : s)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return s;
                         });

// The variable-rate clip really varies: frames last 40 ms, then longer.
TEST(FfmpegMedia, VariableFrameRateKeepsEachFrameItsOwnLength) {
    Media::MediaSource src = OpenMedia(Clip("vfr.mkv"));
    const auto frames = ReadAll(*src.video);
    ASSERT_GT(frames.size(), 26u);
    EXPECT_EQ(frames[3].duration, 40000);
    EXPECT_GT(frames[26].duration, 40000);
    // A seek into the slow part lands on the long frame that contains it.
    const int64 inside = frames[26].time + frames[26].duration - 1;
    SeekTo(*src.video, inside);
    auto f = src.video->ReadFrame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->GetTime(), frames[26].time);
    EXPECT_EQ(f->GetDuration(), frames[26].duration);
}

// Damaged packets are skipped: the clip plays to its end.
TEST(FfmpegMedia, DamagedPacketsAreSkipped) {
    Media::MediaSource src = OpenMedia(Clip("corrupt.mkv"), true, false);
    std::vector<ReadFrame> frames;
    ASSERT_NO_THROW(frames = ReadAll(*src.video));
    EXPECT_GT(frames.size(), 10u);
    for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_GT(frames[i].time, frames[i - 1].time);
}

// Each failure is one MediaError that names the file and what went wrong.
TEST(FfmpegMedia, FailuresNameTheFileAndTheCause) {
    struct Bad {
        std::string path;
        bool video, audio;
        const char* cause;
    };
    const std::vector<Bad> bad = {
        {Clip("no_such_clip.mp4"), true, true, "no such file"},
        {Clip("text.txt"), true, true, "not a media file"},
        {Clip("truncated.mp4"), true, true, "damaged or truncated"},
        {Clip("vfr.mkv"), false, true, "no audio stream"},
    };
    for (const Bad& b : bad) {
        try {
            OpenMedia(b.path, b.video, b.audio);
            ADD_FAILURE() << b.path << " opened";
        } catch (const MediaError& e) {
            const std::string what = e.what();
            EXPECT_EQ(what.rfind(b.path + ": ", 0), 0u) << what;
            EXPECT_NE(what.find(b.cause), std::string::npos) << what;
            EXPECT_EQ(what.find('\n'), std::string::npos) << what;
        }
    }
    // A scan of a file that is not media fails the same way.
    EXPECT_THROW(Media::ScanVideoFrameTimes(Clip("text.txt")), Tavrix::Exception);
}

}  // namespace
