// SPDX-License-Identifier: MIT
#include "media/FfmpegMedia.h"

#include "FrameCache.h"
#include "LogRouting.h"
#include "StreamDecoder.h"
#include "Support.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

#include <sys/resource.h>
#include <sys/stat.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/cpu.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/time.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace Tavrix {
namespace Media {
namespace {

using namespace Layer;

// Bounds each call of the layer into the demuxer of a network source:
// FFmpeg calls Interrupted, from the thread that is inside the demuxer, at
// least every 100 ms while it waits on the network, and the wait ends (the
// call fails with AVERROR_EXIT) once the deadline that Arm set has passed.
// Threads: the Decoder that owns the demuxer serialises every call, Arm and
// the callbacks included, so the fields need no lock.
class SourceWatch {
public:
    explicit SourceWatch(int64 timeoutUs) : m_timeout(timeoutUs) {}
    // Starts a call: the source has the timeout from now on.
    void Arm() {
        m_deadline = av_gettime_relative() + m_timeout;
        m_expired = false;
    }
    // The deadline passed during the call.
    bool Expired() const { return m_expired; }
    int64 TimeoutUs() const { return m_timeout; }
    static int Interrupted(void* opaque) {
        auto* watch = static_cast<SourceWatch*>(opaque);
        if (av_gettime_relative() < watch->m_deadline) return 0;
        watch->m_expired = true;
        return 1;
    }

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
// Refuses, before anything opens it, a path the layer cannot read twice:
// each stream opens the file itself, so a pipe or a socket would hand the
// second one nothing (and opening a pipe waits for a writer). Paths that are
// not files (URLs CheckProtocol let through) go on to the demuxer.
void CheckReadable(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return;
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)) return;
    if (S_ISDIR(st.st_mode)) Fail(path, "is a directory, not a media file");
    Fail(path, std::string("is a ") + (S_ISFIFO(st.st_mode) ? "pipe" : "socket or other special file") +
                   ", not a regular file or a device (it cannot be read more than once)");
}

// The protocols the demuxer may use, for what it opens itself too (a
// playlist's entries, the parts a protocol builds on). Local playback needs
// files only: each stream opens the file again, so a pipe could not be read.
constexpr const char* kLocalProtocols = "file";
// Network sources and what they stand on: TLS under https, tcp under both,
// decryption and proxies for HLS and http.
constexpr const char* kNetworkProtocols[] = {"http", "https", "tcp", "tls", "hls", "crypto", "httpproxy"};
constexpr const char* kNetworkWhitelist = "file,http,https,tcp,tls,hls,crypto,httpproxy";

bool IsNetworkProtocol(const std::string& name) {
    for (const char* p : kNetworkProtocols)
        if (name == p) return true;
    return false;
}

// Refuses, before anything connects, a path that names a protocol the
// options do not allow: a URL while network sources are off, or a protocol
// this layer never opens (pipe:, udp:, ...).
void CheckProtocol(const std::string& path, const OpenOptions& options) {
    const char* found = avio_find_protocol_name(path.c_str());
    if (!found) return;  // no protocol of that name: the demuxer says so
    const std::string name = found;
    if (name == "file") return;
    if (IsNetworkProtocol(name) && !options.allowNetwork)
        Fail(path, "a network source (" + name + "), and network sources are not allowed");
    if (!IsNetworkProtocol(name)) Fail(path, "a source of the " + name + " protocol, which this layer does not open");
}

void InitNetwork() {
    static std::once_flag once;
    std::call_once(once, [] { avformat_network_init(); });
}

std::unique_ptr<AVFormatContext, FormatCloser> OpenFormat(const std::string& path, const OpenOptions& options) {
    RouteLibraryLog();
    CheckProtocol(path, options);
    CheckReadable(path);
    AVDictionary* settings = nullptr;
    FormatCloser closer;
    if (options.allowNetwork) {
        InitNetwork();
        closer.watch = std::make_shared<SourceWatch>(std::max<int64>(1, options.networkTimeoutUs));
        // Each socket wait is bounded as well (connecting, and every read
        // of every connection the demuxer opens).
        const std::string timeout = std::to_string(closer.watch->TimeoutUs());
        av_dict_set(&settings, "rw_timeout", timeout.c_str(), 0);
        av_dict_set(&settings, "timeout", timeout.c_str(), 0);
    }
    av_dict_set(&settings, "protocol_whitelist", options.allowNetwork ? kNetworkWhitelist : kLocalProtocols, 0);
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) {
        av_dict_free(&settings);
        FailResources(path, "out of memory opening the file");
    }
    if (closer.watch) {
        raw->interrupt_callback.callback = &SourceWatch::Interrupted;
        raw->interrupt_callback.opaque = closer.watch.get();
        closer.watch->Arm();
    }
    // A failed open frees the context.
    int r = avformat_open_input(&raw, path.c_str(), nullptr, &settings);
    av_dict_free(&settings);
    if (r < 0) {
        if (closer.watch && (closer.watch->Expired() || r == AVERROR(ETIMEDOUT)))
            Fail(path, "the source sent nothing for " + SecondsText(closer.watch->TimeoutUs()) + " (opening it)");
        if (r == AVERROR(ENOENT)) Fail(path, "no such file");
        if (r == AVERROR(ENOMEM)) FailResources(path, "out of memory opening the file");
        if (r == AVERROR_INVALIDDATA) {
            // Tell a file of no known kind from a damaged one of a known kind.
            std::vector<std::uint8_t> head(4096 + AVPROBE_PADDING_SIZE, 0);
            int size = 0;
            if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
                size = int(std::fread(head.data(), 1, 4096, f));
                std::fclose(f);
            }
            // The bytes alone: a name ending in .mp4 makes no file a damaged MP4.
            AVProbeData probe{};
            probe.filename = "";
            probe.buf = head.data();
            probe.buf_size = size;
            int score = AVPROBE_SCORE_RETRY;
            const AVInputFormat* kind = size > 0 ? av_probe_input_format2(&probe, 1, &score) : nullptr;
            if (kind) Fail(path, std::string("cannot read the ") + kind->name + " container (damaged or truncated file)");
            Fail(path, "not a media file (no known container format)");
        }
        Fail(path, "cannot open: " + AvError(r));
    }
    std::unique_ptr<AVFormatContext, FormatCloser> format(raw, std::move(closer));
    if (format.get_deleter().watch) format.get_deleter().watch->Arm();
    r = avformat_find_stream_info(format.get(), nullptr);
    if (r == AVERROR(ENOMEM)) FailResources(path, "out of memory reading the stream information");
    if (r < 0 && format.get_deleter().watch && (format.get_deleter().watch->Expired() || r == AVERROR(ETIMEDOUT)))
        Fail(path, "the source sent nothing for " + SecondsText(format.get_deleter().watch->TimeoutUs()) +
                       " (reading the stream information)");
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

