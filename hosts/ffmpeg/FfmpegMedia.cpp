#include "media/FfmpegMedia.h"

#include "FrameCache.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace Tavrix {
namespace Media {
namespace {

using int64 = std::int64_t;

struct FormatCloser {
    void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecCloser {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsFree {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};
struct SwrFree {
    void operator()(SwrContext* s) const { swr_free(&s); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

std::string AvError(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buf, sizeof buf);
    return buf;
}

[[noreturn]] void Fail(const std::string& path, const std::string& what) { throw MediaError(path + ": " + what); }

std::string SecondsText(int64 us) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f s", double(us) / 1e6);
    return buf;
}

void QuietLibraries() {
    // Failures reach the host as exceptions; the libraries' own log would
    // only repeat them on stderr.
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

std::unique_ptr<AVFormatContext, FormatCloser> OpenFormat(const std::string& path) {
    QuietLibraries();
    AVFormatContext* raw = nullptr;
    int r = avformat_open_input(&raw, path.c_str(), nullptr, nullptr);
    if (r < 0) {
        if (r == AVERROR(ENOENT)) Fail(path, "no such file");
        if (r == AVERROR_INVALIDDATA) {
            // Tell a file of no known kind from a damaged one of a known kind.
            std::vector<std::uint8_t> head(4096 + AVPROBE_PADDING_SIZE, 0);
            int size = 0;
            if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
                size = int(std::fread(head.data(), 1, 4096, f));
                std::fclose(f);
            }
            AVProbeData probe{};
            probe.filename = path.c_str();
            probe.buf = head.data();
            probe.buf_size = size;
            int score = 0;
            const AVInputFormat* kind = size > 0 ? av_probe_input_format2(&probe, 1, &score) : nullptr;
            if (kind) Fail(path, std::string("cannot read the ") + kind->name + " container (damaged or truncated file)");
            Fail(path, "not a media file (no known container format)");
        }
        Fail(path, "cannot open: " + AvError(r));
    }
    std::unique_ptr<AVFormatContext, FormatCloser> format(raw);
    r = avformat_find_stream_info(format.get(), nullptr);
    if (r < 0) Fail(path, "cannot read the stream information: " + AvError(r));
    return format;
}

// Stream time base to microseconds, rounded down; NoTime for no timestamp.
int64 ToUs(int64 ts, AVRational tb) {
    if (ts == AV_NOPTS_VALUE) return NoTime;
    return av_rescale_rnd(ts, int64(tb.num) * 1000000, tb.den, AV_ROUND_DOWN);
}
int64 FromUs(int64 us, AVRational tb) { return av_rescale_rnd(us, tb.den, int64(tb.num) * 1000000, AV_ROUND_DOWN); }

// "HH:MM:SS.fraction", as some containers tag a stream's length.
int64 ParseDurationTag(const char* text) {
    unsigned h = 0, m = 0;
    double s = 0;
    if (!text || std::sscanf(text, "%u:%u:%lf", &h, &m, &s) != 3) return NoTime;
    return int64(h) * 3600000000LL + int64(m) * 60000000LL + int64(s * 1e6 + 0.5);
}

// The end of a stream in microseconds: its own length, a length tag, or the
// container's length; 0 when none is known.
int64 StreamEnd(const AVFormatContext* format, const AVStream* stream) {
    const int64 start = stream->start_time != AV_NOPTS_VALUE ? ToUs(stream->start_time, stream->time_base) : 0;
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
        return start + ToUs(stream->duration, stream->time_base);
    const AVDictionaryEntry* tag = av_dict_get(stream->metadata, "DURATION", nullptr, 0);
    const int64 tagged = ParseDurationTag(tag ? tag->value : nullptr);
    if (tagged != NoTime && tagged > 0) return tagged;
    if (format->duration != AV_NOPTS_VALUE && format->duration > 0)
        return (format->start_time != AV_NOPTS_VALUE ? format->start_time : 0) + format->duration;
    return 0;
}

// Containers with a coarse time base (milliseconds, say) round the times of
// a constant-rate stream; a time within half a tick of the rate's grid
// (frame k at origin + floor(k * 1e6 / rate)) is put back on the grid, so
// frames keep their exact lengths. Times off the grid (variable rates) stay.
int64 SnapToRate(int64 t, int64 origin, boost::rational<int64> rate, AVRational tb) {
    const int64 tick = av_rescale_rnd(1, int64(tb.num) * 1000000, tb.den, AV_ROUND_UP);
    if (t == NoTime || origin == NoTime || t < origin || tick <= 1 || rate.numerator() <= 0) return t;
    const __int128 num = rate.numerator(), den = rate.denominator();
    const int64 k = int64((__int128(t - origin) * num * 2 + __int128(1000000) * den) / (__int128(2000000) * den));
    const int64 grid = origin + int64(__int128(k) * 1000000 * den / num);
    return std::llabs(grid - t) <= tick / 2 + 1 ? grid : t;
}

boost::rational<int64> GuessRate(AVFormatContext* format, AVStream* stream) {
    AVRational rate = av_guess_frame_rate(format, stream, nullptr);
    if (rate.num <= 0 || rate.den <= 0) rate = AVRational{25, 1};
    return boost::rational<int64>(rate.num, rate.den);
}

// Decoder threads: as many as libavcodec likes (0). Under ThreadSanitizer
// one: libavcodec's worker threads hand frames over through atomics in the
// uninstrumented library, which the sanitizer cannot see, so it would take
// every frame freed here for a race with the worker that allocated it.
#if defined(__SANITIZE_THREAD__)
constexpr int kDecoderThreads = 1;
#else
constexpr int kDecoderThreads = 0;
#endif

const char* KindName(AVMediaType type) { return type == AVMEDIA_TYPE_VIDEO ? "video" : "audio"; }

// One demuxer and decoder for one stream of a file. Not thread-safe: the
// stream that owns it serialises every call.
class Decoder {
public:
    Decoder(const std::string& path, AVMediaType type) : m_path(path), m_format(OpenFormat(path)) {
        const AVCodec* codec = nullptr;
        m_index = av_find_best_stream(m_format.get(), type, -1, -1, &codec, 0);
        if (m_index == AVERROR_STREAM_NOT_FOUND) Fail(path, std::string("no ") + KindName(type) + " stream");
        if (m_index < 0 || !codec)
            Fail(path, std::string("no decoder for the ") + KindName(type) + " stream" +
                           (m_index >= 0 ? " (" + std::string(avcodec_get_name(Stream()->codecpar->codec_id)) + ")"
                                         : std::string()));
        for (unsigned i = 0; i < m_format->nb_streams; ++i)
            m_format->streams[i]->discard = int(i) == m_index ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
        m_codec.reset(avcodec_alloc_context3(codec));
        if (!m_codec) Fail(path, "out of memory");
        int r = avcodec_parameters_to_context(m_codec.get(), Stream()->codecpar);
        if (r >= 0) {
            m_codec->pkt_timebase = Stream()->time_base;
            m_codec->thread_count = kDecoderThreads;
            r = avcodec_open2(m_codec.get(), codec, nullptr);
        }
        if (r < 0) Fail(path, std::string("cannot open the ") + codec->name + " decoder: " + AvError(r));
        m_packet.reset(av_packet_alloc());
        if (!m_packet) Fail(path, "out of memory");
    }

    AVFormatContext* Format() const { return m_format.get(); }
    AVStream* Stream() const { return m_format->streams[m_index]; }
    AVCodecContext* Codec() const { return m_codec.get(); }
    AVRational TimeBase() const { return Stream()->time_base; }
    const std::string& Path() const { return m_path; }
    std::uint64_t Rejected() const { return m_rejected; }

    // The next decoded frame; null at the end of the stream.
    FramePtr Next() {
        FramePtr frame(av_frame_alloc());
        if (!frame) Fail(m_path, "out of memory");
        int readErrors = 0;
        for (;;) {
            int r = avcodec_receive_frame(m_codec.get(), frame.get());
            if (r == 0) return frame;
            if (r == AVERROR_EOF) return nullptr;
            if (r != AVERROR(EAGAIN)) {
                // The decoder rejected what it was given; go on with the next packet.
                ++m_rejected;
                if (m_drained) return nullptr;
                continue;
            }
            if (m_drained) return nullptr;
            r = av_read_frame(m_format.get(), m_packet.get());
            if (r == AVERROR_EOF) {
                m_drained = true;
                avcodec_send_packet(m_codec.get(), nullptr);
                continue;
            }
            if (r < 0) {
                if (++readErrors > 64)
                    Fail(m_path, std::string("reading the ") + KindName(m_codec->codec_type) + " stream failed: " +
                                     AvError(r));
                continue;
            }
            readErrors = 0;
            if (m_packet->stream_index == m_index) {
                r = avcodec_send_packet(m_codec.get(), m_packet.get());
                if (r < 0 && r != AVERROR(EAGAIN)) ++m_rejected;
            }
            av_packet_unref(m_packet.get());
        }
    }

    // Positions the demuxer at the key frame at or before t (the first one
    // for NoTime) and empties the decoder.
    void SeekBefore(int64 t) {
        const AVStream* s = Stream();
        int64 ts = t == NoTime ? (s->start_time != AV_NOPTS_VALUE ? s->start_time : 0) : FromUs(t, s->time_base);
        if (t != NoTime && s->start_time != AV_NOPTS_VALUE) ts = std::max(ts, s->start_time);
        int r = av_seek_frame(m_format.get(), m_index, ts, AVSEEK_FLAG_BACKWARD);
        if (r < 0) r = avformat_seek_file(m_format.get(), m_index, INT64_MIN, ts, ts, 0);
        if (r < 0 && t == NoTime) r = av_seek_frame(m_format.get(), m_index, ts, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY);
        if (r < 0)
            Fail(m_path, std::string("seeking the ") + KindName(m_codec->codec_type) + " stream to " +
                             SecondsText(t == NoTime ? 0 : t) + " failed: " + AvError(r));
        avcodec_flush_buffers(m_codec.get());
        m_drained = false;
    }

private:
    const std::string m_path;
    std::unique_ptr<AVFormatContext, FormatCloser> m_format;
    std::unique_ptr<AVCodecContext, CodecCloser> m_codec;
    std::unique_ptr<AVPacket, PacketFree> m_packet;
    int m_index = -1;
    bool m_drained = false;   // the demuxer is at its end and the decoder was told so
    std::uint64_t m_rejected = 0;
};

// What both streams answer to RejectedPackets (each under its own lock).
class RejectCounter {
public:
    virtual std::uint64_t RejectedPackets() = 0;

protected:
    ~RejectCounter() = default;
};

// What the video and the audio stream share: one decoder, the seek protocol
// (Seek records the target, the first position query, read or CompleteSeek
// lands on it) and the position and duration answers. m_mutex guards the
// decoder and every field of the stream, here and in the derived class.
template <class Interface>
class DecodedStream : public Interface, public RejectCounter {
public:
    int64 GetDuration() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::max(m_duration, m_position);
    }
    int64 GetPosition() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        LandLocked();
        return m_position;
    }
    void Seek(int64 position, int64* reached) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_target = position;
        if (reached) *reached = position;
    }
    void CompleteSeek() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        LandLocked();
    }
    std::uint64_t RejectedPackets() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_dec.Rejected();
    }

