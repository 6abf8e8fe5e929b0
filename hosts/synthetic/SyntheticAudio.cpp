// SPDX-License-Identifier: MIT
#include "synthetic/SyntheticAudio.h"

#include <algorithm>
#include <cmath>

namespace Tavrix {
namespace Synthetic {

// Generates a sine tone as 16-bit stereo blocks, with the media position counted in samples.
// ReadData reserves its range of samples under m_mutex and synthesizes them after releasing it, so
// Seek, SetPlaybackRate and GetPosition are not held up by the sine loop. Position and tone phase
// are counted separately: the position advances by rate media samples per generated sample, the
// phase by one, which keeps the pitch constant at any rate.
SyntheticAudioStream::SyntheticAudioStream(int64 durationUs, double frequencyHz, unsigned blockSamples,
                                           double amplitude)
    : m_totalSamples(SampleAt(durationUs)), m_frequency(frequencyHz), m_amplitude(amplitude),
      m_blockSamples(std::max(1u, blockSamples)),
      m_format(new Conf::FormatCodecAudio(
          Conf::SampleInfo(Conf::SampleFormatS16, kSampleRate, Conf::ChannelLayoutStereo))) {}

boost::intrusive_ptr<Proc::IDataAudio> SyntheticAudioStream::ReadData(int /*flags*/) {
    int64 first, count, phase, end;
    double rate;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_next >= m_totalSamples) return nullptr;
        first = m_next;
        rate = m_rate;
        // A fraction left from another rate keeps even rate 1.0 on the general path until a seek
        // or the end of the media clears it.
        if (rate == 1.0 && m_fraction == 0.0) {
            count = std::min<int64>(m_blockSamples, m_totalSamples - first);
            m_next += count;
        } else {
            // Each sample generated covers rate media samples: the block
            // holds as many samples as fit in what is left of the media.
            const double left = double(m_totalSamples - first) - m_fraction;
            // Rounded up so the last partial step is still covered: 1000 media samples left at
            // rate 1.5 need 667 generated ones. At least one sample is made, so the block is not
            // empty.
            count = std::max<int64>(1, std::min<int64>(m_blockSamples, int64(std::ceil(left / rate))));
            const double reached = std::min(double(first) + m_fraction + double(count) * rate, double(m_totalSamples));
            // The whole part moves the position and the rest is carried over, so rounding does not
            // build up across blocks: from 0, 101 samples at rate 1.5 reach 151.5, giving m_next
            // 151 and m_fraction 0.5.
            m_next = std::min(int64(std::floor(reached)), m_totalSamples);
            m_fraction = m_next >= m_totalSamples ? 0.0 : reached - double(m_next);
        }
        // The tone goes on sample by sample whatever the rate: same pitch.
        phase = m_phase;
        m_phase += count;
        end = m_next;
    }
    std::vector<std::uint8_t> data(std::size_t(count) * kChannels * 2);
    const double step = 2.0 * M_PI * m_frequency / kSampleRate;
    for (int64 i = 0; i < count; ++i) {
        // The angle comes from the integer phase, not from a running sum, so blocks join without a
        // click or accumulated error.
        const double angle = std::fmod(double(phase + i) * step, 2.0 * M_PI);
        const auto sample = static_cast<std::int16_t>(std::lround(std::sin(angle) * m_amplitude * 32767.0));
        for (unsigned c = 0; c < kChannels; ++c) {
            const std::size_t at = (std::size_t(i) * kChannels + c) * 2;
            data[at] = std::uint8_t(std::uint16_t(sample) & 0xFF);  // little-endian
            data[at + 1] = std::uint8_t(std::uint16_t(sample) >> 8);
        }
    }
    if (rate == 1.0)
        return new AudioBlock(SampleTime(first), SampleTime(first + count) - SampleTime(first), std::move(data));
    // Here the length is the media time covered, not the time the samples take to sound, and the
    // block carries its rate along.
    return new AudioBlock(SampleTime(first), SampleTime(end) - SampleTime(first), std::move(data), rate);
}

bool SyntheticAudioStream::SetPlaybackRate(double rate) {
    // Written as a negated range test so that NaN is refused too.
    if (!(rate >= Player::kMinPlaybackRate && rate <= Player::kMaxPlaybackRate)) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rate = rate;
    return true;
}

double SyntheticAudioStream::PlaybackRate() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_rate;
}

int64 SyntheticAudioStream::GetPosition() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return SampleTime(m_next);
}

void SyntheticAudioStream::Seek(int64 position, int64* reached) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_next = std::min(SampleAt(position), m_totalSamples);
    m_fraction = 0.0;
    // Ties the phase to the position, so a given position yields the same tone at rate 1 after a
    // seek as when played from the start.
    m_phase = m_next;
    if (reached) *reached = SampleTime(m_next);
}

}  // namespace Synthetic
}  // namespace Tavrix
