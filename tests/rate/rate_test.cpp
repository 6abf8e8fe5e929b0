// SPDX-License-Identifier: MIT
// Playback at a rate: frames at their media times and the end at the
// duration for every rate, clock and pacing; rate changes while playing,
// paused and after a seek without a jump of the position; steps and seeks
// that land as at 1x; the range of rates; and the sound muted (once told)
// when the audio stream cannot play at the rate. Built on the synthetic kit:
// its tone plays at any rate, and its clock-driven audio renderer counts the
// media time of blocks made at a rate.
//
// Wall time enters only as loose guards: the slope of the reported position
// over the wall time of its reports lies within a wide band around the rate.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "player/PlayerEngine.h"
#include "synthetic/ClockAudioRenderer.h"
#include "synthetic/RecordingObserver.h"
#include "synthetic/RecordingVideoRenderer.h"
#include "synthetic/SyntheticAudio.h"
#include "synthetic/SyntheticVideo.h"

namespace Tavrix {
namespace Player {
namespace {

using Synthetic::ClockAudioRenderer;
using Synthetic::RecordingObserver;
using Synthetic::RecordingVideoRenderer;
using Synthetic::RenderRecord;
using Synthetic::SteadyMicros;
using Synthetic::SyntheticAudioStream;
using Synthetic::SyntheticVideoStream;
using S = IPlayerControl;
using Pacing = PlayerCoreImpl::Pacing;

constexpr std::chrono::milliseconds kGuard{20000};
const boost::rational<int64> kFps(60, 1);
constexpr int64 kFrame = 16666;  // at 60 fps, whole microseconds (16666 or 16667)
constexpr unsigned kBlockSamples = 256;
// What a clock read may be ahead of rate x wall time: the rounding of the
// clocks to whole microseconds and of the audio clock to whole samples.
constexpr int64 kClockSlack = 1000;

// Waits (polling, with a guard) until the condition holds.
template <class F>
bool WaitUntil(F condition, std::chrono::milliseconds guard = kGuard) {
    const auto deadline = std::chrono::steady_clock::now() + guard;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The same tone without the rate capability: only Proc::IStreamAudio.
class PlainAudioStream final : public Proc::IStreamAudio {
public:
    explicit PlainAudioStream(int64 duration) : m_inner(new SyntheticAudioStream(duration, 440.0, kBlockSamples)) {}
    boost::intrusive_ptr<Proc::IDataAudio> ReadData(int flags) override { return m_inner->ReadData(flags); }
    boost::intrusive_ptr<const Conf::IFormatCodecAudio> GetFormatCodec() override { return m_inner->GetFormatCodec(); }
    int64 GetDuration() override { return m_inner->GetDuration(); }
    int64 GetPosition() override { return m_inner->GetPosition(); }
    void Seek(int64 position, int64* reached) override { m_inner->Seek(position, reached); }
    void CompleteSeek() override {}
    std::string GetName() const override { return "plain audio"; }
    TAVRIX_IMPLEMENT_REFCOUNT(PlainAudioStream)

private:
    ~PlainAudioStream() override = default;
    RefCountImpl m_refCount;
    boost::intrusive_ptr<SyntheticAudioStream> m_inner;
};

// The same tone with the capability, refusing every rate but 1: by answering
// false, or by raising.
class RefusingAudioStream final : public Proc::IStreamAudio, public IAudioStreamRate {
public:
    RefusingAudioStream(int64 duration, bool raise)
        : m_inner(new SyntheticAudioStream(duration, 440.0, kBlockSamples)), m_bRaise(raise) {}
    bool SetPlaybackRate(double rate) override {
        if (rate == 1.0) return true;
        if (m_bRaise) throw std::runtime_error("no tempo here");
        return false;
    }
    boost::intrusive_ptr<Proc::IDataAudio> ReadData(int flags) override { return m_inner->ReadData(flags); }
    boost::intrusive_ptr<const Conf::IFormatCodecAudio> GetFormatCodec() override { return m_inner->GetFormatCodec(); }
    int64 GetDuration() override { return m_inner->GetDuration(); }
    int64 GetPosition() override { return m_inner->GetPosition(); }
    void Seek(int64 position, int64* reached) override { m_inner->Seek(position, reached); }
    void CompleteSeek() override {}
    std::string GetName() const override { return "refusing audio"; }
    TAVRIX_IMPLEMENT_REFCOUNT(RefusingAudioStream)

private:
    ~RefusingAudioStream() override = default;
    RefCountImpl m_refCount;
    boost::intrusive_ptr<SyntheticAudioStream> m_inner;
    const bool m_bRaise;
};

// One engine with a recording video renderer, optionally the clock-driven
// audio renderer, and a recording observer. The test thread drives it; the
// engine's threads call the renderers and the observer.
class Rig {
public:
    explicit Rig(bool withAudioRenderer, Pacing pacing = Pacing::OnTick) {
        system = CreateRTPlayerSystem();
        engine = dynamic_cast<PlayerCoreImpl*>(system->GetPlayerCore().get());
        engine->GetEventSender().Subscribe(&observer);
        RecordingVideoRenderer::Options options;
        PlayerCoreImpl* e = engine.get();
        options.playClock = [e] { return e->GetPlayPosition(); };
        if (withAudioRenderer) {
            audio = new ClockAudioRenderer();
            ClockAudioRenderer* a = audio.get();
            options.heardClock = [a](int64 t) { return a->MediaTimeAt(t); };
        }
        video = new RecordingVideoRenderer(options);
        engine->SetRenderer(boost::intrusive_ptr<IVideoRenderer>(video));
        if (audio) engine->SetRenderer(boost::intrusive_ptr<IAudioRenderer>(audio));
        engine->SetPacing(pacing);
    }
    ~Rig() {
        // The system's release shuts the engine down; the observer goes after.
        system.reset();
        engine->GetEventSender().Unsubscribe(&observer);
        engine.reset();
    }

    // Waits for a status published from index `from` on.
    bool WaitFor(S::Statuses status, std::size_t from = 0) {
        return observer.WaitForStatus(status, from, kGuard) >= 0;
    }
    // The error reports with this operation.
    std::size_t ErrorsFor(const std::string& operation) const {
        std::size_t n = 0;
        for (const auto& e : observer.Errors())
            if (e.report.operation == operation) ++n;
        return n;
    }

    RecordingObserver observer;
    boost::intrusive_ptr<IPlayerSystem> system;
    boost::intrusive_ptr<PlayerCoreImpl> engine;
    boost::intrusive_ptr<RecordingVideoRenderer> video;
    boost::intrusive_ptr<ClockAudioRenderer> audio;
};

// Frame indices in the order shown (empty images left out).
std::vector<int64> ShownIndices(const std::vector<RenderRecord>& records, const Synthetic::FrameTiming& timing) {
    std::vector<int64> shown;
    for (const auto& r : records)
        if (!r.empty) shown.push_back(timing.IndexAt(r.frameTime));
    return shown;
}

// Every frame comes after the one before it; only the last one shown may be
// shown again (the last frame stays up while the audio plays on).
void ExpectInOrder(const std::vector<int64>& shown, const std::string& what) {
    for (std::size_t i = 1; i < shown.size(); ++i) {
        if (shown[i] == shown[i - 1] && shown[i] == shown.back()) continue;
        EXPECT_GT(shown[i], shown[i - 1]) << what << " at render " << i;
    }
}

// The slope of the reported position over the wall time of its reports,
// between two wall times; NaN when the reports span too little.
double PositionSlope(const RecordingObserver& observer, int64 fromWall, int64 toWall, int64 below) {
    const auto positions = observer.Positions();
    const Synthetic::PositionRecord* first = nullptr;
    const Synthetic::PositionRecord* last = nullptr;
    for (const auto& p : positions) {
        if (p.wallTime < fromWall || p.wallTime > toWall || p.position == NoTime || p.position >= below) continue;
        if (!first) first = &p;
        last = &p;
    }
    if (!first || last->wallTime - first->wallTime < 40000) return std::numeric_limits<double>::quiet_NaN();
    return double(last->position - first->position) / double(last->wallTime - first->wallTime);
}

void ExpectSlopeNear(double slope, double rate, const std::string& what) {
    if (std::isnan(slope)) return;  // too few reports to judge (a very loaded box)
    EXPECT_GT(slope, 0.6 * rate) << what;
    EXPECT_LT(slope, 1.5 * rate) << what;
}

int64 StatusWall(const RecordingObserver& observer, S::Statuses status) {
    for (const auto& s : observer.Statuses())
        if (s.status == status) return s.wallTime;
    return NoTime;
}

// --- the table: rates x clock x pacing ----------------------------------------

struct RateCase {
    double rate;
    bool audioClock;
    Pacing pacing;
};

std::string CaseName(const ::testing::TestParamInfo<RateCase>& info) {
    std::string rate = std::to_string(int(info.param.rate * 100));
    return "Rate" + rate + (info.param.audioClock ? "_AudioClock" : "_FreeClock") +
           (info.param.pacing == Pacing::OnTick ? "_OnTick" : "_OnTime");
}

class RateTable : public ::testing::TestWithParam<RateCase> {};

TEST_P(RateTable, FramesComeAtTheirMediaTimesAndTheEndIsTheDuration) {
    const RateCase c = GetParam();
    Rig rig(c.audioClock, c.pacing);
    boost::intrusive_ptr<SyntheticVideoStream> video(new SyntheticVideoStream(64, 48, kFps, 30));
    const int64 duration = video->GetDuration();
    rig.engine->SetRate(c.rate);
    if (c.audioClock)
        rig.engine->SetStreamsSync(video, new SyntheticAudioStream(duration, 440.0, kBlockSamples));
    else
        rig.engine->SetStreamSync(video);
    rig.engine->StartSync();
    ASSERT_TRUE(rig.WaitFor(S::EndOfStream));
    EXPECT_EQ(rig.engine->GetRate(), c.rate);
    EXPECT_TRUE(rig.engine->IsAudioAtRate());

    const auto records = rig.video->Records();
    const auto shown = ShownIndices(records, video->Timing());
    ASSERT_FALSE(shown.empty());
    // From the first frame on; a presentation thread that came to it late
    // (a loaded box: 17 ms of wall time at 2x, 10 ms at 4x) skips it by the
    // lateness rule, only once the clock was two frames past it.
    if (shown.front() != 0) {
        const auto first = std::find_if(records.begin(), records.end(), [](const RenderRecord& r) { return !r.empty; });
        EXPECT_GT(first->playTime, 2 * kFrame) << "frame " << shown.front() << " shown first";
    }
    ExpectInOrder(shown, "frames");
    for (const auto& r : records) {
        if (r.empty || r.playTime == NoTime) continue;
        // Never before its due media time.
        EXPECT_GE(r.playTime, r.frameTime) << "frame at " << r.frameTime;
        // The audio clock is the media time of the sound heard: the
        // renderer counts the samples of blocks made at the rate as media.
        if (c.audioClock && r.heardTime != NoTime) {
            EXPECT_LE(std::llabs(r.heardTime - r.playTime), kFrame) << "frame at " << r.frameTime;
        }
    }
    if (c.audioClock) {
        // All of the tone was played, at 1/rate samples per media second.
        const auto stats = rig.audio->GetStats();
        const double expected = double(SyntheticAudioStream::SampleAt(duration)) / c.rate;
        EXPECT_NEAR(double(stats.samplesPlayed - stats.silentSamples), expected, 2.0);
    }
    // The last report and the position at the end are the duration.
    EXPECT_EQ(rig.observer.LastPosition(), duration);
    EXPECT_EQ(rig.engine->GetPlayPosition(), duration);
    ExpectSlopeNear(PositionSlope(rig.observer, StatusWall(rig.observer, S::Playing),
                                  StatusWall(rig.observer, S::Stopping), duration - 2 * kFrame),
                    c.rate, "position over wall time");
}

std::vector<RateCase> AllCases() {
    std::vector<RateCase> cases;
    for (double rate : {0.25, 0.5, 1.0, 1.5, 2.0, 4.0})
        for (bool audioClock : {true, false})
            for (Pacing pacing : {Pacing::OnTick, Pacing::OnTime}) cases.push_back({rate, audioClock, pacing});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, RateTable, ::testing::ValuesIn(AllCases()), CaseName);

// --- rate changes ----------------------------------------------------------------

class RateChange : public ::testing::TestWithParam<bool> {};  // audio clock?

TEST_P(RateChange, WhilePlayingThePositionGoesOnWithoutAJump) {
    const bool audioClock = GetParam();
    Rig rig(audioClock);
    boost::intrusive_ptr<SyntheticVideoStream> video(new SyntheticVideoStream(64, 48, kFps, 240));
    const int64 duration = video->GetDuration();
    boost::intrusive_ptr<SyntheticAudioStream> tone(new SyntheticAudioStream(duration, 440.0, kBlockSamples));
    if (audioClock)
        rig.engine->SetStreamsSync(video, tone);
    else
        rig.engine->SetStreamSync(video);
    rig.engine->StartSync();

    struct Change {
        double rate;
        int64 untilFrame;  // the next change comes once this frame is shown
    };
    const std::vector<Change> changes{{2.0, 50}, {0.5, 70}, {4.0, 0}};
    std::vector<int64> changedAt;  // wall times
    ASSERT_TRUE(WaitUntil([&] { return rig.video->Count() > 10; }));
    double previousRate = 1.0;
    for (const Change& change : changes) {
        const int64 wallBefore = SteadyMicros();
        const int64 before = rig.engine->GetPlayPosition();
        changedAt.push_back(SteadyMicros());
        rig.engine->SetRate(change.rate);
        const int64 after = rig.engine->GetPlayPosition();
        const int64 wallBetween = SteadyMicros() - wallBefore;
        EXPECT_GE(after, before) << change.rate;
        // No jump: between the two reads the clock ran no faster than the
        // faster of the two rates (a block of the old rate may still play),
        // however long the reading thread was held up.
        EXPECT_LE(after - before, int64(std::max(previousRate, change.rate) * double(wallBetween)) + kClockSlack)
            << change.rate << " after " << wallBetween << " us";
        previousRate = change.rate;
        if (change.untilFrame == 0) break;
        ASSERT_TRUE(WaitUntil([&] {
            const auto last = rig.video->LastImage();
            return last && last->GetTime() >= video->Timing().Start(change.untilFrame);
        }));
    }
    ASSERT_TRUE(rig.WaitFor(S::EndOfStream));
    if (audioClock) {
        EXPECT_EQ(tone->PlaybackRate(), 4.0);
    }

    ExpectInOrder(ShownIndices(rig.video->Records(), video->Timing()), "frames across the changes");
    // Reports never go back (short of the end: the audio clock runs on
    // through the silence after the sound, until the stop reports the end).
    const auto positions = rig.observer.Positions();
    for (std::size_t i = 1; i < positions.size(); ++i) {
        if (positions[i].position >= duration || positions[i - 1].position >= duration) continue;
        EXPECT_GE(positions[i].position, positions[i - 1].position) << "report " << i;
    }
    EXPECT_EQ(rig.observer.LastPosition(), duration);
    // Each stretch runs at its rate (a block's worth after the change).
    const int64 stopping = StatusWall(rig.observer, S::Stopping);
    for (std::size_t i = 0; i < changedAt.size(); ++i) {
        const int64 to = i + 1 < changedAt.size() ? changedAt[i + 1] : stopping;
        ExpectSlopeNear(PositionSlope(rig.observer, changedAt[i] + 20000, to, duration - 2 * kFrame),
                        changes[i].rate, "stretch at " + std::to_string(changes[i].rate));
    }
}

TEST_P(RateChange, WhilePausedThePositionStandsAndTheResumeGoesOnFromIt) {
    const bool audioClock = GetParam();
    Rig rig(audioClock);
    boost::intrusive_ptr<SyntheticVideoStream> video(new SyntheticVideoStream(64, 48, kFps, 120));
    const int64 duration = video->GetDuration();
    boost::intrusive_ptr<SyntheticAudioStream> tone(new SyntheticAudioStream(duration, 440.0, kBlockSamples));
    if (audioClock)
        rig.engine->SetStreamsSync(video, tone);
    else
        rig.engine->SetStreamSync(video);
    rig.engine->StartSync();
    ASSERT_TRUE(WaitUntil([&] { return rig.video->Count() > 10; }));
    rig.engine->StopSync();  // pauses
    ASSERT_EQ(rig.engine->GetStatus(), S::Stopped);
    const int64 paused = rig.engine->GetPlayPosition();
    const std::size_t rendersAtPause = rig.video->Count();

    rig.engine->SetRate(2.0);
    if (audioClock) {
        ASSERT_TRUE(WaitUntil([&] { return tone->PlaybackRate() == 2.0; }));
    }
    EXPECT_EQ(rig.engine->GetPlayPosition(), paused);
    EXPECT_EQ(rig.video->Count(), rendersAtPause);

    const std::size_t positionsBefore = rig.observer.PositionCount();
    const std::size_t statusesBefore = rig.observer.StatusCount();
    const int64 resumedAt = SteadyMicros();
    rig.engine->StartSync();  // resumes
    ASSERT_TRUE(rig.WaitFor(S::Playing, statusesBefore));
    ASSERT_TRUE(rig.observer.WaitForPositionsAbove(positionsBefore, kGuard));
    const Synthetic::PositionRecord first = rig.observer.Positions()[positionsBefore];
    const int64 resumed = first.position;
    EXPECT_GE(resumed, paused);
    // No jump: the first report was taken before it came, so it holds at
    // most 2x the wall time since the resume (a loaded box may make that
    // several report periods). Besides: the stopped engine answers the
    // start of the frame shown, while the resume goes on from the clock's
    // last reading before the pause, which lies within that frame or past
    // its end by as much as a frame may be late before it is skipped (two
    // frames): three frames at most.
    EXPECT_LE(resumed - paused, int64(2.0 * double(first.wallTime - resumedAt)) + 3 * kFrame + kClockSlack)
        << "report after " << first.wallTime - resumedAt << " us";
    ASSERT_TRUE(rig.WaitFor(S::EndOfStream, statusesBefore));
    ExpectInOrder(ShownIndices(rig.video->Records(), video->Timing()), "frames across the pause");
    EXPECT_EQ(rig.observer.LastPosition(), duration);
}

TEST_P(RateChange, RightAfterASeekThePositionStaysAtTheSeekTarget) {
    const bool audioClock = GetParam();
    Rig rig(audioClock);
    boost::intrusive_ptr<SyntheticVideoStream> video(new SyntheticVideoStream(64, 48, kFps, 180));
    const int64 duration = video->GetDuration();
    if (audioClock)
        rig.engine->SetStreamsSync(video, new SyntheticAudioStream(duration, 440.0, kBlockSamples));
    else
        rig.engine->SetStreamSync(video);
    rig.engine->StartSync();
    ASSERT_TRUE(WaitUntil([&] { return rig.video->Count() > 5; }));
    const int64 target = video->Timing().Start(120);
    const int64 seekAt = SteadyMicros();
    ASSERT_TRUE(rig.engine->SetPositionSync(target));
    rig.engine->SetRate(0.5);
    const int64 after = rig.engine->GetPlayPosition();
    const int64 sinceSeek = SteadyMicros() - seekAt;
    EXPECT_GE(after, target - kFrame);
    // Only the time since the seek, at 1x at most (0.5x once set), however
    // long the test thread was held up.
    EXPECT_LE(after, target + sinceSeek + kClockSlack) << "read " << sinceSeek << " us after the seek";
    ASSERT_TRUE(rig.WaitFor(S::EndOfStream));
    // From the seek on, the frames go on from the target.
    const auto shown = ShownIndices(rig.video->Records(), video->Timing());
    const auto at = std::find(shown.begin(), shown.end(), 120);
    ASSERT_NE(at, shown.end());
    ExpectInOrder(std::vector<int64>(at, shown.end()), "frames after the seek");
    EXPECT_EQ(rig.observer.LastPosition(), duration);
}

INSTANTIATE_TEST_SUITE_P(Clock, RateChange, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
    return info.param ? std::string("AudioClock") : std::string("FreeClock");
});

// --- steps and seeks ------------------------------------------------------------

// Where a seek and a series of steps land: (frame shown, position) each.
std::vector<std::pair<int64, int64>> Landings(double rate, bool paused) {
    Rig rig(true);
    boost::intrusive_ptr<SyntheticVideoStream> video(new SyntheticVideoStream(64, 48, boost::rational<int64>(30000, 1001), 300));
    rig.engine->SetRate(rate);
    rig.engine->SetStreamsSync(video, new SyntheticAudioStream(video->GetDuration(), 440.0, kBlockSamples));
    if (paused) {
        rig.engine->StartSync();
        EXPECT_TRUE(WaitUntil([&] { return rig.video->Count() > 3; }));
        rig.engine->StopSync();
    }
    std::vector<std::pair<int64, int64>> landed;
    auto note = [&] {
        const auto current = rig.engine->GetCurrentImage();
        landed.emplace_back(current ? current->GetTime() : NoTime, rig.engine->GetPlayPosition());
    };
    rig.engine->SetPositionSync(4321000);
    note();
    for (int i = 0; i < 3; ++i) {
        rig.engine->GoToNextFrameSync();
        note();
    }
    for (int i = 0; i < 2; ++i) {
        rig.engine->GoToPrevFrameSync();
        note();
    }
    rig.engine->SetPositionSync(1000000);
    note();
    return landed;
}

TEST(RateSteps, StepsAndSeeksLandExactlyAsAtOneX) {
    for (bool paused : {false, true}) {
        const auto atOne = Landings(1.0, paused);
        // The seek lands on the frame that contains its target.
        ASSERT_FALSE(atOne.empty());
        for (double rate : {0.25, 2.0, 4.0})
            EXPECT_EQ(Landings(rate, paused), atOne) << "rate " << rate << (paused ? " paused" : " stopped");
    }
}

// --- the range -------------------------------------------------------------------

TEST(RateRange, RatesOutsideTheRangeRaiseInvalidArgumentsAndChangeNothing) {
    Rig rig(false);
    rig.engine->SetRate(1.5);
    PlayerHelper helper(rig.system);
    for (double bad : {0.0, 0.2499, 4.0001, -1.0, 100.0, std::numeric_limits<double>::quiet_NaN(),
                       std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        std::string text;
        try {
            rig.engine->SetRate(bad);
            ADD_FAILURE() << bad << " was taken";
        } catch (const InvalidArguments&) {
            text = PlayerCoreImpl::DescribeCurrentException();
        }
        EXPECT_NE(text.find("0.25"), std::string::npos) << text;
        EXPECT_NE(text.find("4"), std::string::npos) << text;
        EXPECT_THROW(helper.SetRate(bad), InvalidArguments) << bad;
        EXPECT_EQ(rig.engine->GetRate(), 1.5);
    }
    // The ends of the range are rates.
    helper.SetRate(0.25);
    EXPECT_EQ(helper.GetRate(), 0.25);
    helper.SetRate(4.0);
    EXPECT_EQ(rig.engine->GetRate(), 4.0);
    EXPECT_TRUE(helper.IsAudioAtRate());
}

// --- a stream that cannot play at the rate ----------------------------------------

// How the stream says no: it lacks the capability, answers false, or raises.
enum class Refusal { NoCapability, False, Raise };

boost::intrusive_ptr<Proc::IStreamAudio> RefusingStream(Refusal refusal, int64 duration) {
    if (refusal == Refusal::NoCapability) return new PlainAudioStream(duration);
    return new RefusingAudioStream(duration, refusal == Refusal::Raise);
}

class RateMutedBy : public ::testing::TestWithParam<Refusal> {};

TEST_P(RateMutedBy, AStreamThatCannotPlayAtTheRateIsMutedOnceToldAndTheFreeClockPacesTheVideo) {
    Rig rig(true);
    boost::intrusive_ptr<SyntheticVideoStream> video(new SyntheticVideoStream(64, 48, kFps, 90));
    const int64 duration = video->GetDuration();
    rig.engine->SetStreamsSync(video, RefusingStream(GetParam(), duration));
    rig.engine->StartSync();
    ASSERT_TRUE(WaitUntil([&] { return rig.video->Count() > 5; }));
    EXPECT_TRUE(rig.audio->IsPlaying());

    const int64 before = rig.engine->GetPlayPosition();
    const int64 mutedAt = SteadyMicros();
    rig.engine->SetRate(2.0);
    ASSERT_TRUE(WaitUntil([&] { return !rig.engine->IsAudioAtRate(); }));
    ASSERT_TRUE(WaitUntil([&] { return !rig.audio->IsPlaying(); }));
    EXPECT_GE(rig.engine->GetPlayPosition(), before);
    const auto played = rig.audio->GetStats().samplesPlayed;
    ASSERT_EQ(rig.ErrorsFor("SetPlaybackRate"), 1u);
    for (const auto& e : rig.observer.Errors())
        if (e.report.operation == "SetPlaybackRate") {
            EXPECT_EQ(e.report.source, PlayerErrorReport::AudioStream);
        }
    // Another rate the stream cannot play at is not told again.
    rig.engine->SetRate(3.0);
    rig.engine->SetRate(2.0);
    ASSERT_TRUE(rig.WaitFor(S::EndOfStream));
    EXPECT_EQ(rig.ErrorsFor("SetPlaybackRate"), 1u);
    EXPECT_FALSE(rig.engine->IsAudioAtRate());
    // The sound was not fed any more; the video went on to its end.
    EXPECT_EQ(rig.audio->GetStats().samplesPlayed, played);
    ExpectInOrder(ShownIndices(rig.video->Records(), video->Timing()), "frames");
    EXPECT_EQ(rig.observer.LastPosition(), duration);
    ExpectSlopeNear(PositionSlope(rig.observer, mutedAt + 20000, StatusWall(rig.observer, S::Stopping),
                                  duration - 2 * kFrame),
                    2.0, "the free clock at 2x");
    if (GetParam() == Refusal::Raise) {
        bool described = false;
        for (const auto& e : rig.observer.Errors())
            described |= e.report.description.find("no tempo here") != std::string::npos;
        EXPECT_TRUE(described);
    }
}

INSTANTIATE_TEST_SUITE_P(Refusals, RateMutedBy,
                         ::testing::Values(Refusal::NoCapability, Refusal::False, Refusal::Raise),
                         [](const ::testing::TestParamInfo<Refusal>& info) {
                             switch (info.param) {
                                 case Refusal::NoCapability: return std::string("NoCapability");
                                 case Refusal::False: return std::string("AnswersFalse");
                                 case Refusal::Raise: return std::string("Raises");
                             }
                             return std::string("?");
                         });

TEST(RateMuted, BackAtOneTheSoundComesBackFromThePlayTime) {
    Rig rig(true);
    boost::intrusive_ptr<SyntheticVideoStream> video(new SyntheticVideoStream(64, 48, kFps, 120));
    const int64 duration = video->GetDuration();
    rig.engine->SetRate(2.0);
    rig.engine->SetStreamsSync(video, new PlainAudioStream(duration));
    EXPECT_FALSE(rig.engine->IsAudioAtRate());
    rig.engine->StartSync();
    ASSERT_TRUE(rig.WaitFor(S::Playing));
    ASSERT_TRUE(WaitUntil([&] { return rig.video->Count() > 20; }));
    // Muted from the start: the renderer was never started.
    EXPECT_EQ(rig.audio->GetStats().starts, 0u);

    const int64 before = rig.engine->GetPlayPosition();
    rig.engine->SetRate(1.0);
    ASSERT_TRUE(WaitUntil([&] { return rig.audio->IsPlaying(); }));
    EXPECT_TRUE(rig.engine->IsAudioAtRate());
    const int64 after = rig.engine->GetPlayPosition();
    EXPECT_GE(after, before - kFrame);
    EXPECT_LT(after - before, 200000);
    ASSERT_TRUE(rig.WaitFor(S::EndOfStream));
    ExpectInOrder(ShownIndices(rig.video->Records(), video->Timing()), "frames");
    EXPECT_EQ(rig.observer.LastPosition(), duration);
    EXPECT_EQ(rig.ErrorsFor("SetPlaybackRate"), 1u);
}

TEST(RateMuted, AMutedAudioOnlyPlaybackEndsAtTheAudiosDuration) {
    Rig rig(true);
    const int64 duration = 300000;
    rig.engine->SetRate(4.0);
    rig.engine->SetStreamSync(boost::intrusive_ptr<Proc::IStreamAudio>(new PlainAudioStream(duration)));
    rig.engine->StartSync();
    ASSERT_TRUE(rig.WaitFor(S::EndOfStream));
    EXPECT_EQ(rig.observer.LastPosition(), duration);
    EXPECT_EQ(rig.ErrorsFor("SetPlaybackRate"), 1u);
}

// --- the kit's tone at a rate ------------------------------------------------------

TEST(RateSyntheticTone, KeepsItsPitchAndCoversRateTimesTheMediaPerSample) {
    const int64 duration = 200000;
    boost::intrusive_ptr<SyntheticAudioStream> plain(new SyntheticAudioStream(duration, 440.0, kBlockSamples));
    boost::intrusive_ptr<SyntheticAudioStream> fast(new SyntheticAudioStream(duration, 440.0, kBlockSamples));
    ASSERT_TRUE(fast->SetPlaybackRate(2.0));
    EXPECT_FALSE(fast->SetPlaybackRate(4.5));
    EXPECT_EQ(fast->PlaybackRate(), 2.0);
    int64 samples = 0;
    int64 expectedTime = 0;
    for (int i = 0;; ++i) {
        auto block = fast->ReadData(0);
        if (!block) break;
        auto same = plain->ReadData(0);
        const auto* atRate = dynamic_cast<const IAudioBlockRate*>(block.get());
        ASSERT_NE(atRate, nullptr);
        EXPECT_EQ(atRate->GetPlaybackRate(), 2.0);
        const int64 count = int64(block->GetSize() / 4);
        // The same tone sample for sample: the pitch is kept.
        if (same && same->GetSize() == block->GetSize()) {
            EXPECT_TRUE(std::equal(block->GetData(), block->GetData() + block->GetSize(), same->GetData())) << i;
        }
        // Media time runs on without gaps, twice as far per sample.
        EXPECT_LE(std::llabs(block->GetTime() - expectedTime), 1) << i;
        EXPECT_NEAR(double(block->GetDuration()), double(count) * 2.0 * 1e6 / 48000.0, 1.0) << i;
        expectedTime = block->GetTime() + block->GetDuration();
        samples += count;
    }
    EXPECT_EQ(samples, SyntheticAudioStream::SampleAt(duration) / 2);
    EXPECT_EQ(fast->GetPosition(), duration);
}

}  // namespace
}  // namespace Player
}  // namespace Tavrix
