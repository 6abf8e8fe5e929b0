// SPDX-License-Identifier: MIT
// The FFmpeg media layer on clips the ffmpeg command generated for the test
// run (MakeClips.cmake): every frame read in order with tiling times, exact
// seeks, audio blocks, and the errors for bad files.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestClips.h"
#include "media/FfmpegMedia.h"

using namespace Tavrix;
using Media::MediaError;
using Media::OpenMedia;

namespace {

using int64 = std::int64_t;

using TestClips::Clip;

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

// Damaged packets are skipped: the clip plays to its end, with strictly
// increasing times, and whatever FFmpeg says about them reaches the log
// handler a line at a time. (What the decoder makes of the damage, how many
// pictures and with which times, is its own affair and differs between
// machines: only what the layer guarantees is checked.)
TEST(FfmpegMedia, DamagedPacketsAreSkipped) {
    std::mutex m;
    std::vector<std::string> lines;
    Media::SetLogHandler([&](const std::string& line) {
        std::lock_guard<std::mutex> lock(m);
        lines.push_back(line);
    });
    Media::MediaSource src = OpenMedia(Clip("corrupt.mkv"), true, false);
    std::vector<ReadFrame> frames;
    ASSERT_NO_THROW(frames = ReadAll(*src.video));
    EXPECT_FALSE(src.video->ReadFrame());
    // A file the demuxer cannot read says so, deterministically.
    EXPECT_THROW(OpenMedia(Clip("truncated.mp4")), MediaError);
    Media::SetLogHandler(nullptr);
    EXPECT_FALSE(frames.empty());
    for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_GT(frames[i].time, frames[i - 1].time) << "frame " << i;
    std::lock_guard<std::mutex> lock(m);
    EXPECT_FALSE(lines.empty());
    for (const auto& line : lines) {
        EXPECT_FALSE(line.empty());
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    }
}

// Times that break in the container (a frame at the time of the one before,
// one before it, then every time 1.2 s back): the first two frames are
// dropped, the jump back is a break after which the stream goes on one frame
// after the last; each counts as a repair. The pictures themselves are
// intact, so this holds whatever the decoder and its threads.
TEST(FfmpegMedia, BrokenTimesAreMended) {
    std::vector<int64> expected;
    for (int64 n = 0; n < 75; ++n) {
        if (n == 5 || n == 10) continue;  // at or before the frame before
        expected.push_back(n * 40000);
    }
    const std::vector<int64> scanned = Media::ScanVideoFrameTimes(Clip("broken_times.mkv"));
    EXPECT_EQ(scanned, expected);

    Media::MediaSource src = OpenMedia(Clip("broken_times.mkv"));
    const std::vector<ReadFrame> frames = ReadAll(*src.video);
    ASSERT_EQ(frames.size(), expected.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].time, expected[i]) << "frame " << i;
        if (i + 1 < frames.size()) {
            EXPECT_EQ(frames[i].duration, expected[i + 1] - expected[i]) << "frame " << i;
        }
    }
    EXPECT_EQ(Media::TimingRepairs(src.video.get()), 3u);

    // Each frame shows its own packet's picture: a dropped frame was still
    // decoded, so the frames after it (which refer to it) are intact.
    const auto hashes = [](const std::string& clip) {
        Media::MediaSource s = OpenMedia(Clip(clip));
        std::vector<std::uint64_t> out;
        while (auto f = s.video->ReadFrame()) {
            std::uint64_t h = 1469598103934665603ULL;
            for (unsigned y = 0; y < f->GetHeight(); ++y) {
                const std::uint8_t* row = f->GetPlane(0) + std::size_t(y) * f->GetStride(0);
                for (unsigned x = 0; x < f->GetWidth(); ++x) h = (h ^ row[x]) * 1099511628211ULL;
            }
            out.push_back(h);
        }
        return out;
    };
    std::vector<std::uint64_t> source = hashes("times_src.mkv");
    ASSERT_EQ(source.size(), 75u);
    source.erase(source.begin() + 10);
    source.erase(source.begin() + 5);
    EXPECT_EQ(hashes("broken_times.mkv"), source);
}

