// SPDX-License-Identifier: MIT
#pragma once
// A synthetic video stream: I420 frames of the test pattern at a chosen size,
// rational frame rate and length, generated as they are read.
//
// Threads: the engine's reader thread reads, its job worker seeks, any thread
// asks for position and duration. m_mutex guards the read position; frames
// are immutable once built and may be shared by any threads.
#include <mutex>
#include <vector>

#include "outside/media/Media.h"
#include "synthetic/FrameTiming.h"
#include "synthetic/TestPattern.h"

namespace Tavrix {
namespace Synthetic {

// One I420 frame with its start time and duration.
class TAVRIX_PLAYER_SYNTHETIC_API SyntheticFrame final : public Proc::IDataVideo {
public:
    // Frame index of the pattern, starting at time and lasting duration.
    SyntheticFrame(const TestPattern& pattern, int64 index, int64 time, int64 duration,
                   boost::intrusive_ptr<const Conf::IFormatCodecVideo> format);

    int64 GetDuration() const override { return m_duration; }
    boost::intrusive_ptr<const Conf::IFormatCodecVideo> GetFormatCodec() const override { return m_format; }
    int64 GetTime() const override { return m_time; }
    const std::uint8_t* GetPlane(unsigned index) const override;
    // Bytes per row of plane index.
    unsigned GetStride(unsigned index) const override;
    // Frame width.
    unsigned GetWidth() const override { return m_width; }
    // Frame height.
    unsigned GetHeight() const override { return m_height; }
    // The frame number drawn into the picture.
    int64 GetIndex() const { return m_index; }
    TAVRIX_IMPLEMENT_REFCOUNT(SyntheticFrame)

private:
    ~SyntheticFrame() override = default;
    RefCountImpl m_refCount;
    int64 m_index, m_time, m_duration;
    unsigned m_width, m_height;
    boost::intrusive_ptr<const Conf::IFormatCodecVideo> m_format;
    std::vector<std::uint8_t> m_pixels;
};

// Numbered test-pattern frames at a rational rate. Called by the engine's job
// worker and reader thread; one mutex guards the position. Raises nothing.
class TAVRIX_PLAYER_SYNTHETIC_API SyntheticVideoStream final : public Proc::IStreamVideo {
public:
    // width, height even; rate frames per second; frameCount frames.
    SyntheticVideoStream(unsigned width, unsigned height, boost::rational<int64> rate, int64 frameCount);

    boost::intrusive_ptr<Proc::IDataVideo> ReadFrame() override;
    boost::intrusive_ptr<const Conf::IFormatCodecVideo> GetFormatCodec() override { return m_format; }
    // The end of the last frame.
    int64 GetDuration() override { return m_timing.TotalDuration(); }
    // Start of the next frame to be read; the duration once all are read.
    int64 GetPosition() override;
    // Reading resumes with the frame that contains position (the first
    // frame for negative times, the end for times at or after the duration).
    void Seek(int64 position, int64* reached) override;
    void CompleteSeek() override {}
    std::string GetName() const override { return "synthetic video"; }

    // The frames' times.
    const FrameTiming& Timing() const { return m_timing; }
    // The pattern drawn.
    const TestPattern& Pattern() const { return m_pattern; }
    // Builds frame i without moving the read position (for stills).
    boost::intrusive_ptr<SyntheticFrame> MakeFrame(int64 index) const;
    TAVRIX_IMPLEMENT_REFCOUNT(SyntheticVideoStream)

private:
    ~SyntheticVideoStream() override = default;
    RefCountImpl m_refCount;
    const FrameTiming m_timing;
    const TestPattern m_pattern;
    const boost::intrusive_ptr<const Conf::IFormatCodecVideo> m_format;
    std::mutex m_mutex;
    int64 m_next = 0;  // guarded by m_mutex: index of the next frame to read
};

}  // namespace Synthetic
}  // namespace Tavrix
