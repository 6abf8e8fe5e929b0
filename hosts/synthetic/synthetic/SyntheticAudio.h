// SPDX-License-Identifier: MIT
#pragma once
// A synthetic audio stream: blocks of a sine tone as interleaved signed
// 16-bit stereo at 48 kHz, generated as they are read. The phase follows the
// absolute sample number, so the tone is continuous across blocks and seeks.
// It plays at any playback rate with its pitch kept (Player::IAudioStreamRate):
// at rate r each block holds the same number of samples of the same tone,
// and covers r times as much media time.
//
// Threads: the audio renderer's thread reads (through the engine), the job
// worker seeks and sets the rate, any thread asks for position and duration.
// m_mutex guards the read position and the rate; blocks are immutable once
// built.
#include <mutex>
#include <vector>

#include "outside/media/Media.h"
#include "player/PlaybackRate.h"

namespace Tavrix {
namespace Synthetic {

using int64 = std::int64_t;

// One block of interleaved S16 samples, made at a playback rate (1: the
// plain sound).
class TAVRIX_PLAYER_SYNTHETIC_API AudioBlock final : public Proc::IDataAudio, public Player::IAudioBlockRate {
public:
    // A block starting at time, lasting duration (media time), holding data
    // made at rate.
    AudioBlock(int64 time, int64 duration, std::vector<std::uint8_t> data, double rate = 1.0)
        : m_time(time), m_duration(duration), m_data(std::move(data)), m_rate(rate) {}
    // The rate the block was made at: each sample stands for rate / 48000 s of media.
    double GetPlaybackRate() const override { return m_rate; }
    // The block's start time.
    int64 GetTime() const override { return m_time; }
    // The block's length.
    int64 GetDuration() const override { return m_duration; }
    const std::uint8_t* GetData() const override { return m_data.data(); }
    // The number of bytes.
    std::size_t GetSize() const override { return m_data.size(); }
    TAVRIX_IMPLEMENT_REFCOUNT(AudioBlock)

private:
    ~AudioBlock() override = default;
    RefCountImpl m_refCount;
    int64 m_time, m_duration;
    std::vector<std::uint8_t> m_data;
    double m_rate;
};

// A sine tone as an audio stream (48 kHz stereo S16). Called by the engine's
// job worker and the audio renderer's thread; one mutex guards the position.
// Raises nothing.
class TAVRIX_PLAYER_SYNTHETIC_API SyntheticAudioStream final : public Proc::IStreamAudio, public Player::IAudioStreamRate {
public:
    // Samples per second.
    static constexpr int kSampleRate = 48000;
    // Channels.
    static constexpr unsigned kChannels = 2;

    // durationUs of tone at frequencyHz, read in blocks of blockSamples
    // samples per channel (the last block may be shorter).
    SyntheticAudioStream(int64 durationUs, double frequencyHz = 440.0, unsigned blockSamples = 1024,
                         double amplitude = 0.25);

    boost::intrusive_ptr<Proc::IDataAudio> ReadData(int flags) override;
    boost::intrusive_ptr<const Conf::IFormatCodecAudio> GetFormatCodec() override { return m_format; }
    int64 GetDuration() override { return SampleTime(m_totalSamples); }
    // Time of the next sample to be read.
    int64 GetPosition() override;
    // Reading resumes at the sample that contains position.
    void Seek(int64 position, int64* reached) override;
    void CompleteSeek() override {}
    std::string GetName() const override { return "synthetic audio"; }
    // From the next block on, the tone at rate (0.25 to 4): the same
    // frequency, with media time advancing rate times as fast per sample.
    // False (nothing changes) outside that range.
    bool SetPlaybackRate(double rate) override;
    // The rate set last.
    double PlaybackRate();

    // Samples per channel in the whole stream.
    int64 TotalSamples() const { return m_totalSamples; }
    // Start time of sample n and the sample that contains time t.
    static int64 SampleTime(int64 n) { return n * 1000000 / kSampleRate; }
    // The sample that contains time t.
    static int64 SampleAt(int64 t) { return t <= 0 ? 0 : t * kSampleRate / 1000000; }
    TAVRIX_IMPLEMENT_REFCOUNT(SyntheticAudioStream)

private:
    ~SyntheticAudioStream() override = default;
    RefCountImpl m_refCount;
    const int64 m_totalSamples;
    const double m_frequency, m_amplitude;
    const unsigned m_blockSamples;
    const boost::intrusive_ptr<const Conf::IFormatCodecAudio> m_format;
    std::mutex m_mutex;
    // Guarded by m_mutex: the next media sample to read, the part of a
    // sample already covered beyond it (at a rate other than 1), the sample
    // number whose phase the next sample generated takes, and the rate.
    int64 m_next = 0;
    double m_fraction = 0.0;
    int64 m_phase = 0;
    double m_rate = 1.0;
};

}  // namespace Synthetic
}  // namespace Tavrix