// An index (MP4, AVI) may list packets the file no longer holds (a partial
// download, a file cut short): the data then ends where the first of them
// would start. NoTime when the index lists nothing beyond the file's end.
int64 IndexedEnd(AVFormatContext* format, AVStream* stream) {
    const int64 size = format->pb ? avio_size(format->pb) : -1;
    const int count = avformat_index_get_entries_count(stream);
    if (size <= 0 || count <= 0) return NoTime;
    int64 end = NoTime;
    for (int i = 0; i < count; ++i) {
        const AVIndexEntry* e = avformat_index_get_entry(stream, i);
        if (e && e->pos + e->size > size && e->timestamp != AV_NOPTS_VALUE) {
            const int64 t = ToUs(e->timestamp, stream->time_base);
            if (end == NoTime || t < end) end = t;
        }
    }
    return end;
}

// The frames a stream's header says it holds, -1 when it says nothing. An
// index of the container's own (AVI's, say) may list empty entries, dropped
// frames that only hold the previous picture for another tick, and the
// header counts those too: only the entries that carry data are frames.
int64 ListedFrames(AVFormatContext* format, AVStream* stream) {
    if (stream->nb_frames <= 0) return -1;
    const int count = avformat_index_get_entries_count(stream);
    if (count <= 0 || (format->iformat->flags & AVFMT_GENERIC_INDEX)) return stream->nb_frames;
    int64 withData = 0;
    for (int i = 0; i < count; ++i) {
        const AVIndexEntry* e = avformat_index_get_entry(stream, i);
        if (e && e->size > 0) ++withData;
    }
    return withData > 0 ? std::min<int64>(withData, stream->nb_frames) : stream->nb_frames;
}

// The end of a stream in microseconds: its own length, a length tag, or the
// container's length, capped by what the index shows the file holds; 0 when
// none is known.
int64 StreamEnd(AVFormatContext* format, AVStream* stream) {
    const int64 start = stream->start_time != AV_NOPTS_VALUE ? ToUs(stream->start_time, stream->time_base) : 0;
    int64 end = 0;
    const AVDictionaryEntry* tag = av_dict_get(stream->metadata, "DURATION", nullptr, 0);
    const int64 tagged = ParseDurationTag(tag ? tag->value : nullptr);
    if (stream->duration != AV_NOPTS_VALUE && stream->duration > 0) end = start + ToUs(stream->duration, stream->time_base);
    else if (tagged != NoTime && tagged > 0) end = tagged;
    else if (format->duration != AV_NOPTS_VALUE && format->duration > 0)
        end = (format->start_time != AV_NOPTS_VALUE ? format->start_time : 0) + format->duration;
    const int64 held = IndexedEnd(format, stream);
    if (end > 0 && held != NoTime && held < end) end = std::max(held, start + 1);
    return end;
}

// The best stream of a kind that plays as a stream: a picture attached to a
// sound file (cover art) is not a video. A negative AVERROR when none.
int PickStream(AVFormatContext* format, AVMediaType type, const AVCodec** codec) {
    for (;;) {
        const AVCodec* found = nullptr;
        const int best = av_find_best_stream(format, type, -1, -1, &found, 0);
        if (best < 0 || !(format->streams[best]->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
            if (codec) *codec = found;
            return best;
        }
        // Hide the picture from the search (in this demuxer only) and look again.
        format->streams[best]->codecpar->codec_type = AVMEDIA_TYPE_ATTACHMENT;
    }
}

// Times that jump this far beyond the stream's rate (forward), or back more
// than kBackBreakUs, are a break in the stream (a damaged timestamp, files
// joined together, a clock wrap the demuxer did not unwrap): what follows is
// re-timed to go on where the stream was. Holes in the sound up to the same
// length are filled with silence.
constexpr int64 kBreakUs = 10000000;
constexpr int64 kBackBreakUs = 1000000;
int64 BreakGap(int64 nominal) { return std::max<int64>(kBreakUs, 20 * nominal); }

// Maps a stream's own times to the file's timeline, which starts at 0 at the
// earliest start of the streams played. Each break starts a segment with its
// own shift; a seek picks the segment of its target, so that a stream sought
// past a break finds its own times again. Not thread-safe: used under the
// stream's lock.
class Timeline {
public:
    void SetOrigin(int64 origin) {
        m_segments.assign(1, Segment{INT64_MIN, -origin});
        m_shift = -origin;
    }
    int64 Shift() const { return m_shift; }
    // From `at` on, stream times are moved by `shift`.
    void Break(int64 at, int64 shift) {
        m_shift = shift;
        if (at > m_segments.back().from) m_segments.push_back(Segment{at, shift});
    }
    // The stream's own time for a time of the timeline, in the segment that
    // holds it (which becomes the current one).
    int64 ToStream(int64 t) {
        auto it = std::upper_bound(m_segments.begin(), m_segments.end(), t,
                                   [](int64 v, const Segment& s) { return v < s.from; });
        m_shift = std::prev(it)->shift;
        return t - m_shift;
    }
    void Rewind() { m_shift = m_segments.front().shift; }

private:
    struct Segment {
        int64 from, shift;
    };
    std::vector<Segment> m_segments{Segment{INT64_MIN, 0}};
    int64 m_shift = 0;
};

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
    // No rate, or one slower than a frame a minute (a damaged header: it
    // would make every frame last for years and every jump look regular).
    if (rate.num <= 0 || rate.den <= 0 || int64(rate.num) * 60 < int64(rate.den)) rate = AVRational{25, 1};
    return boost::rational<int64>(rate.num, rate.den);
}

