// SPDX-License-Identifier: MIT
#include "StreamDecoder.h"

#include <algorithm>
#include <cstdlib>

#include <sys/resource.h>

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/imgutils.h>
}

#include "LogRouting.h"

namespace Tavrix {
namespace Media {
namespace Layer {

void PacketSource::TimedOut(int code) {
    throw MediaError("the source sent nothing: " + AvError(code), MediaErrorKind::Network);
}

StreamDecoder::StreamDecoder(PacketSource& source, CodecPort& codec, std::string path, AVMediaType type)
    : m_source(source), m_codec(codec), m_path(std::move(path)), m_type(type), m_packet(av_packet_alloc()) {
    if (!m_packet) FailResources(m_path, "out of memory for a packet");
}

FramePtr StreamDecoder::Next() {
    if (m_state == State::Ended) return nullptr;
    FramePtr frame(av_frame_alloc());
    if (!frame) FailResources(m_path, "out of memory for a frame");
    int readErrors = 0;
    bool refused = false;  // the codec refused the kept packet since the last receive
    for (;;) {
        int r = m_codec.Receive(frame.get());
        if (r == 0) {
            ++m_decoded;
            return frame;
        }
        if (r == AVERROR_EOF) {
            m_state = State::Ended;
            return nullptr;
        }
        if (r == AVERROR(ENOMEM)) OutOfMemory();
        if (r != AVERROR(EAGAIN)) {
            // The codec rejected what it was given; go on. After the drain,
            // frame threads report a damaged packet (the last one of a cut
            // file, say) in its turn and still hold the frames of the packets
            // after it: receive on until the codec says it is done, up to a
            // bound.
            Reject();
            if (m_state == State::Draining && ++m_drainErrors > kDrainErrors) {
                m_state = State::Ended;
                return nullptr;
            }
            continue;
        }
        // The codec wants input.
        if (m_state == State::Draining) {
            // Drained and empty without saying so (a refused drain): done.
            m_state = State::Ended;
            return nullptr;
        }
        if (m_holding && refused) {
            // Refused for a full queue, yet it has nothing to hand out: a
            // codec that breaks its contract; the packet goes as rejected.
            av_packet_unref(m_packet.get());
            m_holding = false;
            Reject();
        }
        if (!m_holding) {
            r = m_source.ReadPacket(m_packet.get());
            if (r == AVERROR_EOF) {
                Drain();
                continue;
            }
            if (r == AVERROR(ENOMEM))
                FailResources(m_path, std::string("out of memory reading the ") + KindName(m_type) + " stream");
            if (r == AVERROR(ETIMEDOUT) || r == AVERROR_EXIT) m_source.TimedOut(r);
            if (r < 0) {
                if (++readErrors > kReadErrors)
                    Fail(m_path, std::string("reading the ") + KindName(m_type) + " stream failed: " + AvError(r),
                         MediaErrorKind::Io);
                continue;
            }
            readErrors = 0;
            m_holding = true;
            refused = false;
        }
        r = m_codec.Send(m_packet.get());
        if (r == AVERROR(EAGAIN)) {
            // The codec's queue is full: keep the packet, receive first.
            refused = true;
            continue;
        }
        av_packet_unref(m_packet.get());
        m_holding = false;
        if (r == AVERROR(ENOMEM)) OutOfMemory();
        if (r < 0) Reject();
    }
}

void StreamDecoder::Drain() {
    m_state = State::Draining;
    m_drainErrors = 0;
    const int r = m_codec.Send(nullptr);
    if (r >= 0 || r == AVERROR_EOF) return;  // EOF: it was draining already
    if (r == AVERROR(ENOMEM)) OutOfMemory();
    // The codec would not drain: the frames it holds still come out (its
    // receive says EAGAIN, not EOF, once it has none), and the failure is
    // said.
    ++m_failedDrains;
    const std::string line =
        m_path + ": the " + KindName(m_type) + " decoder would not drain at the end of the stream: " + AvError(r);
    LogLine(line.c_str());
}

void StreamDecoder::Reset() {
    m_codec.Flush();
    if (m_holding) av_packet_unref(m_packet.get());
    m_holding = false;
    m_state = State::Feeding;
    m_drainErrors = 0;
}

void StreamDecoder::OutOfMemory() {
    m_codec.RanOutOfMemory();
    FailResources(m_path, std::string("out of memory decoding the ") + KindName(m_type) + " stream");
}

// Decoders also refuse packets when an allocation fails inside them (a
// picture buffer, a parser's copy) and say only that the data was invalid;
// so a refusal is taken for damaged data only while memory can still be had.
void StreamDecoder::Reject() {
    ++m_rejected;
    constexpr std::size_t kProbe = std::size_t(4) << 20;  // a few pictures' worth
    void* probe = av_malloc(kProbe);
    if (!probe) OutOfMemory();
    av_free(probe);
}

// ---- Opening a libavcodec decoder ----

namespace {

// Decoder threads: as many as libavcodec likes (0). Under ThreadSanitizer
// one: libavcodec's worker threads hand frames over through atomics in the
// uninstrumented library, which the sanitizer cannot see, so it would take
// every frame freed here for a race with the worker that allocated it.
#if defined(__SANITIZE_THREAD__)
constexpr int kDefaultDecoderThreads = 1;
#else
constexpr int kDefaultDecoderThreads = 0;
#endif
constexpr int kMaxDecoderThreads = 64;

// PLAYER_DECODER_THREADS when it is a whole number from 1 to
// kMaxDecoderThreads (digits only), otherwise the default. Read once.
int EnvironmentThreads() {
    static const int threads = [] {
        const char* text = std::getenv("PLAYER_DECODER_THREADS");
        if (!text || !*text) return kDefaultDecoderThreads;
        int n = 0;
        for (const char* p = text; *p; ++p) {
            if (*p < '0' || *p > '9' || n > kMaxDecoderThreads) return kDefaultDecoderThreads;
            n = n * 10 + (*p - '0');
        }
        return n >= 1 && n <= kMaxDecoderThreads ? n : kDefaultDecoderThreads;
    }();
    return threads;
}

// True when the process runs under an address-space or data-size limit.
// There decoders keep to slice threads: frame threads each hold a copy of
// the decoder's state and pictures, and libavcodec cannot close a
// frame-threaded decoder once a picture allocation has failed in one of them
// (its final context update asserts and aborts the process).
bool MemoryLimited() {
    for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        rlimit limit{};
        if (getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) return true;
    }
    return false;
}

// The pictures a decoder holds besides those of its frame threads (its
// references and the frames it reorders, as most streams have them), and
// those each frame thread adds (the one it works on and the one it hands
// over; measured with H.264: 2 more pictures resident per thread).
constexpr int kHeldPictures = 4;
constexpr int kPicturesPerFrameThread = 2;

// The threads libavcodec picks for a frame-threaded decoder of pictures
// `height` high when left to itself (count 0): one per core, no more than
// one per 16 rows, plus one, and at most 16.
int AutoFrameThreads(int height) {
    int cpus = std::max(1, av_cpu_count());
    if (height > 0) cpus = std::min(cpus, (height + 15) / 16);
    return std::min(cpus + 1, 16);
}

// A size for a message: MB (of 2^20 bytes) rounded up, kB below 10 MB.
std::string Megabytes(std::uint64_t bytes) {
    if (bytes < (std::uint64_t(10) << 20)) return std::to_string((bytes + 1023) >> 10) + " kB";
    return std::to_string((bytes + (1u << 20) - 1) >> 20) + " MB";
}

// Sets a video decoder's picture limit and threads from the options (see
// the header), before it opens; refuses a stream whose pictures exceed the
// limit or whose one picture exceeds the memory budget. `threads` is the
// count asked for (0: libavcodec's), `sliceOnly` keeps to slice threads.
void PlanVideoDecoder(const std::string& path, const OpenOptions& options, AVCodecContext* codec, int threads,
                      bool sliceOnly) {
    codec->thread_count = threads;
    if (sliceOnly) codec->thread_type = FF_THREAD_SLICE;
    if (options.maxPicturePixels > 0)
        codec->max_pixels = int64(std::min<std::uint64_t>(options.maxPicturePixels, std::uint64_t(INT64_MAX)));
    const int width = codec->width, height = codec->height;
    if (width <= 0 || height <= 0) return;  // not declared: the decoder's own check applies
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    const std::uint64_t pixels = std::uint64_t(width) * std::uint64_t(height);
    if (options.maxPicturePixels > 0 && pixels > options.maxPicturePixels)
        Fail(path,
             "the video stream's pictures (" + size + ", " + std::to_string(pixels) +
                 " pixels) are larger than allowed (" + std::to_string(options.maxPicturePixels) + " pixels)",
             MediaErrorKind::Unsupported);
    if (options.decoderMemoryBytes == 0) return;
    int r = av_image_get_buffer_size(codec->pix_fmt, width, height, 1);
    const std::uint64_t pictureBytes = r > 0 ? std::uint64_t(r) : pixels * 3 / 2;
    if (pictureBytes > options.decoderMemoryBytes)
        Fail(path,
             "one picture of the video stream (" + size + ", " + Megabytes(pictureBytes) +
                 ") is larger than the decoder's memory budget (" + Megabytes(options.decoderMemoryBytes) + ")",
             MediaErrorKind::Unsupported);
    if (threads == 1 || sliceOnly) return;
    const std::uint64_t fit = options.decoderMemoryBytes / pictureBytes;
    const int wanted = threads > 0 ? threads : AutoFrameThreads(height);
    const auto frameThreadsFit = fit > std::uint64_t(kHeldPictures) ? (fit - kHeldPictures) / kPicturesPerFrameThread : 0;
    if (frameThreadsFit >= std::uint64_t(wanted)) return;
    if (frameThreadsFit >= 2) {
        codec->thread_count = int(frameThreadsFit);  // frame threads, fewer
    } else {
        codec->thread_type = FF_THREAD_SLICE;  // slices of one picture at a time
    }
}

}  // namespace

int DecoderThreads(int asked) {
    if (asked > 0) return std::min(asked, kMaxDecoderThreads);
    return EnvironmentThreads();
}

AvCodecPort::AvCodecPort(const std::string& path, const AVStream* stream, const AVCodec* codec,
                         const OpenOptions& options) {
    const AVMediaType type = stream->codecpar->codec_type;
    const int threads = DecoderThreads(options.decoderThreads);
    auto open = [&](int count, bool sliceOnly) {
        m_codec.reset(avcodec_alloc_context3(codec));
        if (!m_codec) FailResources(path, std::string("out of memory for the ") + KindName(type) + " decoder");
        int r = avcodec_parameters_to_context(m_codec.get(), stream->codecpar);
        if (r < 0) return r;
        m_codec->pkt_timebase = stream->time_base;
        if (type == AVMEDIA_TYPE_VIDEO) {
            PlanVideoDecoder(path, options, m_codec.get(), count, sliceOnly);
            m_pictures.Install(m_codec.get());
        } else {
            m_codec->thread_count = count;
            if (sliceOnly) m_codec->thread_type = FF_THREAD_SLICE;
        }
        return avcodec_open2(m_codec.get(), codec, nullptr);
    };
    int r = open(threads, MemoryLimited());
    // The decoder's threads could not all be had: one thread decodes too,
    // only slower.
    if (IsResourceError(r) && threads != 1) r = open(1, false);
    if (IsResourceError(r))
        FailResources(path, std::string("out of memory or threads starting the ") + codec->name + " decoder: " +
                                AvError(r));
    if (r < 0) Fail(path, std::string("cannot open the ") + codec->name + " decoder: " + AvError(r), MediaErrorKind::Unsupported);
}

AvCodecPort::~AvCodecPort() {
    // libavcodec cannot close a frame-threaded decoder once an allocation
    // has failed in one of its threads: the final update of its context
    // meets a half-made picture and asserts, which aborts the process. Such
    // a decoder is left open; its memory stays with a process that has run
    // out of it anyway. (Under an address-space or data limit decoders use
    // no frame threads: see MemoryLimited.)
    if (m_outOfMemory && m_codec && (m_codec->active_thread_type & FF_THREAD_FRAME)) (void)m_codec.release();
}

}  // namespace Layer
}  // namespace Media
}  // namespace Tavrix
