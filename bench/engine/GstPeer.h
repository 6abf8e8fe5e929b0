// SPDX-License-Identifier: MIT
#pragma once
// The peer: a GStreamer pipeline `videotestsrc ! fakesink sync=true` playing
// the same rate and length as an engine run, measured the same way: the
// lateness of each buffer at the sink's handoff against the pipeline clock,
// and the CPU time of the process over the playback window. Built only when
// GStreamer's development files were found (PLAYER_BENCH_GSTREAMER);
// otherwise every run answers "not built". Called from the benchmark's main
// thread; the handoff runs on the pipeline's streaming thread.
#include <string>
#include <vector>

#include <boost/rational.hpp>

#include "Measure.h"

namespace Bench {

struct PeerRun {
    bool built = false;  // false: GStreamer was not found at build time
    bool ok = false;     // the pipeline played to its end
    std::string error;
    std::vector<double> latenessUs;  // one per buffer, in order
    double cpuPerMinute = 0;         // over the window from 0.5 s in to the end
    long long frames = 0;
};

// Plays durationUs of video at rate; the CPU window starts skipUs in.
PeerRun RunPeer(boost::rational<int64> rate, int64 durationUs, int64 skipUs = 500000);

}  // namespace Bench
