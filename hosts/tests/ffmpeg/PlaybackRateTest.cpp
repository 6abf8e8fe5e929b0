// SPDX-License-Identifier: MIT
// The FFmpeg layer's audio stream at a playback rate: the tempo changes and
// the pitch stays (a 440 Hz tone stays 440 Hz in the samples), each media
// second holds 1/rate as many samples, block times stay media time and
// follow on across blocks and seeks, no sound from before a seek comes out
// after it, and at rate 1 the bytes are those of a stream never given a
// rate. Then one file played through the engine at 2x with the kit's
// clock-driven audio renderer as the clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "TestClips.h"
#include "media/FfmpegMedia.h"
#include "player/PlaybackRate.h"
#include "player/PlayerEngine.h"
#include "synthetic/ClockAudioRenderer.h"
#include "synthetic/RecordingObserver.h"
#include "synthetic/RecordingVideoRenderer.h"

using namespace Tavrix;
using Media::OpenMedia;
using TestClips::Clip;

namespace {

using int64 = std::int64_t;

// late_audio.mkv: FLAC (lossless) 440 Hz tone at 48 kHz, stereo, from 0.5 s
// to 3 s behind a 3 s picture (mono); silence before 0.5 s once the stream
// starts at the picture's origin.
constexpr const char* kToneClip = "late_audio.mkv";
constexpr int kSampleRate = 48000;

struct Block {
    int64 time, duration;
    std::vector<std::int16_t> left;  // the first channel
    std::vector<std::uint8_t> bytes;
    double rate;  // as the block says; 1 without IAudioBlockRate
};

Block Describe(const Proc::IDataAudio& b, unsigned channels) {
    Block out{b.GetTime(), b.GetDuration(), {}, {}, 1.0};
    out.bytes.assign(b.GetData(), b.GetData() + b.GetSize());
    const std::size_t n = b.GetSize() / (2 * channels);
    out.left.resize(n);
    for (std::size_t i = 0; i < n; ++i) std::memcpy(&out.left[i], b.GetData() + i * 2 * channels, 2);
    if (const auto* r = dynamic_cast<const Player::IAudioBlockRate*>(&b)) out.rate = r->GetPlaybackRate();
    return out;
}

// Blocks until the end, or until `until` media time is reached.
std::vector<Block> Read(Proc::IStreamAudio& s, int64 until = NoTime) {
    std::vector<Block> blocks;
    const Conf::SampleInfo info = s.GetFormatCodec()->GetSampleInfo();
    EXPECT_EQ(info.GetSampleFormat(), Conf::SampleFormatS16);
    EXPECT_EQ(info.GetSampleRate(), kSampleRate);
    while (auto b = s.ReadData(0)) {
        blocks.push_back(Describe(*b, info.GetChannelCount()));
        if (until != NoTime && b->GetTime() + b->GetDuration() >= until) break;
        if (blocks.size() > 100000) break;
    }
    return blocks;
}

void SeekTo(Proc::IStreamBase& s, int64 t) {
    int64 reached = 0;
    s.Seek(t, &reached);
    s.CompleteSeek();
}

boost::intrusive_ptr<Proc::IStreamAudio> OpenTone() {
    Media::MediaSource src = OpenMedia(Clip(kToneClip), true, true);
    return src.audio;
}

Player::IAudioStreamRate& RateOf(Proc::IStreamAudio& s) {
    auto* r = dynamic_cast<Player::IAudioStreamRate*>(&s);
    if (!r) throw std::runtime_error("the layer's audio stream has no playback rate");
    return *r;
}

// The tone's frequency in the samples as played (wall time): upward zero
// crossings over the samples' length.
double Frequency(const std::vector<std::int16_t>& samples) {
    int crossings = 0;
    int first = -1, last = -1;
    for (std::size_t i = 1; i < samples.size(); ++i)
        if (samples[i - 1] < 0 && samples[i] >= 0) {
            if (first < 0) first = int(i);
            last = int(i);
            ++crossings;
        }
    if (crossings < 2) return 0.0;
    return double(crossings - 1) * kSampleRate / double(last - first);
}

std::vector<std::int16_t> Joined(const std::vector<Block>& blocks) {
    std::vector<std::int16_t> all;
    for (const auto& b : blocks) all.insert(all.end(), b.left.begin(), b.left.end());
    return all;
}

// Each block starts where the one before it ended.
void ExpectContinuous(const std::vector<Block>& blocks, const std::string& what) {
    for (std::size_t i = 1; i < blocks.size(); ++i)
        ASSERT_EQ(blocks[i].time, blocks[i - 1].time + blocks[i - 1].duration) << what << ", block " << i;
}

struct RateCase {
    double rate;
};
void PrintTo(const RateCase& c, std::ostream* out) { *out << c.rate << "x"; }

class ToneAtRate : public ::testing::TestWithParam<RateCase> {};

// From 1 s (inside the tone) to the end: the pitch stays 440 Hz, a media
// second holds 1/rate seconds of samples, every block says its rate, times
// follow on to the stream's end.
TEST_P(ToneAtRate, PitchKeptAndSamplesPerMediaSecondScaled) {
    const double rate = GetParam().rate;
    auto audio = OpenTone();
    ASSERT_TRUE(audio);
    SeekTo(*audio, 1000000);
    ASSERT_TRUE(RateOf(*audio).SetPlaybackRate(rate));
    const std::vector<Block> blocks = Read(*audio);
    ASSERT_GT(blocks.size(), 3u);
    EXPECT_EQ(blocks.front().time, 1000000);
    ExpectContinuous(blocks, "at the rate");
    for (const auto& b : blocks) EXPECT_EQ(b.rate, rate);
    const int64 end = blocks.back().time + blocks.back().duration;
    EXPECT_EQ(end, audio->GetDuration());
    EXPECT_NEAR(double(end), 3000000.0, 30000.0);

    const std::vector<std::int16_t> all = Joined(blocks);
    // Leave out the last 50 ms: the tone's end.
    const std::vector<std::int16_t> body(all.begin(), all.end() - kSampleRate / 20);
    EXPECT_NEAR(Frequency(body), 440.0, 3.0);
    // The filter's last window may come out a little short at the end
    // (some hundred samples at 4x): a few percent.
    const double perMediaSecond = double(all.size()) * 1000000.0 / double(end - blocks.front().time);
    EXPECT_NEAR(perMediaSecond, kSampleRate / rate, kSampleRate / rate * 0.03);
    // Each block's length in media time is its samples at the rate (the
    // last one reaches the end of the sound).
    for (std::size_t i = 0; i + 1 < blocks.size(); ++i)
        EXPECT_NEAR(double(blocks[i].duration), double(blocks[i].left.size()) * 1e6 * rate / kSampleRate, 2.0)
            << "block " << i;
}

INSTANTIATE_TEST_SUITE_P(Rates, ToneAtRate, ::testing::Values(RateCase{2.0}, RateCase{0.5}, RateCase{0.25}, RateCase{4.0}));

// At rate 2: after a seek the first block starts at the target and times
// follow on; sound the filter held from before the seek is gone (the seek
// lands in the silence before the tone, after reading tone at the rate).
TEST(ToneAtRate, SeekLandsExactlyWithoutStaleSound) {
    auto audio = OpenTone();
    ASSERT_TRUE(RateOf(*audio).SetPlaybackRate(2.0));
    SeekTo(*audio, 1500000);
    const std::vector<Block> before = Read(*audio, 1800000);
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(before.front().time, 1500000);
    ExpectContinuous(before, "before the seek");

    SeekTo(*audio, 100000);
    const std::vector<Block> after = Read(*audio, 400000);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.front().time, 100000);
    EXPECT_EQ(after.front().rate, 2.0);  // the seek kept the rate
    ExpectContinuous(after, "after the seek");
    for (std::size_t i = 0; i < after.size(); ++i)
        for (std::int16_t v : after[i].left) ASSERT_LE(std::abs(int(v)), 1) << "tone in block " << i << " of the silence";

