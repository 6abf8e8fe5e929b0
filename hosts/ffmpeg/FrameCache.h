// SPDX-License-Identifier: MIT
#pragma once
// A bounded run of decoded video frames in presentation order, kept so that a
// landing on a frame decoded before costs no decoding.
//
// Each entry holds a reference of its own to a decoder's frame (the pixels
// are shared, never copied), the frame's start and duration as the stream
// hands them out, and the start of the frame that follows it in the run, so
// the run says for any time which of its frames contains it (the stream's
// last frame is followed by kStreamEnd, so it contains every later time).
// Frames join at
// the end only; a frame that does not follow the last one starts a new run.
// The entries' pixel buffers never exceed the budget: the oldest frames go
// first, and a frame larger than the whole budget is not kept. A budget of 0
// keeps nothing.
//
// Threads: it has none of its own and no lock; the stream that owns it calls
// it under the stream's lock.
#include <cstddef>
#include <cstdint>
#include <deque>

#include "outside/media/Media.h"

struct AVFrame;

namespace Tavrix {
namespace Media {

class FrameCache {
public:
    // What follows the last frame of a stream.
    static constexpr std::int64_t kStreamEnd = INT64_MAX;

    struct Entry {
        AVFrame* frame = nullptr;  // the cache's own reference
        std::int64_t start = NoTime, duration = 0;
        std::int64_t next = NoTime;  // start of the frame that follows in the run
        std::size_t bytes = 0;       // size of the pixel buffers referenced
    };

    explicit FrameCache(std::size_t budget) : m_budget(budget) {}
    ~FrameCache() { Clear(); }
    FrameCache(const FrameCache&) = delete;
    FrameCache& operator=(const FrameCache&) = delete;

    std::size_t Budget() const { return m_budget; }
    std::size_t Bytes() const { return m_bytes; }
    // The most the cache ever held at once.
    std::size_t PeakBytes() const { return m_peak; }
    std::size_t Size() const { return m_entries.size(); }
    bool Empty() const { return m_entries.empty(); }
    // Start of the first frame, and of the frame after the last; NoTime when empty.
    std::int64_t Front() const { return m_entries.empty() ? NoTime : m_entries.front().start; }
    std::int64_t End() const { return m_entries.empty() ? NoTime : m_entries.back().next; }

    // Keeps a reference to the frame at the end of the run. A frame whose
    // start is not End() starts a new run (the old one is dropped). Returns
    // whether the frame was kept (not when it alone exceeds the budget, or
    // when referencing it fails).
    bool Append(const AVFrame* frame, std::int64_t start, std::int64_t duration, std::int64_t next);
    // Drops the first count frames (all of them when there are fewer).
    void DropFront(std::size_t count);
    // Drops every frame.
    void Clear();

    // The index of the frame that contains t: the first whose successor
    // starts after t. -1 when t lies before the run or at or after its end.
    long Find(std::int64_t t) const;
    const Entry& At(std::size_t index) const { return m_entries[index]; }
    // A new reference to the frame at index, owned by the caller (free it
    // with av_frame_free); null when out of memory.
    AVFrame* Ref(std::size_t index) const;

    // The pixel bytes a frame references.
    static std::size_t FrameBytes(const AVFrame* frame);

private:
    void DropFirst();

    const std::size_t m_budget;
    std::deque<Entry> m_entries;
    std::size_t m_bytes = 0;
    std::size_t m_peak = 0;
};

}  // namespace Media
}  // namespace Tavrix