// Raw elementary video streams: their packets carry no times, which the
// demuxer estimates (one way on a read from the start, another after a seek).
bool IsElementaryStream(const AVInputFormat* format) {
    static const char* const kRaw[] = {"mpegvideo", "h261", "h263", "h264", "hevc", "m4v", "cavsvideo",
                                       "vc1", "dirac", "avs2", "avs3", "vvc", "obu"};
    for (const char* name : kRaw)
        if (std::strcmp(format->name, name) == 0) return true;
    return false;
}

struct SwsFree {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};
struct SwrFree {
    void operator()(SwrContext* s) const { swr_free(&s); }
};

// One demuxer and decoder for one stream of a file: the demuxer is the
// packet source of a StreamDecoder over the stream's libavcodec decoder.
// Not thread-safe: the stream that owns it serialises every call.
class Decoder final : public PacketSource {
public:
    Decoder(const std::string& path, AVMediaType type, const OpenOptions& options)
        : m_path(path), m_format(OpenFormat(path, options)) {
        const AVCodec* codec = nullptr;
        m_index = PickStream(m_format.get(), type, &codec);
        if (m_index == AVERROR_STREAM_NOT_FOUND)
            Fail(path, std::string("no ") + KindName(type) + " stream", MediaErrorKind::NotMedia);
        if (m_index < 0 || !codec)
            Fail(path,
                 std::string("no decoder for the ") + KindName(type) + " stream" +
                     (m_index >= 0 ? " (" + std::string(avcodec_get_name(Stream()->codecpar->codec_id)) + ")"
                                   : std::string()),
                 MediaErrorKind::Unsupported);
        for (unsigned i = 0; i < m_format->nb_streams; ++i)
            m_format->streams[i]->discard = int(i) == m_index ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
        m_codec = std::make_unique<AvCodecPort>(path, Stream(), codec, options);
        m_decoder = std::make_unique<StreamDecoder>(*this, *m_codec, path, type);
        m_packet.reset(av_packet_alloc());
        if (!m_packet) FailResources(path, "out of memory for a packet");
    }
    ~Decoder() override {
        // The decoder goes before the codec it feeds.
        m_decoder.reset();
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    AVFormatContext* Format() const { return m_format.get(); }
    AVStream* Stream() const { return m_format->streams[m_index]; }
    AVCodecContext* Codec() const { return m_codec->Context(); }
    AVRational TimeBase() const { return Stream()->time_base; }
    const std::string& Path() const { return m_path; }
    std::uint64_t Rejected() const { return m_decoder->Rejected(); }
    std::uint64_t Decoded() const { return m_decoder->Decoded(); }

    // The next decoded frame; null at the end of the stream.
    FramePtr Next() {
        ArmWatch();
        return m_decoder->Next();
    }

    // The stream's next packet (the others' are skipped).
    int ReadPacket(AVPacket* packet) override {
        for (;;) {
            const int r = av_read_frame(m_format.get(), packet);
            if (r < 0) {
                CheckSource();
                return r;
            }
            if (packet->stream_index == m_index) return 0;
            av_packet_unref(packet);
        }
    }
    [[noreturn]] void TimedOut(int) override {
        const auto& watch = m_format.get_deleter().watch;
        Fail(m_path,
             "the source sent nothing for " + SecondsText(watch ? watch->TimeoutUs() : 0) + " (reading the " +
                 KindName(Codec()->codec_type) + " stream)",
             MediaErrorKind::Network);
    }

    // The end of the stream in microseconds, a time of its own: what the
    // container declares (StreamEnd), lowered to where the data ends when the
    // file holds less. Containers that keep their length in the header or in
    // tags and their index at the end (Matroska, say) declare the whole
    // length when cut short, and lose the index that would show it; so the
    // packets from the key frame before the declared end to the end of the
    // file are read (a bounded number: no more when the seek lands far back).
    // Leaves the demuxer at the stream's start. Only a local file is probed:
    // over a network the probe would cost a ranged request to the end and
    // back, and a served file is not one cut short on the disk.
    int64 Length() {
        const int64 declared = StreamEnd(m_format.get(), Stream());
        const AVStream* s = Stream();
        const char* protocol = avio_find_protocol_name(m_path.c_str());
        if (declared <= 0 || !protocol || std::strcmp(protocol, "file") != 0 || (m_format->iformat->flags & (AVFMT_TS_DISCONT | AVFMT_NOTIMESTAMPS)) || !m_format->pb ||
            !(m_format->pb->seekable & AVIO_SEEKABLE_NORMAL))
            return declared;
        if (av_seek_frame(m_format.get(), m_index, FromUs(declared, s->time_base), AVSEEK_FLAG_BACKWARD) < 0) {
            SeekToStart();
            return declared;
        }
        constexpr int kTailPackets = 4096;
        int64 end = NoTime;
        bool atEnd = false;
        for (int n = 0; n < kTailPackets && !atEnd; ++n) {
            const int r = av_read_frame(m_format.get(), m_packet.get());
            if (r == AVERROR(ENOMEM))
                FailResources(m_path, std::string("out of memory reading the ") + KindName(Codec()->codec_type) + " stream");
            if (r < 0) {
                atEnd = r == AVERROR_EOF || avio_feof(m_format->pb);
                if (!atEnd) break;
                continue;
            }
            if (m_packet->stream_index == m_index && m_packet->pts != AV_NOPTS_VALUE)
                end = std::max(end, ToUs(m_packet->pts + std::max<int64>(m_packet->duration, 0), s->time_base));
            av_packet_unref(m_packet.get());
        }
        // Nothing was decoded yet. A stream that cannot go back has nothing
        // to decode, and says so then.
        SeekToStart();
        if (!atEnd || end == NoTime || end >= declared) return declared;
        const int64 start = s->start_time != AV_NOPTS_VALUE ? ToUs(s->start_time, s->time_base) : 0;
        return std::max(end, start + 1);
    }

    // Positions the demuxer at the key frame at or before t, a time of the
    // stream's own (the first one for NoTime or a time before the stream's
    // start), and empties the decoder.
    void SeekBefore(int64 t) {
        ArmWatch();
        const AVStream* s = Stream();
        int r = -1;
        if (t != NoTime) {
            const int64 ts = FromUs(t, s->time_base);
            if (s->start_time == AV_NOPTS_VALUE || ts > s->start_time) {
                r = av_seek_frame(m_format.get(), m_index, ts, AVSEEK_FLAG_BACKWARD);
                if (r < 0) r = avformat_seek_file(m_format.get(), m_index, INT64_MIN, ts, ts, 0);
            }
        }
        if (r < 0) r = SeekToStart();
        if (r < 0)
            Fail(m_path, std::string("seeking the ") + KindName(Codec()->codec_type) + " stream to " +
                             SecondsText(t == NoTime ? 0 : t) + " failed: " + AvError(r));
        m_decoder->Reset();
    }

private:
    void ArmWatch() {
        if (const auto& watch = m_format.get_deleter().watch) watch->Arm();
    }

    // A read of a network source that failed: the server went silent or the
    // connection broke. The demuxer would take that for the end of the data.
    void CheckSource() {
        const auto& watch = m_format.get_deleter().watch;
        if (!watch) return;
        const int io = m_format->pb ? m_format->pb->error : 0;
        const std::string what = std::string(" (reading the ") + KindName(Codec()->codec_type) + " stream)";
        if (watch->Expired() || io == AVERROR_EXIT || io == AVERROR(ETIMEDOUT))
            Fail(m_path, "the source sent nothing for " + SecondsText(watch->TimeoutUs()) + what);
        if (io < 0 && io != AVERROR_EOF) Fail(m_path, "the source failed: " + AvError(io) + what);
    }

    // The first packet. Transport and program streams seek by decoding
    // times, and the first key frame's lies before the first presentation
    // time: a seek to that time lands after the key frame. They go back to
    // their first byte instead.
    int SeekToStart() {
        const AVStream* s = Stream();
        if ((m_format->iformat->flags & AVFMT_TS_DISCONT) && !(m_format->iformat->flags & AVFMT_NO_BYTE_SEEK)) {
            const int r = av_seek_frame(m_format.get(), -1, 0, AVSEEK_FLAG_BYTE | AVSEEK_FLAG_BACKWARD);
            if (r >= 0) return r;
        }
        const int64 ts = s->start_time != AV_NOPTS_VALUE ? s->start_time : 0;
        int r = av_seek_frame(m_format.get(), m_index, ts, AVSEEK_FLAG_BACKWARD);
        if (r < 0) r = avformat_seek_file(m_format.get(), m_index, INT64_MIN, ts, ts, 0);
        if (r < 0) r = av_seek_frame(m_format.get(), m_index, ts, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY);
        return r;
    }

    const std::string m_path;
    std::unique_ptr<AVFormatContext, FormatCloser> m_format;
    std::unique_ptr<AvCodecPort> m_codec;
    std::unique_ptr<StreamDecoder> m_decoder;
    PacketPtr m_packet;  // for the length probe
    int m_index = -1;
};

// What both streams answer to RejectedPackets, TimingRepairs and SetOrigin
// (each under its own lock).
class RejectCounter {
public:
    virtual std::uint64_t RejectedPackets() = 0;
    virtual std::uint64_t TimingRepairs() = 0;
    // Puts the stream on the file's timeline: `origin` (a time of the
    // stream's own) becomes 0. Called once, before the engine sees the stream.
    virtual void SetOrigin(int64 origin) = 0;
    // The stream's own time of the first frame or block.
    virtual int64 FirstStreamTime() = 0;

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
    std::uint64_t TimingRepairs() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_repairs;
    }

protected:
    DecodedStream(const std::string& path, AVMediaType type, const OpenOptions& options)
        : m_dec(path, type, options) {}
    ~DecodedStream() override = default;
    // Lands a pending seek (m_target), with m_mutex held.
    virtual void LandLocked() = 0;