    // And into the tone, on to the end, still continuous and at the pitch.
    const std::vector<Block> rest = Read(*audio);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.front().time, after.back().time + after.back().duration);
    ExpectContinuous(rest, "on from the silence");
}

// At rate 1 nothing runs: the bytes and times are those of a stream never
// given a rate, also after a stretch at 2x and a seek back.
TEST(ToneAtRate, RateOneGivesTheBytesOfAStreamWithoutRate) {
    auto plain = OpenTone();
    SeekTo(*plain, 0);
    const std::vector<Block> ref = Read(*plain);

    auto audio = OpenTone();
    ASSERT_TRUE(RateOf(*audio).SetPlaybackRate(2.0));
    ASSERT_FALSE(Read(*audio, 1200000).empty());
    SeekTo(*audio, 0);
    ASSERT_TRUE(RateOf(*audio).SetPlaybackRate(1.0));
    const std::vector<Block> got = Read(*audio);
    ASSERT_EQ(got.size(), ref.size());
    for (std::size_t i = 0; i < ref.size(); ++i) {
        EXPECT_EQ(got[i].time, ref[i].time) << "block " << i;
        EXPECT_EQ(got[i].duration, ref[i].duration) << "block " << i;
        EXPECT_EQ(got[i].rate, 1.0) << "block " << i;
        ASSERT_TRUE(got[i].bytes == ref[i].bytes) << "block " << i;
    }
}

