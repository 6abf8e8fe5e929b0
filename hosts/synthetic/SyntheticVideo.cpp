// SPDX-License-Identifier: MIT
#include "synthetic/SyntheticVideo.h"

namespace Tavrix {
namespace Synthetic {

// Produces numbered test frames whose pixels and times follow from the frame index alone.
// SyntheticVideoStream keeps just the next index under its mutex; ReadFrame takes an index and
// MakeFrame builds the frame from the shared pattern, timing and format. Each SyntheticFrame draws
// its picture once, on construction, into a buffer of its own.
SyntheticFrame::SyntheticFrame(const TestPattern& pattern, int64 index, int64 time, int64 duration,
                               boost::intrusive_ptr<const Conf::IFormatCodecVideo> format)
    : m_index(index), m_time(time), m_duration(duration), m_width(pattern.Width()), m_height(pattern.Height()),
      m_format(std::move(format)), m_pixels(pattern.FrameBytes()) {
    pattern.Draw(static_cast<std::uint64_t>(index), m_pixels.data());
}

const std::uint8_t* SyntheticFrame::GetPlane(unsigned index) const {
    const std::size_t luma = std::size_t(m_width) * m_height;
    switch (index) {
        case 0: return m_pixels.data();
        // The planes lie back to back, each chroma plane a quarter of the luma size: at 640x360, U
        // starts at byte 230400 and V at 288000.
        case 1: return m_pixels.data() + luma;
        case 2: return m_pixels.data() + luma + luma / 4;
        default: return nullptr;
    }
}

unsigned SyntheticFrame::GetStride(unsigned index) const {
    // Rows have no padding, so width 640 gives strides 640, 320 and 320, and 0 for an index
    // without a plane.
    return index == 0 ? m_width : index < 3 ? m_width / 2 : 0;
}

// The pattern gets enough digit slots for the highest index, frameCount - 1: 100000 frames end at
// 99999 and need five. A count of zero or less is sized as for index 0.
SyntheticVideoStream::SyntheticVideoStream(unsigned width, unsigned height, boost::rational<int64> rate,
                                           int64 frameCount)
    : m_timing(rate, frameCount),
      m_pattern(width, height, TestPattern::SlotsFor(frameCount > 0 ? std::uint64_t(frameCount - 1) : 0)),
      m_format(new Conf::FormatCodecVideo(width, height, rate)) {}

// Needs no lock, since it does not touch m_next.
boost::intrusive_ptr<SyntheticFrame> SyntheticVideoStream::MakeFrame(int64 index) const {
    return new SyntheticFrame(m_pattern, index, m_timing.Start(index), m_timing.Duration(index), m_format);
}

boost::intrusive_ptr<Proc::IDataVideo> SyntheticVideoStream::ReadFrame() {
    int64 index;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_next >= m_timing.Count()) return nullptr;
        index = m_next++;
    }
    return MakeFrame(index);  // drawn outside the lock: the position is already taken
}

int64 SyntheticVideoStream::GetPosition() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_timing.Start(m_next);
}

void SyntheticVideoStream::Seek(int64 position, int64* reached) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A position at or past the total duration parks the stream at its end, where ReadFrame
    // returns null until a seek back. Otherwise reached reports the chosen frame's start, which
    // can differ from the position asked for.
    m_next = position >= m_timing.TotalDuration() ? m_timing.Count() : m_timing.IndexAt(position);
    if (reached) *reached = m_timing.Start(m_next);
}

}  // namespace Synthetic
}  // namespace Tavrix