protected:
    DecodedStream(const std::string& path, AVMediaType type) : m_dec(path, type) {}
    ~DecodedStream() override = default;
    // Lands a pending seek (m_target), with m_mutex held.
    virtual void LandLocked() = 0;

    std::mutex m_mutex;
    Decoder m_dec;
    int64 m_duration = 0;
    int64 m_position = 0;      // start of what the next read returns, or the end of the last read
    int64 m_target = NoTime;   // a seek not completed yet
};

// An I420 picture that holds a reference to the decoded (or converted) frame.
// Immutable: any thread may read it.
class FfmpegFrame final : public Proc::IDataVideo {
public:
    FfmpegFrame(FramePtr frame, int64 time, int64 duration, boost::intrusive_ptr<const Conf::IFormatCodecVideo> format)
        : m_frame(std::move(frame)), m_time(time), m_duration(duration), m_format(std::move(format)) {}
    int64 GetDuration() const override { return m_duration; }
    boost::intrusive_ptr<const Conf::IFormatCodecVideo> GetFormatCodec() const override { return m_format; }
    int64 GetTime() const override { return m_time; }
    const std::uint8_t* GetPlane(unsigned index) const override { return index < 3 ? m_frame->data[index] : nullptr; }
    unsigned GetStride(unsigned index) const override { return index < 3 ? unsigned(m_frame->linesize[index]) : 0; }
    unsigned GetWidth() const override { return unsigned(m_frame->width); }
    unsigned GetHeight() const override { return unsigned(m_frame->height); }
    TAVRIX_IMPLEMENT_REFCOUNT(FfmpegFrame)

private:
    ~FfmpegFrame() override = default;
    RefCountImpl m_refCount;
    const FramePtr m_frame;
    const int64 m_time, m_duration;
    const boost::intrusive_ptr<const Conf::IFormatCodecVideo> m_format;
};

