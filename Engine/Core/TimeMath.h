// SPDX-License-Identifier: MIT
#pragma once
// Time arithmetic on microsecond values that may be NoTime or come from a
// faulty stream. Every sum and difference of outside times goes through
// these, so no NoTime or extreme value overflows a signed 64-bit integer.
#include <cmath>
#include <cstdint>
#include <limits>

#include "outside/media/Media.h"

namespace Tavrix {
namespace Player {

// a + b, saturated to the int64 range; NoTime in, NoTime out.
inline int64 AddTime(int64 a, int64 b) {
    if (a == NoTime || b == NoTime) return NoTime;
    int64 r;
    if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64>::max() : NoTime + 1;
    return r;
}

// a - b, saturated; NoTime in, NoTime out.
inline int64 SubTime(int64 a, int64 b) {
    if (a == NoTime || b == NoTime) return NoTime;
    int64 r;
    if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? std::numeric_limits<int64>::max() : NoTime + 1;
    return r;
}

// A duration as the engine uses it: NoTime and negative values count as 0.
inline int64 SanitizeDuration(int64 d) { return (d == NoTime || d < 0) ? 0 : d; }

// End time of a frame: its start plus its (sanitised) duration, or NoTime
// when the start is unknown.
inline int64 FrameEndTime(const Tavrix::Proc::IDataVideo& frame) {
    return AddTime(frame.GetTime(), SanitizeDuration(frame.GetDuration()));
}

// Frame duration in microseconds for a rate in frames per second; 0 when
// the rate is unusable (0, negative, not finite).
inline double FrameDurationFromRate(double fps) {
    if (!(fps > 0.0) || !std::isfinite(fps)) return 0.0;
    const double d = 1000000.0 / fps;
    return std::isfinite(d) ? d : 0.0;
}

// Frame duration assumed for a stream that gives no usable rate.
constexpr double kDefaultFrameDuration = 40000.0;

}  // namespace Player
}  // namespace Tavrix
