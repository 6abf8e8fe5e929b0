// SPDX-License-Identifier: MIT
#pragma once
// One playback of player-demo through the engine's public interfaces: binds
// the renderers and the streams (or sets the still image), starts, carries
// out the scheduled seek, pause and steps and the keys pressed in the
// window, waits for the end, and collects what happened into the run data.
// Runs on the main thread, the only one that issues commands.
#include "DemoConsole.h"
#include "DemoDevices.h"
#include "DemoMedia.h"
#include "DemoOptions.h"
#include "DemoReport.h"
#include "synthetic/RecordingObserver.h"

namespace Tavrix {
namespace Demo {

// Plays media on a new engine with the devices' renderers, printing its
// statuses, into run (problems, seek, pause, steps, still image, render
// counts, statuses). The engine is shut down when it returns; the devices
// are detached from it.
void PlaySession(const Options& opt, RunData& run, const PlayMedia& media, Devices& devices,
                 Synthetic::RecordingObserver& observer, Console& console);

// The process's CPU time and peak memory, and the wall time since wallStart (SteadyMicros).
void MeasureProcess(RunData& run, int64 wallStart);

}  // namespace Demo
}  // namespace Tavrix
