// SPDX-License-Identifier: MIT
#pragma once
// How the C interface turns C++ failures into codes and texts: the calling
// thread's last-error text, the one mapping of the FFmpeg layer's MediaError,
// the one mapping of everything else the engine and the host layers raise,
// and the guard every entry point runs its body in.
//
// Threads: any; the last-error text is per thread (thread_local) and needs
// no lock.
#include <string>

#include "tavrix/player.h"

namespace Tavrix {
namespace CApi {

// Sets the calling thread's last-error text and returns code.
tvx_result Fail(tvx_result code, const std::string& text);
// The code of a failure the FFmpeg layer reported only as text (an OnError
// report during playback: the report carries no kind); a MediaError raised
// to the C interface is mapped by its kind (Errors.cpp).
tvx_result MediaErrorCode(const std::string& text, bool resourcesRanOut);
// The code of an engine error report's text (an OnError description), which
// may be any stream's or renderer's text: the media layer's wording first,
// then resources; TVX_ERR_INTERNAL for a renderer's own failure.
tvx_result ReportCode(int source, const std::string& text);
// Inside a catch block: the code and text of the exception being handled,
// stored as the thread's last error. Raises nothing.
tvx_result FailCurrentException(const char* operation);

// Nesting depth of the C interface's callbacks on this thread (event and
// video callbacks); the waits refuse to run while it is above 0.
int& CallbackDepth();
// Counts the calling thread as inside a callback while it lives.
struct CallbackScope {
    CallbackScope() { ++CallbackDepth(); }
    ~CallbackScope() { --CallbackDepth(); }
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;
};

}  // namespace CApi
}  // namespace Tavrix

// The body of every entry point: no exception leaves it.
#define TVX_GUARD(operation, ...)                                      \
    try {                                                              \
        __VA_ARGS__                                                    \
    } catch (...) {                                                    \
        return ::Tavrix::CApi::FailCurrentException(operation);        \
    }