    std::mutex m_mutex;
    Decoder m_dec;
    Timeline m_timeline;
    int64 m_duration = 0;
    int64 m_position = 0;      // start of what the next read returns, or the end of the last read
    int64 m_target = NoTime;   // a seek not completed yet
    std::uint64_t m_repairs = 0;  // frames or blocks dropped or re-timed because their times broke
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
    FfmpegVideoStream(const std::string& path, const OpenOptions& options)
        : DecodedStream(path, AVMEDIA_TYPE_VIDEO, options), m_cache(options.frameCacheBytes) {
        m_rate = GuessRate(m_dec.Format(), m_dec.Stream());
        m_nominal = std::max<int64>(1, int64(1000000 * m_rate.denominator() / m_rate.numerator()));
        m_countFrames = IsElementaryStream(m_dec.Format()->iformat);
        m_duration = m_dec.Length();
        FillLocked(2);
        if (m_ahead.empty()) Fail(path, "the video stream has no decodable frame");
        RateFromTimesLocked();
        m_format = new Conf::FormatCodecVideo(unsigned(m_dec.Codec()->width), unsigned(m_dec.Codec()->height), m_rate);
        m_first = m_position = m_ahead.front().start;
        if (m_duration <= m_first) m_duration = 0;
    }

    int64 FirstStreamTime() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_first;
    }
    void SetOrigin(int64 origin) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_timeline.SetOrigin(origin);
        for (Decoded& d : m_ahead) d.start -= origin;
        m_cache.Clear();  // frames of the old timeline (none before the first landing)
        m_cursor = -1;
        m_first -= origin;
        m_position -= origin;
        if (m_origin != NoTime) m_origin -= origin;
        if (m_duration > 0) m_duration = std::max<int64>(m_duration - origin, 1);
    }

    boost::intrusive_ptr<Proc::IDataVideo> ReadFrame() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        LandLocked();
        if (auto cached = ReadCachedLocked()) return cached;
        FillLocked(2);
        if (m_ahead.empty()) {
            // Read to the end: the data, not the container, tells the length.
            if (m_lastStart != NoTime) m_duration = m_position;
            return nullptr;
        }
        Decoded cur = std::move(m_ahead.front());
        m_ahead.pop_front();
        m_lastStart = cur.start;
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
            const int64 last = m_ahead.empty() ? m_lastStart : m_ahead.back().start;
            int64 start = ToUs(f->best_effort_timestamp, m_dec.TimeBase());
            if (m_countFrames) start = CountedTimeLocked(m_counted++) + m_timeline.Shift();
            else if (start == NoTime) start = last == NoTime ? m_position : last + FrameLengthLocked();
            else start += m_timeline.Shift();
            if (m_origin == NoTime) m_origin = start;
            start = SnapToRate(start, m_origin, m_rate, m_dec.TimeBase());
            if (last != NoTime) {
                // Times go strictly forward whatever the decoder hands out:
                // a break is re-timed, a frame at or before the last is dropped.
                const int64 expected = last + m_nominal;
                if (start - expected > BreakGap(m_nominal) || last - start > kBackBreakUs) {
                    m_timeline.Break(expected, m_timeline.Shift() + expected - start);
                    start = expected;
                    ++m_repairs;
                } else if (start <= last) {
                    ++m_repairs;
                    continue;
                }
            }
            if (last != NoTime) m_spacing = start - last;
            m_ahead.push_back(Decoded{std::move(f), start});
        }
    }

    // Where the first two frames' times contradict the stream's rate (see
    // FrameLengthLocked), the rate the stream announces is the one their
    // spacing gives, in the stream's time base (3600 ticks of 1/90000 s: 25
    // frames a second): whoever times frames by the rate (a tick of the
    // engine's presentation clock, a report) then sees the frames' own pace.
    void RateFromTimesLocked() {
        if (m_countFrames || m_ahead.size() < 2) return;
        const int64 spacing = m_ahead[1].start - m_ahead[0].start;
        if (spacing <= 0 || m_nominal <= kContradicted * spacing) return;
        const AVRational tb = m_dec.TimeBase();
        const int64 ticks = av_rescale_rnd(spacing, tb.den, int64(tb.num) * 1000000, AV_ROUND_NEAR_INF);
        int num = 0, den = 0;
        if (ticks > 0) av_reduce(&num, &den, tb.den, int64(tb.num) * ticks, 1000000);
        if (num <= 0 || den <= 0) {
            num = 1000000;
            den = int(spacing);
        }
        m_rate = boost::rational<int64>(num, den);
        m_nominal = std::max<int64>(1, int64(1000000 * m_rate.denominator() / m_rate.numerator()));
    }

    // The length of a frame at the stream's rate, unless the frames' own
    // times contradict the rate (a damaged header that says 25/513 frames a
    // second where frames come 40 ms apart): then the spacing of the last
    // two frames.
    int64 FrameLengthLocked() const {
        return m_spacing > 0 && m_nominal > kContradicted * m_spacing ? m_spacing : m_nominal;
    }

    // The time of the k-th frame from the stream's start, counted at the
    // stream's rate: for a stream whose packets carry no times (a raw
    // elementary stream), whose times the demuxer only estimates, and
    // estimates differently after a seek than on a read from the start.
    int64 CountedTimeLocked(int64 k) const {
        return int64(__int128(k) * 1000000 * m_rate.denominator() / m_rate.numerator());
    }

    // A frame lasts until the next one starts; otherwise its packet's
    // duration, or one frame at the stream's rate.
    int64 DurationLocked(const Decoded& cur, const Decoded* next) const {
        int64 duration = 0;
        if (next && next->start > cur.start) duration = next->start - cur.start;
        else if (cur.frame->pkt_duration > 0) duration = ToUs(cur.frame->pkt_duration, m_dec.TimeBase());
        // A packet duration past a break (a damaged header's time base) is no
        // frame's length: the last frame would hold the picture for years.
        if (!next && duration > BreakGap(m_nominal)) duration = m_nominal;
        // Nor is a length taken from a rate the frames' times contradict.
        if (!next && FrameLengthLocked() != m_nominal && duration > kContradicted * m_spacing) duration = m_spacing;
        return duration > 0 ? duration : FrameLengthLocked();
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
            // Frames that are counted are counted from the start.
            const bool fromStart = attempt >= 4 || target <= m_first || m_countFrames;
            if (fromStart) {
                m_timeline.Rewind();
                m_dec.SeekBefore(NoTime);
                m_counted = 0;
            } else {
                m_dec.SeekBefore(m_timeline.ToStream(target - (attempt ? (int64(500000) << attempt) : 0)));
            }
            m_ahead.clear();
            m_lastStart = NoTime;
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
        if (av_frame_get_buffer(out.get(), 0) < 0) FailResources(m_dec.Path(), "out of memory converting a video frame");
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
    bool m_countFrames = false;       // times are counted from the start (see CountedTimeLocked)
    int64 m_spacing = 0;              // how far apart the last two frames decoded start; 0: not known
    static constexpr int64 kContradicted = 4;  // a rate's frame this many times longer than the spacing is wrong
    int64 m_counted = 0;              // frames decoded since the start, while they are counted
    std::deque<Decoded> m_ahead;      // decoded, not yet returned; the next read's frame first
    int64 m_lastStart = NoTime;       // start of the frame read last; NoTime after a seek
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
    std::vector<std::uint8_t> Samples() const { return m_data; }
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

// The sample rates sound comes at; any other is a damaged header.
constexpr int kMinSampleRate = 1000;
constexpr int kMaxSampleRate = 768000;

// Threads: as for the video stream; m_mutex guards the decoder, the
// resampler and every field below it.
class FfmpegAudioStream final : public DecodedStream<Proc::IStreamAudio> {
public:
    FfmpegAudioStream(const std::string& path, const OpenOptions& options)
        : DecodedStream(path, AVMEDIA_TYPE_AUDIO, options) {
        const AVCodecContext* c = m_dec.Codec();
        m_rate = c->sample_rate;
        if (m_rate <= 0) Fail(path, "the audio stream has no sample rate");
        // A rate no sound is sampled at is a damaged header: at 1 Hz, say, a
        // few hundred kilobytes would play for days.
        if (m_rate < kMinSampleRate || m_rate > kMaxSampleRate)
            Fail(path, "the audio stream's sample rate of " + std::to_string(m_rate) +
                           " Hz is not one of sound (1 kHz to 768 kHz): a damaged header");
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
        m_frameBytes = 2u * unsigned(m_outLayout.nb_channels);
        m_info = Conf::SampleInfo(Conf::SampleFormatS16, m_rate, Conf::ChannelLayout(mask));
        m_format = new Conf::FormatCodecAudio(m_info);
        m_duration = m_dec.Length();
        m_firstBlock = DecodeBlockLocked();
        if (!m_firstBlock) Fail(path, "the audio stream has no decodable samples");
        m_first = m_position = m_firstBlock->GetTime();
    }

    int64 FirstStreamTime() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_first;
    }
    // The sound starts at the origin: silence comes first where the stream
    // starts later than the picture.
    void SetOrigin(int64 origin) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_timeline.SetOrigin(origin);
        if (m_duration > 0) m_duration = std::max<int64>(m_duration - origin, 1);
        m_first -= origin;
        if (m_firstBlock) {
            const auto& b = *m_firstBlock;
            m_firstBlock = new FfmpegAudioBlock(b.Samples(), b.GetTime() - origin, b.GetDuration());
            StartAtLocked(0, m_firstBlock->GetTime());
            QueueLocked(std::move(m_firstBlock));
        }
        m_position = m_ready.empty() ? m_first : m_ready.front()->GetTime();
    }

    boost::intrusive_ptr<Proc::IDataAudio> ReadData(int) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        LandLocked();
        // One block stays queued ahead of the one handed out: the next
        // block's time bounds the length of the one before it (QueueLocked).
        while (m_ready.size() < 2 && !m_decodedAll) {
            boost::intrusive_ptr<FfmpegAudioBlock> decoded = DecodeBlockLocked();
            if (!decoded) {
                m_decodedAll = true;
                break;
            }
            QueueLocked(std::move(decoded));
        }
        if (m_ready.empty()) {
            // Read to the end: the data, not the container, tells the length.
            if (m_anchor != NoTime) m_duration = m_position = NextTimeLocked();
            return nullptr;
        }
        boost::intrusive_ptr<FfmpegAudioBlock> block = std::move(m_ready.front());
        m_ready.pop_front();
        m_position = m_ready.empty() ? NextTimeLocked() : m_ready.front()->GetTime();
        return block;
    }
    boost::intrusive_ptr<const Conf::IFormatCodecAudio> GetFormatCodec() override { return m_format; }
    std::string GetName() const override { return m_dec.Path() + " (audio)"; }
    TAVRIX_IMPLEMENT_REFCOUNT(FfmpegAudioStream)

