// SPDX-License-Identifier: MIT
#include "AudioConversion.h"

#include <algorithm>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/opt.h>
}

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

// Only the output side is settled here: rate, layout and sample size stay fixed for the
// converter's life. The resampler waits for the first frame, as Prepare takes the input side from
// the frames themselves.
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
    // A native-order layout carries its speaker mask. Any other order has only a channel count to
    // go by, so FFmpeg's default layout for that count supplies the mask: two channels give
    // stereo.
    if (c->ch_layout.order == AV_CHANNEL_ORDER_NATIVE) mask = c->ch_layout.u.mask;
    else if (c->ch_layout.nb_channels > 0) {
        AVChannelLayout def;
        av_channel_layout_default(&def, c->ch_layout.nb_channels);
        if (def.order == AV_CHANNEL_ORDER_NATIVE) mask = def.u.mask;
        av_channel_layout_uninit(&def);
    }
    // One unknown position is enough to give up the layout: 5.1 with side speakers has bits
    // outside kKnownChannels and becomes stereo. A mask of 0 means no layout was found.
    if (mask == 0 || (mask & ~kKnownChannels)) mask = c->ch_layout.nb_channels == 1 ? AV_CH_LAYOUT_MONO : AV_CH_LAYOUT_STEREO;
    av_channel_layout_from_mask(&m_outLayout, mask);
    // Two bytes for each channel's 16-bit sample: 4 for stereo, 12 for six channels.
    m_frameBytes = 2u * unsigned(m_outLayout.nb_channels);
    m_info = Conf::SampleInfo(Conf::SampleFormatS16, m_rate, Conf::ChannelLayout(mask));
}

SampleConverter::~SampleConverter() {
    av_channel_layout_uninit(&m_outLayout);
    av_channel_layout_uninit(&m_inLayout);
}

// Makes the resampler fit the frame's format and layout.
void SampleConverter::Prepare(const AVFrame* f) {
    // Frames may change format, rate or layout in mid-stream, so each is compared with what the
    // resampler was built for. The output side doesn't follow: a stream opened at 44100 Hz still
    // gives 44100 Hz after its frames turn to 48000.
    if (m_swr && f->format == m_inFormat && f->sample_rate == m_inRate &&
        av_channel_layout_compare(&f->ch_layout, &m_inLayout) == 0)
        return;
    SwrContext* raw = nullptr;
    int r = swr_alloc_set_opts2(&raw, &m_outLayout, AV_SAMPLE_FMT_S16, m_rate, const_cast<AVChannelLayout*>(&f->ch_layout),
                                AVSampleFormat(f->format), f->sample_rate, 0, nullptr);
    // Owned before the result is checked, so a failure below can't leak the context.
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
    // An upper bound that counts samples held from earlier calls as well as this frame's. The
    // buffer is made that large, then cut to what swr_convert really wrote; a negative value, an
    // error, gives an empty buffer.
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
    // Initialising the context again drops its buffered samples but keeps its settings. Before the
    // first frame there is none to clear.
    if (m_swr) swr_init(m_swr.get());
}

// atempo takes factors from 0.5 up (libavfilter 8); a slower rate runs
// through two stages of its square root each.
constexpr double kMinAtempo = 0.5;

// At a rate of exactly 1 m_graph stays null, which Push, Drain and Reset take as the sign to do
// nothing.
TempoStage::TempoStage(const std::string& path, double rate, int sampleRate, const AVChannelLayout& layout)
    : m_path(path), m_tempo(rate), m_sampleRate(sampleRate) {
    av_channel_layout_copy(&m_layout, &layout);
    m_frameBytes = 2u * unsigned(std::max(m_layout.nb_channels, 1));
    if (m_tempo != 1.0) Build();
}

TempoStage::~TempoStage() { av_channel_layout_uninit(&m_layout); }