// Threads: the engine's reader thread reads, its job worker seeks, any thread
// asks for the position; m_mutex guards the decoder, the frame cache and
// every field below it.
class FfmpegVideoStream final : public DecodedStream<Proc::IStreamVideo> {
public:
    FfmpegVideoStream(const std::string& path, std::size_t cacheBytes)
        : DecodedStream(path, AVMEDIA_TYPE_VIDEO), m_cache(cacheBytes) {
        const AVStream* s = m_dec.Stream();
        m_rate = GuessRate(m_dec.Format(), m_dec.Stream());
        m_nominal = std::max<int64>(1, int64(1000000 * m_rate.denominator() / m_rate.numerator()));
        m_format = new Conf::FormatCodecVideo(unsigned(m_dec.Codec()->width), unsigned(m_dec.Codec()->height), m_rate);
        m_duration = StreamEnd(m_dec.Format(), s);
        FillLocked(1);
        if (m_ahead.empty()) Fail(path, "the video stream has no decodable frame");
        m_first = m_position = m_ahead.front().start;
        if (m_duration <= m_first) m_duration = 0;
    }

    boost::intrusive_ptr<Proc::IDataVideo> ReadFrame() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        LandLocked();
        if (auto cached = ReadCachedLocked()) return cached;
        FillLocked(2);
        if (m_ahead.empty()) return nullptr;
        Decoded cur = std::move(m_ahead.front());
        m_ahead.pop_front();
        const int64 duration = DurationLocked(cur, m_ahead.empty() ? nullptr : &m_ahead.front());
        m_position = cur.start + duration;
        KeepReadLocked(cur, duration);
        return new FfmpegFrame(ToI420(std::move(cur.frame)), cur.start, duration, m_format);
    }
    FrameCacheStats CacheStats() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stats.budget = m_cache.Budget();
        m_stats.bytes = m_cache.Bytes();
        m_stats.peakBytes = m_cache.PeakBytes();
        m_stats.frames = m_cache.Size();
        return m_stats;
    }
    boost::intrusive_ptr<const Conf::IFormatCodecVideo> GetFormatCodec() override { return m_format; }
    std::string GetName() const override { return m_dec.Path() + " (video)"; }
    TAVRIX_IMPLEMENT_REFCOUNT(FfmpegVideoStream)

