// SPDX-License-Identifier: MIT
// The FFmpeg media layer on real-file faults (clips of MakeRealFileClips.cmake):
// the last frames of a cut file, lengths from the data, index entries that
// carry no data, a stream without times, and headers whose numbers the data
// contradicts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "TestClips.h"
#include "media/FfmpegMedia.h"

using namespace Tavrix;
using Media::MediaError;
using Media::OpenMedia;
using TestClips::Clip;

namespace {

using int64 = std::int64_t;

void SeekTo(Proc::IStreamBase& s, int64 t) {
    int64 reached = 0;
    s.Seek(t, &reached);
    s.CompleteSeek();
}

struct Frame {
    int64 time, duration;
};
std::vector<Frame> ReadAll(Proc::IStreamVideo& video) {
    std::vector<Frame> frames;
    while (auto f = video.ReadFrame()) {
        frames.push_back({f->GetTime(), f->GetDuration()});
        if (frames.size() > 10000) break;
    }
    return frames;
}

// The frames libavcodec itself gives for the video stream, decoding on one
// thread and reading on after every error until it says it is done.
int DecoderFrameCount(const std::string& path) {
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return -1;
    avformat_find_stream_info(format, nullptr);
    const AVCodec* codec = nullptr;
    const int index = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    AVCodecContext* c = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(c, format->streams[index]->codecpar);
    c->thread_count = 1;
    avcodec_open2(c, codec, nullptr);
    AVPacket* p = av_packet_alloc();
    AVFrame* f = av_frame_alloc();
    int count = 0;
    while (av_read_frame(format, p) >= 0) {
        if (p->stream_index == index) avcodec_send_packet(c, p);
        av_packet_unref(p);
        while (avcodec_receive_frame(c, f) == 0) ++count;
    }
    avcodec_send_packet(c, nullptr);
    for (int r = 0; r != AVERROR_EOF;) {
        r = avcodec_receive_frame(c, f);
        if (r == 0) ++count;
    }
    av_frame_free(&f);
    av_packet_free(&p);
    avcodec_free_context(&c);
    avformat_close_input(&format);
    return count;
}

// A faststart MP4 cut inside a packet: the layer hands out every frame the
// decoder can make of it, with frame threads too (which report the damaged
// packet after the drain and still hold frames after it), and the header's
// 150 frames stay what the index lists.
TEST(RealFiles, CutFileHandsOutEveryDecodableFrame) {
    const int decodable = DecoderFrameCount(Clip("cut_faststart.mp4"));
    ASSERT_GT(decodable, 40);
    Media::MediaSource src = OpenMedia(Clip("cut_faststart.mp4"));
    ASSERT_TRUE(src.video);
    EXPECT_EQ(src.info.videoFrameCount, 150);
    const std::vector<Frame> frames = ReadAll(*src.video);
    EXPECT_EQ(int(frames.size()), decodable);
    for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(frames[i].time, frames[i - 1].time + 40000) << i;
    EXPECT_EQ(src.video->GetDuration(), frames.back().time + frames.back().duration);
}

// A Matroska file cut in half still declares 6 s in its header and tags (its
// cues went with the cut half): both streams are announced at the length of
// their data, within a frame and a block, before anything was read.
TEST(RealFiles, CutMatroskaIsAnnouncedAtTheLengthOfItsData) {
    Media::MediaSource src = OpenMedia(Clip("cut.mkv"));
    ASSERT_TRUE(src.video && src.audio);
    const int64 videoAnnounced = src.info.videoDuration, audioAnnounced = src.info.audioDuration;
    EXPECT_EQ(src.video->GetDuration(), videoAnnounced);
    EXPECT_EQ(src.audio->GetDuration(), audioAnnounced);
    const std::vector<Frame> frames = ReadAll(*src.video);
    ASSERT_GT(frames.size(), 50u);
    const int64 videoEnd = frames.back().time + frames.back().duration;
    EXPECT_LT(videoEnd, 4000000);
    EXPECT_NEAR(double(videoAnnounced), double(videoEnd), 40000.0);
    int64 audioEnd = 0;
    while (auto b = src.audio->ReadData(0)) audioEnd = b->GetTime() + b->GetDuration();
    EXPECT_NEAR(double(audioAnnounced), double(audioEnd), 100000.0);
    // The whole file is announced at its whole length.
    Media::MediaSource whole = OpenMedia(Clip("real_whole.mkv"));
    EXPECT_EQ(whole.info.videoDuration, 6000000);
    EXPECT_EQ(whole.info.audioDuration, 6000000);
}

// An AVI index whose empty entries stand for dropped frames: the frames the
// file lists are those that carry data, 20 of the 96 its header counts.
TEST(RealFiles, SparseAviIndexListsOnlyFramesWithData) {
    Media::MediaSource src = OpenMedia(Clip("sparse.avi"));
    ASSERT_TRUE(src.video);
    const std::vector<Frame> frames = ReadAll(*src.video);
    EXPECT_EQ(frames.size(), 20u);
    EXPECT_EQ(src.info.videoFrameCount, int64(frames.size()));
    // The dropped frames' ticks belong to the picture before them.
    for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].time, int64(i) * 200000) << i;
}

