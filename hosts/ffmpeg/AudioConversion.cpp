// SPDX-License-Identifier: MIT
#include "AudioConversion.h"

#include <algorithm>

namespace Tavrix {
namespace Media {
namespace Layer {
namespace {

// Speaker positions this layer can describe; FFmpeg's masks use the same bits.
constexpr std::uint64_t kKnownChannels = AV_CH_FRONT_LEFT | AV_CH_FRONT_RIGHT | AV_CH_FRONT_CENTER |
                                         AV_CH_LOW_FREQUENCY | AV_CH_BACK_LEFT | AV_CH_BACK_RIGHT;

// The sample rates sound comes at; any other is a damaged header.
constexpr int kMinSampleRate = 1000;
constexpr int kMaxSampleRate = 768000;

}  // namespace

SampleConverter::SampleConverter(const std::string& path, const AVCodecContext* c) : m_path(path) {
    m_rate = c->sample_rate;
    if (m_rate <= 0) Fail(path, "the audio stream has no sample rate");
    // A rate no sound is sampled at is a damaged header: at 1 Hz, say, a
    // few hundred kilobytes would play for days.
    if (m_rate < kMinSampleRate || m_rate > kMaxSampleRate)
        Fail(path, "the audio stream's sample rate of " + std::to_string(m_rate) +
                       " Hz is not one of sound (1 kHz to 768 kHz): a damaged header");
    // Keep the stream's layout when it only uses known positions; mix
    // anything else down to stereo (or mono for a single channel).
    std::uint64_t mask = 0;
    if (c->ch_layout.order == AV_CHANNEL_ORDER_NATIVE) mask = c->ch_layout.u.mask;
    else if (c->ch_layout.nb_channels > 0) {
        AVChannelLayout def;
        av_channel_layout_default(&def, c->ch_layout.nb_channels);
        if (def.order == AV_CHANNEL_ORDER_NATIVE) mask = def.u.mask;
        av_channel_layout_uninit(&def);
    }
    if (mask == 0 || (mask & ~kKnownChannels)) mask = c->ch_layout.nb_channels == 1 ? AV_CH_LAYOUT_MONO : AV_CH_LAYOUT_STEREO;
    av_channel_layout_from_mask(&m_outLayout, mask);
    m_frameBytes = 2u * unsigned(m_outLayout.nb_channels);
    m_info = Conf::SampleInfo(Conf::SampleFormatS16, m_rate, Conf::ChannelLayout(mask));
}

SampleConverter::~SampleConverter() {
    av_channel_layout_uninit(&m_outLayout);
    av_channel_layout_uninit(&m_inLayout);
}

// Makes the resampler fit the frame's format and layout.
void SampleConverter::Prepare(const AVFrame* f) {
    if (m_swr && f->format == m_inFormat && f->sample_rate == m_inRate &&
        av_channel_layout_compare(&f->ch_layout, &m_inLayout) == 0)
        return;
    SwrContext* raw = nullptr;
    int r = swr_alloc_set_opts2(&raw, &m_outLayout, AV_SAMPLE_FMT_S16, m_rate, const_cast<AVChannelLayout*>(&f->ch_layout),
                                AVSampleFormat(f->format), f->sample_rate, 0, nullptr);
    m_swr.reset(raw);
    if (r >= 0) r = swr_init(m_swr.get());
    if (r < 0) Fail(m_path, "cannot convert the audio samples: " + AvError(r), MediaErrorKind::Unsupported);
    m_inFormat = f->format;
    m_inRate = f->sample_rate;
    av_channel_layout_uninit(&m_inLayout);
    av_channel_layout_copy(&m_inLayout, &f->ch_layout);
}

std::vector<std::uint8_t> SampleConverter::Convert(const AVFrame* f) {
    Prepare(f);
    const int room = swr_get_out_samples(m_swr.get(), f->nb_samples);
    std::vector<std::uint8_t> data(std::size_t(std::max(room, 0)) * m_frameBytes);
    std::uint8_t* out = data.data();
    const int got =
        swr_convert(m_swr.get(), &out, room, const_cast<const std::uint8_t**>(f->extended_data), f->nb_samples);
    if (got < 0) Fail(m_path, "cannot convert the audio samples: " + AvError(got));
    data.resize(std::size_t(got) * m_frameBytes);
    return data;
}

void SampleConverter::Reset() {
    if (m_swr) swr_init(m_swr.get());
}

}  // namespace Layer
}  // namespace Media
}  // namespace Tavrix
