// SPDX-License-Identifier: MIT
#pragma once
// What the video and the audio stream have in common: the stream's input
// (its demuxer, decoder and stream decoder in one), the statistics the
// public functions ask for, and the seek protocol.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "Demuxer.h"
#include "StreamDecoder.h"
#include "Support.h"
#include "Timeline.h"

namespace Tavrix {
namespace Media {
namespace Layer {

// One stream's input: its view of the source's demuxer, its libavcodec
// decoder and the stream decoder that feeds the one from the other. Threads: no lock of its own;
// the stream that owns it serialises every call under its lock.
class StreamInput {
public:
    StreamInput(std::shared_ptr<SourceDemuxer> source, AVMediaType type, const OpenOptions& options)
        : m_demux(std::move(source), type),
          m_codec(m_demux.Path(), m_demux.Stream(), m_demux.Codec(), options),
          m_decoder(m_demux, m_codec, m_demux.Path(), type) {}

    AVFormatContext* Format() const { return m_demux.Format(); }
    AVStream* Stream() const { return m_demux.Stream(); }
    AVCodecContext* Codec() const { return m_codec.Context(); }
    AVRational TimeBase() const { return Stream()->time_base; }
    const std::string& Path() const { return m_demux.Path(); }
    std::uint64_t Rejected() const { return m_decoder.Rejected(); }
    std::uint64_t Decoded() const { return m_decoder.Decoded(); }
    // The video decoder's picture memory.
    FramePool& Pictures() { return m_codec.Pictures(); }

    // The next decoded frame; null at the end of the stream.
    FramePtr Next() { return m_decoder.Next(); }
    // The end of the stream, a time of its own; leaves the demuxer at the start.
    int64 Length() { return m_demux.Length(); }
    // Positions the demuxer at the key frame at or before t (a time of the
    // stream's own; NoTime: the start) and empties the decoder.
    void SeekBefore(int64 t) {
        m_demux.SeekBefore(t);
        m_decoder.Reset();
    }

private:
    Demuxer m_demux;
    AvCodecPort m_codec;
    StreamDecoder m_decoder;  // last: it goes first, before what it uses
};

// What both streams answer to the statistics and to OpenMedia's set-up
// (each under its own lock).
class LayerStream {
public:
    virtual std::uint64_t RejectedPackets() = 0;
    virtual std::uint64_t TimingRepairs() = 0;
    // Frames (or blocks) the decoder handed out so far.
    virtual std::uint64_t DecodedFrames() = 0;
    // Puts the stream on the file's timeline: `origin` (a time of the
    // stream's own) becomes 0. Called once, before the engine sees the stream.
    virtual void SetOrigin(int64 origin) = 0;
    // The stream's own time of the first frame or block.
    virtual int64 FirstStreamTime() = 0;

protected:
    ~LayerStream() = default;
};

// What the video and the audio stream share: one input, the seek protocol
// (Seek records the target; CompleteSeek lands on it, on the thread that
// calls it: the engine's job worker, which calls both; a position query or
// a read before CompleteSeek lands it too) and the position and duration
// answers. Threads: the engine's reader thread reads, its job worker seeks,
// any thread asks for the position or the statistics; m_mutex guards the
// input and every field of the stream, here and in the derived class, but
// the two atomics that publish the position to GetPosition.
template <class Interface>
class DecodedStream : public Interface, public LayerStream {
public:
    int64 GetDuration() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::max(m_duration, m_position);
    }
    // Returns at once, without the lock, unless a seek waits for its landing
    // (a Seek without CompleteSeek yet): a reader decoding on its thread, or
    // a landing on the worker's, keeps no one waiting for the position.
    int64 GetPosition() override {
        if (!m_unpublished.load(std::memory_order_acquire)) return m_published.load(std::memory_order_acquire);
        Guard lock(*this);
        LandLocked();
        return m_position;
    }
    void Seek(int64 position, int64* reached) override {
        Guard lock(*this);
        m_target = position;
        if (reached) *reached = position;
    }
    void CompleteSeek() override {
        Guard lock(*this);
        LandLocked();
    }
    std::uint64_t RejectedPackets() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_dec.Rejected();
    }
    std::uint64_t TimingRepairs() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_repairs;
    }
    std::uint64_t DecodedFrames() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_dec.Decoded();
    }

protected:
    DecodedStream(std::shared_ptr<SourceDemuxer> source, AVMediaType type, const OpenOptions& options)
        : m_dec(std::move(source), type, options) {}
    ~DecodedStream() override = default;
    // Lands a pending seek (m_target), with m_mutex held.
    virtual void LandLocked() = 0;

    // Holds m_mutex; on leaving, publishes the position for GetPosition
    // (every public call that may move it holds one of these, not a bare
    // lock).
    class Guard {
    public:
        explicit Guard(DecodedStream& stream) : m_stream(stream), m_lock(stream.m_mutex) {}
        ~Guard() {
            m_stream.m_published.store(m_stream.m_position, std::memory_order_release);
            m_stream.m_unpublished.store(m_stream.m_target != NoTime, std::memory_order_release);
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        DecodedStream& m_stream;
        std::lock_guard<std::mutex> m_lock;
    };

    std::mutex m_mutex;
    StreamInput m_dec;
    Timeline m_timeline;
    int64 m_duration = 0;
    int64 m_position = 0;      // start of what the next read returns, or the end of the last read
    int64 m_target = NoTime;   // a seek not completed yet
    std::uint64_t m_repairs = 0;  // frames or blocks dropped or re-timed because their times broke
    // m_position as the last Guard left it, and whether it is not to be
    // trusted (nothing published yet, or a seek waits for its landing).
    std::atomic<int64> m_published{0};
    std::atomic<bool> m_unpublished{true};
};
}  // namespace Layer
}  // namespace Media
}  // namespace Tavrix