// The threads this process runs now, but the one a video stream may still
// run for a moment after its open to reserve picture memory (tvx-reserve;
// one that ends while it is counted is not counted either). A thread is
// started and joined first: a sanitizer's runtime starts a thread of its own
// with the process's first other thread, which is not the decoder's.
int ThreadCount() {
    std::thread([] {}).join();
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (const dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            if (std::getline(comm, name) && name != "tvx-reserve") ++n;
        }
        closedir(d);
    }
    return n;
}

// PLAYER_DECODER_THREADS forces the decoder's thread count: a video stream
// opened with 1 starts no thread, with more (a frame-threaded decoder) at
// least one fewer than the count. Runs where ctest sets the variable.
TEST(FfmpegMedia, DecoderThreadsFollowTheEnvironment) {
    const char* forced = std::getenv("PLAYER_DECODER_THREADS");
    if (!forced) GTEST_SKIP() << "PLAYER_DECODER_THREADS is not set";
    const int count = std::atoi(forced);
    ASSERT_GE(count, 1) << forced;
    const int before = ThreadCount();
    Media::MediaSource src = OpenMedia(Clip("h264_aac_25.mp4"), true, false);
    const int started = ThreadCount() - before;
    if (count == 1) {
        EXPECT_EQ(started, 0);
    } else {
        EXPECT_GE(started, count - 1);
    }
    EXPECT_EQ(ReadAll(*src.video).size(), 50u);
}

// OpenOptions::decoderThreads forces the count as the environment does (and
// wins over it): one thread starts none, six a frame-threaded decoder's at
// least five. (Not under ThreadSanitizer, whose default is one thread.)
TEST(FfmpegMedia, DecoderThreadsFollowTheOptions) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "libavcodec's threads are out of ThreadSanitizer's sight";
#endif
    for (int count : {1, 6}) {
        SCOPED_TRACE(count);
        Media::OpenOptions options;
        options.audio = false;
        options.decoderThreads = count;
        const int before = ThreadCount();
        Media::MediaSource src = OpenMedia(Clip("h264_aac_25.mp4"), options);
        const int started = ThreadCount() - before;
        if (count == 1) EXPECT_EQ(started, 0);
        else EXPECT_GE(started, count - 1);
        EXPECT_EQ(ReadAll(*src.video).size(), 50u);
    }
}

// The descriptors of this process open on the file at `path`.
int OpenDescriptorsOf(const std::string& path) {
    char* real = realpath(path.c_str(), nullptr);
    if (!real) return -1;
    const std::string target = real;
    std::free(real);
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(dir)) {
            char link[4096];
            const std::string fd = std::string("/proc/self/fd/") + e->d_name;
            const ssize_t n = readlink(fd.c_str(), link, sizeof link - 1);
            if (n > 0 && std::string(link, std::size_t(n)) == target) ++count;
        }
        closedir(dir);
    }
    return count;
}

// One OpenMedia opens the source once: its video and audio streams read it
// through one demuxer, however they read and seek.
TEST(FfmpegMedia, OneOpenPerSource) {
    const std::string clip = Clip("h264_aac_25.mp4");
    ASSERT_EQ(OpenDescriptorsOf(clip), 0);
    {
        Media::MediaSource src = OpenMedia(clip);
        ASSERT_TRUE(src.video && src.audio);
        EXPECT_EQ(OpenDescriptorsOf(clip), 1);
        ReadAll(*src.video);
        int64 reached = 0;
        src.video->Seek(400000, &reached);
        src.audio->Seek(400000, &reached);
        src.video->CompleteSeek();
        src.audio->CompleteSeek();
        EXPECT_TRUE(src.audio->ReadData(0));
        EXPECT_EQ(OpenDescriptorsOf(clip), 1);
    }
    EXPECT_EQ(OpenDescriptorsOf(clip), 0);
}

