// SPDX-License-Identifier: MIT
// Seeking and frame stepping: where a seek lands, what it shows, re-times and
// reports; a seek during playback; the forward and backward steps with their
// step sizes, retries and ends; the reread; and the raise sites of the steps.
// Most tests call the worker's operations directly on the test thread.
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <thread>

#include <gtest/gtest.h>

#include <boost/exception/get_error_info.hpp>

#include "Engine/Core/EngineClock.h"
#include "Engine/Errors/PlayerException.h"
#include "fixture/EngineHarness.h"

namespace Tavrix {
namespace Player {
namespace Testing {
namespace {

using S = IPlayerControl;
using Indices = std::vector<long>;

// Times in these tests are whole microseconds, so frame k of a default clip starts at k * 40000:
// 1000000 is the start of frame 25 and 5000000 that of frame 125. Most expected indices below come
// from this division.
constexpr int64 kFrame = 40000;     // 25 frames per second
// Length of the default clip and sound, 250 units of 40000. The last frame, 249, starts at
// 9960000, and 10000000 itself is already past it.
constexpr int64 kTenSeconds = 10000000;

// 10 s of video and of audio by default.
boost::intrusive_ptr<ScriptedVideoStream> Clip(std::size_t frames = 250, int64 duration = kFrame) {
    return ScriptedVideoStream::MakeUniform(frames, duration);
}
boost::intrusive_ptr<ScriptedAudioStream> Sound(std::size_t blocks = 250, int64 duration = kFrame) {
    return ScriptedAudioStream::MakeUniform(blocks, duration);
}

// Position reports made on the calling thread since the observer's mark.
std::vector<int64> ReportsOnThisThread(const RecordingObserver& observer) {
    // The thread filter keeps only what a directly called operation reports before it returns.
    // Reports that the position timer makes on its own thread would otherwise mix in at
    // unpredictable moments.
    std::vector<int64> positions;
    for (const ObserverEvent& e : observer.Events())
        if (!e.isStatus && e.thread == std::this_thread::get_id()) positions.push_back(e.position);
    return positions;
}

// Waits until the newest render is this frame; an earlier render of it followed by another frame
// does not count. The empty check must come first, because back() on an empty vector is undefined.
bool LastShown(const RecordingVideoRenderer& video, long index) {
    return video.WaitFor([&](const std::vector<RenderRecord>& r) { return !r.empty() && r.back().index == index; });
}

// --- where a seek lands ---------------------------------------------------------

// The two-stream seek moves both raw streams (seeks first, then completions,
// video first) to the position, or to 1000 before the longer duration when
// the position is at or past it; with no known duration nothing is clamped.
struct EndCase {
    // One row of the clamp table. The target follows from the longer of the two durations: with
    // 10000000 and 12000000, a position of 15000000 becomes 12000000 - 1000 = 11999000, while
    // 11000000 stays as it is although the video has ended by then.
    const char* name;
    int64 videoDuration;
    int64 audioDuration;
    int64 position;
    int64 target;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name in failure
// messages instead of the raw bytes of the struct. It has to stay in the same namespace as the
// struct.
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class SeekBothStreams : public ::testing::TestWithParam<EndCase> {};

TEST_P(SeekBothStreams, LandsAtThePositionOrJustBeforeTheEnd) {
    const EndCase c = GetParam();
    EngineHarness h;
    h.BindRenderers();
    auto video = Clip();
    auto audio = Sound();
    // Both streams write to one log, since two separate logs could not show how the calls on one
    // stream are ordered against those on the other.
    auto log = std::make_shared<CallLog>();
    video->ShareLog(log, "video");
    audio->ShareLog(log, "audio");
    // Overrides only the reported durations; the 250 scripted frames stay. That is why a target
    // beyond 10000000 can be valid for the seek and still find no frame.
    video->SetDuration(c.videoDuration);
    audio->SetDuration(c.audioDuration);
    h.engine->SetStreamsSync(video, audio);

    EXPECT_TRUE(h.engine->SetPositionSync(c.position));
    const std::string t = std::to_string(c.target);
    // The whole list is compared, so a repeated seek or a completion placed between the two seeks
    // fails the test as well.
    EXPECT_EQ(log->Entries(), (std::vector<std::string>{"video.Seek(" + t + ")", "audio.Seek(" + t + ")",
                                                        "video.CompleteSeek", "audio.CompleteSeek"}));
    // The frame found there is shown (none past the scripted frames).
    const long expected = c.target < kTenSeconds ? static_cast<long>(c.target / kFrame) : -1;
    // Integer division gives the frame that contains the target: 9999000 / 40000 and 9999999 /
    // 40000 are both 249, and 5000000 / 40000 is 125. The targets 11000000 and 11999000 lie after
    // the last scripted frame, hence -1.
    EXPECT_EQ(h.video->LastRender().index, expected);
}

// JustBeforeTheEnd marks the exact limit: 9999999 is not at or past the duration, so it is left
// alone even though it lies later than the 9999000 that a clamped seek gets. The lambda turns the
// case names into test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, SeekBothStreams,
    ::testing::Values(EndCase{"PastTheEnd", kTenSeconds, kTenSeconds, 2 * kTenSeconds, kTenSeconds - 1000},
                      EndCase{"AtTheEnd", kTenSeconds, kTenSeconds, kTenSeconds, kTenSeconds - 1000},
                      EndCase{"JustBeforeTheEnd", kTenSeconds, kTenSeconds, kTenSeconds - 1, kTenSeconds - 1},
                      EndCase{"LongerAudioDecides", kTenSeconds, 12000000, 11000000, 11000000},
                      EndCase{"PastTheLongerAudio", kTenSeconds, 12000000, 15000000, 11999000},
                      EndCase{"OneDurationUnknown", 0, kTenSeconds, 2 * kTenSeconds, kTenSeconds - 1000},
                      EndCase{"BothDurationsZero", 0, 0, 5000000, 5000000},
                      EndCase{"BothDurationsNoTime", NoTime, NoTime, 5000000, 5000000}),
    [](const ::testing::TestParamInfo<EndCase>& i) { return std::string(i.param.name); });

TEST(SeekStopped, ReportsOnceShowsTheFrameAndSetsTheClock) {
    EngineHarness h;
    // Every test here that inspects h.audio passes true to BindRenderers.
    h.BindRenderers(true);
    h.engine->SetStreamsSync(Clip(), Sound());
    // Drops the calls recorded while the streams were attached, so that the SetTimes check below
    // sees the seek's call alone.
    h.audio->ClearCalls();
    h.observer.Mark();
    EXPECT_TRUE(h.engine->SetPositionSync(1000000));
    EXPECT_TRUE(h.observer.Statuses().empty());
    // Comparing with a one-element list checks the count as well as the value: a stopped engine
    // reports the new position exactly once, from the calling thread.
    EXPECT_EQ(ReportsOnThisThread(h.observer), std::vector<int64>{1000000});
    EXPECT_EQ(h.video->LastRender().index, 25);
    EXPECT_EQ(h.audio->SetTimes(), std::vector<int64>{1000000});
    // Both clock values must move to the target together with the picture and the audio renderer.
    EXPECT_EQ(h.access.PauseTime(), 1000000);
    EXPECT_EQ(h.access.LastPlayTime(), 1000000);
}

TEST(SeekStopped, WithSyncDisabledShowsANullImage) {
    EngineHarness h;
    h.BindRenderers();
    h.engine->SetStreamSync(Clip());
    h.engine->DisableSync(true);
    EXPECT_TRUE(h.engine->SetPositionSync(1000000));
    // A render of a null frame is recorded like any other, so the expected count is one, not zero.
    // The seek still succeeds, but no current image is left behind.
    ASSERT_EQ(h.video->RenderCount(), 1u);
    EXPECT_EQ(h.video->LastRender().frame, nullptr);
    EXPECT_FALSE(h.engine->GetCurrentImage());
}

TEST(SeekStopped, WithoutAStreamChangesNothing) {
    EngineHarness h;
    h.BindRenderers(true);
    h.audio->ClearCalls();
    // Without a stream the seek answers false and does not raise, unlike the step operations
    // covered by the raise sites below.
    EXPECT_FALSE(h.engine->SetPositionSync(1000000));
    EXPECT_TRUE(h.observer.Events().empty());
    EXPECT_EQ(h.video->RenderCount(), 0u);
    EXPECT_TRUE(h.audio->Calls().empty());
}

// --- a seek during playback -----------------------------------------------------

TEST(SeekWhilePlaying, SilentPauseShowsTheTargetRetimesTheAudioAndPlaysOn) {
    EngineHarness h;
    h.BindRenderers(true);
    h.engine->SetStreamsSync(Clip(), Sound());
    h.engine->StartSync();
    ASSERT_EQ(h.engine->GetStatus(), S::Playing);
    ASSERT_TRUE(LastShown(*h.video, 0));  // the audio clock stands at 0
    // Cleared only after frame 0 has been shown. A late render of frame 0 would otherwise be first
    // in the list and break the check that frame 125 comes first.
    h.video->Clear();
    h.audio->ClearCalls();
    h.observer.Mark();

    // This is the variant that runs as a job and not on the test thread, so nothing may be checked
    // before WaitForJobs returns.
    h.engine->SetPosition(5000000);
    h.WaitForJobs();
    EXPECT_TRUE(h.observer.Statuses().empty());
    EXPECT_EQ(h.engine->GetStatus(), S::Playing);
    // Only the first render is fixed. Playback has resumed by now and may have added renders of
    // its own, so an exact count would depend on timing.
    ASSERT_GE(h.video->RenderCount(), 1u);
    EXPECT_EQ(h.video->Renders().front().index, 125);
    // Paused around the seek, re-timed to the audio stream's new position.
    EXPECT_EQ(h.audio->Calls(), (std::vector<std::string>{"StopPlayback", "SetTime(5000000)", "StartPlayback"}));
    EXPECT_FALSE(h.access.Paused());
    EXPECT_TRUE(h.access.HasUpdateTimer());

    // Playback continues from the new position ...
    h.audio->SetClock(5040000);
    ASSERT_TRUE(LastShown(*h.video, 126));

    // ... and reports it every 40 ms, as after a resume. Each tick's
    // interval starts after the previous tick returned, so four gaps take at
    // least four periods.
    struct Ticks {
        // Shared between the timer thread, which appends a time for each tick, and the test
        // thread, which waits for enough of them. The mutex guards the list.
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<int64> times;
    };
    auto ticks = std::make_shared<Ticks>();  // the hook may outlive this scope on the timer thread
    h.observer.SetPositionHook([ticks](int64) {
        std::lock_guard<std::mutex> lock(ticks->mutex);
        // The time is taken inside the hook, on the reporting thread, so a delay in waking the
        // test thread does not distort the gaps.
        ticks->times.push_back(EngineClockNow());
        ticks->changed.notify_all();
    });
    // Declared after the harness and the shared ticks, so it is destroyed before them: the mutex
    // is unlocked while it still exists, and a tick blocked in the hook can finish before the
    // engine is torn down.
    std::unique_lock<std::mutex> lock(ticks->mutex);
    // The wait gives up the mutex while it sleeps, which lets the hook append. The fifth tick ends
    // it; the timeout only keeps a missing timer from hanging the test.
    ASSERT_TRUE(ticks->changed.wait_for(lock, kGuardTimeout, [&] { return ticks->times.size() >= 5; }));
    // Five times enclose four gaps, so the span is at least 160000. There is no upper bound,
    // because a busy machine may delay any tick.
    EXPECT_GE(ticks->times[4] - ticks->times[0], 4 * 40000);
}

TEST(SeekWhilePlaying, DirectSeekLeavesTheReportToThePositionTimer) {
    EngineHarness h;
    h.BindRenderers();
    h.engine->SetStreamSync(Clip());
    h.engine->StartSync();
    h.observer.Mark();
    // Runs on the test thread, so a report made by the seek itself would appear in
    // ReportsOnThisThread. During playback that list must stay empty, whereas a stopped seek puts
    // one entry there.
    EXPECT_TRUE(h.engine->SetPositionSync(2000000));
    EXPECT_TRUE(ReportsOnThisThread(h.observer).empty());
    EXPECT_TRUE(h.observer.Statuses().empty());
    EXPECT_EQ(h.engine->GetStatus(), S::Playing);
    EXPECT_FALSE(h.access.Paused());
    EXPECT_TRUE(h.access.HasUpdateTimer());
    // The new position still gets out: the timer, running again after the seek, delivers it from
    // its own thread.
    EXPECT_TRUE(h.observer.WaitForPositions(1));
}

// --- stepping forward -------------------------------------------------------------

TEST(StepForward, ReadsTheNextFrameSetsTheClockAndRetimesTheAudio) {
    EngineHarness h;
    h.BindRenderers(true);
    h.engine->SetStreamsSync(Clip(), Sound());
    h.audio->ClearCalls();
    h.observer.Mark();
    // Nothing has been shown before the first step, so that step shows frame 0 rather than frame
    // 1.
    for (int i = 0; i < 3; ++i) h.engine->GoToNextFrameSync();
    EXPECT_EQ(h.video->RenderedIndices(), (Indices{0, 1, 2}));
    EXPECT_EQ(ReportsOnThisThread(h.observer), (std::vector<int64>{0, 40000, 80000}));
    // The clock stands at the end of the frame shown, while the report gives its start: after
    // frame 2 these are 3 * 40000 = 120000 and 80000.
    EXPECT_EQ(h.access.PauseTime(), 120000);
    EXPECT_EQ(h.access.LastPlayTime(), 120000);
    // The audio stream has not moved (0): the renderer follows each frame
    // left behind; the first step left none.
    EXPECT_EQ(h.audio->SetTimes(), (std::vector<int64>{40000, 80000}));
}

TEST(StepForward, AtTheLastFrameOfATenSecondVideoReadsNothingAndReportsTheEnd) {
    EngineHarness h;
    h.BindRenderers();
    // With read-ahead the read counter could change at any time; without it, an unchanged counter
    // proves that the step read nothing.
    h.engine->SetBufferSize(0);  // every read is the engine's own
    auto video = Clip();
    h.engine->SetStreamSync(video);
    ASSERT_TRUE(h.engine->SetPositionSync(kTenSeconds - kFrame));
    ASSERT_EQ(h.video->LastRender().index, 249);
    // Precondition of the case: frame 249 starts at 9960000 and lasts 40000, so the next frame
    // would start exactly at the duration.
    ASSERT_EQ(h.access.NextFrameTime(), kTenSeconds);
    const long reads = video->Reads();
    const std::size_t renders = h.video->RenderCount();
    h.observer.Mark();
    // Stepping twice shows that the end is a stable state: the second step again reads and renders
    // nothing and reports 10000000 once more.
    h.engine->GoToNextFrameSync();
    h.engine->GoToNextFrameSync();
    EXPECT_EQ(h.access.CurImageDuration(), 0);
    EXPECT_EQ(video->Reads(), reads);
    EXPECT_EQ(h.video->RenderCount(), renders);
    EXPECT_EQ(ReportsOnThisThread(h.observer), (std::vector<int64>{kTenSeconds, kTenSeconds}));
}

// --- stepping backward ------------------------------------------------------------

// The step back is the frame duration of the stream's rate, bounded to
// 16666..50000, taken from the start of the current frame.
struct BackCase {
    // One row of the step-back table. The target is the start of the current frame minus the
    // bounded step, and shown is the frame that contains this target, which need not be the one
    // directly before.
    const char* name;
    int64 frameDuration;
    long from;  // frame stood on
    int64 target;
    long shown;
};
void PrintTo(const BackCase& c, std::ostream* os) { *os << c.name; }

class StepBack : public ::testing::TestWithParam<BackCase> {};

TEST_P(StepBack, SeeksOneStepBeforeTheCurrentFrame) {
    const BackCase c = GetParam();
    EngineHarness h;
    h.BindRenderers(true);
    auto video = Clip(100, c.frameDuration);
    h.engine->SetStreamSync(video);
    ASSERT_TRUE(h.engine->SetPositionSync(c.from * c.frameDuration));
    ASSERT_EQ(h.video->LastRender().index, c.from);
    h.observer.Mark();
    h.engine->GoToPrevFrameSync();
    // Only the last target counts here, because the seek that set up the test is in the same list.
    EXPECT_EQ(video->SeekTargets().back(), c.target);
    EXPECT_EQ(h.video->LastRender().index, c.shown);
    // The audio renderer and the report get the start of the frame found, not the position sought.
    // For Fps100SmallestStep that is 80000, although the seek went to 83334.
    EXPECT_EQ(h.audio->SetTimes(), std::vector<int64>{c.shown * c.frameDuration});
    EXPECT_EQ(ReportsOnThisThread(h.observer), std::vector<int64>{c.shown * c.frameDuration});
}

// The 100 fps row has a frame duration of 10000, which is raised to 16666: 100000 - 16666 = 83334,
// inside frame 8, so frame 9 is skipped. The 10 fps row has 100000, cut to 50000: 500000 - 50000 =
// 450000, the middle of frame 4.
INSTANTIATE_TEST_SUITE_P(Rates, StepBack,
                         ::testing::Values(BackCase{"Fps25", 40000, 5, 160000, 4},
                                           BackCase{"Fps100SmallestStep", 10000, 10, 83334, 8},
                                           BackCase{"Fps10LargestStep", 100000, 5, 450000, 4},
                                           BackCase{"SecondFrameGoesToZero", 40000, 1, 0, 0}),
                         [](const ::testing::TestParamInfo<BackCase>& i) { return std::string(i.param.name); });

// A frame preceded by a gap: seeking one step back lands on it again, so the
// step retries 10 earlier each time, at most 20 times.
TEST(StepBackRetries, StopAfterTwentyWhenTheSameFrameKeepsComing) {
    EngineHarness h;
    h.BindRenderers(true);
    // No frame covers 40000 to 100000. One step back from 100000 is 60000, inside that gap, and
    // the stream answers with the following frame, the one already shown.
    auto video = ScriptedVideoStream::Create({{0, 40000}, {100000, 10000}, {200000, 40000}});
    h.engine->SetStreamSync(video);
    ASSERT_TRUE(h.engine->SetPositionSync(100000));
    ASSERT_EQ(h.video->LastRender().index, 1);
    // Remembers how many seeks the setup made, so that they can be cut off the front of the list
    // below.
    const std::size_t seeks = video->SeekTargets().size();
    h.video->Clear();
    // Running out of retries is not an error: the step ends quietly on the frame where it began.
    EXPECT_NO_THROW(h.engine->GoToPrevFrameSync());
    std::vector<int64> targets = video->SeekTargets();
    targets.erase(targets.begin(), targets.begin() + static_cast<long>(seeks));
    std::vector<int64> expected;
    // Gives 60000, 59990 and so on down to 59800, which is 21 values.
    for (int64 t = 60000; t >= 59800; t -= 10) expected.push_back(t);
    EXPECT_EQ(targets, expected);  // the first attempt and 20 retries
    // The parentheses matter: this is 21 copies of index 1, while braces would make the
    // two-element list 21, 1. Every attempt renders the frame it found.
    EXPECT_EQ(h.video->RenderedIndices(), Indices(21, 1));
    // The audio is set once, after the last attempt, and not again for each retry.
    EXPECT_EQ(h.audio->SetTimes(), std::vector<int64>{100000});
}

TEST(StepBackRetries, EndOnTheFirstAttemptThatReachesAnEarlierFrame) {
    EngineHarness h;
    h.BindRenderers(true);
    // Frame 0 ends at 40000 and the next starts at 80030, so a step of 40000 lands 30 past the end
    // of frame 0, within reach of a few retries.
    auto video = ScriptedVideoStream::Create({{0, 40000}, {80030, 40000}, {120030, 40000}});
    h.engine->SetStreamSync(video);
    ASSERT_TRUE(h.engine->SetPositionSync(80030));
    const std::size_t seeks = video->SeekTargets().size();
    h.engine->GoToPrevFrameSync();
    std::vector<int64> targets = video->SeekTargets();
    targets.erase(targets.begin(), targets.begin() + static_cast<long>(seeks));
    // A frame does not include its own end: 40000 still yields the old frame, and 39990 is the
    // first position inside frame 0. That makes five attempts.
    EXPECT_EQ(targets, (std::vector<int64>{40030, 40020, 40010, 40000, 39990}));
    EXPECT_EQ(h.video->LastRender().index, 0);
    EXPECT_EQ(h.audio->SetTimes(), std::vector<int64>{0});
}

// Unlike a step from the second frame, which seeks to 0, a step from time 0 has nowhere to go. It
// must neither seek nor raise, yet it still reports the position.
TEST(StepBack, OnTheFirstFrameMovesNothingAndReports) {
    EngineHarness h;
    h.BindRenderers();
    auto video = Clip();
    h.engine->SetStreamSync(video);
    ASSERT_TRUE(h.engine->SetPositionSync(0));
    const std::size_t seeks = video->SeekTargets().size();
    const std::size_t renders = h.video->RenderCount();
    h.observer.Mark();
    EXPECT_NO_THROW(h.engine->GoToPrevFrameSync());
    EXPECT_EQ(video->SeekTargets().size(), seeks);
    EXPECT_EQ(h.video->RenderCount(), renders);
    EXPECT_EQ(ReportsOnThisThread(h.observer), std::vector<int64>{0});
}

// Without video the steps move the audio by 5000 (to 0 or to the end at most).
struct AudioStepCase {
    // One row of the audio step table, with from as the position before the step. The starting
    // positions are multiples of the 1000 long blocks, so the stream can stand on them exactly.
    const char* name;
    bool forward;
    int64 from;
    int64 target;  // what the audio stream is sent to
};
void PrintTo(const AudioStepCase& c, std::ostream* os) { *os << c.name; }

class AudioStep : public ::testing::TestWithParam<AudioStepCase> {};

TEST_P(AudioStep, MovesTheAudioByAFixedStep) {
    const AudioStepCase c = GetParam();
    EngineHarness h;
    h.BindRenderers(true);
    auto audio = Sound(1000, 1000);  // 1 s in blocks of 1 ms
    h.engine->SetStreamSync(audio);
    ASSERT_TRUE(h.engine->SetPositionSync(c.from));
    ASSERT_EQ(audio->GetPosition(), c.from);
    if (c.forward) {
        // The forward step needs a video stream: see the raise sites.
        h.engine->SetStreamSync(ScriptedVideoStream::Create({}));
        // Seeks again once the empty video stream is attached, so that the step starts from the
        // wanted position with both streams in place. The video has no frames, which leaves the
        // audio to be moved.
        ASSERT_TRUE(h.engine->SetPositionSync(c.from));
        h.engine->GoToNextFrameSync();
    } else {
        h.engine->GoToPrevFrameSync();
    }
    EXPECT_EQ(audio->SeekTargets().back(), c.target);
    // Guards the back() below, which is undefined on an empty list.
    ASSERT_FALSE(h.audio->SetTimes().empty());
    // The renderer must follow the position the stream really reached, so the expected value is
    // read from the stream and not taken from the table.
    EXPECT_EQ(h.audio->SetTimes().back(), audio->GetPosition());
}

// Going back from 3000 would give -2000 and is held at 0. Going forward from 997000 would give
// 1002000, past the duration of 1000000, so it is held at the end, which the seek turns into
// 999000.
INSTANTIATE_TEST_SUITE_P(Cases, AudioStep,
                         ::testing::Values(AudioStepCase{"BackFrom3000", false, 3000, 0},
                                           AudioStepCase{"BackFrom12000", false, 12000, 7000},
                                           AudioStepCase{"ForwardFrom3000", true, 3000, 8000},
                                           // to the end, which the seek sends 1000 before it
                                           AudioStepCase{"ForwardNearTheEnd", true, 997000, 999000}),
                         [](const ::testing::TestParamInfo<AudioStepCase>& i) { return std::string(i.param.name); });

// --- first and last frame --------------------------------------------------------

TEST(StepToFirst, ReportsTwiceOnAStoppedEngine) {
    EngineHarness h;
    h.BindRenderers();
    h.engine->SetStreamSync(Clip());
    ASSERT_TRUE(h.engine->SetPositionSync(2000000));
    h.observer.Mark();
    h.engine->GoToFirstFrameSync();
    // A stopped seek alone reports once, as SeekStopped shows; here the same position must come
    // twice, and the list comparison fixes both entries.
    EXPECT_EQ(ReportsOnThisThread(h.observer), (std::vector<int64>{0, 0}));
    EXPECT_EQ(h.video->LastRender().index, 0);
}

struct LastCase {
    // One row of the last-frame table. The flags choose which streams are attached, and a target
    // is compared only if its stream is.
    const char* name;
    bool video;
    bool audio;
    int64 videoTarget;
    int64 audioTarget;
};
void PrintTo(const LastCase& c, std::ostream* os) { *os << c.name; }

class StepToLast : public ::testing::TestWithParam<LastCase> {};

TEST_P(StepToLast, SeeksToTheVideoDurationOrToZeroWithoutVideo) {
    const LastCase c = GetParam();
    EngineHarness h;
    h.BindRenderers();
    auto video = Clip();
    auto audio = Sound();
    if (c.video && c.audio)
        h.engine->SetStreamsSync(video, audio);
    else if (c.video)
        h.engine->SetStreamSync(video);
    else
        h.engine->SetStreamSync(audio);
    h.engine->GoToLastFrameSync();
    if (c.video) {
        // The stream is new, so the list holds just the seek of this operation: one seek, to the
        // duration as clamped by the seek, 10000000 - 1000.
        EXPECT_EQ(video->SeekTargets(), std::vector<int64>{c.videoTarget});
        EXPECT_EQ(h.video->LastRender().index, 249);
    }
    if (c.audio) {
        EXPECT_EQ(audio->SeekTargets(), std::vector<int64>{c.audioTarget});
    }
}

// In VideoOnly the audio target of 0 is a filler that is not read. In AudioOnly the 0 is a real
// expectation: without video the operation sends the audio to its start, not to its end.
INSTANTIATE_TEST_SUITE_P(
    Cases, StepToLast,
    ::testing::Values(LastCase{"VideoOnly", true, false, kTenSeconds - 1000, 0},
                      LastCase{"BothStreams", true, true, kTenSeconds - 1000, kTenSeconds - 1000},
                      LastCase{"AudioOnly", false, true, 0, 0}),
    [](const ::testing::TestParamInfo<LastCase>& i) { return std::string(i.param.name); });

// --- reread ---------------------------------------------------------------------

TEST(Reread, WhilePausedSeeksToTheCurrentFrameAndShowsItAgain) {
    EngineHarness h;
    h.BindRenderers();
    auto video = Clip();
    h.engine->SetStreamSync(video);
    h.engine->StartSync();
    // Playing on to frame 2 or later makes the current time differ from 0, so a reread that
    // wrongly went to the start would be noticed.
    ASSERT_TRUE(h.video->WaitFor([](const std::vector<RenderRecord>& r) { return !r.empty() && r.back().index >= 2; }));
    h.engine->StopSync();
    ASSERT_TRUE(h.access.Paused());
    // Holding a reference keeps the old frame alive. If it were freed, the new frame could get the
    // same address and the pointer comparison below would fail by chance.
    const boost::intrusive_ptr<Tavrix::Proc::IDataVideo> current = h.engine->GetCurrentImage();
    ASSERT_TRUE(current);
    // Counted after playback has stopped, so the one extra render can come only from the reread.
    const std::size_t renders = h.video->RenderCount();
    h.observer.Mark();
    h.engine->RereadLastImageAndDisplaySync();
    EXPECT_EQ(video->SeekTargets().back(), current->GetTime());
    ASSERT_EQ(h.video->RenderCount(), renders + 1);
    EXPECT_EQ(h.video->LastRender().time, current->GetTime());
    EXPECT_NE(h.video->LastRender().frame, current.get());  // read again, not the old frame
    // The reread is silent: neither a status nor a position is reported.
    EXPECT_TRUE(h.observer.Events().empty());
}

TEST(Reread, WhilePlayingDoesNothing) {
    EngineHarness h;
    h.BindRenderers();
    auto video = Clip();
    h.engine->SetStreamSync(video);
    h.engine->StartSync();
    ASSERT_TRUE(h.video->WaitForRenders(1));
    h.engine->RereadLastImageAndDisplaySync();
    EXPECT_TRUE(video->SeekTargets().empty());
    // Playback goes on rendering from another thread, so a count would prove nothing. A render
    // made by the direct call would carry the id of the test thread.
    for (const RenderRecord& r : h.video->Renders()) EXPECT_NE(r.thread, std::this_thread::get_id());
}

// --- raise sites ----------------------------------------------------------------

struct RaiseCase {
    // One row of the raise table: setup brings the engine into the failing state, op is the
    // operation to call, and the rest describes the exception. A false invalidArguments also
    // demands that the exception is not of that derived type.
    const char* name;
    std::function<void(EngineHarness&)> setup;
    void (PlayerCoreImpl::*op)();
    bool invalidArguments;
    const char* description;
    const char* method;
};
void PrintTo(const RaiseCase& c, std::ostream* os) { *os << c.name; }

class StepRaises : public ::testing::TestWithParam<RaiseCase> {};

TEST_P(StepRaises, WithTheDescriptionAndMethodName) {
    const RaiseCase& c = GetParam();
    EngineHarness h;
    h.BindRenderers();
    c.setup(h);
    h.video->Clear();
    // Without this flag an operation that raises nothing would skip the catch block and pass with
    // none of its checks run.
    bool raised = false;
    try {
        ((*h.engine).*c.op)();
    } catch (const PlayerException& e) {
        raised = true;
        // The comparison works in both directions, so a more specific type than expected fails
        // just like a less specific one.
        EXPECT_EQ(dynamic_cast<const InvalidArguments*>(&e) != nullptr, c.invalidArguments);
        const std::string* description = boost::get_error_info<TagDescription>(e);
        const std::string* method = boost::get_error_info<PlayerException::TagMethodName>(e);
        // boost::get_error_info returns null when the exception does not carry the tag, so both
        // pointers are checked before they are dereferenced.
        ASSERT_NE(description, nullptr);
        ASSERT_NE(method, nullptr);
        EXPECT_EQ(*description, c.description);
        EXPECT_EQ(*method, c.method);
    }
    EXPECT_TRUE(raised);
}

void NoStream(EngineHarness&) {}
void AudioOnly(EngineHarness& h) { h.engine->SetStreamSync(Sound()); }
void AudioWithoutDuration(EngineHarness& h) {
    auto audio = Sound();
    // The sound keeps its blocks and only loses its known duration, which is enough to make the
    // backward audio step raise.
    audio->SetDuration(0);
    h.engine->SetStreamSync(audio);
}
void VideoWhoseSeeksFail(EngineHarness& h) {
    auto video = Clip();
    h.engine->SetStreamSync(video);
    // The setup has to leave frame 0 first, since a step back from there makes no seek and could
    // not fail. 200000 is the start of frame 5.
    ASSERT_TRUE(h.engine->SetPositionSync(200000));
    // Switched on only now, because the positioning seek above has to succeed.
    video->Fail(StreamOp::Seek);
}

// The texts are compared character by character, so changing a message in the engine means
// changing it here too.
const char* const kNextText = "m_pVideoStream==NULL";
const char* const kPrevText = "GoToPrevFrame FAILED";
const char* const kFirstText = "GoToFirstFrame FAILED";
const char* const kLastText = "GoToLastFrame FAILED";

// Only the forward step raises InvalidArguments, and it does so for audio alone as well, because
// it needs a video stream. The method names expected are those without the Sync suffix, though the
// Sync operations are called.
INSTANTIATE_TEST_SUITE_P(
    Sites, StepRaises,
    ::testing::Values(
        RaiseCase{"NextWithoutStreams", NoStream, &PlayerCoreImpl::GoToNextFrameSync, true, kNextText, "GoToNextFrame"},
        RaiseCase{"NextAudioOnly", AudioOnly, &PlayerCoreImpl::GoToNextFrameSync, true, kNextText, "GoToNextFrame"},
        RaiseCase{"PrevWithoutStreams", NoStream, &PlayerCoreImpl::GoToPrevFrameSync, false, kPrevText,
                  "GoToPrevFrame"},
        RaiseCase{"PrevAudioWithoutDuration", AudioWithoutDuration, &PlayerCoreImpl::GoToPrevFrameSync, false,
                  kPrevText, "GoToPrevFrame"},
        RaiseCase{"PrevSeekFails", VideoWhoseSeeksFail, &PlayerCoreImpl::GoToPrevFrameSync, false, kPrevText,
                  "GoToPrevFrame"},
        RaiseCase{"FirstWithoutStreams", NoStream, &PlayerCoreImpl::GoToFirstFrameSync, false, kFirstText,
                  "GoToFirstFrame"},
        RaiseCase{"FirstSeekFails", VideoWhoseSeeksFail, &PlayerCoreImpl::GoToFirstFrameSync, false, kFirstText,
                  "GoToFirstFrame"},
        RaiseCase{"LastWithoutStreams", NoStream, &PlayerCoreImpl::GoToLastFrameSync, false, kLastText,
                  "GoToLastFrame"},
        RaiseCase{"LastSeekFails", VideoWhoseSeeksFail, &PlayerCoreImpl::GoToLastFrameSync, false, kLastText,
                  "GoToLastFrame"}),
    [](const ::testing::TestParamInfo<RaiseCase>& i) { return std::string(i.param.name); });

// --- round trips through the public interface -----------------------------------

struct RoundTripCase {
    const char* name;
    // An exact fraction, so that 30000/1001 is not rounded before the frame times are computed.
    boost::rational<int64> rate;
};
void PrintTo(const RoundTripCase& c, std::ostream* os) { *os << c.name; }

class StepRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(StepRoundTrip, TenForwardThenTenBackReturnToTheStartFrame) {
    const RoundTripCase c = GetParam();
    // Frame k starts at k / rate, truncated to whole microseconds.
    std::vector<UnitSpec> frames;
    // Multiplies before dividing, so only the final result is truncated. At 30000/1001 the starts
    // are 0, 33366, 66733 and 100100.
    auto start = [&](long k) { return static_cast<int64>(k * 1000000 * c.rate.denominator() / c.rate.numerator()); };
    // Each duration is the difference of two truncated starts, here 33366 or 33367, so frames meet
    // without gaps or overlaps. A fixed duration would drift away from the starts and could leave
    // gaps that trigger the step-back retries.
    for (long k = 0; k < 100; ++k) frames.push_back({start(k), start(k + 1) - start(k)});
    VideoFormat format;
    format.frameRate = c.rate;