private:
    struct Decoded {
        FramePtr frame;
        int64 start;
    };
    ~FfmpegVideoStream() override = default;

    void FillLocked(std::size_t count) {
        while (m_ahead.size() < count && !m_ended) {
            FramePtr f = m_dec.Next();
            if (!f) {
                m_ended = true;
                break;
            }
            int64 start = ToUs(f->best_effort_timestamp, m_dec.TimeBase());
            if (start == NoTime) start = m_ahead.empty() ? m_position : m_ahead.back().start + m_nominal;
            if (m_origin == NoTime) m_origin = start;
            start = SnapToRate(start, m_origin, m_rate, m_dec.TimeBase());
            m_ahead.push_back(Decoded{std::move(f), start});
        }
    }

    // A frame lasts until the next one starts; otherwise its packet's
    // duration, or one frame at the stream's rate.
    int64 DurationLocked(const Decoded& cur, const Decoded* next) const {
        int64 duration = 0;
        if (next && next->start > cur.start) duration = next->start - cur.start;
        else if (cur.frame->pkt_duration > 0) duration = ToUs(cur.frame->pkt_duration, m_dec.TimeBase());
        return duration > 0 ? duration : m_nominal;
    }

    // Completes a pending seek: afterwards the next read returns the frame
    // that contains the target (the first frame for a target before it, the
    // last one for a target after the end).
    void LandLocked() override {
        if (m_target == NoTime) return;
        const int64 target = m_target;
        m_target = NoTime;
        if (!LandFromCacheLocked(target)) DecodeLandLocked(target);
    }

    // ---- Frame cache: landings served from frames decoded before ----
    // A landing on a cached frame moves a read cursor into the cache and
    // leaves the decoder where it stands: the cache's last frame is always
    // followed by the decoder's next one, so reads go on from the cache to
    // the decoder seamlessly. A landing just before the cached frames decodes
    // the group before them in one pass (keeping it in their place); any
    // other landing drops the cache and decodes from the key frame as before,
    // keeping the frames decoded on the way.

    // Lands from the cache, or decodes the group before it; false when the
    // landing is left to DecodeLandLocked (the cache is empty then).
    bool LandFromCacheLocked(int64 target) {
        m_cursor = -1;
        m_readsSinceLanding = 0;
        m_keepReads = m_cache.Budget() > 0;
        const int64 t = std::max(target, m_first);
        const long index = m_cache.Find(t);
        if (index >= 0) {
            m_cursor = index;
            m_position = m_cache.At(std::size_t(index)).start;
            ++m_stats.cachedLandings;
            return true;
        }
        const int64 front = m_cache.Front();
        m_cache.Clear();
        if (front == NoTime || t >= front || front - t > std::max<int64>(4 * m_nominal, kNearBeforeCache)) return false;
        // Lands on the frame before the old front, which contains the target
        // or follows it; the frames before it stay in the cache.
        ++m_stats.groupDecodes;
        DecodeLandLocked(front - 1);
        if (!m_ahead.empty() && m_ahead.front().start <= t) return true;
        const long again = m_cache.Find(t);
        if (again >= 0) {
            m_cursor = again;
            m_position = m_cache.At(std::size_t(again)).start;
            return true;
        }
        // The target's frame was not kept (the group does not fit the budget).
        m_cache.Clear();
        return false;
    }

    // The next frame from the cache while the cursor is in it (in playback,
    // the frames behind it go). Past its last frame the decoder goes on,
    // landing there first when it stands elsewhere.
    boost::intrusive_ptr<Proc::IDataVideo> ReadCachedLocked() {
        if (m_cursor < 0) return nullptr;
        if (std::size_t(m_cursor) < m_cache.Size()) {
            const std::size_t index = std::size_t(m_cursor++);
            const FrameCache::Entry& e = m_cache.At(index);
            FramePtr ref(m_cache.Ref(index));
            if (!ref) Fail(m_dec.Path(), "out of memory");
            m_position = e.start + e.duration;
            auto frame = boost::intrusive_ptr<Proc::IDataVideo>(
                new FfmpegFrame(ToI420(std::move(ref)), e.start, e.duration, m_format));
            if (++m_readsSinceLanding > kReadsOfPlayback && m_cursor > 1) {
                // Playback: what lies behind no longer helps. The frame just
                // read stays: the run's end is where the decoder goes on.
                m_cache.DropFront(std::size_t(m_cursor - 1));
                m_cursor = 1;
            }
            return frame;
        }
        m_cursor = -1;
        const int64 end = m_cache.End();
        FillLocked(1);
        const bool follows = m_ahead.empty() ? end == FrameCache::kStreamEnd && m_ended : m_ahead.front().start == end;
        if (!follows) {
            m_cache.Clear();
            DecodeLandLocked(end);
        }
        return nullptr;
    }

    // A frame read from the decoder joins the cache (the last one followed by
    // the stream's end: m_ahead is empty only when the decoder has ended).
    // Past the engine's read-ahead the cache slides instead of growing: its
    // oldest frame goes as each new one joins, so the decoder reuses that
    // memory (fresh memory for every frame would slow every step forward).
    // Once so many were read since the last landing that playback has
    // resumed, the cache is dropped, and stays empty until the next landing.
    void KeepReadLocked(const Decoded& cur, int64 duration) {
        if (!m_keepReads) return;
        if (++m_readsSinceLanding > kReadsOfPlayback) {
            m_cache.Clear();
            m_keepReads = false;
            return;
        }
        if (m_readsSinceLanding > kGrowingReads) m_cache.DropFront(1);
        m_cache.Append(cur.frame.get(), cur.start, duration,
                       m_ahead.empty() ? FrameCache::kStreamEnd : m_ahead.front().start);
    }

    // Drops the front of m_ahead on the way to a landing, keeping it in the
    // cache (m_ahead holds its successor).
    void KeepFrontLocked() {
        const Decoded& f = m_ahead.front();
        if (m_cache.Budget() > 0)
            m_cache.Append(f.frame.get(), f.start, DurationLocked(f, &m_ahead[1]), m_ahead[1].start);
        m_ahead.pop_front();
    }
    // ---- end of the frame cache ----

    // Lands on the frame that contains the target by decoding from the key
    // frame before it; the frames decoded on the way join the cache.
    void DecodeLandLocked(int64 target) {
        ++m_stats.decodedLandings;
        for (int attempt = 0;; ++attempt) {
            // A key frame found by a timestamp may still show later than the
            // target (reordered frames); step back further, then to the start.
            const bool fromStart = attempt >= 4 || target <= m_first;
            m_dec.SeekBefore(fromStart ? NoTime : target - (attempt ? (int64(500000) << attempt) : 0));
            m_ahead.clear();
            m_ended = false;
            FillLocked(1);
            if (fromStart || (!m_ahead.empty() && m_ahead.front().start <= target)) break;
        }
        for (;;) {
            FillLocked(2);
            if (m_ahead.size() < 2 || m_ahead[1].start > target) break;
            KeepFrontLocked();
        }
        if (!m_ahead.empty()) m_position = m_ahead.front().start;
    }

    FramePtr ToI420(FramePtr frame) {
        if (frame->format == AV_PIX_FMT_YUV420P || frame->format == AV_PIX_FMT_YUVJ420P) return frame;
        m_sws.reset(sws_getCachedContext(m_sws.release(), frame->width, frame->height, AVPixelFormat(frame->format),
                                         frame->width, frame->height, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr,
                                         nullptr, nullptr));
        FramePtr out(av_frame_alloc());
        if (!m_sws || !out) Fail(m_dec.Path(), "cannot convert the video frames to I420");
        out->format = AV_PIX_FMT_YUV420P;
        out->width = frame->width;
        out->height = frame->height;
        if (av_frame_get_buffer(out.get(), 0) < 0) Fail(m_dec.Path(), "out of memory");
        av_frame_copy_props(out.get(), frame.get());
        sws_scale(m_sws.get(), frame->data, frame->linesize, 0, frame->height, out->data, out->linesize);
        return out;
    }

    RefCountImpl m_refCount;
    boost::rational<int64> m_rate;
    int64 m_nominal = 40000;
    boost::intrusive_ptr<const Conf::IFormatCodecVideo> m_format;
    int64 m_first = 0;                // start of the first frame
    int64 m_origin = NoTime;          // the first frame's time as decoded: the rate grid's origin
    std::deque<Decoded> m_ahead;      // decoded, not yet returned; the next read's frame first
    bool m_ended = false;             // the decoder has nothing more
    std::unique_ptr<SwsContext, SwsFree> m_sws;
    // The frame cache (see LandFromCacheLocked).
    static constexpr int kGrowingReads = 16;             // reads after a landing that grow the cache
    static constexpr int kReadsOfPlayback = 64;          // reads after a landing that mean playback
    static constexpr int64 kNearBeforeCache = 200000;    // how far before the cache a landing decodes the group
    FrameCache m_cache;
    long m_cursor = -1;               // index in m_cache of the next frame to read; -1: read from the decoder
    int m_readsSinceLanding = 0;
    bool m_keepReads = false;         // frames read from the decoder join the cache
    FrameCacheStats m_stats;
};

