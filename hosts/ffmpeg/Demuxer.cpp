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

namespace {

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

}  // namespace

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

SourceDemuxer::SourceDemuxer(const std::string& path, const OpenOptions& options, std::size_t queuePackets)
    : m_path(path), m_format(OpenFormat(path, options)), m_scratch(av_packet_alloc()), m_queuePackets(queuePackets) {
    if (!m_scratch) FailResources(path, "out of memory for a packet");
    // Only the streams selected are read.
    for (unsigned i = 0; i < m_format->nb_streams; ++i) m_format->streams[i]->discard = AVDISCARD_ALL;
}

int SourceDemuxer::Select(AVMediaType type, const AVCodec** codec) {
    std::lock_guard<std::mutex> lock(m_mutex);
    const int index = PickStream(m_format.get(), type, codec);
    if (index == AVERROR_STREAM_NOT_FOUND)
        Fail(m_path, std::string("no ") + KindName(type) + " stream", MediaErrorKind::Unsupported);
    if (index < 0 || !*codec)
        Fail(m_path,
             std::string("no decoder for the ") + KindName(type) + " stream" +
                 (index >= 0 ? " (" + std::string(avcodec_get_name(m_format->streams[index]->codecpar->codec_id)) + ")"
                             : std::string()),
             MediaErrorKind::Unsupported);
    if (LaneOf(index)) return index;
    m_format->streams[index]->discard = AVDISCARD_DEFAULT;
    Lane lane;
    lane.index = index;
    lane.type = type;
    // Not read yet: its first read goes to the start (the demuxer may stand
    // anywhere by then).
    lane.attached = false;
    lane.mark.redo = [this, index](AVFormatContext*) { return SeekToStartLocked(index, nullptr); };
    lane.delivered = lane.mark;
    m_lanes.push_back(std::move(lane));
    return index;
}

void SourceDemuxer::Release(int index) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_lanes.begin(); it != m_lanes.end(); ++it) {
        if (it->index != index) continue;
        m_lanes.erase(it);
        m_format->streams[index]->discard = AVDISCARD_ALL;
        return;
    }
}

SourceDemuxer::Lane* SourceDemuxer::LaneOf(int index) {
    for (Lane& l : m_lanes)
        if (l.index == index) return &l;
    return nullptr;
}

void SourceDemuxer::ArmLocked() {
    if (const auto& watch = m_format.get_deleter().watch) watch->Arm();
}

std::uint64_t SourceDemuxer::Seeks() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_seeks;
}

SourceDemuxer::Mark SourceDemuxer::PacketMark(const AVPacket* p) {
    Mark m;
    m.packet = true;
    m.dts = p->dts;
    m.pts = p->pts;
    m.pos = p->pos;
    return m;
}

bool SourceDemuxer::Matches(const Mark& m, const AVPacket* p) {
    if (m.pos >= 0 && p->pos >= 0 && m.pos != p->pos) return false;
    return p->dts == m.dts && p->pts == m.pts;
}

// The packet comes after the mark in decoding order.
bool SourceDemuxer::Past(const Mark& m, const AVPacket* p) {
    if (m.dts != AV_NOPTS_VALUE && p->dts != AV_NOPTS_VALUE) return p->dts > m.dts;
    if (m.pos >= 0 && p->pos >= 0) return p->pos > m.pos;
    return false;
}

void SourceDemuxer::Enqueue(Lane& lane, AVPacket* p) {
    if (lane.queue.size() >= m_queuePackets || lane.bytes + std::size_t(std::max(p->size, 0)) > kQueueBytes) {
        // Overflowed: the lane starts again from what it handed out.
        lane.queue.clear();
        lane.bytes = 0;
        lane.attached = false;
        lane.mark = lane.delivered;
        av_packet_unref(p);
        return;
    }
    PacketPtr kept(av_packet_alloc());
    if (!kept) FailResources(m_path, "out of memory for a packet");
    lane.mark = PacketMark(p);
    lane.bytes += std::size_t(std::max(p->size, 0));
    av_packet_move_ref(kept.get(), p);
    lane.queue.push_back(std::move(kept));
}

int SourceDemuxer::Read(int index, AVPacket* packet) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ArmLocked();
    Lane* lane = LaneOf(index);
    if (!lane->queue.empty()) {
        PacketPtr p = std::move(lane->queue.front());
        lane->queue.pop_front();
        lane->bytes -= std::size_t(std::max(p->size, 0));
        lane->delivered = PacketMark(p.get());
        av_packet_move_ref(packet, p.get());
        return 0;
    }
    if (!lane->attached) RepositionLocked(*lane);
    for (;;) {
        const int r = av_read_frame(m_format.get(), packet);
        if (r < 0) {
            CheckSourceLocked(*lane);
            return r;
        }
        if (packet->stream_index == index) {
            lane->mark = lane->delivered = PacketMark(packet);
            return 0;
        }
        Lane* other = LaneOf(packet->stream_index);
        if (other && other->attached) {
            Enqueue(*other, packet);
            continue;
        }
        // A detached lane attaches again once its last packet passes by.
        if (other && other->mark.packet && Matches(other->mark, packet)) other->attached = true;
        av_packet_unref(packet);
    }
}