private:
    ~FfmpegAudioStream() override {
        av_channel_layout_uninit(&m_outLayout);
        av_channel_layout_uninit(&m_inLayout);
    }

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

    // The next decoded block with its time on the timeline (its own time
    // when it has none: right after the block before it).
    boost::intrusive_ptr<FfmpegAudioBlock> DecodeBlockLocked() {
        for (;;) {
            FramePtr f = m_dec.Next();
            if (!f) return nullptr;
            if (f->nb_samples <= 0) continue;
            PrepareResamplerLocked(f.get());
            const int room = swr_get_out_samples(m_swr.get(), f->nb_samples);
            std::vector<std::uint8_t> data(std::size_t(std::max(room, 0)) * m_frameBytes);
            std::uint8_t* out = data.data();
            const int got = swr_convert(m_swr.get(), &out, room, const_cast<const std::uint8_t**>(f->extended_data),
                                        f->nb_samples);
            if (got < 0) Fail(m_dec.Path(), "cannot convert the audio samples: " + AvError(got));
            if (got == 0) continue;
            data.resize(std::size_t(got) * m_frameBytes);
            int64 time = ToUs(f->best_effort_timestamp, m_dec.TimeBase());
            if (time != NoTime) time += m_timeline.Shift();
            else time = m_anchor != NoTime ? NextTimeLocked() : m_position;
            return new FfmpegAudioBlock(std::move(data), time, int64(got) * 1000000 / m_rate);
        }
    }

    // Where the next sample handed out starts: counted in samples from the
    // anchor, so that block times and sample counts agree exactly.
    int64 NextTimeLocked() const { return m_anchor + m_samples * 1000000 / m_rate; }
    int64 SamplesIn(int64 us) const { return us * m_rate / 1000000; }

    // Starts handing out sound at `at`; a first block starting later than
    // that (within the bound for holes) is preceded by silence.
    void StartAtLocked(int64 at, int64 firstBlock) {
        m_anchor = firstBlock - at > BreakGap(0) ? firstBlock : at;
        m_samples = 0;
    }

    void PushLocked(std::vector<std::uint8_t> data) {
        const int64 start = NextTimeLocked();
        m_samples += int64(data.size() / m_frameBytes);
        m_ready.push_back(new FfmpegAudioBlock(std::move(data), start, NextTimeLocked() - start));
    }

    // Adds a decoded block to what is handed out, keeping the sound
    // continuous: a block that follows on within the containers' rounding
    // (a millisecond, say) is taken as following exactly; a hole is filled
    // with silence and an overlap is cut off, up to a bound; beyond it the
    // block is re-timed to go on where the sound was.
    void QueueLocked(boost::intrusive_ptr<FfmpegAudioBlock> block) {
        // Sound decoded after a landing that found none (the decoder gave
        // more after it had said it was done) goes on from where the stream
        // stands.
        if (m_anchor == NoTime) StartAtLocked(m_position != NoTime ? m_position : block->GetTime(), block->GetTime());
        // A block lasts no longer than until the next one starts, plus a
        // bound: a damaged packet may decode to far more sound than its
        // time in the stream (a block header that says seconds where the
        // packets are milliseconds apart). The rest of the block before it,
        // still queued, is dropped and counted.
        if (m_backIsBlock && !m_ready.empty() && block->GetTime() > m_backStart &&
            NextTimeLocked() - block->GetTime() > kOverlongUs) {
            const FfmpegAudioBlock& back = *m_ready.back();
            const std::size_t have = back.GetSize() / m_frameBytes;
            const std::size_t drop = std::min<std::size_t>(have, std::size_t(SamplesIn(NextTimeLocked() - block->GetTime())));
            const std::uint8_t* d = back.GetData();
            const int64 start = back.GetTime();
            std::vector<std::uint8_t> kept(d, d + (have - drop) * m_frameBytes);
            m_ready.pop_back();
            m_samples -= int64(drop);
            if (!kept.empty()) m_ready.push_back(new FfmpegAudioBlock(std::move(kept), start, NextTimeLocked() - start));
            ++m_repairs;
        }
        m_backIsBlock = false;
        const int64 next = NextTimeLocked();
        const int64 gap = block->GetTime() - next;
        const std::size_t samples = block->GetSize() / m_frameBytes;
        std::size_t skip = 0;
        if (gap > 2000 && gap <= BreakGap(0)) {
            // Silence in blocks of at most a tenth of a second.
            for (int64 left = SamplesIn(gap); left > 0;) {
                const int64 n = std::min<int64>(left, std::max(1, m_rate / 10));
                PushLocked(std::vector<std::uint8_t>(std::size_t(n) * m_frameBytes, 0));
                left -= n;
            }
        } else if (gap < -2000 && -gap <= kBackBreakUs) {
            skip = std::size_t(SamplesIn(-gap));
            if (skip >= samples) {
                ++m_repairs;
                return;
            }
        } else if (gap > 2000 || gap < -2000) {
            m_timeline.Break(next, m_timeline.Shift() - gap);
            ++m_repairs;
        }
        const std::uint8_t* d = block->GetData();
        if (skip == 0) PushLocked(block->Samples());
        else PushLocked(std::vector<std::uint8_t>(d + skip * m_frameBytes, d + samples * m_frameBytes));
        m_backIsBlock = true;
        m_backStart = block->GetTime();
    }

    // Completes a pending seek: the next block starts at the target (or
    // where the sound starts, for a target before it); none is left for a
    // target at or after the end.
    void LandLocked() override {
        if (m_target == NoTime) return;
        const int64 target = std::max<int64>(m_target, 0);
        m_target = NoTime;
        m_ready.clear();
        m_backIsBlock = m_decodedAll = false;
        boost::intrusive_ptr<FfmpegAudioBlock> block;
        for (int attempt = 0;; ++attempt) {
            const bool fromStart = attempt >= 3 || target <= m_first;
            if (fromStart) {
                m_timeline.Rewind();
                m_dec.SeekBefore(NoTime);
            } else {
                m_dec.SeekBefore(m_timeline.ToStream(target - (attempt ? (int64(500000) << attempt) : 0)));
            }
            if (m_swr) swr_init(m_swr.get());
            m_anchor = NoTime;
            block = DecodeBlockLocked();
            if (fromStart || !block || block->GetTime() <= target) break;
        }
        while (block && block->GetTime() + block->GetDuration() <= target) block = DecodeBlockLocked();
        if (!block) {
            m_position = std::max(target, m_position);
            return;
        }
        if (block->GetTime() < target) {
            // Cut the block at the target, to the sample.
            const std::size_t samples = block->GetSize() / m_frameBytes;
            const std::size_t skip = std::min<std::size_t>(samples, std::size_t(SamplesIn(target - block->GetTime())));
            const std::uint8_t* d = block->GetData();
            const int64 time = block->GetTime() + int64(skip) * 1000000 / m_rate;
            block = new FfmpegAudioBlock(std::vector<std::uint8_t>(d + skip * m_frameBytes, d + samples * m_frameBytes),
                                         time, int64(samples - skip) * 1000000 / m_rate);
        }
        StartAtLocked(target, block->GetTime());
        QueueLocked(std::move(block));
        m_position = m_ready.empty() ? NextTimeLocked() : m_ready.front()->GetTime();
    }

    RefCountImpl m_refCount;
    int m_rate = 0;
    unsigned m_frameBytes = 4;        // bytes of one sample of every channel
    AVChannelLayout m_outLayout{};
    Conf::SampleInfo m_info;
    boost::intrusive_ptr<const Conf::IFormatCodecAudio> m_format;
    std::unique_ptr<SwrContext, SwrFree> m_swr;
    int m_inFormat = -1, m_inRate = 0;
    AVChannelLayout m_inLayout{};
    int64 m_first = 0;                // start of the first block
    boost::intrusive_ptr<FfmpegAudioBlock> m_firstBlock;  // decoded at opening, until SetOrigin queues it
    int64 m_anchor = NoTime;          // where the sound handed out since the last seek starts; NoTime: not yet known
    int64 m_samples = 0;              // samples queued since the anchor
    std::deque<boost::intrusive_ptr<FfmpegAudioBlock>> m_ready;  // continuous blocks, returned by the next reads
    bool m_backIsBlock = false;       // m_ready's last block is a decoded one (not silence), which began at m_backStart
    int64 m_backStart = NoTime;       // that block's own time on the timeline
    bool m_decodedAll = false;        // the decoder has nothing more since the last landing
    // How much longer than until the next block starts a block may last.
    static constexpr int64 kOverlongUs = 20000;
};

}  // namespace