// One block of S16 interleaved samples. Immutable: any thread may read it.
class FfmpegAudioBlock final : public Proc::IDataAudio {
public:
    FfmpegAudioBlock(std::vector<std::uint8_t> data, int64 time, int64 duration)
        : m_data(std::move(data)), m_time(time), m_duration(duration) {}
    int64 GetTime() const override { return m_time; }
    int64 GetDuration() const override { return m_duration; }
    const std::uint8_t* GetData() const override { return m_data.data(); }
    std::size_t GetSize() const override { return m_data.size(); }
    TAVRIX_IMPLEMENT_REFCOUNT(FfmpegAudioBlock)

private:
    ~FfmpegAudioBlock() override = default;
    RefCountImpl m_refCount;
    const std::vector<std::uint8_t> m_data;
    const int64 m_time, m_duration;
};

// Speaker positions this layer can describe; FFmpeg's masks use the same bits.
constexpr std::uint64_t kKnownChannels = AV_CH_FRONT_LEFT | AV_CH_FRONT_RIGHT | AV_CH_FRONT_CENTER |
                                         AV_CH_LOW_FREQUENCY | AV_CH_BACK_LEFT | AV_CH_BACK_RIGHT;

// Threads: as for the video stream; m_mutex guards the decoder, the
// resampler and every field below it.
class FfmpegAudioStream final : public DecodedStream<Proc::IStreamAudio> {
public:
    explicit FfmpegAudioStream(const std::string& path) : DecodedStream(path, AVMEDIA_TYPE_AUDIO) {
        const AVCodecContext* c = m_dec.Codec();
        m_rate = c->sample_rate;
        if (m_rate <= 0) Fail(path, "the audio stream has no sample rate");
        // Keep the stream's layout when it only uses known positions; mix
        // anything else down to stereo (or mono for a single channel).
        std::uint64_t mask = 0;
        if (c->ch_layout.order == AV_CHANNEL_ORDER_NATIVE) mask = c->ch_layout.u.mask;
        else if (c->ch_layout.nb_channels > 0) {
            AVChannelLayout def;
            av_channel_layout_default(&def, c->ch_layout.nb_channels);
            if (def.order == AV_CHANNEL_ORDER_NATIVE) mask = def.u.mask;
            av_channel_layout_uninit(&def);
        }
        if (mask == 0 || (mask & ~kKnownChannels)) mask = c->ch_layout.nb_channels == 1 ? AV_CH_LAYOUT_MONO : AV_CH_LAYOUT_STEREO;
        av_channel_layout_from_mask(&m_outLayout, mask);
        m_info = Conf::SampleInfo(Conf::SampleFormatS16, m_rate, Conf::ChannelLayout(mask));
        m_format = new Conf::FormatCodecAudio(m_info);
        m_duration = StreamEnd(m_dec.Format(), m_dec.Stream());
        m_pending = DecodeBlockLocked();
        if (!m_pending) Fail(path, "the audio stream has no decodable samples");
        m_position = m_pending->GetTime();
    }

