// SPDX-License-Identifier: MIT
#pragma once
// Frame times of a constant, rational frame rate. Frame i starts at
// floor(i * 1e6 * den / num) microseconds and lasts until the next frame
// starts, so durations alternate where the rate is not a whole number of
// microseconds per frame (30000/1001 gives 33366 and 33367) and the times
// never drift. A plain value: copy it freely between threads.
#include <cstdint>

#include <boost/rational.hpp>

namespace Tavrix {
namespace Synthetic {

using int64 = std::int64_t;

// Start times and durations of frames at a rational rate, in whole
// microseconds without drift. A value; any thread; raises nothing.
class FrameTiming {
    // 128 bits for the products of a time and a rate's terms, which overflow
    // 64. A GNU extension that g++ and clang++ both have; __extension__ keeps
    // -Wpedantic quiet in the hosts that include this header.
    __extension__ typedef __int128 Wide;

public:
    // rate: frames per second, positive; count: number of frames, >= 0.
    FrameTiming(boost::rational<int64> rate, int64 count) : m_rate(rate), m_count(count < 0 ? 0 : count) {}

    // The number of frames that start before durationUs.
    static int64 CountFor(boost::rational<int64> rate, int64 durationUs) {
        if (durationUs <= 0) return 0;
        const Wide num = static_cast<Wide>(durationUs) * rate.numerator();
        const Wide den = static_cast<Wide>(1000000) * rate.denominator();
        return static_cast<int64>((num + den - 1) / den);
    }

    // Frames per second.
    boost::rational<int64> Rate() const { return m_rate; }
    // The number of frames.
    int64 Count() const { return m_count; }

    // Start of frame i; Start(Count()) is the end of the last frame.
    int64 Start(int64 i) const {
        return static_cast<int64>(static_cast<Wide>(i) * 1000000 * m_rate.denominator() / m_rate.numerator());
    }
    // The length of frame i.
    int64 Duration(int64 i) const { return Start(i + 1) - Start(i); }
    // The end of the last frame.
    int64 TotalDuration() const { return Start(m_count); }
    // Nominal frame duration, truncated to whole microseconds.
    int64 NominalDuration() const {
        return static_cast<int64>(1000000 * m_rate.denominator() / m_rate.numerator());
    }

    // The frame whose interval [Start(i), Start(i+1)) contains t, without
    // clamping to the stream's length; negative times give 0.
    int64 IndexAt(int64 t) const {
        if (t <= 0) return 0;
        int64 i = static_cast<int64>(static_cast<Wide>(t) * m_rate.numerator() /
                                     (static_cast<Wide>(1000000) * m_rate.denominator()));
        while (i > 0 && Start(i) > t) --i;
        while (Start(i + 1) <= t) ++i;
        return i;
    }
    // The index of the frame that starts exactly at t, or -1.
    int64 IndexOfStart(int64 t) const {
        const int64 i = IndexAt(t);
        return (t >= 0 && i < m_count && Start(i) == t) ? i : -1;
    }

private:
    boost::rational<int64> m_rate;
    int64 m_count;
};

}  // namespace Synthetic
}  // namespace Tavrix
