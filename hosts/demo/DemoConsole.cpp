// SPDX-License-Identifier: MIT
#include "DemoConsole.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "synthetic/RecordingVideoRenderer.h"

namespace Tavrix {
namespace Demo {

using Synthetic::SteadyMicros;

// Writes the demo's console output and turns argument errors and the finished report into exit
// codes. Progress redraws one line on a terminal and notes it in m_bar, so Line can wipe it
// through ClearBar before printing and status text never runs into the bar. Output paths are
// tested by opening them for writing: FirstUncreatable does it from the options alone,
// CheckFileArguments does it for the WAV once run tells whether there is sound. PrintReport comes
// last and counts a report it could not write as a failed run.
Console::Console(std::FILE* out, int64 durationUs)
    : m_out(out), m_tty(isatty(fileno(out))), m_duration(durationUs) {}

void Console::Line(const std::string& text) {
    ClearBar();
    std::fprintf(m_out, "%s\n", text.c_str());
    std::fflush(m_out);
}

void Console::Progress(int64 position, const char* status) {
    const int64 now = SteadyMicros();
    if (position == NoTime) position = 0;
    if (m_tty) {
        // Calls inside the interval are dropped, not queued. m_lastPrint moves only when something
        // was printed, so frequent calls cannot hold the display back.
        if (now - m_lastPrint < 100000) return;
        const int width = 40;
        // Multiplies before dividing to keep the fraction: 5 s of 20 s gives 5000000 * 40 /
        // 20000000 = 10 marks. The cap at width matters when position runs past the duration,
        // since width - filled would go negative and become a huge string length.
        const int filled = m_duration > 0 ? int(std::min<int64>(width, position * width / m_duration)) : 0;
        std::fprintf(m_out, "\r[%s%s] %6.2f / %.2f s  %-10s", std::string(filled, '#').c_str(),
                     std::string(width - filled, '-').c_str(), double(position) / 1e6, double(m_duration) / 1e6,
                     status);
        m_bar = true;
    } else {
        if (now - m_lastPrint < 1000000) return;
        std::fprintf(m_out, "progress %.2f / %.2f s\n", double(position) / 1e6, double(m_duration) / 1e6);
    }
    std::fflush(m_out);
    m_lastPrint = now;
}

void Console::ClearBar() {
    if (m_bar) std::fprintf(m_out, "\r\033[K");
    m_bar = false;
}

std::string Seconds(const char* prefix, int64 us) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s%.3f s", prefix, double(us) / 1e6);
    return buf;
}

std::string RateText(double rate) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%gx", rate);
    return buf;
}

std::string Rational(const boost::rational<int64>& r) {
    return std::to_string(r.numerator()) + "/" + std::to_string(r.denominator());
}

int BadArguments(const std::string& line) {
    std::fprintf(stderr, "player-demo: %s\n%s", line.c_str(), Usage().c_str());
    return kExitBadArguments;
}

bool CanCreate(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::fclose(f);
    return true;
}

const std::string* FirstUncreatable(const Options& opt) {
    // The WAV path is told apart by its address, not its text. Paths tested before the failing one
    // have by then been created or emptied. The returned pointer refers into opt and lives only as
    // long as it does.
    for (const std::string* path : {&opt.y4mPath, &opt.wavPath, &opt.snapshotPath, &opt.windowShotPath})
        if (!path->empty() && (path != &opt.wavPath || opt.inputPath.empty()) && !CanCreate(*path)) return path;
    return nullptr;
}

int CheckFileArguments(Options* opt, const RunData& run, std::string* wavWarning) {
    std::string error;
    if (!CheckTimes(opt, run.durationUs, &error)) return BadArguments(error + " (" + Seconds("", run.durationUs) + ")");
    if (!run.video && (!opt->y4mPath.empty() || opt->snapshotAt >= 0 || opt->steps > 0 || !opt->windowShotPath.empty()))
        return BadArguments(opt->inputPath + " has no video for --y4m, --snapshot, --steps or --window-shot");
    // Without sound (a track left empty, say) the picture plays and the WAV is left alone.
    if (!run.audio && !opt->wavPath.empty()) {
        *wavWarning = opt->inputPath + " has no audio: playing the video; the WAV file " + opt->wavPath +
                      " is not written";
        // With the path cleared, the test below does not create or empty the file, and later code
        // sees no WAV request.
        opt->wavPath.clear();
    }
    if (!opt->wavPath.empty() && !CanCreate(opt->wavPath)) return BadArguments("cannot create '" + opt->wavPath + "'");
    return kExitOk;
}

int PrintReport(const Report& report, bool json) {
    if (json) std::printf("%s\n", report.ToJson().c_str());
    else std::fputs(report.ToText().c_str(), stdout);
    // The report may go to a file (or a full disk): a lost report is a failure.
    errno = 0;
    // Output may sit in the buffer until this flush, so a full disk can first show here; ferror
    // also catches a write that failed earlier. In that case errno may still be 0, and EIO stands
    // in for it.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "player-demo: cannot write the report to standard output: %s\n",
                     std::strerror(errno ? errno : EIO));
        return kExitFailed;
    }
    if (json)  // the problems are inside the JSON: the failed writes get a line of their own
        for (const std::string& p : report.problems)
            if (p.rfind("cannot write ", 0) == 0 || p.rfind("cannot create ", 0) == 0)
                std::fprintf(stderr, "player-demo: %s\n", p.c_str());
    return report.Ok() ? kExitOk : kExitFailed;
}

}  // namespace Demo
}  // namespace Tavrix