// A raw MPEG-1 stream carries no times: each frame is timed by its count from
// the start at the stream's rate, the same whether reached by reading from
// the start or by a seek.
TEST(RealFiles, StreamWithoutTimesTimesEachFrameOneWay) {
    Media::MediaSource src = OpenMedia(Clip("raw_mpeg1.mpg"));
    ASSERT_TRUE(src.video);
    ASSERT_EQ(src.info.frameRate, boost::rational<int64>(30000, 1001));
    auto at = [](int64 k) { return k * 1001000 / 30; };
    const std::vector<Frame> frames = ReadAll(*src.video);
    ASSERT_EQ(frames.size(), 240u);
    for (std::size_t k = 0; k < frames.size(); ++k) EXPECT_EQ(frames[k].time, at(int64(k))) << "frame " << k;
    for (int64 k : {int64(0), int64(149), int64(1), int64(200), int64(15), int64(239), int64(0)}) {
        SeekTo(*src.video, at(k));
        EXPECT_EQ(src.video->GetPosition(), at(k)) << "seek to frame " << k;
        for (int64 n = k; n < std::min<int64>(k + 3, 240); ++n) {
            auto f = src.video->ReadFrame();
            ASSERT_TRUE(f) << "seek to frame " << k;
            EXPECT_EQ(f->GetTime(), at(n)) << "seek to frame " << k << ", frame " << n;
        }
    }
}

// A WAV header that says 1 Hz (288 kB of data would last 40 hours) is damage:
// the stream is refused with one line naming the rate.
TEST(RealFiles, SampleRateNoSoundHasIsRefused) {
    try {
        OpenMedia(Clip("rate_1hz.wav"));
        ADD_FAILURE() << "opened";
    } catch (const MediaError& e) {
        const std::string what = e.what();
        EXPECT_EQ(what.rfind(Clip("rate_1hz.wav") + ": ", 0), 0u) << what;
        EXPECT_NE(what.find("1 Hz"), std::string::npos) << what;
        EXPECT_EQ(what.find('\n'), std::string::npos) << what;
    }
}

// A rate of 25/513 frames a second where the frames come 40 ms apart: the
// last frame lasts as long as the ones before it, not 20.5 s.
TEST(RealFiles, RateTheTimesContradictDoesNotStretchTheLastFrame) {
    Media::MediaSource src = OpenMedia(Clip("rate_25_513.ts"));
    ASSERT_TRUE(src.video);
    const std::vector<Frame> frames = ReadAll(*src.video);
    ASSERT_EQ(frames.size(), 8u);
    for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].duration, 40000) << i;
    EXPECT_EQ(src.video->GetDuration(), frames.back().time + 40000);
    EXPECT_LT(src.info.videoDuration, 1000000);
}

// The rate a stream announces (to the engine, whose presentation clock
// ticks by it, and in the file's description) is the one its frames' times
// give where they contradict the header: 25/513 frames a second in the
// header, frames 40 ms apart, 25 announced. A header the times agree with,
// or one whose frames are further apart than its rate (frames left out),
// keeps its rate.
TEST(RealFiles, AnnouncedRateIsTheOneTheTimesGive) {
    const struct {
        const char* clip;
        int64 num, den;
    } cases[] = {
        {"rate_25_513.ts", 25, 1},
        {"real_faststart.mp4", 25, 1},
        {"raw_mpeg1.mpg", 30000, 1001},
        {"sparse.avi", 25, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.clip);
        Media::MediaSource src = OpenMedia(Clip(c.clip));
        ASSERT_TRUE(src.video);
        const boost::rational<int64> rate(c.num, c.den);
        EXPECT_EQ(src.info.frameRate, rate);
        EXPECT_EQ(src.video->GetFormatCodec()->GetFrameRate(), rate);
    }
}

// A FLAC block whose header says 32768 samples in a slot of 256 (its packet
// is 32 ms before the next): the sound lasts as long as its packets, the
// rest of the block dropped and counted.
TEST(RealFiles, BlockOfSoundLastsNoLongerThanItsPacket) {
    Media::MediaSource src = OpenMedia(Clip("flac_long_block.mkv"));
    ASSERT_TRUE(src.audio);
    int64 samples = 0, end = 0;
    while (auto b = src.audio->ReadData(0)) {
        samples += int64(b->GetSize() / 2);
        end = b->GetTime() + b->GetDuration();
    }
    EXPECT_LE(samples, 2320 + 8000 / 50);  // 0.29 s, and the bound for one block
    EXPECT_LE(end, 290000 + 20000);
    EXPECT_GE(Media::TimingRepairs(src.audio.get()), 1u);
    EXPECT_LE(src.audio->GetDuration(), 290000 + 20000);
    // The same block undamaged is no repair.
    Media::MediaSource intact = OpenMedia(Clip("real_flac.mkv"));
    while (intact.audio->ReadData(0)) {
    }
    EXPECT_EQ(Media::TimingRepairs(intact.audio.get()), 0u);
    EXPECT_EQ(intact.audio->GetDuration(), 290000);
}

}  // namespace