// A rate outside the engine's range is refused; the stream goes on as it was.
TEST(ToneAtRate, RefusesRatesOutsideTheRange) {
    auto audio = OpenTone();
    for (double bad : {0.0, 0.2, 4.5, -1.0, std::nan("")}) EXPECT_FALSE(RateOf(*audio).SetPlaybackRate(bad)) << bad;
    SeekTo(*audio, 1000000);
    const std::vector<Block> blocks = Read(*audio, 1200000);
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(blocks.front().rate, 1.0);
}

// The whole file, picture and sound, through the engine at 2x with the
// clock-driven audio renderer as the clock: it plays to the end with the
// sound at the rate, no error, and the position ends at the duration.
TEST(ToneAtRate, EnginePlaysTheFileAtTwiceTheRate) {
    using Player::IPlayerControl;
    boost::intrusive_ptr<Player::IPlayerSystem> system = Player::CreateRTPlayerSystem();
    boost::intrusive_ptr<Player::PlayerCoreImpl> engine =
        dynamic_cast<Player::PlayerCoreImpl*>(system->GetPlayerCore().get());
    Synthetic::RecordingObserver observer;
    engine->GetEventSender().Subscribe(&observer);
    boost::intrusive_ptr<Synthetic::ClockAudioRenderer> audio(new Synthetic::ClockAudioRenderer());
    Synthetic::RecordingVideoRenderer::Options options;
    boost::intrusive_ptr<Synthetic::RecordingVideoRenderer> video(new Synthetic::RecordingVideoRenderer(options));
    engine->SetRenderer(boost::intrusive_ptr<Player::IVideoRenderer>(video));
    engine->SetRenderer(boost::intrusive_ptr<Player::IAudioRenderer>(audio));

    Media::MediaSource src = OpenMedia(Clip("h264_aac_25.mp4"), true, true);
    ASSERT_TRUE(src.video && src.audio);
    engine->SetRate(2.0);
    engine->SetStreamsSync(src.video, src.audio);
    engine->StartSync();
    EXPECT_GE(observer.WaitForStatus(IPlayerControl::EndOfStream, 0, std::chrono::milliseconds(30000)), 0);
    EXPECT_TRUE(engine->IsAudioAtRate());
    EXPECT_TRUE(observer.Errors().empty()) << observer.Errors().front().report.description;
    EXPECT_EQ(engine->GetPlayPosition(), engine->GetDuration());
    EXPECT_GT(audio->GetStats().samplesPlayed, 0u);

    system.reset();
    engine->GetEventSender().Unsubscribe(&observer);
}

}  // namespace
