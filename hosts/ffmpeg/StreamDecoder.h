// SPDX-License-Identifier: MIT
#pragma once
// The stream decoder: packets in, frames out, through an explicit
// send/receive/drain state machine.
//
//   Feeding   receives while the codec has frames; when it wants input,
//             sends the next packet of the PacketSource. A packet the codec
//             refuses for now (EAGAIN: its queue is full) is kept and sent
//             again after the next receive, never dropped.
//   Draining  the source has ended and the codec was told so (a null
//             packet); receives the frames it still holds, going on past
//             errors it reports for damaged packets (up to kDrainErrors),
//             until it says it is done. A drain the codec refuses is
//             reported (to the log handler, and counted) and ends the stream
//             once the codec has nothing more.
//   Ended     hands out nothing until Reset (after a seek).
//
// Read errors of the source are retried up to kReadErrors times in a row
// (a damaged spot the demuxer resyncs past); a source that timed out
// (ETIMEDOUT, or a wait the layer interrupted) ends the read at once.
//
// The codec is a CodecPort: AvCodecPort over a libavcodec decoder in the
// layer, a fake in the tests. Threads: none of its own and no lock; the
// stream that owns it serialises every call under its own lock.
#include <cstdint>
#include <memory>
#include <string>

#include "FramePool.h"
#include "Support.h"

namespace Tavrix {
namespace Media {
namespace Layer {

// Where a stream decoder's packets come from (the demuxer's packets of one
// stream, or a test's list).
class PacketSource {
public:
    virtual ~PacketSource() = default;
    // Fills `packet` with the stream's next packet and returns 0, or returns
    // AVERROR_EOF at the end of the stream, or another negative AVERROR.
    virtual int ReadPacket(AVPacket* packet) = 0;
    // A read failed with a timeout (`code`); raises the failure that says so.
    [[noreturn]] virtual void TimedOut(int code);
};

// The codec end of a stream decoder, as libavcodec's send/receive calls.
class CodecPort {
public:
    virtual ~CodecPort() = default;
    // avcodec_send_packet: a packet, or null to drain.
    virtual int Send(const AVPacket* packet) = 0;
    // avcodec_receive_frame.
    virtual int Receive(AVFrame* frame) = 0;
    // avcodec_flush_buffers: empties the codec for a new position.
    virtual void Flush() = 0;
    // The codec ran out of memory (a decoder that may not be closed then
    // remembers it).
    virtual void RanOutOfMemory() {}
};

class StreamDecoder {
public:
    enum class State { Feeding, Draining, Ended };
    // Errors the codec may report after the drain before it counts as done:
    // each frame thread reports at most one (libavcodec has at most 64).
    static constexpr int kDrainErrors = 64;
    // Read errors in a row before the read fails.
    static constexpr int kReadErrors = 64;

    // `path` and `type` name the stream in failures.
    StreamDecoder(PacketSource& source, CodecPort& codec, std::string path, AVMediaType type);
    StreamDecoder(const StreamDecoder&) = delete;
    StreamDecoder& operator=(const StreamDecoder&) = delete;

    // The next decoded frame; null at the end of the stream. Raises MediaError.
    FramePtr Next();
    // After the source moved (a seek): empties the codec and drops a kept
    // packet; Feeding again.
    void Reset();

    State GetState() const { return m_state; }
    // Packets (or drain errors) the codec rejected, frames it handed out,
    // and drains it refused, so far.
    std::uint64_t Rejected() const { return m_rejected; }
    std::uint64_t Decoded() const { return m_decoded; }
    std::uint64_t FailedDrains() const { return m_failedDrains; }

private:
    [[noreturn]] void OutOfMemory();
    void Reject();
    void Drain();

    PacketSource& m_source;
    CodecPort& m_codec;
    const std::string m_path;
    const AVMediaType m_type;
    PacketPtr m_packet;
    bool m_holding = false;  // m_packet is read and waits to be sent
    State m_state = State::Feeding;
    int m_drainErrors = 0;
    std::uint64_t m_rejected = 0, m_decoded = 0, m_failedDrains = 0;
};

// A libavcodec decoder as a CodecPort, opened for one stream with the
// layer's thread and memory plan (see OpenOptions). Raises MediaError when
// the stream has no decoder, its pictures exceed the limits, or the decoder
// cannot be opened.
class AvCodecPort final : public CodecPort {
public:
    AvCodecPort(const std::string& path, const AVStream* stream, const AVCodec* codec, const OpenOptions& options);
    ~AvCodecPort() override;
    AvCodecPort(const AvCodecPort&) = delete;
    AvCodecPort& operator=(const AvCodecPort&) = delete;

    int Send(const AVPacket* packet) override { return avcodec_send_packet(m_codec.get(), packet); }
    int Receive(AVFrame* frame) override { return avcodec_receive_frame(m_codec.get(), frame); }
    void Flush() override { avcodec_flush_buffers(m_codec.get()); }
    void RanOutOfMemory() override { m_outOfMemory = true; }
    AVCodecContext* Context() const { return m_codec.get(); }
    // The video decoder's picture memory (unused by other decoders).
    FramePool& Pictures() { return m_pictures; }

private:
    FramePool m_pictures;  // before the codec: it goes after the codec's last picture request
    std::unique_ptr<AVCodecContext, CodecCloser> m_codec;
    bool m_outOfMemory = false;
};

// The decoder threads OpenOptions::decoderThreads and PLAYER_DECODER_THREADS
// ask for (0: libavcodec's choice).
int DecoderThreads(int asked);

}  // namespace Layer
}  // namespace Media
}  // namespace Tavrix
