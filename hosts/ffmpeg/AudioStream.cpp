// SPDX-License-Identifier: MIT
#include "AudioStream.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <memory>
#include <vector>

#include "AudioConversion.h"
#include "player/PlaybackRate.h"

namespace Tavrix {
namespace Media {
namespace Layer {
namespace {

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

// A block of S16 interleaved samples made at a playback rate other than 1:
// its media-time span holds 1/rate as many samples. Immutable.
class FfmpegRateBlock final : public Proc::IDataAudio, public Player::IAudioBlockRate {
public:
    FfmpegRateBlock(std::vector<std::uint8_t> data, int64 time, int64 duration, double rate)
        : m_data(std::move(data)), m_time(time), m_duration(duration), m_rate(rate) {}
    int64 GetTime() const override { return m_time; }
    int64 GetDuration() const override { return m_duration; }
    const std::uint8_t* GetData() const override { return m_data.data(); }
    std::size_t GetSize() const override { return m_data.size(); }
    double GetPlaybackRate() const override { return m_rate; }
    TAVRIX_IMPLEMENT_REFCOUNT(FfmpegRateBlock)

private:
    ~FfmpegRateBlock() override = default;
    RefCountImpl m_refCount;
    const std::vector<std::uint8_t> m_data;
    const int64 m_time, m_duration;
    const double m_rate;
};

// The audio stream: decoded frames through the conversion stage, then the
// continuity arithmetic (silence for holes, overlaps cut, breaks re-timed)
// and exact landings, then at a playback rate other than 1 the tempo stage.
// Threads: as for every DecodedStream (SetPlaybackRate from the engine's
// job worker); m_mutex guards the input, both stages and every field below.
class FfmpegAudioStream final : public LayerAudioStream, public Player::IAudioStreamRate {
public:
    FfmpegAudioStream(std::shared_ptr<SourceDemuxer> source, const OpenOptions& options)
        : LayerAudioStream(source, AVMEDIA_TYPE_AUDIO, options), m_convert(m_dec.Path(), m_dec.Codec()) {
        m_rate = m_convert.Rate();
        m_frameBytes = m_convert.FrameBytes();
        m_info = m_convert.Info();
        m_format = new Conf::FormatCodecAudio(m_info);
        m_duration = m_dec.Length();
        m_firstBlock = DecodeBlockLocked();
        if (!m_firstBlock) Fail(m_dec.Path(), "the audio stream has no decodable samples");
        m_first = m_position = m_firstBlock->GetTime();
        m_tempo.reset(new TempoStage(m_dec.Path(), 1.0, m_rate, m_convert.Layout()));
    }

    bool SetPlaybackRate(double rate) override {
        if (!(rate >= Player::kMinPlaybackRate && rate <= Player::kMaxPlaybackRate)) return false;
        Guard lock(*this);
        m_wantRate = rate;
        return true;
    }

