// SPDX-License-Identifier: MIT
#include "LogRouting.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "media/FfmpegMedia.h"

namespace Tavrix {
namespace Media {
namespace Layer {
namespace {

// Each thread builds its own line in a plain buffer (a thread-local object
// with a destructor would need memory from the C library on first use,
// which may be what just ran out).
std::mutex g_logMutex;
LogHandler g_logHandler;  // guarded by g_logMutex; empty: stderr

void LogCallback(void* object, int level, const char* fmt, va_list args) {
    if (level > AV_LOG_ERROR) return;
    thread_local char pending[1024];
    thread_local std::size_t length = 0;
    thread_local int printPrefix = 1;
    char part[1024];
    av_log_format_line2(object, level, fmt, args, part, sizeof part, &printPrefix);
    for (const char* c = part; *c; ++c) {
        if (*c != '\n' && length + 1 < sizeof pending) {
            pending[length++] = *c;
            continue;
        }
        if (*c != '\n') continue;  // an overlong line is cut
        pending[length] = '\0';
        if (length) LogLine(pending, level <= AV_LOG_FATAL);
        length = 0;
    }
}

}  // namespace

void LogLine(const char* line, bool fatal) {
    try {
        std::lock_guard<std::mutex> lock(g_logMutex);
        if (g_logHandler && !fatal) g_logHandler(std::string(line));
        else std::fprintf(stderr, "ffmpeg: %s\n", line);
    } catch (...) {
        // Out of memory for the line: it is lost, the decoder goes on.
    }
}

void RouteLibraryLog() {
    static std::once_flag once;
    std::call_once(once, [] {
        av_log_set_level(AV_LOG_ERROR);
        av_log_set_callback(LogCallback);
    });
}

}  // namespace Layer

void SetLogHandler(LogHandler handler) {
    std::lock_guard<std::mutex> lock(Layer::g_logMutex);
    Layer::g_logHandler = std::move(handler);
}

}  // namespace Media
}  // namespace Tavrix
