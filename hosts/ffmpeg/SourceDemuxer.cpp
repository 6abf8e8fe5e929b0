// SPDX-License-Identifier: MIT
// The source's one demuxer and its lanes (see Demuxer.h: SourceDemuxer).
#include "Demuxer.h"

#include <algorithm>
#include <cstring>

namespace Tavrix {
namespace Media {
namespace Layer {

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

}  // namespace Layer
}  // namespace Media
}  // namespace Tavrix
