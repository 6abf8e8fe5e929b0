// SPDX-License-Identifier: MIT
// Synthetic streams: frame timing of rational rates, seek landing, the
// picture's readable frame number, and the tone's blocks.
#include <gtest/gtest.h>

#include <cmath>

#include "synthetic/SyntheticAudio.h"
#include "synthetic/SyntheticVideo.h"

using namespace Tavrix;
using namespace Tavrix::Synthetic;

namespace {

// The result is empty both for a null pointer and for a frame of another type, so callers assert
// it before use.
boost::intrusive_ptr<SyntheticFrame> AsFrame(const boost::intrusive_ptr<Proc::IDataVideo>& p) {
    return boost::intrusive_ptr<SyntheticFrame>(dynamic_cast<SyntheticFrame*>(p.get()));
}

// Starts are rounded down to whole microseconds, so durations can differ by one. At 30000/1001 a
// frame lasts 33366.67: the starts 0, 33366 and 66733 give durations 33366 and 33367.
struct RateCase {
    boost::rational<int64> rate;
    int64 durationUs;
    int64 frames;
    int64 duration0, duration1;  // the first two frame durations
};

class FrameTimingTest : public ::testing::TestWithParam<RateCase> {};

TEST_P(FrameTimingTest, FramesTileTheTimelineAndIndexAtInvertsStart) {
    const RateCase c = GetParam();
    const FrameTiming t(c.rate, FrameTiming::CountFor(c.rate, c.durationUs));
    ASSERT_EQ(t.Count(), c.frames);
    EXPECT_EQ(t.Duration(0), c.duration0);
    EXPECT_EQ(t.Duration(1), c.duration1);
    // Together with the next check this pins the count: the frames cover the duration, and the
    // last one is needed for it. At one frame per 3 s, 7 s takes 3 frames, which end at 9 s, the
    // last starting at 6 s.
    EXPECT_GE(t.TotalDuration(), c.durationUs);
    EXPECT_LT(t.Start(t.Count() - 1), c.durationUs);
    for (int64 i = 0; i < t.Count(); ++i) {
        // The start is computed from the index each time, not by adding durations, so rounding
        // cannot build up. The 128-bit product keeps large indexes from overflowing.
        ASSERT_EQ(t.Start(i), static_cast<int64>(static_cast<__int128>(i) * 1000000 * c.rate.denominator() / c.rate.numerator()));
        ASSERT_EQ(t.IndexAt(t.Start(i)), i);
        // The last microsecond before the next start still belongs to frame i; with the check
        // above, both edges of the interval are covered.
        ASSERT_EQ(t.IndexAt(t.Start(i + 1) - 1), i);
        ASSERT_EQ(t.IndexOfStart(t.Start(i)), i);
        // In a frame of one microsecond, start + 1 would already be the next frame's start, and -1
        // would be wrong.
        if (t.Duration(i) > 1) {
            ASSERT_EQ(t.IndexOfStart(t.Start(i) + 1), -1);
        }
    }
    EXPECT_EQ(t.IndexAt(-5), 0);
}

INSTANTIATE_TEST_SUITE_P(Rates, FrameTimingTest,
                         ::testing::Values(RateCase{{25, 1}, 10000000, 250, 40000, 40000},
                                           RateCase{{30000, 1001}, 2000000, 60, 33366, 33367},
                                           RateCase{{24000, 1001}, 1000000, 24, 41708, 41708},
                                           RateCase{{60, 1}, 1000000, 60, 16666, 16667},
                                           RateCase{{1, 3}, 7000000, 3, 3000000, 3000000}));

TEST(SyntheticVideoStreamTest, ReadsEveryFrameInOrderAndPositionIsTheEndOfWhatWasRead) {
    boost::intrusive_ptr<SyntheticVideoStream> s(new SyntheticVideoStream(64, 48, {30000, 1001}, 12));
    EXPECT_EQ(s->GetPosition(), 0);
    // Start(12) is one past the last index, 0 to 11, and so is the end of the last frame.
    EXPECT_EQ(s->GetDuration(), s->Timing().Start(12));
    ASSERT_TRUE(s->GetFormatCodec());
    EXPECT_EQ(s->GetFormatCodec()->GetFrameRate(), boost::rational<int64>(30000, 1001));
    for (int64 i = 0; i < 12; ++i) {
        const auto f = AsFrame(s->ReadFrame());
        ASSERT_TRUE(f);
        EXPECT_EQ(f->GetIndex(), i);
        EXPECT_EQ(f->GetTime(), s->Timing().Start(i));
        EXPECT_EQ(f->GetTime() + f->GetDuration(), s->GetPosition());
        EXPECT_EQ(f->GetWidth(), 64u);
        // Chroma rows are half the luma width: 64 / 2 = 32.
        EXPECT_EQ(f->GetStride(1), 32u);
    }
    // Reading past the end gives null and leaves the position at the duration.
    EXPECT_FALSE(s->ReadFrame());
    EXPECT_EQ(s->GetPosition(), s->GetDuration());
}

TEST(SyntheticVideoStreamTest, SeekLandsOnTheFrameContainingTheTarget) {
    boost::intrusive_ptr<SyntheticVideoStream> s(new SyntheticVideoStream(32, 32, {30000, 1001}, 60));
    const FrameTiming& t = s->Timing();
    struct Case {
        int64 target, frame;  // frame -1: at the end, nothing left to read
    } cases[] = {{-1000, 0}, {0, 0}, {1, 0}, {t.Start(1) - 1, 0}, {t.Start(1), 1}, {t.Start(37) + 20000, 37},
                 {t.Start(59), 59}, {t.TotalDuration() - 1, 59}, {t.TotalDuration(), -1}, {t.TotalDuration() + 5, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        int64 reached = 0;
        s->Seek(c.target, &reached);
        s->CompleteSeek();
        const auto f = AsFrame(s->ReadFrame());
        // For a target at or past the end only the position is checked; there is no frame for the
        // reached time to name.
        if (c.frame < 0) {
            EXPECT_FALSE(f);
            EXPECT_EQ(s->GetPosition(), t.TotalDuration());
            continue;
        }
        EXPECT_EQ(reached, t.Start(c.frame));
        ASSERT_TRUE(f);
        EXPECT_EQ(f->GetIndex(), c.frame);
        EXPECT_EQ(f->GetTime(), t.Start(c.frame));
    }
    // The position right after a seek is where reading resumes.
    s->Seek(t.Start(10) + 3, nullptr);
    // No CompleteSeek here: the position must be the landing's as soon as Seek returns, 333666
    // rather than the target 333669. The null argument shows that the reached time is optional.
    EXPECT_EQ(s->GetPosition(), t.Start(10));
}

TEST(TestPatternTest, EveryFrameReadsBackItsNumberAndTheBarMoves) {
    struct Case {
        unsigned w, h;
        std::uint64_t maxNumber;
    } cases[] = {{320, 240, 249}, {64, 48, 99999}, {1920, 1080, 9999}, {16, 16, 9}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        const TestPattern p(c.w, c.h, TestPattern::SlotsFor(c.maxNumber));
        std::vector<std::uint8_t> a(p.FrameBytes()), b(p.FrameBytes());
        for (std::uint64_t n : {std::uint64_t(0), std::uint64_t(7), std::uint64_t(100), c.maxNumber}) {
            // The buffer is not cleared between numbers, so each draw must fully replace the
            // digits of the one before.
            p.Draw(n, a.data());
            EXPECT_EQ(p.ReadNumber(a.data(), c.w), static_cast<long long>(n));
        }
        p.Draw(1, a.data());
        p.Draw(2, b.data());
        EXPECT_NE(a, b);
    }
    // A plain grey picture has no number.
    const TestPattern p(320, 240, 4);
    const std::vector<std::uint8_t> grey(p.FrameBytes(), 128);
    // -1 means no number, which keeps an unreadable picture apart from frame 0.
    EXPECT_EQ(p.ReadNumber(grey.data(), 320), -1);
}

TEST(SyntheticAudioStreamTest, BlocksAreContiguousStereoS16ToneUpToTheDuration) {
    // 100000 microseconds at 48000 Hz are 4800 samples, the total checked below.
    boost::intrusive_ptr<SyntheticAudioStream> s(new SyntheticAudioStream(100000, 440.0, 1000, 0.5));
    const auto info = s->GetFormatCodec()->GetSampleInfo();
    EXPECT_EQ(info.GetSampleFormat(), Conf::SampleFormatS16);
    EXPECT_EQ(info.GetSampleRate(), 48000);
    EXPECT_EQ(info.GetChannelCount(), 2);
    EXPECT_EQ(s->TotalSamples(), 4800);
    int64 samples = 0;
    while (auto block = s->ReadData(0)) {
        EXPECT_EQ(block->GetTime(), SyntheticAudioStream::SampleTime(samples));
        // One sample for both channels takes 4 bytes. The count comes from the block itself, so a
        // shorter last block passes too.
        const int64 n = int64(block->GetSize() / 4);
        // The duration is the difference of two rounded times, so each block ends exactly where
        // the next begins; rounding a length by itself could leave a gap of a microsecond.
        EXPECT_EQ(block->GetDuration(), SyntheticAudioStream::SampleTime(samples + n) - block->GetTime());
        for (int64 i = 0; i < n; i += 97) {  // the phase follows the absolute sample number, both channels equal
            const auto* d = block->GetData() + i * 4;
            const int16_t left = int16_t(d[0] | (d[1] << 8)), right = int16_t(d[2] | (d[3] << 8));
            // The sine is worked out from the sample's number in the whole stream, so a phase
            // restarted at a block's start would show up here. The tolerance of 1 allows for
            // rounding to an integer.
            EXPECT_NEAR(left, std::sin(2 * M_PI * 440.0 * double(samples + i) / 48000) * 0.5 * 32767, 1.0);
            EXPECT_EQ(left, right);
        }
        samples += n;
        EXPECT_EQ(s->GetPosition(), SyntheticAudioStream::SampleTime(samples));
    }
    EXPECT_EQ(samples, 4800);
    EXPECT_EQ(s->GetPosition(), s->GetDuration());
}

TEST(SyntheticAudioStreamTest, SeekResumesAtTheSampleContainingTheTarget) {
    boost::intrusive_ptr<SyntheticAudioStream> s(new SyntheticAudioStream(1000000, 440.0, 480));
    // A sample lasts about 20.83 microseconds, so targets 1 and 20 still lie in sample 0, while
    // 20834 is just past the start of sample 1000 and must land on it. A negative target lands on
    // 0.
    for (int64 target : {int64(0), int64(1), int64(20), int64(20834), int64(500000), int64(-7)}) {
        SCOPED_TRACE(target);
        s->Seek(target, nullptr);
        const int64 sample = target <= 0 ? 0 : target * 48000 / 1000000;
        EXPECT_EQ(s->GetPosition(), SyntheticAudioStream::SampleTime(sample));
        // The landing is at or before the target, so no sound the target asked for is skipped.
        EXPECT_LE(s->GetPosition(), std::max<int64>(target, 0));
        const auto block = s->ReadData(0);
        ASSERT_TRUE(block);
        EXPECT_EQ(block->GetTime(), SyntheticAudioStream::SampleTime(sample));
    }
    // Past the one-second end the seek itself is accepted, and the next read returns nothing.
    s->Seek(2000000, nullptr);
    EXPECT_FALSE(s->ReadData(0));
}

}  // namespace
