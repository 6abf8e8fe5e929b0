// SPDX-License-Identifier: MIT
#include "GstPeer.h"

#include <mutex>

#include "Rig.h"

#ifdef PLAYER_BENCH_GSTREAMER
#include <gst/gst.h>
#endif

namespace Bench {

#ifdef PLAYER_BENCH_GSTREAMER

namespace {

// Bounds each wait for a state change, so a pipeline that stalls turns into an error instead of
// blocking the constructor forever.
constexpr GstClockTime kStateTimeout = 10 * GST_SECOND;

// Returns the text for gst_parse_launch. The video sink's name matters, because the constructor
// looks up "vsink" to attach its handler.
std::string PipelineDescription(const PeerConfig& c, bool seeking) {
    // As many frames as the engine's clip of that length has.
    const long long frames = (long long)Tavrix::Synthetic::FrameTiming::CountFor(c.rate, c.durationUs);
    // A rate seek ends at the duration, so the sources need no count then.
    const long long videoBuffers = seeking ? -1 : frames;
    const std::string caps = Format("video/x-raw,width=320,height=240,framerate=%lld/%lld",
                                    (long long)c.rate.numerator(), (long long)c.rate.denominator());
    const std::string sink =
        Format("fakesink name=vsink sync=true signal-handoffs=%s", c.lateness ? "true" : "false");
    // imagefreeze takes its frame rate from downstream, hence the caps after it too.
    std::string d = c.drawnOnce ? "videotestsrc name=video num-buffers=1 ! " + caps +
                                      Format(" ! imagefreeze name=freeze num-buffers=%lld ! ", videoBuffers) +
                                      caps + " ! " + sink
                                : Format("videotestsrc name=video num-buffers=%lld ! ", videoBuffers) + caps +
                                      " ! " + sink;
    if (c.audio) {
        // Rounds up to whole blocks so the tone is no shorter than the clip: 1 s is 48000 samples,
        // (48000 + 1023) / 1024 = 47 blocks. The count must be finite without a seek, since the
        // pipeline reports end of stream only once both sinks have reached it.
        const long long blocks = seeking ? -1 : (long long)((c.durationUs * 48000 / 1000000 + 1023) / 1024);
        // The leading space with no "!" starts a second, unlinked branch in the same pipeline, so
        // both sinks share one clock.
        d += Format(" audiotestsrc name=audio samplesperbuffer=1024 num-buffers=%lld ! "
                    "audio/x-raw,format=S16LE,rate=48000,channels=2 ! fakesink name=asink sync=true",
                    blocks);
    }
    return d;
}

}  // namespace

// The pipeline, sink and bus each hold a reference that the destructor drops; any of them stays
// null if construction stops early.
struct PeerPipeline::Impl {
    GstElement* pipeline = nullptr;
    GstElement* sink = nullptr;
    GstBus* bus = nullptr;
    std::string error;
    mutable std::mutex mutex;
    std::vector<double> lateness;  // guarded by mutex; appended on the streaming thread

    // Runs on the streaming thread after the sink has waited for the buffer's time, so the clock
    // read here shows how late the buffer came out.
    static void OnHandoff(GstElement* sink, GstBuffer* buffer, GstPad* pad, gpointer data) {
        Impl* self = static_cast<Impl*>(data);
        GstClock* clock = gst_element_get_clock(sink);
        if (!clock) return;
        // Subtracting the base time turns the absolute clock time into running time, the scale in
        // which the due time is expressed.
        const GstClockTime now = gst_clock_get_time(clock) - gst_element_get_base_time(sink);
        gst_object_unref(clock);
        const GstClockTime pts = GST_BUFFER_PTS(buffer);
        if (!GST_CLOCK_TIME_IS_VALID(pts)) return;
        // The buffer's running time: its timestamp through the segment, so
        // that a rate counts (at 2x a buffer 1 s into the media is due 0.5 s in).
        GstClockTime due = pts;
        // The event is a reference owned here, but the segment belongs to the event, so the
        // conversion has to happen before the unref.
        if (GstEvent* e = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0)) {
            const GstSegment* segment = nullptr;
            gst_event_parse_segment(e, &segment);
            if (segment) due = gst_segment_to_running_time(segment, GST_FORMAT_TIME, pts);
            gst_event_unref(e);
        }
        if (!GST_CLOCK_TIME_IS_VALID(due)) return;
        std::lock_guard<std::mutex> lock(self->mutex);
        // Nanoseconds become microseconds. The subtraction is done in double because GstClockTime
        // is unsigned and an early buffer would wrap; due at 40 ms and seen at 40.2 ms gives 200,
        // and early gives a negative value.
        self->lateness.push_back((double(now) - double(due)) / 1000.0);
    }
};

