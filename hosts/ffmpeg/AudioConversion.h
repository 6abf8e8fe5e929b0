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
// TempoStage is the stage after it for playback at a rate: the same samples
// played faster or slower with their pitch kept (libavfilter's atempo).
//
// Threads: no lock of their own; the audio stream calls them under its lock.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavfilter/avfilter.h>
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
    const AVChannelLayout& Layout() const { return m_outLayout; }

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

// Changes the tempo of S16 interleaved samples, the pitch kept: `rate`
// times as fast, so about 1/rate as many samples come out as go in. The
// filter holds some samples back (its window); Drain hands them out at the
// end of a run at one rate. A rate of 1 runs no filter: Push gives the
// samples back unchanged.
class TempoStage {
public:
    // Raises MediaError when the filter cannot be set up.
    TempoStage(const std::string& path, double rate, int sampleRate, const AVChannelLayout& layout);
    ~TempoStage();
    TempoStage(const TempoStage&) = delete;
    TempoStage& operator=(const TempoStage&) = delete;

    double Rate() const { return m_tempo; }
    // The samples the filter gives for `data` (whole samples; maybe none yet).
    std::vector<std::uint8_t> Push(std::vector<std::uint8_t> data);
    // Ends the run: the samples still held. The stage is empty afterwards
    // and takes new samples as a new run.
    std::vector<std::uint8_t> Drain();
    // Forgets what the filter holds (after a seek).
    void Reset();

private:
    struct GraphFree {
        void operator()(AVFilterGraph* g) const { avfilter_graph_free(&g); }
    };
    void Build();
    void Pull(std::vector<std::uint8_t>& out);

    const std::string m_path;
    const double m_tempo;
    const int m_sampleRate;
    AVChannelLayout m_layout{};
    unsigned m_frameBytes = 4;
    std::unique_ptr<AVFilterGraph, GraphFree> m_graph;
    AVFilterContext* m_src = nullptr;   // owned by m_graph
    AVFilterContext* m_sink = nullptr;  // owned by m_graph
    int64 m_pts = 0;                    // samples given to the filter since it was built
    bool m_fresh = true;                // nothing given to the filter since it was built
};

}  // namespace Layer
}  // namespace Media
}  // namespace Tavrix