// A seek lands on the thread that completes it (the engine's job worker
// calls Seek and CompleteSeek): the position asked for afterwards on another
// thread is the landing's and decodes nothing. A Seek not completed yet
// lands on the first position query instead, wherever it comes from.
TEST(FfmpegMedia, SeekLandsOnTheThreadThatCompletesIt) {
    Media::MediaSource src = OpenMedia(Clip("ten_seconds.mp4"));
    ASSERT_TRUE(src.video && src.audio);
    const std::vector<int64> times = Media::ReadFrameTimes(*src.video);
    ASSERT_EQ(times.size(), 250u);
    const int64 nearEnd = times[times.size() - 3];
    std::thread([&] {
        int64 reached = 0;
        src.video->Seek(nearEnd + 1, &reached);
        src.audio->Seek(nearEnd + 1, &reached);
        src.video->CompleteSeek();
        src.audio->CompleteSeek();
    }).join();
    const std::uint64_t decoded = src.DecodedFrames();
    int64 video = NoTime, audio = NoTime;
    std::thread([&] {
        video = src.video->GetPosition();
        audio = src.audio->GetPosition();
    }).join();
    EXPECT_EQ(video, nearEnd);
    EXPECT_EQ(audio, nearEnd + 1);
    EXPECT_EQ(src.DecodedFrames(), decoded);

    int64 reached = 0;
    src.video->Seek(times[5], &reached);
    std::thread([&] { video = src.video->GetPosition(); }).join();
    EXPECT_EQ(video, times[5]);
    EXPECT_GT(src.DecodedFrames(), decoded);
    const auto frame = src.video->ReadFrame();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->GetTime(), times[5]);
}

// The decoder's picture memory is reused: a picture goes back to be decoded
// into again only once nothing holds it. Frames a host keeps while the
// stream seeks and decodes on (into the memory of the frames it let go, and
// of those the cache dropped) keep their pictures, after the stream is gone
// too; and every landing on a frame shows the same picture as reading it
// from the start did.
TEST(FfmpegMedia, HeldFramesKeepTheirPicturesWhileTheMemoryIsReused) {
    const auto hash = [](const Proc::IDataVideo& f) {
        std::uint64_t h = 1469598103934665603ULL;
        for (unsigned p = 0; p < 3; ++p) {
            const unsigned w = p ? f.GetWidth() / 2 : f.GetWidth(), rows = p ? f.GetHeight() / 2 : f.GetHeight();
            for (unsigned y = 0; y < rows; ++y) {
                const std::uint8_t* row = f.GetPlane(p) + std::size_t(y) * f.GetStride(p);
                for (unsigned x = 0; x < w; ++x) h = (h ^ row[x]) * 1099511628211ULL;
            }
        }
        return h;
    };
    struct Held {
        boost::intrusive_ptr<Proc::IDataVideo> frame;
        std::uint64_t hash;
    };
    // With the pictures made ahead at the open and without.
    for (bool reserve : {false, true}) {
        SCOPED_TRACE(reserve ? "pictures reserved" : "pictures made by the landings");
        std::vector<Held> held;
        std::vector<int64> times;
        std::vector<std::uint64_t> hashes;
        {
            Media::OpenOptions options;
            options.audio = false;
            options.reservePictures = reserve;
            Media::MediaSource src = OpenMedia(Clip("h264_aac_25.mp4"), options);
            while (auto f = src.video->ReadFrame()) {
                times.push_back(f->GetTime());
                hashes.push_back(hash(*f));
                if (times.size() % 3 == 0) held.push_back({f, hashes.back()});
            }
            ASSERT_EQ(times.size(), 50u);
            // Landings far apart (each drops the cache), late in their groups,
            // then reading on past the cache's reads of playback.
            for (std::size_t i : {47u, 10u, 35u, 22u, 5u}) {
                SCOPED_TRACE(i);
                SeekTo(*src.video, times[i]);
                for (std::size_t k = i; k < std::min<std::size_t>(i + 6, times.size()); ++k) {
                    const auto f = src.video->ReadFrame();
                    ASSERT_TRUE(f);
                    ASSERT_EQ(f->GetTime(), times[k]);
                    EXPECT_EQ(hash(*f), hashes[k]) << "frame " << k;
                }
            }
            SeekTo(*src.video, 0);
            std::size_t k = 0;
            while (auto f = src.video->ReadFrame()) {
                ASSERT_LT(k, hashes.size());
                EXPECT_EQ(hash(*f), hashes[k]) << "frame " << k;
                ++k;
            }
            for (const Held& h : held) EXPECT_EQ(hash(*h.frame), h.hash) << "held frame at " << h.frame->GetTime();
        }
        for (const Held& h : held)
            EXPECT_EQ(hash(*h.frame), h.hash) << "held frame at " << h.frame->GetTime() << ", stream gone";
    }
}

