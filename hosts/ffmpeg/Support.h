// SPDX-License-Identifier: MIT
#pragma once
// What every unit of the FFmpeg media layer shares: owners of FFmpeg's
// objects, the layer's failures, and times in microseconds. Plain functions
// and types with no state: any thread may use them.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include "media/FfmpegMedia.h"

namespace Tavrix {
namespace Media {
namespace Layer {

using int64 = std::int64_t;

struct CodecCloser {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

inline std::string AvError(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buf, sizeof buf);
    return buf;
}

// Raises the layer's failure: "<path>: <what>".
[[noreturn]] inline void Fail(const std::string& path, const std::string& what,
                              MediaErrorKind kind = MediaErrorKind::Damaged) {
    throw MediaError(path + ": " + what, kind);
}
// Memory or threads ran out: the text says which, and for what.
[[noreturn]] inline void FailResources(const std::string& path, const std::string& what) {
    Fail(path, what, MediaErrorKind::Resources);
}
inline bool IsResourceError(int code) { return code == AVERROR(ENOMEM) || code == AVERROR(EAGAIN); }

inline std::string SecondsText(int64 us) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f s", double(us) / 1e6);
    return buf;
}

// Stream time base to microseconds, rounded down; NoTime for no timestamp.
inline int64 ToUs(int64 ts, AVRational tb) {
    if (ts == AV_NOPTS_VALUE) return NoTime;
    return av_rescale_rnd(ts, int64(tb.num) * 1000000, tb.den, AV_ROUND_DOWN);
}
inline int64 FromUs(int64 us, AVRational tb) {
    return av_rescale_rnd(us, tb.den, int64(tb.num) * 1000000, AV_ROUND_DOWN);
}

inline const char* KindName(AVMediaType type) { return type == AVMEDIA_TYPE_VIDEO ? "video" : "audio"; }

}  // namespace Layer
}  // namespace Media
}  // namespace Tavrix
