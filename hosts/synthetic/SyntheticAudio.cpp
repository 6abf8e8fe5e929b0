// SPDX-License-Identifier: MIT
#include "synthetic/SyntheticAudio.h"

#include <algorithm>
#include <cmath>

namespace Tavrix {
namespace Synthetic {

SyntheticAudioStream::SyntheticAudioStream(int64 durationUs, double frequencyHz, unsigned blockSamples,
                                           double amplitude)
    : m_totalSamples(SampleAt(durationUs)), m_frequency(frequencyHz), m_amplitude(amplitude),
      m_blockSamples(std::max(1u, blockSamples)),
      m_format(new Conf::FormatCodecAudio(
          Conf::SampleInfo(Conf::SampleFormatS16, kSampleRate, Conf::ChannelLayoutStereo))) {}

boost::intrusive_ptr<Proc::IDataAudio> SyntheticAudioStream::ReadData(int /*flags*/) {
    int64 first, count;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_next >= m_totalSamples) return nullptr;
        first = m_next;
        count = std::min<int64>(m_blockSamples, m_totalSamples - first);
        m_next += count;
    }
    std::vector<std::uint8_t> data(std::size_t(count) * kChannels * 2);
    const double step = 2.0 * M_PI * m_frequency / kSampleRate;
    for (int64 i = 0; i < count; ++i) {
        const double phase = std::fmod(double(first + i) * step, 2.0 * M_PI);
        const auto sample = static_cast<std::int16_t>(std::lround(std::sin(phase) * m_amplitude * 32767.0));
        for (unsigned c = 0; c < kChannels; ++c) {
            const std::size_t at = (std::size_t(i) * kChannels + c) * 2;
            data[at] = std::uint8_t(std::uint16_t(sample) & 0xFF);  // little-endian
            data[at + 1] = std::uint8_t(std::uint16_t(sample) >> 8);
        }
    }
    return new AudioBlock(SampleTime(first), SampleTime(first + count) - SampleTime(first), std::move(data));
}

int64 SyntheticAudioStream::GetPosition() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return SampleTime(m_next);
}

void SyntheticAudioStream::Seek(int64 position, int64* reached) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_next = std::min(SampleAt(position), m_totalSamples);
    if (reached) *reached = SampleTime(m_next);
}

}  // namespace Synthetic
}  // namespace Tavrix
