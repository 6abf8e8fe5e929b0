// SPDX-License-Identifier: MIT
#include "FrameCache.h"

#include <algorithm>

extern "C" {
#include <libavutil/frame.h>
}

namespace Tavrix {
namespace Media {

// Counts whole buffers, even where other references share them.
std::size_t FrameCache::FrameBytes(const AVFrame* frame) {
    std::size_t bytes = 0;
    for (const AVBufferRef* buf : frame->buf)
        if (buf) bytes += buf->size;
    for (int i = 0; i < frame->nb_extended_buf; ++i) bytes += frame->extended_buf[i]->size;
    return bytes;
}

bool FrameCache::Append(const AVFrame* frame, std::int64_t start, std::int64_t duration, std::int64_t next) {
    // With End() at 80, a frame starting at 120 empties the run first.
    if (!m_entries.empty() && m_entries.back().next != start) Clear();
    const std::size_t bytes = FrameBytes(frame);
    if (bytes > m_budget) {
        // Nothing after the frame could join the run: it is not kept.
        Clear();
        return false;
    }
    AVFrame* ref = av_frame_clone(frame);
    if (!ref) {
        Clear();
        return false;
    }
    while (!m_entries.empty() && m_bytes + bytes > m_budget) DropFirst();
    m_entries.push_back(Entry{ref, start, duration, next, bytes});
    // The frame fits the budget alone, so the drops above end at the latest with an empty run, and
    // the sum stays within m_budget.
    m_bytes += bytes;
    m_peak = std::max(m_peak, m_bytes);
    return true;
}

void FrameCache::DropFirst() {
    Entry& e = m_entries.front();
    // The size stored at Append comes off, so an empty run counts exactly 0.
    m_bytes -= e.bytes;
    av_frame_free(&e.frame);
    m_entries.pop_front();
}

void FrameCache::DropFront(std::size_t count) {
    while (count-- > 0 && !m_entries.empty()) DropFirst();
}

void FrameCache::Clear() { DropFront(m_entries.size()); }

long FrameCache::Find(std::int64_t t) const {
    if (m_entries.empty() || t < m_entries.front().start) return -1;
    // With nexts 40 and 80, t = 40 passes over the first frame and gives 1; t = 80 gives -1.
    for (std::size_t i = 0; i < m_entries.size(); ++i)
        if (m_entries[i].next > t) return long(i);
    return -1;
}

// The index is not checked: it must be below Size(), so rule out Find's -1 first.
AVFrame* FrameCache::Ref(std::size_t index) const { return av_frame_clone(m_entries[index].frame); }

}  // namespace Media
}  // namespace Tavrix
