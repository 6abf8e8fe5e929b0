// SPDX-License-Identifier: MIT
#pragma once
// The audio stream's conversion stage: decoded frames of any sample format,
// rate and channel layout become signed 16-bit interleaved samples at the
// stream's own rate, in the stream's layout when it uses only positions the
// engine knows (otherwise mixed down to stereo, or mono). The stage takes a
// frame and gives bytes of whole samples; a later stage working on such
// samples (a tempo filter, say) goes after it, before the stream's
// continuity arithmetic.
//
// Threads: no lock of its own; the audio stream calls it under its lock.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include "Support.h"
#include "outside/media/Media.h"

namespace Tavrix {
namespace Media {
namespace Layer {

class SampleConverter {
public:
    // For the stream `codec` decodes; raises MediaError for a sample rate no
    // sound has (a damaged header) or none at all.
    SampleConverter(const std::string& path, const AVCodecContext* codec);
    ~SampleConverter();
    SampleConverter(const SampleConverter&) = delete;
    SampleConverter& operator=(const SampleConverter&) = delete;

    int Rate() const { return m_rate; }
    // Bytes of one sample of every channel.
    unsigned FrameBytes() const { return m_frameBytes; }
    const Conf::SampleInfo& Info() const { return m_info; }

    // The samples of `frame`, converted (none while the resampler fills up).
    std::vector<std::uint8_t> Convert(const AVFrame* frame);
    // Forgets what the resampler holds (after a seek).
    void Reset();

private:
    struct SwrFree {
        void operator()(SwrContext* s) const { swr_free(&s); }
    };
    void Prepare(const AVFrame* f);

    const std::string m_path;
    int m_rate = 0;
    unsigned m_frameBytes = 4;
    AVChannelLayout m_outLayout{};
    Conf::SampleInfo m_info;
    std::unique_ptr<SwrContext, SwrFree> m_swr;
    int m_inFormat = -1, m_inRate = 0;
    AVChannelLayout m_inLayout{};
};

}  // namespace Layer
}  // namespace Media
}  // namespace Tavrix