    boost::intrusive_ptr<Proc::IDataAudio> ReadData(int) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        LandLocked();
        boost::intrusive_ptr<FfmpegAudioBlock> block = std::move(m_pending);
        m_pending = nullptr;
        if (!block) block = DecodeBlockLocked();
        if (block) m_position = block->GetTime() + block->GetDuration();
        return block;
    }
    boost::intrusive_ptr<const Conf::IFormatCodecAudio> GetFormatCodec() override { return m_format; }
    std::string GetName() const override { return m_dec.Path() + " (audio)"; }
    TAVRIX_IMPLEMENT_REFCOUNT(FfmpegAudioStream)

private:
    ~FfmpegAudioStream() override { av_channel_layout_uninit(&m_outLayout); }

    // Makes the resampler fit the frame's format and layout.
    void PrepareResamplerLocked(const AVFrame* f) {
        if (m_swr && f->format == m_inFormat && f->sample_rate == m_inRate &&
            av_channel_layout_compare(&f->ch_layout, &m_inLayout) == 0)
            return;
        SwrContext* raw = nullptr;
        int r = swr_alloc_set_opts2(&raw, &m_outLayout, AV_SAMPLE_FMT_S16, m_rate, const_cast<AVChannelLayout*>(&f->ch_layout),
                                    AVSampleFormat(f->format), f->sample_rate, 0, nullptr);
        m_swr.reset(raw);
        if (r >= 0) r = swr_init(m_swr.get());
        if (r < 0) Fail(m_dec.Path(), "cannot convert the audio samples: " + AvError(r));
        m_inFormat = f->format;
        m_inRate = f->sample_rate;
        av_channel_layout_uninit(&m_inLayout);
        av_channel_layout_copy(&m_inLayout, &f->ch_layout);
    }

    boost::intrusive_ptr<FfmpegAudioBlock> DecodeBlockLocked() {
        for (;;) {
            FramePtr f = m_dec.Next();
            if (!f) return nullptr;
            if (f->nb_samples <= 0) continue;
            PrepareResamplerLocked(f.get());
            const int room = swr_get_out_samples(m_swr.get(), f->nb_samples);
            const unsigned frameBytes = 2u * unsigned(m_outLayout.nb_channels);
            std::vector<std::uint8_t> data(std::size_t(std::max(room, 0)) * frameBytes);
            std::uint8_t* out = data.data();
            const int got = swr_convert(m_swr.get(), &out, room, const_cast<const std::uint8_t**>(f->extended_data),
                                        f->nb_samples);
            if (got < 0) Fail(m_dec.Path(), "cannot convert the audio samples: " + AvError(got));
            if (got == 0) continue;
            data.resize(std::size_t(got) * frameBytes);
            int64 time = ToUs(f->best_effort_timestamp, m_dec.TimeBase());
            // Containers round timestamps (to a millisecond, say): blocks that
            // follow on within that stay contiguous, counted in samples.
            if (time == NoTime || (m_nextTime != NoTime && std::llabs(time - m_nextTime) <= 2000))
                time = m_nextTime != NoTime ? m_nextTime : 0;
            const int64 duration = int64(got) * 1000000 / m_rate;
            m_nextTime = time + duration;
            return new FfmpegAudioBlock(std::move(data), time, duration);
        }
    }

    // Completes a pending seek: the next block starts at the target (or
    // where the sound starts, for a target before it); none is left for a
    // target at or after the end.
    void LandLocked() override {
        if (m_target == NoTime) return;
        const int64 target = m_target;
        m_target = NoTime;
        m_pending = nullptr;
        for (int attempt = 0;; ++attempt) {
            const bool fromStart = attempt >= 3 || target <= 0;
            m_dec.SeekBefore(fromStart ? NoTime : target - (attempt ? (int64(500000) << attempt) : 0));
            if (m_swr) swr_init(m_swr.get());
            m_nextTime = NoTime;
            m_pending = DecodeBlockLocked();
            if (fromStart || !m_pending || m_pending->GetTime() <= target) break;
        }
        while (m_pending && m_pending->GetTime() + m_pending->GetDuration() <= target) m_pending = DecodeBlockLocked();
        if (!m_pending) {
            m_position = std::max(target, m_position);
            return;
        }
        const int64 start = m_pending->GetTime();
        if (start < target) {
            const unsigned frameBytes = 2u * unsigned(m_outLayout.nb_channels);
            const std::size_t samples = m_pending->GetSize() / frameBytes;
            const std::size_t skip = std::min<std::size_t>(samples, std::size_t((target - start) * m_rate / 1000000));
            const std::uint8_t* d = m_pending->GetData();
            std::vector<std::uint8_t> rest(d + skip * frameBytes, d + samples * frameBytes);
            const int64 time = start + int64(skip) * 1000000 / m_rate;
            const int64 duration = int64(samples - skip) * 1000000 / m_rate;
            m_pending = new FfmpegAudioBlock(std::move(rest), time, duration);
        }
        m_position = m_pending->GetTime();
    }

    RefCountImpl m_refCount;
    int m_rate = 0;
    AVChannelLayout m_outLayout{};
    Conf::SampleInfo m_info;
    boost::intrusive_ptr<const Conf::IFormatCodecAudio> m_format;
    std::unique_ptr<SwrContext, SwrFree> m_swr;
    int m_inFormat = -1, m_inRate = 0;
    AVChannelLayout m_inLayout{};
    int64 m_nextTime = NoTime;        // where the next block starts when it has no timestamp
    boost::intrusive_ptr<FfmpegAudioBlock> m_pending;  // decoded, returned by the next read
};

}  // namespace