// Failure is not thrown: it leaves a message in error, which makes Ready() false. On success the
// pipeline is left paused and prerolled, so Play() only has to start the clock.
PeerPipeline::PeerPipeline(const PeerConfig& c) : m_impl(new Impl) {
    Impl& m = *m_impl;
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    const bool seeking = c.playbackRate != 1.0;
    // Room for every expected frame plus 16, so the streaming thread need not reallocate while
    // being timed: 60 s at 25 fps reserves 1516.
    m.lateness.reserve(std::size_t(double(c.durationUs) * double(c.rate.numerator()) /
                                   (double(c.rate.denominator()) * 1e6)) + 16);
    GError* error = nullptr;
    m.pipeline = gst_parse_launch(PipelineDescription(c, seeking).c_str(), &error);
    // The parser can return a partial pipeline together with an error; that counts as failure, and
    // the null pointer keeps the destructor from releasing it twice.
    if (error) {
        m.error = error->message;
        g_error_free(error);
        if (m.pipeline) gst_object_unref(m.pipeline);
        m.pipeline = nullptr;
        return;
    }
    if (!m.pipeline) {
        m.error = "the pipeline could not be built";
        return;
    }
    m.bus = gst_element_get_bus(m.pipeline);
    m.sink = gst_bin_get_by_name(GST_BIN(m.pipeline), "vsink");
    if (c.lateness) g_signal_connect(m.sink, "handoff", G_CALLBACK(Impl::OnHandoff), &m);
    // The change to PAUSED normally completes asynchronously, so the second call blocks until the
    // sinks have prerolled.
    if (gst_element_set_state(m.pipeline, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE ||
        gst_element_get_state(m.pipeline, nullptr, nullptr, kStateTimeout) != GST_STATE_CHANGE_SUCCESS) {
        m.error = "the pipeline did not preroll";
        return;
    }
    if (seeking) {
        // The flush makes the sinks preroll again, hence the second wait for the state. The stop
        // position ends the otherwise unlimited sources.
        const auto flags = GstSeekFlags(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE);
        if (!gst_element_seek(m.pipeline, c.playbackRate, GST_FORMAT_TIME, flags, GST_SEEK_TYPE_SET, 0,
                              GST_SEEK_TYPE_SET, GstClockTime(c.durationUs) * GST_USECOND) ||
            gst_element_get_state(m.pipeline, nullptr, nullptr, kStateTimeout) != GST_STATE_CHANGE_SUCCESS) {
            m.error = Format("the rate seek to %gx failed", c.playbackRate);
            return;
        }
        // The preroll before the seek handed a buffer over; only the
        // buffers played from the seek on count.
        std::lock_guard<std::mutex> lock(m.mutex);
        m.lateness.clear();
    }
}

// Going to NULL comes first: it stops the streaming threads, so no handoff can reach Impl
// afterwards, and GStreamer requires that state before the last reference goes.
PeerPipeline::~PeerPipeline() {
    Impl& m = *m_impl;
    if (m.pipeline) gst_element_set_state(m.pipeline, GST_STATE_NULL);
    if (m.sink) gst_object_unref(m.sink);
    if (m.bus) gst_object_unref(m.bus);
    if (m.pipeline) gst_object_unref(m.pipeline);
}

// An error recorded at any stage, including in Play() or WaitEnd(), makes this false for good.
bool PeerPipeline::Ready() const { return m_impl->pipeline && m_impl->error.empty(); }

bool PeerPipeline::Play() {
    if (!Ready()) return false;
    // Only an immediate refusal is caught here; errors during playback arrive on the bus and are
    // seen by WaitEnd().
    if (gst_element_set_state(m_impl->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        m_impl->error = "the pipeline would not play";
        return false;
    }
    return true;
}

// Blocks until end of stream, an error or the timeout, and returns true only for the first. The
// message is taken off the bus, so a second call would not see the same end again.
bool PeerPipeline::WaitEnd(int64 timeoutUs) {
    Impl& m = *m_impl;
    if (!Ready()) return false;
    GstMessage* msg = gst_bus_timed_pop_filtered(m.bus, GstClockTime(timeoutUs) * GST_USECOND,
                                                 GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    bool ended = false;
    if (msg && GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS) {
        ended = true;
    } else if (msg) {
        GError* e = nullptr;
        gst_message_parse_error(msg, &e, nullptr);
        m.error = e ? e->message : "pipeline error";
        if (e) g_error_free(e);
    } else {
        m.error = "no end of stream";
    }
    if (msg) gst_message_unref(msg);
    return ended;
}

int64 PeerPipeline::Position() {
    gint64 pos = 0;
    if (!Ready() || !gst_element_query_position(m_impl->pipeline, GST_FORMAT_TIME, &pos) || pos < 0)
        return NoPosition;
    return int64(pos / 1000);
}

std::string PeerPipeline::Error() const { return m_impl->error; }

// Copies under the lock, so it can be called while buffers are still arriving.
std::vector<double> PeerPipeline::Lateness() const {
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->lateness;
}

bool PeerBuilt() { return true; }

#else

// Without GStreamer, Play() fails and Error() says why, so callers report a missing peer through
// their ordinary failure path.
struct PeerPipeline::Impl {};
PeerPipeline::PeerPipeline(const PeerConfig&) {}
PeerPipeline::~PeerPipeline() = default;
bool PeerPipeline::Ready() const { return false; }
bool PeerPipeline::Play() { return false; }
bool PeerPipeline::WaitEnd(int64) { return false; }
int64 PeerPipeline::Position() { return NoPosition; }
std::string PeerPipeline::Error() const { return "not built (GStreamer development files were not found)"; }
std::vector<double> PeerPipeline::Lateness() const { return {}; }
bool PeerBuilt() { return false; }

#endif

// CPU time is that of the whole process, so other work running meanwhile is charged to the peer.
// The skipped time is left out of the CPU window but not out of the lateness samples.
PeerRun RunPeer(const PeerConfig& config, int64 skipUs) {
    PeerRun run;
    run.built = PeerBuilt();
    PeerPipeline pipeline(config);
    if (!pipeline.Play()) {
        run.error = pipeline.Error();
        return run;
    }
    SleepMicros(skipUs);
    const ProcessTimes a = ReadProcessTimes();
    const int64 w0 = NowMicros();
    // Allows the playing time plus 20 s: 60 s of media at 2x waits at most 50 s.
    run.ok = pipeline.WaitEnd(int64(double(config.durationUs) / config.playbackRate) + 20000000);
    const ProcessTimes b = ReadProcessTimes();
    const double wall = double(NowMicros() - w0) / 1e6;
    if (!run.ok) run.error = pipeline.Error();
    run.latenessUs = pipeline.Lateness();
    // Counts lateness samples, so it stays 0 when the configuration does not ask for lateness.
    run.frames = (long long)run.latenessUs.size();
    run.cpuPerMinute = wall > 0 ? (b.cpuSeconds - a.cpuSeconds) * 60.0 / wall : 0;
    return run;
}

}  // namespace Bench
