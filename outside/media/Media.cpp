// SPDX-License-Identifier: MIT
#include "outside/media/Media.h"

namespace Tavrix {
namespace Conf {

// The channel count is the number of set bits in the mask: ChannelLayout5Point1 is 0x3F, so six
// channels, and ChannelLayoutNone gives 0.
void SampleInfo::Init(SampleFormats format, int sampleRate, ChannelLayout layout) {
    m_format = format;
    m_sampleRate = sampleRate;
    m_layout = layout;
    m_channelCount = static_cast<std::uint8_t>(__builtin_popcountll(static_cast<unsigned long long>(layout)));
}

unsigned SampleInfo::GetBytesPerSample() const {
    switch (m_format) {
        case SampleFormatU8: return 1;
        case SampleFormatS16: return 2;
        case SampleFormatS32: return 4;
        case SampleFormatFloat: return 4;
        case SampleFormatDouble: return 8;
        // SampleFormatUnknown (-1) ends here, so a caller dividing by the result must check for 0.
        default: return 0;
    }
}

}  // namespace Conf
}  // namespace Tavrix
