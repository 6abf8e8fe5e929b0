// SPDX-License-Identifier: MIT
#pragma once
// The demuxer: opening a source (the protocol check, the open options and
// protocol whitelist, the interrupt watch that bounds every wait on a
// network source), what the container says about its streams, and one
// stream's packets (Demuxer, a PacketSource over the source's one
// SourceDemuxer), its length probe and its seeks.
//
// Threads: see SourceDemuxer. FFmpeg calls the watch's interrupt callback
// from the thread inside the demuxer, during a call of SourceDemuxer's.
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "StreamDecoder.h"
#include "Support.h"

namespace Tavrix {
namespace Media {
namespace Layer {

// Bounds each call of the layer into the demuxer of a network source:
// FFmpeg calls Interrupted, from the thread that is inside the demuxer, at
// least every 100 ms while it waits on the network, and the wait ends (the
// call fails with AVERROR_EXIT) once the deadline that Arm set has passed.
// Threads: SourceDemuxer's lock serialises every call, Arm and the
// callbacks included, so the fields need no lock of their own.
class SourceWatch {
public:
    explicit SourceWatch(int64 timeoutUs) : m_timeout(timeoutUs) {}
    // Starts a call: the source has the timeout from now on.
    void Arm();
    // The deadline passed during the call.
    bool Expired() const { return m_expired; }
    int64 TimeoutUs() const { return m_timeout; }
    static int Interrupted(void* opaque);

private:
    const int64 m_timeout;
    int64 m_deadline = 0;
    bool m_expired = false;
};

// Closes a demuxer; for a network source it also owns the watch, which
// FFmpeg may still call while the demuxer closes.
struct FormatCloser {
    void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
    std::shared_ptr<SourceWatch> watch;  // null for a local file
};
using FormatPtr = std::unique_ptr<AVFormatContext, FormatCloser>;

// Opens the source and reads its stream information. Raises MediaError
// (NotFound, NotMedia, Damaged, InvalidArgument, Unsupported, Network, ...).
FormatPtr OpenFormat(const std::string& path, const OpenOptions& options);
// The best stream of a kind that plays as a stream: a picture attached to a
// sound file (cover art) is not a video. A negative AVERROR when none.
int PickStream(AVFormatContext* format, AVMediaType type, const AVCodec** codec);
// The end of a stream in microseconds, as the container declares it (its
// own length, a length tag, or the container's), capped by what the index
// shows the file holds; 0 when none is known.
int64 StreamEnd(AVFormatContext* format, AVStream* stream);
// The frames a stream's header says it holds (those its index lists with
// data), -1 when it says nothing.
int64 ListedFrames(AVFormatContext* format, AVStream* stream);
// Raw elementary video streams: their packets carry no times, which the
// demuxer estimates (one way on a read from the start, another after a seek).
bool IsElementaryStream(const AVInputFormat* format);

// One demuxer per source, shared by its streams: it owns the format
// context, and a lane per selected stream with a queue of the packets read
// for that stream while another stream was reading. A queue is bounded
// (kQueuePackets, kQueueBytes): one that overflows is dropped, and its
// stream detached. A seek for one stream detaches the other as well. A
// detached stream whose queue has run out re-positions the demuxer on its
// next read: back to the key frame before the last packet it had, then on
// past that packet (or, when it had none since its last seek, that seek
// again). A detached stream's lane attaches again by itself when a read
// for the other stream passes its last packet.
//
// Threads: the streams' threads (the engine's reader, its job worker) call
// it, each holding its own stream's lock (taken before this one, never
// after); m_mutex guards the format context, the watch's arming and every
// lane.
class SourceDemuxer {
public:
    static constexpr std::size_t kQueuePackets = 4096;
    static constexpr std::size_t kQueueBytes = std::size_t(64) << 20;

    // `queuePackets`: the bound of each lane's queue, in packets.
    SourceDemuxer(const std::string& path, const OpenOptions& options, std::size_t queuePackets = kQueuePackets);
    SourceDemuxer(const SourceDemuxer&) = delete;
    SourceDemuxer& operator=(const SourceDemuxer&) = delete;

