// SPDX-License-Identifier: MIT
#include "GstPeer.h"

#ifdef PLAYER_BENCH_GSTREAMER

#include <sys/resource.h>

#include <mutex>

#include <gst/gst.h>

namespace Bench {

namespace {

double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Written on the streaming thread, read by the main thread after the
// pipeline has stopped; the mutex makes that hand-over explicit.
struct HandoffState {
    std::mutex mutex;
    std::vector<double> lateness;
    int64 skipNs = 0;
    bool windowOpen = false;
    double cpuStart = 0, cpuEnd = 0;
    gint64 wallStart = 0, wallEnd = 0;
};

void OnHandoff(GstElement* sink, GstBuffer* buffer, GstPad*, gpointer data) {
    HandoffState* s = static_cast<HandoffState*>(data);
    GstClock* clock = gst_element_get_clock(sink);
    if (!clock) return;
    const GstClockTime now = gst_clock_get_time(clock) - gst_element_get_base_time(sink);
    gst_object_unref(clock);
    const GstClockTime pts = GST_BUFFER_PTS(buffer);
    if (!GST_CLOCK_TIME_IS_VALID(pts)) return;
    std::lock_guard<std::mutex> lock(s->mutex);
    s->lateness.push_back((double(now) - double(pts)) / 1000.0);
    if (!s->windowOpen && int64(pts) >= s->skipNs) {
        s->windowOpen = true;
        s->cpuStart = CpuSeconds();
        s->wallStart = g_get_monotonic_time();
    }
    if (s->windowOpen) {
        s->cpuEnd = CpuSeconds();
        s->wallEnd = g_get_monotonic_time();
    }
}

}  // namespace

PeerRun RunPeer(boost::rational<int64> rate, int64 durationUs, int64 skipUs) {
    PeerRun run;
    run.built = true;
    if (!gst_is_initialized()) gst_init(nullptr, nullptr);
    const long long frames = (long long)(durationUs * rate.numerator() / (rate.denominator() * 1000000));
    const std::string description = Format(
        "videotestsrc num-buffers=%lld ! video/x-raw,width=320,height=240,framerate=%lld/%lld ! "
        "fakesink name=sink sync=true signal-handoffs=true",
        frames, (long long)rate.numerator(), (long long)rate.denominator());
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (!pipeline) {
        run.error = error ? error->message : "the pipeline could not be built";
        if (error) g_error_free(error);
        return run;
    }
    if (error) g_error_free(error);
    HandoffState state;
    state.skipNs = skipUs * 1000;
    state.lateness.reserve(std::size_t(frames) + 16);
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    g_signal_connect(sink, "handoff", G_CALLBACK(OnHandoff), &state);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* msg = gst_bus_timed_pop_filtered(bus, GstClockTime((durationUs + 20000000) * 1000),
                                                 GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    if (msg && GST_MESSAGE_TYPE(msg) == GST_MESSAGE_EOS) {
        run.ok = true;
    } else if (msg) {
        GError* e = nullptr;
        gst_message_parse_error(msg, &e, nullptr);
        run.error = e ? e->message : "pipeline error";
        if (e) g_error_free(e);
    } else {
        run.error = "no end of stream";
    }
    if (msg) gst_message_unref(msg);
    gst_object_unref(bus);
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);

    std::lock_guard<std::mutex> lock(state.mutex);
    run.latenessUs = state.lateness;
    run.frames = (long long)state.lateness.size();
    const double wall = double(state.wallEnd - state.wallStart) / 1e6;
    run.cpuPerMinute = wall > 0 ? (state.cpuEnd - state.cpuStart) * 60.0 / wall : 0;
    return run;
}

}  // namespace Bench

#else

namespace Bench {

PeerRun RunPeer(boost::rational<int64>, int64, int64) {
    PeerRun run;
    run.error = "not built (GStreamer development files were not found)";
    return run;
}

}  // namespace Bench

#endif