// A transport stream seeks by decoding times, which for the first key frame
// lie before the first picture's time: a seek to the start, or into the
// first group of pictures, still lands on the frame asked for.
TEST(FfmpegMedia, TransportStreamSeeksIntoTheFirstGroupOfPictures) {
    Media::MediaSource src = OpenMedia(Clip("plain.ts"));
    const std::vector<int64> t = Media::ScanVideoFrameTimes(Clip("plain.ts"));
    ASSERT_EQ(t.size(), 100u);
    for (int64 frame : {int64(30), int64(0), int64(1), int64(10), int64(49), int64(50), int64(75), int64(0)}) {
        SeekTo(*src.video, t[std::size_t(frame)] + 1);
        EXPECT_EQ(src.video->GetPosition(), t[std::size_t(frame)]) << "frame " << frame;
        auto f = src.video->ReadFrame();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->GetTime(), t[std::size_t(frame)]) << "frame " << frame;
    }
    SeekTo(*src.audio, 0);
    EXPECT_EQ(src.audio->GetPosition(), 0);
}

struct Timeline {
    std::vector<ReadFrame> frames;
    std::vector<std::pair<int64, int64>> blocks;  // time, samples
    int64 soundEnd = 0;
};

// Every frame and block, checking that frames tile and blocks follow on.
Timeline ReadTimeline(Media::MediaSource& src) {
    Timeline t;
    t.frames = ReadAll(*src.video);
    for (std::size_t i = 1; i < t.frames.size(); ++i)
        EXPECT_EQ(t.frames[i - 1].time + t.frames[i - 1].duration, t.frames[i].time) << "frame " << i;
    if (!src.audio) return t;
    int64 next = src.audio->GetPosition();
    while (auto b = src.audio->ReadData(0)) {
        EXPECT_EQ(b->GetTime(), next);
        t.blocks.emplace_back(b->GetTime(), int64(b->GetSize() / 4));
        next = b->GetTime() + b->GetDuration();
    }
    t.soundEnd = next;
    return t;
}

