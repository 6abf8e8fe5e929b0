// SPDX-License-Identifier: MIT
#pragma once
// What one player-demo run saw, and the report computed from it. Analyze is
// pure: the run loop collects RunData, Analyze judges it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "FrameTable.h"
#include "synthetic/ClockAudioRenderer.h"
#include "synthetic/FrameTiming.h"
#include "synthetic/RecordingObserver.h"
#include "synthetic/RecordingVideoRenderer.h"

namespace Tavrix {
namespace Sdl {
// The window picture read back at the pause (filled by the window host).
struct ShotData {
    unsigned width = 0, height = 0;
    double nonBlack = 0, lumaDifference = -1;
    int64_t frame = -1;
};
}  // namespace Sdl
namespace Demo {

using int64 = std::int64_t;
using Synthetic::FrameTiming;

struct SeekRun {
    int64 target = 0;
    int64 issuedAtPosition = NoTime;
    int64 issuedWall = 0;
    std::size_t rendersBefore = 0;  // renders recorded when the seek was issued
};

struct PauseRun {
    int64 requestedAt = 0;
    int64 positionAtPause = NoTime;
    int64 resumeAfterUs = 0;
    std::size_t rendersWhilePaused = 0;
    bool paused = false, resumed = false;
};

struct StepRun {
    bool forward = true;
    int64 expected = -1;
    int64 shown = -1;   // -1: no frame (or an empty image)
};

struct StepsRun {
    int requested = 0;
    int64 startFrame = -1;     // the frame the steps start from
    int64 startShown = -1;     // what the seek there showed
    std::vector<StepRun> steps;
};

struct RunData {
    // The clip.
    FrameTable timing{FrameTiming(boost::rational<int64>(25, 1), 0)};
    int64 durationUs = 0;
    std::string input;                // a real file played; empty for the built-in clip
    int audioRate = 48000;            // of the blocks played
    unsigned audioChannels = 2;
    unsigned width = 0, height = 0;
    bool video = false, audio = false, still = false, syncDisabled = false;
    int bufferFrames = -1;
    // The playback rate (media seconds per wall second) last set; the keys may change it.
    double rate = 1.0;
    // What happened.
    std::vector<Synthetic::RenderRecord> renders;
    std::size_t playbackRenders = 0;  // renders before the steps began
    std::vector<Synthetic::StatusRecord> statuses;
    bool ended = false;               // EndOfStream was seen
    int64 endPosition = NoTime;       // the engine's position when the playback ended (before the steps)
    bool audioAtRate = true;          // the sound followed the rate (PlayerHelper::IsAudioAtRate)
    std::optional<SeekRun> seek;
    std::optional<PauseRun> pause;
    std::optional<StepsRun> steps;
    std::optional<Synthetic::ClockAudioRenderer::Stats> audioStats;
    // Still image: the frame set and the number its rendered pixels show.
    int64 stillFrame = -1;
    long long stillDigits = -1;
    // Snapshot: requested time, the frame kept and the number read back from the PNG.
    std::string snapshotPath;
    int64 snapshotAt = -1;
    int64 snapshotFrame = -1;
    long long snapshotDigits = -1;
    std::string y4mPath, wavPath;
    std::uint64_t y4mFrames = 0, wavBytes = 0;
    double cpuUserS = 0, cpuSystemS = 0, wallS = 0;
    long long peakRssMb = 0;  // the process's peak resident memory, when the run ends
    // Window: what was read back from it at the pause, and the keys used.
    std::string windowShotPath;
    std::optional<Sdl::ShotData> windowShot;
    int userActions = 0;              // keys that paused, sought or stepped: frame checks are off
    std::vector<std::string> problems;  // found while running
    std::string note;                 // the media layer's word on a stream left out
    std::vector<std::string> mediaLog;  // the media layer's first error messages
    std::uint64_t mediaLogLines = 0;  // and how many there were
};

struct Percentiles {
    std::size_t samples = 0;
    int64 p50 = 0, p99 = 0, max = 0;
};

struct Report {
    RunData run;
    // Frames of the playback (before the steps).
    int64 expected = 0, rendered = 0, skipped = 0, repeated = 0, empty = 0;
    int64 skipsAllowed = 0;                     // what catching up may skip without a problem
    bool inOrder = true;
    std::optional<Percentiles> lateness;        // play clock at Render minus the frame's start
    std::string latenessClock;                  // "audio" or "position reports"
    std::optional<double> avOffsetMean;         // frame start minus the media time of the sound heard at Render
    std::optional<int64> avOffsetMaxAbs;
    int64 seekExpectedFrame = -1, seekLandedFrame = -1, seekLatencyUs = -1;
    std::vector<std::string> problems;          // the run's and the analysis's

    bool Ok() const { return problems.empty(); }
    std::string ToJson() const;
    std::string ToText() const;
};

Report Analyze(RunData run);

// Frames a catch-up may skip in a run without it being a problem.
constexpr int64 kCatchUpSkips = 2;

// The frame a backward step from frame `current` lands on: the engine seeks
// one nominal frame duration (kept within 16666..50000 us) before the start
// of the current frame, retrying 10 us earlier (at most 20 times) while it
// lands on the same frame.
int64 ExpectedStepBack(const FrameTable& timing, int64 current);

}  // namespace Demo
}  // namespace Tavrix
