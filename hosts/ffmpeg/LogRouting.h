// SPDX-License-Identifier: MIT
#pragma once
// Log routing: FFmpeg's messages of error level or worse, and the layer's
// own reports (a decoder that would not drain, say), go to the host's log
// handler (SetLogHandler), a line at a time; the rest is dropped.
//
// Threads: any thread may log (libavcodec's decoder threads do); the handler
// is called under one process-wide mutex, which also guards the handler.
namespace Tavrix {
namespace Media {
namespace Layer {

// Installs the routing of FFmpeg's messages (once; any later call does nothing).
void RouteLibraryLog();
// Sends one line (without its newline) to the handler, or to stderr when
// there is none or the line is fatal (an abort follows).
void LogLine(const char* line, bool fatal = false);

}  // namespace Layer
}  // namespace Media
}  // namespace Tavrix