MediaSource OpenMedia(const std::string& path, bool wantVideo, bool wantAudio, std::size_t frameCacheBytes) {
    MediaSource source;
    MediaInfo& info = source.info;
    info.path = path;
    {
        const auto format = OpenFormat(path);
        info.container = format->iformat->name;
        const int v = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        const int a = av_find_best_stream(format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        info.hasVideo = v >= 0;
        info.hasAudio = a >= 0;
        if (!info.hasVideo && !info.hasAudio) Fail(path, "no video or audio stream");
        if (info.hasVideo) {
            const AVStream* s = format->streams[v];
            info.videoCodec = avcodec_get_name(s->codecpar->codec_id);
            info.videoFrameCount = s->nb_frames > 0 ? s->nb_frames : -1;
        }
        if (info.hasAudio) info.audioCodec = avcodec_get_name(format->streams[a]->codecpar->codec_id);
    }
    if (wantVideo && !info.hasVideo && !(wantAudio && info.hasAudio)) Fail(path, "no video stream");
    if (wantAudio && !info.hasAudio && !(wantVideo && info.hasVideo)) Fail(path, "no audio stream");
    if (wantVideo && info.hasVideo) {
        boost::intrusive_ptr<FfmpegVideoStream> video(new FfmpegVideoStream(path, frameCacheBytes));
        const auto f = video->GetFormatCodec();
        info.width = f->GetWidth();
        info.height = f->GetHeight();
        info.frameRate = f->GetFrameRate();
        info.firstVideoTime = video->GetPosition();
        info.videoDuration = video->GetDuration();
        source.video = video;
    }
    if (wantAudio && info.hasAudio) {
        boost::intrusive_ptr<FfmpegAudioStream> audio(new FfmpegAudioStream(path));
        const auto s = audio->GetFormatCodec()->GetSampleInfo();
        info.sampleRate = s.GetSampleRate();
        info.channels = s.GetChannelCount();
        info.audioDuration = audio->GetDuration();
        source.audio = audio;
    }
    return source;
}

std::vector<std::int64_t> ScanVideoFrameTimes(const std::string& path) {
    const auto format = OpenFormat(path);
    const int index = av_find_best_stream(format.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index < 0) Fail(path, "no video stream");
    for (unsigned i = 0; i < format->nb_streams; ++i)
        format->streams[i]->discard = int(i) == index ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    const AVRational tb = format->streams[index]->time_base;
    const boost::rational<int64> rate = GuessRate(format.get(), format->streams[index]);
    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    std::vector<int64> times;
    int errors = 0;
    for (;;) {
        const int r = av_read_frame(format.get(), packet.get());
        if (r == AVERROR_EOF) break;
        if (r < 0) {
            if (++errors > 64) Fail(path, "reading the video packets failed: " + AvError(r));
            continue;
        }
        if (packet->stream_index == index && !(packet->flags & AV_PKT_FLAG_DISCARD)) {
            const int64 pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
            if (pts != AV_NOPTS_VALUE) times.push_back(ToUs(pts, tb));
        }
        av_packet_unref(packet.get());
    }
    std::sort(times.begin(), times.end());
    for (int64& t : times) t = SnapToRate(t, times.front(), rate, tb);
    return times;
}

FrameCacheStats GetFrameCacheStats(Proc::IStreamBase* stream) {
    auto* video = dynamic_cast<FfmpegVideoStream*>(stream);
    return video ? video->CacheStats() : FrameCacheStats{};
}

std::uint64_t RejectedPackets(Proc::IStreamBase* stream) {
    auto* counter = dynamic_cast<RejectCounter*>(stream);
    return counter ? counter->RejectedPackets() : 0;
}

}  // namespace Media
}  // namespace Tavrix
