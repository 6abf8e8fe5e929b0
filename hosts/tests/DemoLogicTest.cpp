// SPDX-License-Identifier: MIT
// player-demo's argument parsing and its judgement of a run.
#include <gtest/gtest.h>

#include "DemoOptions.h"
#include "DemoReport.h"

using namespace Tavrix;
using namespace Tavrix::Demo;

namespace {

TEST(DemoOptionsTest, AcceptsTheDocumentedForms) {
    Options o;
    std::string error;
    ASSERT_TRUE(ParseOptions({}, &o, &error));
    EXPECT_EQ(o.durationUs, 10000000);
    EXPECT_EQ(o.fps, boost::rational<int64>(25));
    EXPECT_EQ(o.width, 320u);
    EXPECT_TRUE(o.audio && o.video);
    EXPECT_EQ(o.seekTo, -1);
    EXPECT_TRUE(o.pacingOnTime);
    ASSERT_TRUE(ParseOptions({"--pacing", "tick"}, &o, &error)) << error;
    EXPECT_FALSE(o.pacingOnTime);
    ASSERT_TRUE(ParseOptions({"--pacing=time"}, &o, &error)) << error;
    EXPECT_TRUE(o.pacingOnTime);
    o = Options();

    ASSERT_TRUE(ParseOptions({"--duration", "2", "--fps=30000/1001", "--size", "640x360", "--buffer", "0", "--seek",
                              "1.5", "--pause-at", "0.25", "--resume-after=0.1", "--steps", "3", "--snapshot", "1",
                              "f.png", "--json", "--disable-sync", "--no-audio"},
                             &o, &error))
        << error;
    EXPECT_EQ(o.durationUs, 2000000);
    EXPECT_EQ(o.fps, boost::rational<int64>(30000, 1001));
    EXPECT_EQ(o.height, 360u);
    EXPECT_EQ(o.bufferFrames, 0);
    EXPECT_EQ(o.seekTo, 1500000);
    EXPECT_EQ(o.seekAt, 500000);  // issued at 0.5 s by default
    EXPECT_EQ(o.pauseAt, 250000);
    EXPECT_EQ(o.resumeAfterUs, 100000);
    EXPECT_EQ(o.steps, 3);
    EXPECT_EQ(o.snapshotAt, 1000000);
    EXPECT_EQ(o.snapshotPath, "f.png");
    EXPECT_TRUE(o.json && o.disableSync && !o.audio);

    ASSERT_TRUE(ParseOptions({"--fps", "29.97", "--duration", "1", "--seek", "0.2"}, &o, &error));
    EXPECT_EQ(o.fps, boost::rational<int64>(2997, 100));
    EXPECT_EQ(o.seekAt, 250000);  // a quarter of a short clip
    EXPECT_FALSE(ParseOptions({"--help", "--bogus"}, &o, &error));  // every argument is checked, even after --help
    ASSERT_TRUE(ParseOptions({"--help"}, &o, &error));
    EXPECT_TRUE(o.help);
}

TEST(DemoOptionsTest, RejectsBadArgumentsWithOneLine) {
    const std::vector<std::vector<std::string>> bad = {
        {"--bogus"}, {"extra"}, {"--duration"}, {"--duration", "0"}, {"--duration", "-1"}, {"--duration", "2s"},
        {"--fps", "0"}, {"--fps", "30/0"}, {"--fps", "abc"}, {"--fps", "5000"}, {"--size", "321x240"},
        {"--size", "10x10"}, {"--size", "320"}, {"--buffer", "-1"}, {"--steps", "x"}, {"--no-audio", "--no-video"},
        {"--seek", "20"}, {"--resume-after", "1"}, {"--seek-at", "1"}, {"--still", "--seek", "1"},
        {"--json=1"}, {"--snapshot", "4"}, {"--snapshot", "x", "f.png"}, {"--wav", "a.wav", "--no-audio"},
        {"--no-video", "--steps", "2"}, {"--pause-at", "10"}, {"--pacing"}, {"--pacing", "fast"},
        {"--allow-network"}, {"--allow-network=1", "--input", "x.mp4"}, {"--max-picture", "0"},
        {"--decoder-memory", "64"}, {"--input", "x.mp4", "--max-picture", "-1"},
        {"--input", "x.mp4", "--max-picture", "268435457"}, {"--input", "x.mp4", "--decoder-memory", "1e3"},
        {"--input", "x.mp4", "--decoder-memory"}, {"--rate"}, {"--rate", "0.24"}, {"--rate", "4.01"},
        {"--rate", "nan"}, {"--rate", "inf"}, {"--rate", "2x"}, {"--rate", ""}, {"--rate", " 2"}, {"--rate", "+2"}};
    for (const auto& args : bad) {
        Options o;
        std::string error;
        EXPECT_FALSE(ParseOptions(args, &o, &error)) << args[0];
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(error.find('\n'), std::string::npos);
    }
}

// --rate takes the engine's range, ends included, for the clip and for a
// file; the message of a bad value names the range.
TEST(DemoOptionsTest, RateWithinTheEnginesRange) {
    Options o;
    std::string error;
    ASSERT_TRUE(ParseOptions({}, &o, &error));
    EXPECT_EQ(o.rate, 1.0);
    for (const auto& [text, rate] : std::vector<std::pair<std::string, double>>{
             {"0.25", 0.25}, {"4", 4.0}, {"1.5", 1.5}, {"2e0", 2.0}}) {
        ASSERT_TRUE(ParseOptions({"--rate", text}, &o, &error)) << text << ": " << error;
        EXPECT_EQ(o.rate, rate) << text;
    }
    ASSERT_TRUE(ParseOptions({"--input", "x.mp4", "--rate=0.5"}, &o, &error)) << error;
    EXPECT_EQ(o.rate, 0.5);
    EXPECT_FALSE(ParseOptions({"--rate", "8"}, &o, &error));
    EXPECT_NE(error.find("0.25 to 4"), std::string::npos) << error;
}

// A file's URL is opened only when asked for, the memory limits are the
// layer's unless given, and the usage says what each exit code means: an unplayable file has its own, apart from bad arguments.
TEST(DemoOptionsTest, NetworkSourcesAndExitCodes) {
    Options o;
    std::string error;
    ASSERT_TRUE(ParseOptions({"--input", "http://127.0.0.1/x.mp4"}, &o, &error)) << error;
    EXPECT_FALSE(o.allowNetwork);
    ASSERT_TRUE(ParseOptions({"--input", "http://127.0.0.1/x.mp4", "--allow-network"}, &o, &error)) << error;
    EXPECT_TRUE(o.allowNetwork);
    EXPECT_EQ(o.maxPicturePixels, kFileDefault);
    EXPECT_EQ(o.decoderMemoryMb, kFileDefault);
    ASSERT_TRUE(ParseOptions({"--input", "x.mp4", "--max-picture", "0", "--decoder-memory=512"}, &o, &error)) << error;
    EXPECT_EQ(o.maxPicturePixels, 0u);
    EXPECT_EQ(o.decoderMemoryMb, 512u);
    EXPECT_NE(kExitUnplayable, kExitBadArguments);
    const std::string usage = Usage();
    for (const char* code : {"0 success", "1 the engine misbehaved", "2 bad arguments", "3 the --input file cannot be"})
        EXPECT_NE(usage.find(code), std::string::npos) << code;
}

// Only the times given are checked against the length: the "not given"
// defaults pass even for a clip whose length is no use (zero or negative).
TEST(DemoOptionsTest, ChecksOnlyTheTimesGiven) {
    for (int64 length : {int64(-34318000), int64(0), int64(2000000)}) {
        Options o;
        std::string error;
        EXPECT_TRUE(CheckTimes(&o, length, &error)) << length << ": " << error;
    }
    Options o;
    o.seekTo = 3000000;
    std::string error;
    EXPECT_FALSE(CheckTimes(&o, 2000000, &error));
    EXPECT_NE(error.find("--seek must be before the end"), std::string::npos);
}

RunData CleanRun(int64 frames) {
    RunData run;
    run.video = true;
    run.timing = FrameTiming({25, 1}, frames);
    run.durationUs = run.timing.TotalDuration();
    for (int64 i = 0; i < frames; ++i) {
        Synthetic::RenderRecord r;
        r.empty = false;
        r.frameTime = run.timing.Start(i);
        r.frameDuration = 40000;
        r.playTime = r.frameTime + 1000 + i * 100;
        r.wallTime = 1000000 + r.frameTime;
        run.renders.push_back(r);
    }
    run.playbackRenders = run.renders.size();
    run.ended = true;
    return run;
}

TEST(DemoReportTest, CountsAClippedRunAndItsLateness) {
    const Report r = Analyze(CleanRun(10));
    EXPECT_TRUE(r.Ok());
    EXPECT_EQ(r.expected, 10);
    EXPECT_EQ(r.rendered, 10);
    EXPECT_EQ(r.skipped, 0);
    ASSERT_TRUE(r.lateness);
    EXPECT_EQ(r.lateness->samples, 10u);
    EXPECT_EQ(r.lateness->p50, 1400);
    EXPECT_EQ(r.lateness->max, 1900);
    EXPECT_NE(r.ToJson().find("\"frames\":{\"expected\":10,\"rendered\":10,\"skipped\":0"), std::string::npos);
}

TEST(DemoReportTest, SeesSkippedRepeatedAndOutOfOrderFrames) {
    RunData run = CleanRun(6);
    run.renders.erase(run.renders.begin() + 2);             // frame 2 skipped
    run.renders.insert(run.renders.begin() + 1, run.renders[1]);  // frame 1 twice
    run.playbackRenders = run.renders.size();
    Report r = Analyze(run);
    EXPECT_TRUE(r.Ok());
    EXPECT_EQ(r.rendered, 5);
    EXPECT_EQ(r.repeated, 1);
    EXPECT_EQ(r.skipped, 1);

    run = CleanRun(4);
    std::swap(run.renders[1], run.renders[2]);
    r = Analyze(run);
    EXPECT_FALSE(r.inOrder);
    ASSERT_EQ(r.problems.size(), 1u);
    EXPECT_NE(r.problems[0].find("frame 1 was shown after frame 2"), std::string::npos);
}

TEST(DemoReportTest, ASeekSplitsTheRunAtItsLandingFrame) {
    RunData run = CleanRun(20);
    // Frames 0..6 (6 still in flight when the seek was issued after 0..5), then 15..19.
    run.renders.erase(run.renders.begin() + 7, run.renders.begin() + 15);
    run.playbackRenders = run.renders.size();
    run.seek = SeekRun{run.timing.Start(15) + 100, 200000, run.renders[6].wallTime - 500, 6};
    Report r = Analyze(run);
    EXPECT_TRUE(r.Ok()) << r.ToText();
    EXPECT_EQ(r.seekExpectedFrame, 15);
    EXPECT_EQ(r.seekLandedFrame, 15);
    EXPECT_EQ(r.seekLatencyUs, run.renders[7].wallTime - run.seek->issuedWall);
    EXPECT_EQ(r.expected, 7 + 5);
    EXPECT_EQ(r.skipped, 0);
    EXPECT_EQ(r.lateness->samples, 11u);  // the landing frame is the seek's, not the clock's

    run.seek->target = run.timing.Start(16);  // never shown
    run.renders.erase(run.renders.begin() + 7, run.renders.end());
    run.playbackRenders = run.renders.size();
    r = Analyze(run);
    EXPECT_FALSE(r.Ok());
    EXPECT_NE(r.problems[0].find("never showed frame 16"), std::string::npos);
}

// The verdicts: skips beyond what catching up allows and picture and sound
// apart by more than a frame are problems; the last frame repeated while the
// sound plays on is no lateness; a seek that lands on another frame is that
// one problem, not also frames out of order.
TEST(DemoReportTest, JudgesSkipsOffsetsRepeatsAndSeekLandings) {
    RunData run = CleanRun(20);
    run.renders.erase(run.renders.begin() + 5, run.renders.begin() + 5 + kCatchUpSkips);
    run.playbackRenders = run.renders.size();
    EXPECT_TRUE(Analyze(run).Ok());
    run.renders.erase(run.renders.begin() + 10);
    run.playbackRenders = run.renders.size();
    Report r = Analyze(run);
    ASSERT_EQ(r.problems.size(), 1u) << r.ToText();
    EXPECT_NE(r.problems[0].find("frames were skipped"), std::string::npos);

    run = CleanRun(20);
    run.audio = true;
    for (auto& rec : run.renders) rec.playTime = rec.frameTime - 60000;
    r = Analyze(run);
    ASSERT_EQ(r.problems.size(), 1u) << r.ToText();
    EXPECT_NE(r.problems[0].find("apart"), std::string::npos);

    run = CleanRun(10);
    run.audio = true;
    for (int i = 1; i <= 50; ++i) {
        Synthetic::RenderRecord again = run.renders.back();
        again.playTime += i * 60000;
        run.renders.push_back(again);
    }
    run.playbackRenders = run.renders.size();
    r = Analyze(run);
    EXPECT_TRUE(r.Ok()) << r.ToText();
    ASSERT_TRUE(r.lateness);
    EXPECT_EQ(r.lateness->samples, 10u);
    EXPECT_LT(r.lateness->p99, 2000);
    EXPECT_EQ(r.repeated, 50);

    run = CleanRun(20);
    run.renders.erase(run.renders.begin() + 7, run.renders.begin() + 12);  // 0..6, then 12..19
    run.playbackRenders = run.renders.size();
    run.seek = SeekRun{run.timing.Start(10), 200000, run.renders[6].wallTime - 500, 7};
    r = Analyze(run);
    EXPECT_TRUE(r.inOrder);
    EXPECT_EQ(r.seekLandedFrame, 12);
    ASSERT_EQ(r.problems.size(), 1u) << r.ToText();
    EXPECT_NE(r.problems[0].find("never showed frame 10 (first frame shown after it: 12)"), std::string::npos);
}

// At a rate: catching up may skip ceil(rate) times as many frames (a hitch
// in wall time spans that many more), and with the sound muted the lateness
// is on the engine's clock and there is no A/V offset to judge.
TEST(DemoReportTest, AtARateSkipsScaleAndMutedSoundHasNoOffset) {
    RunData run = CleanRun(40);
    run.renders.erase(run.renders.begin() + 5, run.renders.begin() + 5 + 3 * kCatchUpSkips);
    run.playbackRenders = run.renders.size();
    EXPECT_FALSE(Analyze(run).Ok());
    run.rate = 3;
    Report r = Analyze(run);
    EXPECT_TRUE(r.Ok()) << r.ToText();
    EXPECT_EQ(r.skipsAllowed, 3 * kCatchUpSkips);
    run.rate = 2.5;
    EXPECT_TRUE(Analyze(run).Ok());
    run.rate = 0.5;  // slower: no more than at 1x
    EXPECT_FALSE(Analyze(run).Ok());

    run = CleanRun(20);
    run.audio = true;
    run.rate = 2;
    run.audioAtRate = false;
    for (auto& rec : run.renders) rec.heardTime = rec.frameTime - 60000;  // no sound was heard
    r = Analyze(run);
    EXPECT_TRUE(r.Ok()) << r.ToText();
    EXPECT_EQ(r.latenessClock, "position reports");
    EXPECT_FALSE(r.avOffsetMean);
    EXPECT_NE(r.ToText().find("rate        2x, sound muted"), std::string::npos) << r.ToText();
    EXPECT_NE(r.ToJson().find("\"rate\":{\"value\":2,\"audio_at_rate\":false"), std::string::npos) << r.ToJson();
    run.rate = 1;
    run.audioAtRate = true;
    EXPECT_EQ(Analyze(run).ToText().find("  rate "), std::string::npos);  // the text at 1x is as it was
}

// The A/V offset compares each picture with the media time of the sound
// heard then, not only with the audio clock: a 1 s jump in the sound's block
// times halfway through is a problem though the clock ran on evenly.
TEST(DemoReportTest, AJumpInTheSoundsBlockTimesIsAnOffset) {
    RunData run = CleanRun(50);
    run.audio = true;
    for (auto& rec : run.renders) rec.heardTime = rec.playTime;
    Report r = Analyze(run);
    EXPECT_TRUE(r.Ok()) << r.ToText();
    ASSERT_TRUE(r.avOffsetMaxAbs);
    EXPECT_LT(*r.avOffsetMaxAbs, 10000);

    for (std::size_t i = 25; i < run.renders.size(); ++i) run.renders[i].heardTime += 1000000;
    r = Analyze(run);
    ASSERT_EQ(r.problems.size(), 1u) << r.ToText();
    EXPECT_NE(r.problems[0].find("apart"), std::string::npos);
    EXPECT_GT(*r.avOffsetMaxAbs, 990000);
    EXPECT_LT(*r.avOffsetMean, -400000);
    EXPECT_TRUE(r.lateness && r.lateness->max < 10000);  // the pictures were on the clock's time
}

TEST(DemoReportTest, StepBackFollowsTheEnginesStepSize) {
    struct Case {
        boost::rational<int64> rate;
        int64 from, to;
    } cases[] = {{{25, 1}, 25, 24}, {{25, 1}, 1, 0}, {{25, 1}, 0, 0}, {{30000, 1001}, 2, 1}, {{30000, 1001}, 1, 0},
                 {{100, 1}, 10, 8},   // a 16.666 ms step crosses two 10 ms frames
                 {{10, 1}, 5, 4}};    // a 50 ms step still reaches into the previous 100 ms frame
    for (const Case& c : cases) {
        EXPECT_EQ(ExpectedStepBack(FrameTiming(c.rate, 100), c.from), c.to) << c.rate << " from " << c.from;
    }
    RunData run = CleanRun(10);
    run.steps = StepsRun{2, 5, 5, {{true, 6, 6}, {true, 7, 7}, {false, 6, 6}, {false, 5, 4}}};
    const Report r = Analyze(run);
    ASSERT_EQ(r.problems.size(), 1u);
    EXPECT_EQ(r.problems[0], "step back #4 showed frame 4, expected 5");
    EXPECT_NE(r.ToJson().find("\"returned_to_start\":false"), std::string::npos);
}

}  // namespace