// Goes back to where the lane stands: the seek that put it there, or the
// key frame before its last packet and on past that packet. The other lanes
// are detached (those whose last packet passes by attach again).
void SourceDemuxer::RepositionLocked(Lane& lane) {
    ++m_seeks;
    for (Lane& l : m_lanes)
        if (&l != &lane) l.attached = false;
    lane.attached = true;
    if (!lane.mark.packet) {
        if (lane.mark.redo(m_format.get()) < 0) SeekToStartLocked(lane.index, nullptr);
        return;
    }
    const AVStream* s = m_format->streams[lane.index];
    const Mark mark = lane.mark;
    const int64 at = mark.dts != AV_NOPTS_VALUE ? mark.dts : mark.pts;
    for (int attempt = 0; attempt < 4; ++attempt) {
        for (Lane& l : m_lanes)
            if (&l != &lane) l.attached = false;
        if (attempt < 3) {
            if (at == AV_NOPTS_VALUE) continue;
            const int64 back = attempt == 0 ? 0 : FromUs(int64(1000000) << (attempt - 1), s->time_base);
            if (av_seek_frame(m_format.get(), lane.index, at - back, AVSEEK_FLAG_BACKWARD) < 0) continue;
        } else if (SeekToStartLocked(lane.index, nullptr) < 0) {
            return;
        }
        AVPacket* p = m_scratch.get();
        for (;;) {
            if (av_read_frame(m_format.get(), p) < 0) {
                // The data ends before the mark: the lane stands at its end.
                if (attempt == 3) return;
                break;
            }
            if (p->stream_index == lane.index) {
                const bool found = Matches(mark, p), beyond = !found && Past(mark, p);
                av_packet_unref(p);
                if (found) return;  // the next packet read is the lane's next one
                if (beyond) break;  // the seek landed after the mark: further back
                continue;
            }
            Lane* other = LaneOf(p->stream_index);
            if (other && other->attached) {
                Enqueue(*other, p);
                continue;
            }
            if (other && other->mark.packet && Matches(other->mark, p)) other->attached = true;
            av_packet_unref(p);
        }
    }
}

int64 SourceDemuxer::Length(int index) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ArmLocked();
    const AVStream* s = m_format->streams[index];
    const int64 declared = StreamEnd(m_format.get(), m_format->streams[index]);
    const char* protocol = avio_find_protocol_name(m_path.c_str());
    if (declared <= 0 || !protocol || std::strcmp(protocol, "file") != 0 ||
        (m_format->iformat->flags & (AVFMT_TS_DISCONT | AVFMT_NOTIMESTAMPS)) || !m_format->pb ||
        !(m_format->pb->seekable & AVIO_SEEKABLE_NORMAL))
        return declared;
    // The probe moves the demuxer: every lane goes back to where it stood.
    ++m_seeks;
    for (Lane& l : m_lanes) l.attached = false;
    if (av_seek_frame(m_format.get(), index, FromUs(declared, s->time_base), AVSEEK_FLAG_BACKWARD) < 0)
        return declared;
    constexpr int kTailPackets = 4096;
    int64 end = NoTime;
    bool atEnd = false;
    AVPacket* p = m_scratch.get();
    for (int n = 0; n < kTailPackets && !atEnd; ++n) {
        const int r = av_read_frame(m_format.get(), p);
        if (r == AVERROR(ENOMEM))
            FailResources(m_path, std::string("out of memory reading the ") + KindName(s->codecpar->codec_type) + " stream");
        if (r < 0) {
            atEnd = r == AVERROR_EOF || avio_feof(m_format->pb);
            if (!atEnd) break;
            continue;
        }
        if (p->stream_index == index && p->pts != AV_NOPTS_VALUE)
            end = std::max(end, ToUs(p->pts + std::max<int64>(p->duration, 0), s->time_base));
        av_packet_unref(p);
    }
    if (!atEnd || end == NoTime || end >= declared) return declared;
    const int64 start = s->start_time != AV_NOPTS_VALUE ? ToUs(s->start_time, s->time_base) : 0;
    return std::max(end, start + 1);
}

