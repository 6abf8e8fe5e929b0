// SPDX-License-Identifier: MIT
#pragma once
// player-demo's console: the status lines and the progress display, the
// one-line errors before a run, the checks of the arguments against a file
// once it is open, and the report with the exit code it gives.
#include <cstdio>
#include <string>

#include <boost/rational.hpp>

#include "DemoOptions.h"
#include "DemoReport.h"

namespace Tavrix {
namespace Demo {

// Status lines and the progress display, on stdout or (with --json) stderr.
// Used by the main thread only.
class Console {
public:
    Console(std::FILE* out, int64 durationUs);
    // One line, after clearing the progress bar.
    void Line(const std::string& text);
    // The progress bar on a terminal (10 a second), else a line a second.
    void Progress(int64 position, const char* status);
    void ClearBar();

private:
    std::FILE* m_out;
    bool m_tty;
    int64 m_duration;
    int64 m_lastPrint = 0;
    bool m_bar = false;
};

// "<prefix>1.234 s".
std::string Seconds(const char* prefix, int64 us);
// "30000/1001".
std::string Rational(const boost::rational<int64>& r);
// A playback rate as "2x", "0.25x".
std::string RateText(double rate);

// A bad argument: its line and the usage on stderr; kExitBadArguments.
int BadArguments(const std::string& line);
// The first output file named on the command line that cannot be created
// (the WAV of a file waits until the file shows it has sound), or null.
const std::string* FirstUncreatable(const Options& opt);
// Creates (empties) the file; false when it cannot.
bool CanCreate(const std::string& path);
// The checks of the arguments against the file opened into run: times
// beyond its end, picture outputs without video, a WAV without sound (left
// out, with the warning in *wavWarning). kExitOk, or the exit code after the
// error was printed.
int CheckFileArguments(Options* opt, const RunData& run, std::string* wavWarning);

// Prints the report (JSON on stdout with --json, text otherwise) and
// returns the exit code: kExitOk, or kExitFailed for a problem or a report
// that could not be written.
int PrintReport(const Report& report, bool json);

}  // namespace Demo
}  // namespace Tavrix
