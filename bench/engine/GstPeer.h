// SPDX-License-Identifier: MIT
#pragma once
// The peer: GStreamer pipelines playing the same synthetic 320x240 video as
// an engine run, at the same frame rate, length and playback rate:
//   videotestsrc ! video/x-raw,... ! fakesink sync=true
// with, as options, the pictures drawn once (videotestsrc num-buffers=1 !
// imagefreeze, which pushes that one picture again with each timestamp),
// an audio branch beside the video (audiotestsrc ! fakesink sync=true,
// 1024-sample blocks of a 48 kHz stereo tone, as the engine's audio runs
// read), and a playback rate (a flushing, accurate rate seek from 0 to the
// duration once the pipeline has prerolled). The lateness of each video
// buffer is taken in the sink's handoff: the pipeline clock's running time
// minus the buffer's running time, so it is wall time at any rate.
//
// Built only when GStreamer's development files were found
// (PLAYER_BENCH_GSTREAMER); otherwise a pipeline says "not built".
// Threads: a PeerPipeline is built, driven and destroyed by the benchmark's
// main thread; the handoff runs on the pipeline's streaming thread and
// writes the lateness list under the pipeline's mutex.
#include <memory>
#include <string>
#include <vector>

#include <boost/rational.hpp>

#include "Measure.h"

namespace Bench {

struct PeerConfig {
    boost::rational<int64> rate{25, 1};  // frame rate
    int64 durationUs = 10000000;         // media length
    bool drawnOnce = false;              // one picture drawn, pushed again for every frame
    bool audio = false;                  // a tone branch beside the video
    double playbackRate = 1.0;           // played at this rate (a rate seek after preroll)
    bool lateness = false;               // record each video buffer's lateness (a handoff per buffer)
};

class PeerPipeline {
public:
    explicit PeerPipeline(const PeerConfig& config);  // builds it and prerolls it (PAUSED)
    ~PeerPipeline();
    PeerPipeline(const PeerPipeline&) = delete;
    PeerPipeline& operator=(const PeerPipeline&) = delete;

    // False, with Error() saying why, when GStreamer is not built in or the
    // pipeline could not be built, prerolled or seeked.
    bool Ready() const;
    bool Play();
    // Waits for the end of stream; false on error or timeout.
    bool WaitEnd(int64 timeoutUs);
    // The media position, microseconds; NoPosition when unknown.
    int64 Position();
    static constexpr int64 NoPosition = -1;
    std::string Error() const;
    // The lateness of each video buffer so far, microseconds, in order.
    std::vector<double> Lateness() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// Whether the peer was built in.
bool PeerBuilt();

// One pipeline played to its end, the way the lateness and cost phases
// compare with it: each buffer's lateness and the process's CPU from skipUs
// of wall time in to the end, scaled to a minute of wall time.
struct PeerRun {
    bool built = false;  // false: GStreamer was not found at build time
    bool ok = false;     // the pipeline played to its end
    std::string error;
    std::vector<double> latenessUs;  // one per buffer, in order
    double cpuPerMinute = 0;
    long long frames = 0;
};
PeerRun RunPeer(const PeerConfig& config, int64 skipUs = 500000);

}  // namespace Bench
