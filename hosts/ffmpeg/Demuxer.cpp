// SPDX-License-Identifier: MIT
#include "Demuxer.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include <sys/stat.h>

extern "C" {
#include <libavutil/time.h>
}

#include "LogRouting.h"

namespace Tavrix {
namespace Media {
namespace Layer {

void SourceWatch::Arm() {
    m_deadline = av_gettime_relative() + m_timeout;
    m_expired = false;
}

int SourceWatch::Interrupted(void* opaque) {
    auto* watch = static_cast<SourceWatch*>(opaque);
    if (av_gettime_relative() < watch->m_deadline) return 0;
    watch->m_expired = true;
    return 1;
}

namespace {

// Refuses, before anything opens it, a path the layer cannot go back in:
// the streams share one demuxer that seeks back and forth (the length
// probe, a stream going back to where it stood), which a pipe or a socket
// cannot (and opening a pipe waits for a writer). Paths that are not files
// (URLs CheckProtocol let through) go on to the demuxer.
void CheckReadable(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return;
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)) return;
    if (S_ISDIR(st.st_mode)) Fail(path, "is a directory, not a media file", MediaErrorKind::NotMedia);
    Fail(path, std::string("is a ") + (S_ISFIFO(st.st_mode) ? "pipe" : "socket or other special file") +
                   ", not a regular file or a device (it cannot be read more than once)",
         MediaErrorKind::NotMedia);
}

// The protocols the demuxer may use, for what it opens itself too (a
// playlist's entries, the parts a protocol builds on). Local playback needs
// files only: the demuxer seeks, so a pipe could not be read.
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

// The protocols a network source may use: OpenOptions::protocolWhitelist
// (those of its entries this layer opens; file always), or all of them.
std::string NetworkWhitelist(const OpenOptions& options) {
    if (options.protocolWhitelist.empty()) return kNetworkWhitelist;
    std::string list = "file";
    std::size_t from = 0;
    while (from <= options.protocolWhitelist.size()) {
        std::size_t to = options.protocolWhitelist.find(',', from);
        if (to == std::string::npos) to = options.protocolWhitelist.size();
        const std::string name = options.protocolWhitelist.substr(from, to - from);
        if (IsNetworkProtocol(name) && (',' + list + ',').find(',' + name + ',') == std::string::npos) list += ',' + name;
        from = to + 1;
    }
    return list;
}

// Refuses, before anything connects, a path that names a protocol the
// options do not allow: a URL while network sources are off, a protocol
// this layer never opens (pipe:, udp:, ...), or one the options' whitelist
// leaves out.
void CheckProtocol(const std::string& path, const OpenOptions& options) {
    const char* found = avio_find_protocol_name(path.c_str());
    if (!found) return;  // no protocol of that name: the demuxer says so
    const std::string name = found;
    if (name == "file") return;
    if (IsNetworkProtocol(name) && !options.allowNetwork)
        Fail(path, "a network source (" + name + "), and network sources are not allowed",
             MediaErrorKind::InvalidArgument);
    if (!IsNetworkProtocol(name))
        Fail(path, "a source of the " + name + " protocol, which this layer does not open", MediaErrorKind::Unsupported);
    if ((',' + NetworkWhitelist(options) + ',').find(',' + name + ',') == std::string::npos)
        Fail(path, "a source of the " + name + " protocol, which the options' protocol whitelist leaves out",
             MediaErrorKind::InvalidArgument);
}

void InitNetwork() {
    static std::once_flag once;
    std::call_once(once, [] { avformat_network_init(); });
}

}  // namespace

FormatPtr OpenFormat(const std::string& path, const OpenOptions& options) {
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
    av_dict_set(&settings, "protocol_whitelist",
                options.allowNetwork ? NetworkWhitelist(options).c_str() : kLocalProtocols, 0);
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
            Fail(path, "the source sent nothing for " + SecondsText(closer.watch->TimeoutUs()) + " (opening it)",
                 MediaErrorKind::Network);
        if (r == AVERROR(ENOENT)) Fail(path, "no such file", MediaErrorKind::NotFound);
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
            if (kind)
                Fail(path, std::string("cannot read the ") + kind->name + " container (damaged or truncated file)",
                     MediaErrorKind::Damaged);
            Fail(path, "not a media file (no known container format)", MediaErrorKind::NotMedia);
        }
        // A server's answer: missing is missing; anything else of a network
        // source is the network's.
        if (closer.watch && r == AVERROR_HTTP_NOT_FOUND) Fail(path, "cannot open: " + AvError(r), MediaErrorKind::NotFound);
        Fail(path, "cannot open: " + AvError(r), closer.watch ? MediaErrorKind::Network : MediaErrorKind::Io);
    }
    std::unique_ptr<AVFormatContext, FormatCloser> format(raw, std::move(closer));
    if (format.get_deleter().watch) format.get_deleter().watch->Arm();
    r = avformat_find_stream_info(format.get(), nullptr);
    if (r == AVERROR(ENOMEM)) FailResources(path, "out of memory reading the stream information");
    if (r < 0 && format.get_deleter().watch && (format.get_deleter().watch->Expired() || r == AVERROR(ETIMEDOUT)))
        Fail(path, "the source sent nothing for " + SecondsText(format.get_deleter().watch->TimeoutUs()) +
                       " (reading the stream information)",
             MediaErrorKind::Network);
    if (r < 0) Fail(path, "cannot read the stream information: " + AvError(r), MediaErrorKind::Damaged);
    return format;
}

namespace {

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
}  // namespace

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

bool IsElementaryStream(const AVInputFormat* format) {
    static const char* const kRaw[] = {"mpegvideo", "h261", "h263", "h264", "hevc", "m4v", "cavsvideo",
                                       "vc1", "dirac", "avs2", "avs3", "vvc", "obu"};
    for (const char* name : kRaw)
        if (std::strcmp(format->name, name) == 0) return true;
    return false;
}

Demuxer::Demuxer(std::shared_ptr<SourceDemuxer> source, AVMediaType type) : m_source(std::move(source)) {
    m_index = m_source->Select(type, &m_codec);
    m_stream = m_source->Format()->streams[m_index];
}

}  // namespace Layer
}  // namespace Media
}  // namespace Tavrix