// Whatever the container's times (across the 33-bit clock's wrap, all
// negative, 16 hours in, two files joined with a 40 s jump between them, a
// partial download whose index lists ten seconds), the file plays on one
// timeline from 0: every frame once, sound and picture starting together,
// and the length is what the data holds.
TEST(FfmpegMedia, EveryTimelineStartsAtZeroAndEndsWithTheData) {
    struct Case {
        const char* clip;
        std::size_t frames;
        int64 endUs;
    };
    for (const Case& c : {Case{"wrap.ts", 100, 4000000}, Case{"negative.ts", 100, 4000000},
                          Case{"late_start.ts", 100, 4000000}, Case{"joined.ts", 150, 6000000},
                          Case{"partial.mp4", 0, 0}}) {
        SCOPED_TRACE(c.clip);
        Media::MediaSource src = OpenMedia(Clip(c.clip));
        ASSERT_TRUE(src.video && src.audio);
        EXPECT_GE(src.video->GetPosition(), 0);
        EXPECT_LT(src.video->GetPosition(), 40000);
        EXPECT_EQ(src.audio->GetPosition(), 0);
        const int64 declared = std::max(src.video->GetDuration(), src.audio->GetDuration());
        const Timeline t = ReadTimeline(src);
        ASSERT_FALSE(t.frames.empty());
        const int64 videoEnd = t.frames.back().time + t.frames.back().duration;
        if (c.frames) {
            EXPECT_EQ(t.frames.size(), c.frames);
            EXPECT_NEAR(double(videoEnd), double(c.endUs), 60000.0);
            EXPECT_NEAR(double(t.soundEnd), double(c.endUs), 100000.0);
        } else {
            // The index lists 10 s; the data ends within the first few.
            EXPECT_LT(declared, 6000000);
            EXPECT_LT(videoEnd, 6000000);
        }
        EXPECT_NEAR(double(src.video->GetDuration()), double(videoEnd), 1.0);
        EXPECT_NEAR(double(src.audio->GetDuration()), double(t.soundEnd), 1.0);
        // A seek into the middle lands there.
        const ReadFrame mid = t.frames[t.frames.size() / 2];
        SeekTo(*src.video, mid.time);
        auto f = src.video->ReadFrame();
        ASSERT_TRUE(f);
        EXPECT_EQ(f->GetTime(), mid.time);
        SeekTo(*src.audio, mid.time);
        EXPECT_NEAR(double(src.audio->GetPosition()), double(mid.time), 21.0);
    }
}

// A file cut short while it plays: both streams end with the data that is
// left, and their lengths become what they handed out.
TEST(FfmpegMedia, FileTruncatedWhilePlayingEndsWithItsData) {
    char dir[] = "/tmp/ffmpeg_media_cutXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string copy = std::string(dir) + "/ten.mp4";
    ASSERT_EQ(std::system(("cp '" + Clip("ten_seconds.mp4") + "' '" + copy + "'").c_str()), 0);
    Media::MediaSource src = OpenMedia(copy);
    EXPECT_NEAR(double(src.video->GetDuration()), 10000000.0, 50000.0);
    for (int i = 0; i < 25; ++i) ASSERT_TRUE(src.video->ReadFrame());
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(src.audio->ReadData(0));
    struct stat st {};
    ASSERT_EQ(stat(copy.c_str(), &st), 0);
    ASSERT_EQ(truncate(copy.c_str(), st.st_size * 3 / 10), 0);
    const Timeline t = ReadTimeline(src);
    ASSERT_FALSE(t.frames.empty());
    const int64 videoEnd = t.frames.back().time + t.frames.back().duration;
    EXPECT_LT(videoEnd, 6000000);
    EXPECT_EQ(src.video->GetDuration(), videoEnd);
    EXPECT_LT(t.soundEnd, 6000000);
    EXPECT_EQ(src.audio->GetDuration(), t.soundEnd);
    unlink(copy.c_str());
    rmdir(dir);
}

// The first channel's samples of a whole stream, with the time of the first.
std::vector<std::int16_t> ReadSamples(Proc::IStreamAudio& audio, int64* start) {
    const unsigned channels = audio.GetFormatCodec()->GetSampleInfo().GetChannelCount();
    std::vector<std::int16_t> out;
    *start = audio.GetPosition();
    while (auto b = audio.ReadData(0)) {
        const auto* p = reinterpret_cast<const std::int16_t*>(b->GetData());
        for (std::size_t i = 0; i < b->GetSize() / 2; i += channels) out.push_back(p[i]);
    }
    return out;
}