    int64 FirstStreamTime() override {
        Guard lock(*this);
        return m_first;
    }
    // The sound starts at the origin: silence comes first where the stream
    // starts later than the picture.
    void SetOrigin(int64 origin) override {
        Guard lock(*this);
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
        Guard lock(*this);
        LandLocked();
        for (;;) {
            if (m_wantRate != m_tempo->Rate()) {
                // The run at the old rate ends where the sound not yet
                // through the stage starts; what the filter held comes out
                // first, at the old rate.
                std::vector<std::uint8_t> rest = m_tempo->Drain();
                const double old = m_tempo->Rate();
                const int64 end = m_ready.empty() ? m_position : m_ready.front()->GetTime();
                m_tempo.reset(new TempoStage(m_dec.Path(), m_wantRate, m_rate, m_convert.Layout()));
                boost::intrusive_ptr<Proc::IDataAudio> tail = RunBlockLocked(std::move(rest), old, end);
                m_runStart = NoTime;
                if (tail) return tail;
            }
            // At rate 1 the blocks go out as they are.
            if (m_tempo->Rate() == 1.0) return NextBlockLocked();
            boost::intrusive_ptr<FfmpegAudioBlock> in = NextBlockLocked();
            if (!in) {
                boost::intrusive_ptr<Proc::IDataAudio> tail = RunBlockLocked(m_tempo->Drain(), m_tempo->Rate(), m_position);
                m_runStart = NoTime;
                return tail;
            }
            if (m_runStart == NoTime) {
                m_runStart = m_runEnd = in->GetTime();
                m_runSamples = 0;
            }
            boost::intrusive_ptr<Proc::IDataAudio> out =
                RunBlockLocked(m_tempo->Push(in->Samples()), m_tempo->Rate(), NoTime);
            if (out) return out;
        }
    }
    // A block of the tempo stage's output: its media time counted in the
    // run's output samples at the run's rate, so that block times follow
    // on exactly; `end`, when known, is where the run ends (its last block
    // reaches there).
    boost::intrusive_ptr<Proc::IDataAudio> RunBlockLocked(std::vector<std::uint8_t> data, double rate, int64 end) {
        if (data.empty() || m_runStart == NoTime) return nullptr;
        const int64 start = m_runEnd;
        m_runSamples += int64(data.size() / m_frameBytes);
        m_runEnd = m_runStart + int64(std::llround(double(m_runSamples) * 1000000.0 * rate / m_rate));
        if (end != NoTime && end > start) m_runEnd = end;
        return new FfmpegRateBlock(std::move(data), start, std::max<int64>(m_runEnd - start, 1), rate);
    }

    // The next block of continuous sound at rate 1.
    boost::intrusive_ptr<FfmpegAudioBlock> NextBlockLocked() {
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

public:
    boost::intrusive_ptr<const Conf::IFormatCodecAudio> GetFormatCodec() override { return m_format; }
    std::string GetName() const override { return m_dec.Path() + " (audio)"; }
    TAVRIX_IMPLEMENT_REFCOUNT(FfmpegAudioStream)

private:
    ~FfmpegAudioStream() override = default;

    // The next decoded block with its time on the timeline (its own time
    // when it has none: right after the block before it).
    boost::intrusive_ptr<FfmpegAudioBlock> DecodeBlockLocked() {
        for (;;) {
            FramePtr f = m_dec.Next();
            if (!f) return nullptr;
            if (f->nb_samples <= 0) continue;
            std::vector<std::uint8_t> data = m_convert.Convert(f.get());
            const int got = int(data.size() / m_frameBytes);
            if (got == 0) continue;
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
            m_convert.Reset();
            m_anchor = NoTime;
            block = DecodeBlockLocked();
            if (fromStart || !block || block->GetTime() <= target) break;
        }
        while (block && block->GetTime() + block->GetDuration() <= target) block = DecodeBlockLocked();
        // No sound of before the seek stays in the tempo stage.
        m_tempo->Reset();
        m_runStart = NoTime;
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
    SampleConverter m_convert;        // the conversion stage
    int m_rate = 0;
    unsigned m_frameBytes = 4;        // bytes of one sample of every channel
    Conf::SampleInfo m_info;
    boost::intrusive_ptr<const Conf::IFormatCodecAudio> m_format;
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
    std::unique_ptr<TempoStage> m_tempo;  // the tempo stage, at the rate it runs at
    double m_wantRate = 1.0;          // the rate the next block read is to be at
    int64 m_runStart = NoTime;        // media time the run through the tempo stage began at; NoTime: none yet
    int64 m_runEnd = NoTime;          // where the run's last block handed out ends
    int64 m_runSamples = 0;           // samples the run has handed out
};

}  // namespace

boost::intrusive_ptr<LayerAudioStream> OpenAudioStream(std::shared_ptr<SourceDemuxer> source, const OpenOptions& options) {
    return new FfmpegAudioStream(std::move(source), options);
}

}  // namespace Layer
}  // namespace Media
}  // namespace Tavrix