// Makes a new, empty graph: abuffer, one or two atempo stages, abuffersink. Drain and Reset also
// call it to start over, so the sample count and m_fresh are set back too.
void TempoStage::Build() {
    m_graph.reset(avfilter_graph_alloc());
    m_src = m_sink = nullptr;
    m_pts = 0;
    m_fresh = true;
    if (!m_graph) Fail(m_path, "cannot set up the tempo filter: out of memory");
    // The graph runs in the caller's thread: no threads of its own.
    m_graph->nb_threads = 1;
    char layout[128] = {};
    av_channel_layout_describe(&m_layout, layout, sizeof layout);
    // With a time base of one sample, m_pts can be a plain count of samples.
    const std::string srcArgs = "sample_fmt=s16:sample_rate=" + std::to_string(m_sampleRate) +
                                ":time_base=1/" + std::to_string(m_sampleRate) + ":channel_layout=" + layout;
    int r = avfilter_graph_create_filter(&m_src, avfilter_get_by_name("abuffer"), "in", srcArgs.c_str(), nullptr,
                                         m_graph.get());
    if (r >= 0)
        r = avfilter_graph_create_filter(&m_sink, avfilter_get_by_name("abuffersink"), "out", nullptr, nullptr,
                                         m_graph.get());
    if (r >= 0) {
        // Pull copies plane 0 as interleaved 16-bit samples, so the sink must accept no other
        // format.
        const AVSampleFormat formats[] = {AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_NONE};
        r = av_opt_set_int_list(m_sink, "sample_fmts", formats, AV_SAMPLE_FMT_NONE, AV_OPT_SEARCH_CHILDREN);
    }
    // The stages' factors multiply: a rate of 0.36 runs as 0.6 twice, and 0.25, the lowest two
    // stages can reach, as 0.5 twice.
    const int stages = m_tempo < kMinAtempo ? 2 : 1;
    const double factor = stages == 2 ? std::sqrt(m_tempo) : m_tempo;
    AVFilterContext* last = m_src;
    for (int i = 0; r >= 0 && i < stages; ++i) {
        AVFilterContext* tempo = nullptr;
        const std::string args = "tempo=" + std::to_string(factor);
        r = avfilter_graph_create_filter(&tempo, avfilter_get_by_name("atempo"), ("tempo" + std::to_string(i)).c_str(),
                                         args.c_str(), nullptr, m_graph.get());
        if (r >= 0) r = avfilter_link(last, 0, tempo, 0);
        last = tempo;
    }
    if (r >= 0) r = avfilter_link(last, 0, m_sink, 0);
    if (r >= 0) r = avfilter_graph_config(m_graph.get(), nullptr);
    if (r < 0) {
        // A graph that failed part way is dropped, so a non-null m_graph is a configured one.
        m_graph.reset();
        Fail(m_path, "cannot set up the tempo filter: " + AvError(r), MediaErrorKind::Unsupported);
    }
}

// Appends whatever the sink has ready. EAGAIN means the filter wants more input, EOF that a flush
// has been fully read; both are normal ends.
void TempoStage::Pull(std::vector<std::uint8_t>& out) {
    FramePtr f(av_frame_alloc());
    if (!f) Fail(m_path, "cannot change the tempo: out of memory");
    for (;;) {
        const int r = av_buffersink_get_frame(m_sink, f.get());
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
        if (r < 0) Fail(m_path, "cannot change the tempo: " + AvError(r));
        const std::size_t bytes = std::size_t(f->nb_samples) * m_frameBytes;
        const std::uint8_t* d = f->data[0];
        out.insert(out.end(), d, d + bytes);
        av_frame_unref(f.get());
    }
}

std::vector<std::uint8_t> TempoStage::Push(std::vector<std::uint8_t> data) {
    if (!m_graph || data.empty()) return data;
    const int samples = int(data.size() / m_frameBytes);
    FramePtr f(av_frame_alloc());
    if (!f) Fail(m_path, "cannot change the tempo: out of memory");
    f->format = AV_SAMPLE_FMT_S16;
    f->sample_rate = m_sampleRate;
    f->nb_samples = samples;
    f->pts = m_pts;
    av_channel_layout_copy(&f->ch_layout, &m_layout);
    int r = av_frame_get_buffer(f.get(), 0);
    if (r >= 0) {
        std::memcpy(f->data[0], data.data(), std::size_t(samples) * m_frameBytes);
        // KEEP_REF makes the filter take its own reference, leaving this frame for FramePtr to
        // release.
        r = av_buffersrc_add_frame_flags(m_src, f.get(), AV_BUFFERSRC_FLAG_KEEP_REF);
    }
    if (r < 0) Fail(m_path, "cannot change the tempo: " + AvError(r));
    m_pts += samples;
    m_fresh = false;
    std::vector<std::uint8_t> out;
    Pull(out);
    return out;
}

std::vector<std::uint8_t> TempoStage::Drain() {
    std::vector<std::uint8_t> out;
    if (!m_graph || m_fresh) return out;
    // A null frame marks the end of input, which makes atempo release the samples in its window.
    // The graph takes no input after that, hence the rebuild once Pull has emptied it.
    const int r = av_buffersrc_add_frame_flags(m_src, nullptr, 0);
    if (r < 0) Fail(m_path, "cannot change the tempo: " + AvError(r));
    Pull(out);
    Build();
    return out;
}

void TempoStage::Reset() {
    // Rebuilding the graph is how held samples are discarded; one that was given nothing since its
    // last build is kept.
    if (m_graph && !m_fresh) Build();
}

}  // namespace Layer
}  // namespace Media
}  // namespace Tavrix
