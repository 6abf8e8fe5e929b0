// SPDX-License-Identifier: MIT
#include "VideoStream.h"

#include <algorithm>
#include <deque>

extern "C" {
#include <libswscale/swscale.h>
}

#include "FrameCache.h"

namespace Tavrix {
namespace Media {
namespace Layer {
namespace {

struct SwsFree {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};

boost::rational<int64> GuessRate(AVFormatContext* format, AVStream* stream) {
    AVRational rate = av_guess_frame_rate(format, stream, nullptr);
    // No rate, or one slower than a frame a minute (a damaged header: it
    // would make every frame last for years and every jump look regular).
    if (rate.num <= 0 || rate.den <= 0 || int64(rate.num) * 60 < int64(rate.den)) rate = AVRational{25, 1};
    return boost::rational<int64>(rate.num, rate.den);
}

// The longest time between two key frames that the container's own index
// lists (MP4's, AVI's), in the stream's time base; 0 when it lists none,
// or when the index is only what the demuxer read so far.
int64 LongestGroup(AVFormatContext* format, AVStream* stream) {
    if (format->iformat->flags & AVFMT_GENERIC_INDEX) return 0;
    const int count = avformat_index_get_entries_count(stream);
    int64 last = AV_NOPTS_VALUE, longest = 0;
    for (int i = 0; i < count; ++i) {
        const AVIndexEntry* e = avformat_index_get_entry(stream, i);
        if (!e || !(e->flags & AVINDEX_KEYFRAME) || e->timestamp == AV_NOPTS_VALUE) continue;
        if (last != AV_NOPTS_VALUE) longest = std::max(longest, e->timestamp - last);
        last = e->timestamp;
    }
    if (last != AV_NOPTS_VALUE && stream->duration != AV_NOPTS_VALUE && stream->duration > 0)
        longest = std::max(longest, (stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0) + stream->duration - last);
    return longest;
}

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

// The video stream: decoded frames re-timed onto the timeline (strictly
// forward, breaks re-timed, times snapped to the rate's grid), exact
// landings, and landings served from the frame cache. Threads: as for every
// DecodedStream; m_mutex guards the input, the frame cache and every field
// below it.
class FfmpegVideoStream final : public LayerVideoStream {
public:
    FfmpegVideoStream(std::shared_ptr<SourceDemuxer> source, const OpenOptions& options)
        : LayerVideoStream(source, AVMEDIA_TYPE_VIDEO, options), m_cache(options.frameCacheBytes) {
        m_rate = GuessRate(m_dec.Format(), m_dec.Stream());
        m_nominal = std::max<int64>(1, int64(1000000 * m_rate.denominator() / m_rate.numerator()));
        m_countFrames = IsElementaryStream(m_dec.Format()->iformat);
        m_duration = m_dec.Length();
        FillLocked(2);
        if (m_ahead.empty()) Fail(m_dec.Path(), "the video stream has no decodable frame");
        RateFromTimesLocked();
        m_format = new Conf::FormatCodecVideo(unsigned(m_dec.Codec()->width), unsigned(m_dec.Codec()->height), m_rate);
        m_first = m_position = m_ahead.front().start;
        if (m_duration <= m_first) m_duration = 0;
        if (options.reservePictures) ReservePicturesLocked();
    }

    int64 FirstStreamTime() override {
        Guard lock(*this);
        return m_first;
    }
    void SetOrigin(int64 origin) override {
        Guard lock(*this);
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
        Guard lock(*this);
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
    FrameCacheStats CacheStats() override {
        Guard lock(*this);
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
        // A landing soon after the open: what is still to reserve, it makes
        // itself as it decodes (the reserved pictures are its to use).
        m_dec.Pictures().StopReserving();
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
            if (!ref) FailResources(m_dec.Path(), "out of memory");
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

    // The pictures a landing keeps in the cache (the group of pictures it
    // decodes, and the reads that grow the cache after it) are made ahead,
    // in the background, besides those the decoder holds now: a landing
    // would otherwise make them as it decodes, in memory the process has
    // never written, a page fault for every 4 kB. Within the cache's budget.
    void ReservePicturesLocked() {
        FramePool& pictures = m_dec.Pictures();
        const std::size_t bytes = pictures.PictureBytes();
        if (bytes == 0 || m_cache.Budget() < bytes) return;
        const int64 group = ToUs(LongestGroup(m_dec.Format(), m_dec.Stream()), m_dec.TimeBase());
        // Without an index of the container's own: groups of up to 2 s.
        const int64 groupUs = group > 0 ? group : kUnknownGroupUs;
        const std::size_t frames = std::size_t(std::min<int64>(groupUs / m_nominal + 1, 100000)) + kGrowingReads;
        pictures.Reserve(pictures.Pictures() + std::min(frames, m_cache.Budget() / bytes));
    }

    FramePtr ToI420(FramePtr frame) {
        if (frame->format == AV_PIX_FMT_YUV420P || frame->format == AV_PIX_FMT_YUVJ420P) return frame;
        m_sws.reset(sws_getCachedContext(m_sws.release(), frame->width, frame->height, AVPixelFormat(frame->format),
                                         frame->width, frame->height, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr,
                                         nullptr, nullptr));
        FramePtr out(av_frame_alloc());
        if (!m_sws || !out) Fail(m_dec.Path(), "cannot convert the video frames to I420", MediaErrorKind::Unsupported);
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
    static constexpr int64 kUnknownGroupUs = 2000000;    // a group's length where the index does not say
    FrameCache m_cache;
    long m_cursor = -1;               // index in m_cache of the next frame to read; -1: read from the decoder
    int m_readsSinceLanding = 0;
    bool m_keepReads = false;         // frames read from the decoder join the cache
    FrameCacheStats m_stats;
};

}  // namespace

boost::intrusive_ptr<LayerVideoStream> OpenVideoStream(std::shared_ptr<SourceDemuxer> source, const OpenOptions& options) {
    return new FfmpegVideoStream(std::move(source), options);
}

}  // namespace Layer
}  // namespace Media
}  // namespace Tavrix