MediaSource OpenMedia(const std::string& path, bool wantVideo, bool wantAudio, std::size_t frameCacheBytes) {
    OpenOptions options;
    options.video = wantVideo;
    options.audio = wantAudio;
    options.frameCacheBytes = frameCacheBytes;
    return OpenMedia(path, options);
}

MediaSource OpenMedia(const std::string& path, const OpenOptions& options) {
    const bool wantVideo = options.video, wantAudio = options.audio;
    MediaSource source;
    MediaInfo& info = source.info;
    info.path = path;
    {
        const auto format = OpenFormat(path, options);
        info.container = format->iformat->name;
        const int v = PickStream(format.get(), AVMEDIA_TYPE_VIDEO, nullptr);
        const int a = PickStream(format.get(), AVMEDIA_TYPE_AUDIO, nullptr);
        info.hasVideo = v >= 0;
        info.hasAudio = a >= 0;
        if (!info.hasVideo && !info.hasAudio) Fail(path, "no video or audio stream");
        if (info.hasVideo) {
            const AVStream* s = format->streams[v];
            info.videoCodec = avcodec_get_name(s->codecpar->codec_id);
            info.videoFrameCount = ListedFrames(format.get(), format->streams[v]);
        }
        if (info.hasAudio) info.audioCodec = avcodec_get_name(format->streams[a]->codecpar->codec_id);
    }
    if (wantVideo && !info.hasVideo && !(wantAudio && info.hasAudio)) Fail(path, "no video stream");
    if (wantAudio && !info.hasAudio && !(wantVideo && info.hasVideo)) Fail(path, "no audio stream");
    // One stream that cannot be played leaves the other to play alone, and
    // the note says so; the failure stands when nothing else is left.
    boost::intrusive_ptr<FfmpegVideoStream> video;
    boost::intrusive_ptr<FfmpegAudioStream> audio;
    std::string videoFailure;
    if (wantVideo && info.hasVideo) {
        try {
            video = new FfmpegVideoStream(path, options);
        } catch (const MediaError& e) {
            if (!(wantAudio && info.hasAudio) || e.ResourcesRanOut()) throw;
            videoFailure = e.what();
        }
    }
    if (wantAudio && info.hasAudio) {
        try {
            audio = new FfmpegAudioStream(path, options);
        } catch (const MediaError& e) {
            if (!video || e.ResourcesRanOut()) {
                if (!videoFailure.empty()) throw MediaError(videoFailure);
                throw;
            }
            info.note = std::string(e.what()) + ": playing the video alone";
        }
    }
    if (!videoFailure.empty()) info.note = videoFailure + ": playing the sound alone";
    // One timeline for both, starting at the earlier start.
    const int64 origin = video && audio ? std::min(video->FirstStreamTime(), audio->FirstStreamTime())
                         : video        ? video->FirstStreamTime()
                                        : audio->FirstStreamTime();
    info.startTime = origin;
    if (video) {
        video->SetOrigin(origin);
        const auto f = video->GetFormatCodec();
        info.width = f->GetWidth();
        info.height = f->GetHeight();
        info.frameRate = f->GetFrameRate();
        info.firstVideoTime = video->GetPosition();
        info.videoDuration = video->GetDuration();
        source.video = video;
    }
    if (audio) {
        audio->SetOrigin(origin);
        const auto s = audio->GetFormatCodec()->GetSampleInfo();
        info.sampleRate = s.GetSampleRate();
        info.channels = s.GetChannelCount();
        info.audioDuration = audio->GetDuration();
        source.audio = audio;
    }
    if (!videoFailure.empty()) info.hasVideo = false;
    if (!info.note.empty() && video) info.hasAudio = false;
    return source;
}

std::vector<std::int64_t> ScanVideoFrameTimes(const std::string& path, bool withAudio) {
    MediaSource source = OpenMedia(path, true, withAudio);
    // The video left out for the sound: its own failure, from a video-only open.
    if (!source.video) OpenMedia(path, true, false);
    if (!source.video) Fail(path, "no video stream");
    return ReadFrameTimes(*source.video);
}

std::vector<std::int64_t> ReadFrameTimes(Proc::IStreamVideo& video) {
    const int64 first = video.GetPosition();
    std::vector<int64> times;
    while (auto frame = video.ReadFrame()) times.push_back(frame->GetTime());
    int64 reached = 0;
    video.Seek(first, &reached);
    video.CompleteSeek();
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

std::uint64_t TimingRepairs(Proc::IStreamBase* stream) {
    auto* counter = dynamic_cast<RejectCounter*>(stream);
    return counter ? counter->TimingRepairs() : 0;
}


}  // namespace Media
}  // namespace Tavrix
