// SPDX-License-Identifier: MIT
#pragma once
// The wait of the on-time pacing: how long the presentation thread sleeps
// before its next look at the clock. A pure function of what the thread has
// just read, so that every case can be checked without a running clock.
#include <cstdint>

#include "outside/media/Media.h"

namespace Tavrix {
namespace Player {

// What the presentation thread knows when it is about to wait.
struct PacingReading {
    // Whether the next frame has a due moment on the clock: false with no
    // next frame, once the video has ended and with sync disabled.
    bool byClock = true;
    // Play time left until the next frame is due (its due time minus the
    // play time now); NoTime when the play time is not known yet (Starting).
    int64 remaining = NoTime;
    // The frame duration used for timing, in microseconds (above 0).
    double frameDuration = 40000.0;
    // Waits already made for this reading's kind: since the last pass for a
    // frame not yet due, in a row for an unknown play time.
    int attempt = 0;
    // Whether the play time advanced across the previous wait (meaningful
    // only when attempt > 0).
    bool clockMoved = true;
    // The playback rate: remaining and frameDuration are media time, which
    // passes rate times as fast as the wall time waited (1: the same).
    double rate = 1.0;
};

// Carried by the presentation thread from one wait to the next.
struct PacingState {
    // The next-frame time of the last pass let through at once as due: a
    // pass that did not move it on (a frame that ends where it starts, a
    // clock set back) is not followed by another at once.
    int64 lastDueNext = NoTime;
    // Waits in a row for a play time that is not known yet.
    int unknownWaits = 0;
    // Whether the thread's timer slack has been narrowed.
    bool slackSet = false;
};

// Shortest wait once the play time stood still across a wait (an audio
// clock that advances in steps): re-waits double from it up to one frame,
// so a clock that is slow to move costs a handful of wake-ups per frame.
constexpr int64 kPacingStepFloor = 500;
// The wait while the play time is unknown starts here and doubles up to
// half a frame, the sync timer's pace, which is also the wait when there is
// no due moment at all.
constexpr int64 kPacingIdleFloor = 1000;

// Microseconds of wall time to wait before the next pass; 0 when the next
// frame is due now. Never above one frame duration (of wall time at the
// rate), so a clock that jumps (an audio device restart, a seek) is followed
// within one frame.
int64 PacingWaitMicroseconds(const PacingReading& r);

}  // namespace Player
}  // namespace Tavrix