// Sound that starts after the picture begins with silence at the picture's
// start, so that both start together.
TEST(FfmpegMedia, LateSoundStartsWithSilence) {
    Media::MediaSource src = OpenMedia(Clip("late_audio.mkv"));
    EXPECT_EQ(src.video->GetPosition(), 0);
    int64 start = -1;
    const std::vector<std::int16_t> s = ReadSamples(*src.audio, &start);
    EXPECT_EQ(start, 0);
    std::size_t firstSound = 0;
    while (firstSound < s.size() && std::abs(s[firstSound]) < 100) ++firstSound;
    EXPECT_NEAR(double(firstSound) / 48000, 0.5, 0.01);
    EXPECT_NEAR(double(s.size()) / 48000, 3.0, 0.03);
}

// A hole in the sound is filled with silence, so that each click plays at
// its own time counted in samples; a seek into the hole lands there.
TEST(FfmpegMedia, HoleInTheSoundIsFilledWithSilence) {
    Media::MediaSource src = OpenMedia(Clip("audio_hole.mkv"));
    int64 start = -1;
    const std::vector<std::int16_t> s = ReadSamples(*src.audio, &start);
    std::vector<double> clicks;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const double at = double(start) / 1e6 + double(i) / 48000;
        if (std::abs(s[i]) > 10000 && (clicks.empty() || at > clicks.back() + 0.5)) clicks.push_back(at);
    }
    ASSERT_EQ(clicks.size(), 6u);
    const double expected[] = {0, 1, 2, 4, 5, 6};
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(clicks[std::size_t(i)], expected[i], 0.045) << "click " << i;
    SeekTo(*src.audio, 3500000);
    EXPECT_NEAR(double(src.audio->GetPosition()), 3500000.0, 21.0);
    SeekTo(*src.video, 3500000);
    EXPECT_EQ(src.video->GetPosition(), 3480000);
}

// A sound file with a cover picture plays as sound; a video whose audio
// track holds nothing plays alone, and the note says why.
TEST(FfmpegMedia, CoverArtAndAnEmptyAudioTrackPlayTheRest) {
    Media::MediaSource mp3 = OpenMedia(Clip("cover.mp3"));
    EXPECT_FALSE(mp3.video);
    ASSERT_TRUE(mp3.audio);
    EXPECT_NEAR(double(mp3.audio->GetDuration()), 2000000.0, 60000.0);
    EXPECT_THROW(OpenMedia(Clip("cover.mp3"), true, false), MediaError);

    Media::MediaSource silent = OpenMedia(Clip("empty_audio.mkv"));
    ASSERT_TRUE(silent.video);
    EXPECT_FALSE(silent.audio);
    EXPECT_NE(silent.info.note.find("no decodable samples"), std::string::npos) << silent.info.note;
    EXPECT_EQ(silent.info.note.find('\n'), std::string::npos);
    EXPECT_EQ(ReadAll(*silent.video).size(), 50u);
}

// A video above the picture limit, or whose one picture exceeds the
// decoder's budget, is left out with one line and the sound plays alone; with
// nothing else asked for, the file is refused. At the limit it plays.
TEST(FfmpegMedia, PicturesAboveTheLimitsAreLeftOut) {
    struct Case {
        std::uint64_t maxPixels;
        std::size_t decoderBytes;
        const char* cause;  // null: the video plays
    } cases[] = {
        {320 * 240 - 1, Media::kDefaultDecoderMemoryBytes, "(320x240, 76800 pixels) are larger than allowed (76799 pixels)"},
        {320 * 240, 100000, "(320x240, 113 kB) is larger than the decoder's memory budget (98 kB)"},
        {320 * 240, 320 * 240 * 3 / 2, nullptr},
        {0, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.maxPixels);
        Media::OpenOptions options;
        options.maxPicturePixels = c.maxPixels;
        options.decoderMemoryBytes = c.decoderBytes;
        Media::MediaSource src = OpenMedia(Clip("h264_aac_25.mp4"), options);
        ASSERT_TRUE(src.audio);
        if (!c.cause) {
            ASSERT_TRUE(src.video);
            EXPECT_EQ(ReadAll(*src.video).size(), 50u);
            continue;
        }
        EXPECT_FALSE(src.video);
        EXPECT_NE(src.info.note.find(c.cause), std::string::npos) << src.info.note;
        EXPECT_NE(src.info.note.find("playing the sound alone"), std::string::npos) << src.info.note;
        EXPECT_EQ(src.info.note.find('\n'), std::string::npos);
        options.audio = false;
        try {
            OpenMedia(Clip("h264_aac_25.mp4"), options);
            ADD_FAILURE() << "opened";
        } catch (const MediaError& e) {
            EXPECT_NE(std::string(e.what()).find(c.cause), std::string::npos) << e.what();
        }
    }
}

