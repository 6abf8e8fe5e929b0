// SPDX-License-Identifier: MIT
// player-demo: plays a synthetic clip, or a real file (--input), through the
// engine's public interfaces, shows statuses and progress, and reports what
// was rendered and how punctually. Exit codes (ExitCode): 0 ok, 1 the
// engine misbehaved (or the file failed during playback, or an output could
// not be written), 2 bad arguments, 3 a file that cannot be played.
//
// The parts: DemoConsole (arguments, output lines, exit codes), DemoMedia
// (the built-in clip or a file), DemoDevices (window and sound, or the
// recording renderers and their files), DemoSession (one playback), and
// DemoReport (the report judged from what the run collected).
//
// Threads: main runs the whole session and is the only thread that prints
// or issues commands; it also runs the window (SDL wants its window on the
// thread that made it). The engine's threads reach only the renderers and
// the observer, which lock their own state.
#include <cstdio>
#include <new>
#include <system_error>

#include "DemoConsole.h"
#include "DemoDevices.h"
#include "DemoMedia.h"
#include "DemoOptions.h"
#include "DemoReport.h"
#include "DemoSession.h"
#include "synthetic/RecordingObserver.h"

using namespace Tavrix;
using namespace Tavrix::Demo;

namespace {

// The run's settings that come straight from the options.
RunData RunFromOptions(const Options& opt) {
    RunData run;
    run.still = opt.still;
    run.syncDisabled = opt.disableSync;
    run.bufferFrames = opt.bufferFrames;
    run.y4mPath = opt.y4mPath;
    run.snapshotPath = opt.snapshotPath;
    run.snapshotAt = opt.snapshotAt;
    run.windowShotPath = opt.windowShotPath;
    run.input = opt.inputPath;
    run.rate = opt.rate;
    return run;
}

}  // namespace

int RunDemo(int argc, char** argv) {
    Options opt;
    std::string error;
    if (!ParseOptions(std::vector<std::string>(argv + 1, argv + argc), &opt, &error)) return BadArguments(error);
    KeepMediaLog();
    if (opt.help) {
        std::fputs(Usage().c_str(), stdout);
        return kExitOk;
    }
    if (const std::string* path = FirstUncreatable(opt)) return BadArguments("cannot create '" + *path + "'");

    const int64 wallStart = Synthetic::SteadyMicros();
    RunData run = RunFromOptions(opt);
    PlayMedia media;
    std::string wavWarning;
    if (opt.inputPath.empty()) {
        OpenClip(opt, run, media);
    } else if (!OpenInput(opt, run, media, &error)) {  // one line, no usage
        std::fprintf(stderr, "player-demo: %s\n", error.c_str());
        return kExitUnplayable;
    } else if (const int code = CheckFileArguments(&opt, run, &wavWarning); code != kExitOk) {
        return code;
    }
    run.wavPath = opt.wavPath;
    Console console(opt.json ? stderr : stdout, run.durationUs);
    console.Line("player-demo: " + media.description);
    if (opt.rate != 1.0) console.Line("rate: " + RateText(opt.rate) + " (times stay media time)");
    if (!run.note.empty()) console.Line(run.note);
    if (!wavWarning.empty()) console.Line(wavWarning);

    // The observer outlives the devices, whose play clock reads it.
    Synthetic::RecordingObserver observer;
    // Each error report the engine delivers, as one line on stderr.
    observer.SetErrorSink([](const Player::PlayerErrorReport& report) {
        std::fprintf(stderr, "player-demo: error: %s %s: %s\n", Synthetic::ErrorSourceName(report.source),
                     report.operation.c_str(), report.description.c_str());
    });
    Devices devices;
    devices.Open(opt, run, console, observer);
    if (media.framesListed > std::uint64_t(run.timing.Count()))
        run.problems.push_back("the file holds " + std::to_string(run.timing.Count()) + " of the " +
                               std::to_string(media.framesListed) + " frames its index lists");

    PlaySession(opt, run, media, devices, observer, console);
    devices.Finish(opt, run, media.synthetic ? &media.synthetic->Pattern() : nullptr);
    TakeMediaLog(run);
    run.statuses = observer.Statuses();
    MeasureProcess(run, wallStart);
    return PrintReport(Analyze(std::move(run)), opt.json);
}

// Resources that run out anywhere in the host end the run with one line.
int main(int argc, char** argv) {
    try {
        return RunDemo(argc, argv);
    } catch (const std::bad_alloc&) {
        std::fputs("player-demo: out of memory\n", stderr);
    } catch (const std::system_error& e) {
        std::fprintf(stderr, "player-demo: a thread or other system resource could not be had: %s\n", e.what());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "player-demo: %s\n", e.what());
    }
    return 1;
}
