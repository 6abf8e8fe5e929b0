// SPDX-License-Identifier: MIT
#pragma once
// The frames a clip should show: either a constant rational rate (the
// built-in clip) or the start times listed from a real file, whose frames
// may follow no formula (variable rates, times rounded by the container).
// Frame i lasts until frame i+1 starts; the last frame ends at End().
// A plain value: copy it freely between threads.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "synthetic/FrameTiming.h"

namespace Tavrix {
namespace Demo {

using int64 = std::int64_t;

class FrameTable {
public:
    FrameTable(const Synthetic::FrameTiming& timing) : m_timing(timing) {}  // NOLINT: a timing is a table
    // starts: sorted start times; end: the end of the last frame; rate: the
    // stream's nominal rate (used for step lengths).
    FrameTable(std::vector<int64> starts, int64 end, boost::rational<int64> rate)
        : m_timing(rate, int64(starts.size())), m_starts(std::move(starts)), m_end(end), m_listed(true) {}

    bool Listed() const { return m_listed; }
    boost::rational<int64> Rate() const { return m_timing.Rate(); }
    int64 Count() const { return m_timing.Count(); }
    int64 Start(int64 i) const {
        if (!m_listed) return m_timing.Start(i);
        if (i < 0) return m_starts.empty() ? 0 : m_starts.front();
        if (i < Count()) return m_starts[std::size_t(i)];
        return m_end + (i - Count()) * NominalDuration();
    }
    int64 Duration(int64 i) const { return Start(i + 1) - Start(i); }
    int64 TotalDuration() const { return Start(Count()); }
    int64 NominalDuration() const { return m_timing.NominalDuration(); }
    // The frame whose interval contains t (0 before the first frame, indices
    // past the last one after the end).
    int64 IndexAt(int64 t) const {
        if (!m_listed) return m_timing.IndexAt(t);
        if (m_starts.empty() || t < m_starts.front()) return 0;
        if (t >= m_end) return Count() + (t - m_end) / std::max<int64>(1, NominalDuration());
        return int64(std::upper_bound(m_starts.begin(), m_starts.end(), t) - m_starts.begin()) - 1;
    }
    // The index of the frame that starts exactly at t, or -1.
    int64 IndexOfStart(int64 t) const {
        if (!m_listed) return m_timing.IndexOfStart(t);
        const auto it = std::lower_bound(m_starts.begin(), m_starts.end(), t);
        return it != m_starts.end() && *it == t ? int64(it - m_starts.begin()) : -1;
    }

private:
    Synthetic::FrameTiming m_timing;
    std::vector<int64> m_starts;
    int64 m_end = 0;
    bool m_listed = false;
};

}  // namespace Demo
}  // namespace Tavrix