void SourceDemuxer::SoughtLocked(Lane& lane, std::function<int(AVFormatContext*)> redo) {
    ++m_seeks;
    for (Lane& l : m_lanes)
        if (&l != &lane) l.attached = false;
    lane.queue.clear();
    lane.bytes = 0;
    lane.attached = true;
    lane.mark = Mark{};
    lane.mark.redo = std::move(redo);
    lane.delivered = lane.mark;
}

void SourceDemuxer::SeekBefore(int index, int64 t) {
    std::lock_guard<std::mutex> lock(m_mutex);
    ArmLocked();
    Lane& lane = *LaneOf(index);
    const AVStream* s = m_format->streams[index];
    int r = -1;
    std::function<int(AVFormatContext*)> redo;
    if (t != NoTime) {
        const int64 ts = FromUs(t, s->time_base);
        if (s->start_time == AV_NOPTS_VALUE || ts > s->start_time) {
            r = av_seek_frame(m_format.get(), index, ts, AVSEEK_FLAG_BACKWARD);
            if (r >= 0) {
                redo = [index, ts](AVFormatContext* f) { return av_seek_frame(f, index, ts, AVSEEK_FLAG_BACKWARD); };
            } else {
                r = avformat_seek_file(m_format.get(), index, INT64_MIN, ts, ts, 0);
                if (r >= 0)
                    redo = [index, ts](AVFormatContext* f) { return avformat_seek_file(f, index, INT64_MIN, ts, ts, 0); };
            }
        }
    }
    if (r < 0) r = SeekToStartLocked(index, &redo);
    if (r < 0)
        Fail(m_path,
             std::string("seeking the ") + KindName(lane.type) + " stream to " + SecondsText(t == NoTime ? 0 : t) +
                 " failed: " + AvError(r),
             m_format.get_deleter().watch ? MediaErrorKind::Network : MediaErrorKind::Io);
    SoughtLocked(lane, std::move(redo));
}

void SourceDemuxer::TimedOut(int index) {
    const auto& watch = m_format.get_deleter().watch;
    std::lock_guard<std::mutex> lock(m_mutex);
    Fail(m_path,
         "the source sent nothing for " + SecondsText(watch ? watch->TimeoutUs() : 0) + " (reading the " +
             KindName(LaneOf(index)->type) + " stream)",
         MediaErrorKind::Network);
}

// A read of a network source that failed: the server went silent or the
// connection broke. The demuxer would take that for the end of the data.
void SourceDemuxer::CheckSourceLocked(const Lane& lane) {
    const auto& watch = m_format.get_deleter().watch;
    if (!watch) return;
    const int io = m_format->pb ? m_format->pb->error : 0;
    const std::string what = std::string(" (reading the ") + KindName(lane.type) + " stream)";
    if (watch->Expired() || io == AVERROR_EXIT || io == AVERROR(ETIMEDOUT))
        Fail(m_path, "the source sent nothing for " + SecondsText(watch->TimeoutUs()) + what, MediaErrorKind::Network);
    if (io < 0 && io != AVERROR_EOF) Fail(m_path, "the source failed: " + AvError(io) + what, MediaErrorKind::Network);
}

// The first packet. Transport and program streams seek by decoding times,
// and the first key frame's lies before the first presentation time: a seek
// to that time lands after the key frame. They go back to their first byte
// instead. `redo`, when given, receives how to make the same seek again.
int SourceDemuxer::SeekToStartLocked(int index, std::function<int(AVFormatContext*)>* redo) {
    auto attempt = [index](AVFormatContext* f) {
        const AVStream* s = f->streams[index];
        if ((f->iformat->flags & AVFMT_TS_DISCONT) && !(f->iformat->flags & AVFMT_NO_BYTE_SEEK)) {
            const int r = av_seek_frame(f, -1, 0, AVSEEK_FLAG_BYTE | AVSEEK_FLAG_BACKWARD);
            if (r >= 0) return r;
        }
        const int64 ts = s->start_time != AV_NOPTS_VALUE ? s->start_time : 0;
        int r = av_seek_frame(f, index, ts, AVSEEK_FLAG_BACKWARD);
        if (r < 0) r = avformat_seek_file(f, index, INT64_MIN, ts, ts, 0);
        if (r < 0) r = av_seek_frame(f, index, ts, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY);
        return r;
    };
    if (redo) *redo = attempt;
    return attempt(m_format.get());
}

Demuxer::Demuxer(std::shared_ptr<SourceDemuxer> source, AVMediaType type) : m_source(std::move(source)) {
    m_index = m_source->Select(type, &m_codec);
    m_stream = m_source->Format()->streams[m_index];
}

}  // namespace Layer
}  // namespace Media
}  // namespace Tavrix
