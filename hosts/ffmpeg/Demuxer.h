// SPDX-License-Identifier: MIT
#pragma once
// The demuxer: opening a source (the protocol check, the open options and
// protocol whitelist, the interrupt watch that bounds every wait on a
// network source), what the container says about its streams, and one
// stream's packets (Demuxer, a PacketSource), its length probe and its
// seeks.
//
// Threads: a Demuxer has no lock; the stream that owns it serialises every
// call under the stream's lock. FFmpeg calls the watch's interrupt callback
// from the thread inside the demuxer, during such a call.
#include <memory>
#include <string>

#include "StreamDecoder.h"
#include "Support.h"

namespace Tavrix {
namespace Media {
namespace Layer {

// Bounds each call of the layer into the demuxer of a network source:
// FFmpeg calls Interrupted, from the thread that is inside the demuxer, at
// least every 100 ms while it waits on the network, and the wait ends (the
// call fails with AVERROR_EXIT) once the deadline that Arm set has passed.
// Threads: the owner of the demuxer serialises every call, Arm and the
// callbacks included, so the fields need no lock.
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
// The frames a stream's header says it holds (those its index lists with
// data), -1 when it says nothing.
int64 ListedFrames(AVFormatContext* format, AVStream* stream);
// Raw elementary video streams: their packets carry no times, which the
// demuxer estimates (one way on a read from the start, another after a seek).
bool IsElementaryStream(const AVInputFormat* format);

// One stream of a source, opened on a demuxer of its own: the stream's
// packets (the others' are discarded), its length and its seeks.
class Demuxer final : public PacketSource {
public:
    // Opens the source and picks its best stream of `type`; raises
    // MediaError when there is none, or no decoder for it.
    Demuxer(const std::string& path, AVMediaType type, const OpenOptions& options);
    Demuxer(const Demuxer&) = delete;
    Demuxer& operator=(const Demuxer&) = delete;

    AVFormatContext* Format() const { return m_format.get(); }
    AVStream* Stream() const { return m_format->streams[m_index]; }
    const AVCodec* Codec() const { return m_codec; }
    const std::string& Path() const { return m_path; }

    // Starts a call into the demuxer: a network source has its timeout from now.
    void ArmWatch();
    int ReadPacket(AVPacket* packet) override;
    [[noreturn]] void TimedOut(int code) override;
    // The end of the stream in microseconds, a time of its own (see Demuxer.cpp).
    int64 Length();
    // Positions the demuxer at the key frame at or before t, a time of the
    // stream's own (the first one for NoTime or a time before the stream's
    // start).
    void SeekBefore(int64 t);

private:
    void CheckSource();
    int SeekToStart();

    const std::string m_path;
    const AVMediaType m_type;
    FormatPtr m_format;
    const AVCodec* m_codec = nullptr;
    int m_index = -1;
    PacketPtr m_packet;  // for the length probe
};

}  // namespace Layer
}  // namespace Media
}  // namespace Tavrix