// Each failure is one MediaError that names the file and what went wrong,
// of the kind that says what sort of failure it is.
TEST(FfmpegMedia, FailuresNameTheFileAndTheCause) {
    using Kind = Media::MediaErrorKind;
    struct Bad {
        std::string path;
        bool video, audio;
        const char* cause;
        Kind kind;
        std::uint64_t maxPixels = Media::kDefaultMaxPicturePixels;
    };
    const std::vector<Bad> bad = {
        {Clip("no_such_clip.mp4"), true, true, "no such file", Kind::NotFound},
        {Clip("text.txt"), true, true, "not a media file", Kind::NotMedia},
        {Clip("text.mp4"), true, true, "not a media file", Kind::NotMedia},
        {Clip(""), true, true, "is a directory", Kind::NotMedia},
        {Clip("truncated.mp4"), true, true, "damaged or truncated", Kind::Damaged},
        {Clip("vfr.mkv"), false, true, "no audio stream", Kind::Unsupported},
        {Clip("h264_aac_25.mp4"), true, false, "larger than allowed", Kind::Unsupported, 100},
        {"http://127.0.0.1:9/clip.mp4", true, true, "network sources are not allowed", Kind::InvalidArgument},
        {"pipe:0", true, true, "which this layer does not open", Kind::Unsupported},
    };
    for (const Bad& b : bad) {
        Media::OpenOptions options;
        options.video = b.video;
        options.audio = b.audio;
        options.maxPicturePixels = b.maxPixels;
        try {
            OpenMedia(b.path, options);
            ADD_FAILURE() << b.path << " opened";
        } catch (const MediaError& e) {
            const std::string what = e.what();
            EXPECT_EQ(what.rfind(b.path + ": ", 0), 0u) << what;
            EXPECT_NE(what.find(b.cause), std::string::npos) << what;
            EXPECT_EQ(what.find('\n'), std::string::npos) << what;
            EXPECT_EQ(e.Kind(), b.kind) << what;
            EXPECT_EQ(e.ResourcesRanOut(), b.kind == Kind::Resources) << what;
        }
    }
    // The constructor of text alone still says whether resources ran out.
    EXPECT_TRUE(MediaError("x", true).ResourcesRanOut());
    EXPECT_EQ(MediaError("x", true).Kind(), Kind::Resources);
    EXPECT_FALSE(MediaError("x").ResourcesRanOut());
    // A scan of a file that is not media fails the same way.
    EXPECT_THROW(Media::ScanVideoFrameTimes(Clip("text.txt")), Tavrix::Exception);
}

// A pipe is refused at once (the demuxer seeks, which a pipe cannot, and
// opening one would wait for a writer for ever).
TEST(FfmpegMedia, PipeIsRefusedWithoutWaiting) {
    char dir[] = "/tmp/ffmpeg_media_fifoXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string fifo = std::string(dir) + "/clip.mp4";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    try {
        OpenMedia(fifo);
        ADD_FAILURE() << "the pipe opened";
    } catch (const MediaError& e) {
        EXPECT_EQ(std::string(e.what()).rfind(fifo + ": is a pipe", 0), 0u) << e.what();
        EXPECT_EQ(e.Kind(), Media::MediaErrorKind::NotMedia);
    }
    unlink(fifo.c_str());
    rmdir(dir);
}

}  // namespace