    const std::string& Path() const { return m_path; }
    // The format context, for what does not change after the open (the
    // container's name, the streams' parameters and time bases), and for
    // OpenMedia's look before any stream reads.
    AVFormatContext* Format() const { return m_format.get(); }
    // Opens the lane of the best stream of `type`; raises MediaError when
    // there is none, or no decoder for it. Before any stream reads.
    int Select(AVMediaType type, const AVCodec** codec);
    // Closes the lane of the stream (its stream failed, or went).
    void Release(int index);

    // The stream's next packet (see PacketSource::ReadPacket).
    int Read(int index, AVPacket* packet);
    // The stream's end, a time of its own (see Demuxer.cpp).
    int64 Length(int index);
    // Positions the demuxer for the stream at the key frame at or before t
    // (NoTime: the start).
    void SeekBefore(int index, int64 t);
    [[noreturn]] void TimedOut(int index);
    // Positions the source took since it opened (seeks and re-positionings).
    std::uint64_t Seeks() const;

private:
    // Where a lane stands: after a seek (redo says how to make it again), or
    // after a packet (its times and byte position).
    struct Mark {
        bool packet = false;
        std::function<int(AVFormatContext*)> redo;
        int64 dts = AV_NOPTS_VALUE, pts = AV_NOPTS_VALUE, pos = -1;
    };
    struct Lane {
        int index = -1;
        AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
        std::deque<PacketPtr> queue;
        std::size_t bytes = 0;
        bool attached = false;
        Mark mark;       // the last packet known to the lane (queued or handed out)
        Mark delivered;  // the last packet handed out
    };
    Lane* LaneOf(int index);
    void ArmLocked();
    void CheckSourceLocked(const Lane& lane);
    int SeekToStartLocked(int index, std::function<int(AVFormatContext*)>* redo);
    // After a seek for `lane`: it stands at `redo`, the others are detached.
    void SoughtLocked(Lane& lane, std::function<int(AVFormatContext*)> redo);
    void RepositionLocked(Lane& lane);
    static Mark PacketMark(const AVPacket* p);
    static bool Matches(const Mark& m, const AVPacket* p);
    static bool Past(const Mark& m, const AVPacket* p);
    void Enqueue(Lane& lane, AVPacket* p);

    const std::string m_path;
    FormatPtr m_format;
    mutable std::mutex m_mutex;
    std::list<Lane> m_lanes;  // a list: a lane stays where it is while others come and go
    PacketPtr m_scratch;
    std::uint64_t m_seeks = 0;
    const std::size_t m_queuePackets;
};

// One stream's view of its source's demuxer: the stream's packets, its
// length and its seeks. Threads: as for SourceDemuxer.
class Demuxer final : public PacketSource {
public:
    Demuxer(std::shared_ptr<SourceDemuxer> source, AVMediaType type);
    ~Demuxer() override { m_source->Release(m_index); }
    Demuxer(const Demuxer&) = delete;
    Demuxer& operator=(const Demuxer&) = delete;

    AVFormatContext* Format() const { return m_source->Format(); }
    // Kept from the open: a demuxer may add streams while another thread
    // reads (a transport stream's new program), moving the array of them.
    AVStream* Stream() const { return m_stream; }
    const AVCodec* Codec() const { return m_codec; }
    const std::string& Path() const { return m_source->Path(); }

    int ReadPacket(AVPacket* packet) override { return m_source->Read(m_index, packet); }
    [[noreturn]] void TimedOut(int) override { m_source->TimedOut(m_index); }
    int64 Length() { return m_source->Length(m_index); }
    void SeekBefore(int64 t) { m_source->SeekBefore(m_index, t); }

private:
    const std::shared_ptr<SourceDemuxer> m_source;
    const AVCodec* m_codec = nullptr;
    int m_index = -1;
    AVStream* m_stream = nullptr;
};

}  // namespace Layer
}  // namespace Media
}  // namespace Tavrix
