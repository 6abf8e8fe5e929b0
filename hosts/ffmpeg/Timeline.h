// SPDX-License-Identifier: MIT
#pragma once
// The timeline, a value type: maps a stream's own times to the file's
// timeline across breaks, and the rules that say what a break is. Also the
// snapping of times a coarse time base rounded back onto a constant rate's
// grid. No state shared between threads: each stream holds its own Timeline
// and uses it under the stream's lock.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include <boost/rational.hpp>

#include "Support.h"

namespace Tavrix {
namespace Media {
namespace Layer {

// Times that jump this far beyond the stream's rate (forward), or back more
// than kBackBreakUs, are a break in the stream (a damaged timestamp, files
// joined together, a clock wrap the demuxer did not unwrap): what follows is
// re-timed to go on where the stream was. Holes in the sound up to the same
// length are filled with silence.
constexpr int64 kBreakUs = 10000000;
constexpr int64 kBackBreakUs = 1000000;
inline int64 BreakGap(int64 nominal) { return std::max<int64>(kBreakUs, 20 * nominal); }

// Maps a stream's own times to the file's timeline, which starts at 0 at the
// earliest start of the streams played. Each break starts a segment with its
// own shift; a seek picks the segment of its target, so that a stream sought
// past a break finds its own times again. Not thread-safe: used under the
// stream's lock.
class Timeline {
public:
    void SetOrigin(int64 origin) {
        m_segments.assign(1, Segment{INT64_MIN, -origin});
        m_shift = -origin;
    }
    int64 Shift() const { return m_shift; }
    // From `at` on, stream times are moved by `shift`.
    void Break(int64 at, int64 shift) {
        m_shift = shift;
        if (at > m_segments.back().from) m_segments.push_back(Segment{at, shift});
    }
    // The stream's own time for a time of the timeline, in the segment that
    // holds it (which becomes the current one).
    int64 ToStream(int64 t) {
        auto it = std::upper_bound(m_segments.begin(), m_segments.end(), t,
                                   [](int64 v, const Segment& s) { return v < s.from; });
        m_shift = std::prev(it)->shift;
        return t - m_shift;
    }
    void Rewind() { m_shift = m_segments.front().shift; }

private:
    struct Segment {
        int64 from, shift;
    };
    std::vector<Segment> m_segments{Segment{INT64_MIN, 0}};
    int64 m_shift = 0;
};

// Containers with a coarse time base (milliseconds, say) round the times of
// a constant-rate stream; a time within half a tick of the rate's grid
// (frame k at origin + floor(k * 1e6 / rate)) is put back on the grid, so
// frames keep their exact lengths. Times off the grid (variable rates) stay.
inline int64 SnapToRate(int64 t, int64 origin, boost::rational<int64> rate, AVRational tb) {
    const int64 tick = av_rescale_rnd(1, int64(tb.num) * 1000000, tb.den, AV_ROUND_UP);
    if (t == NoTime || origin == NoTime || t < origin || tick <= 1 || rate.numerator() <= 0) return t;
    const __int128 num = rate.numerator(), den = rate.denominator();
    const int64 k = int64((__int128(t - origin) * num * 2 + __int128(1000000) * den) / (__int128(2000000) * den));
    const int64 grid = origin + int64(__int128(k) * 1000000 * den / num);
    return std::llabs(grid - t) <= tick / 2 + 1 ? grid : t;
}

}  // namespace Layer
}  // namespace Media
}  // namespace Tavrix