    EngineHarness h;
    h.BindRenderers();
    h.engine->SetStream(ScriptedVideoStream::Create(frames, format));
    h.engine->SetPosition(start(5));
    h.WaitForJobs();
    ASSERT_EQ(h.video->LastRender().index, 5);
    // Forgets the render of the start frame, so the list below begins with the first step.
    h.video->Clear();
    for (int i = 0; i < 10; ++i) {
        h.engine->GoToNextFrame();
        // Lets each step finish before the next is requested, so that every step gives its own
        // render and none can overtake another.
        h.WaitForJobs();
    }
    for (int i = 0; i < 10; ++i) {
        h.engine->GoToPrevFrame();
        h.WaitForJobs();
    }
    // The start frame 5 is already shown, so the way forward runs from 6 to 15. Frame 15 appears
    // once, as the turning point, and the tenth step back ends on 5, which makes 20 renders for 20
    // steps.
    EXPECT_EQ(h.video->RenderedIndices(),
              (Indices{6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5}));
    EXPECT_EQ(h.observer.LastPosition(), start(5));
}

INSTANTIATE_TEST_SUITE_P(Rates, StepRoundTrip,
                         ::testing::Values(RoundTripCase{"Fps25", {25, 1}}, RoundTripCase{"Fps29_97", {30000, 1001}}),
                         [](const ::testing::TestParamInfo<RoundTripCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace Testing
}  // namespace Player
}  // namespace Tavrix
