// SPDX-License-Identifier: MIT
#pragma once
// player-demo's renderers: a window and the sound device (when the build has
// the SDL2 renderers and a file is played with a display), else the
// recording video renderer and the clock-driven audio renderer, which also
// write the Y4M, WAV and snapshot files. The recorder sees every frame
// either way, for the report.
//
// Threads: the main thread makes, pumps, detaches and closes the devices and
// collects their files and figures; the engine's threads reach only the
// renderers, which lock their own state.
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "DemoConsole.h"
#include "DemoOptions.h"
#include "DemoReport.h"
#include "synthetic/ClockAudioRenderer.h"
#include "synthetic/RecordingObserver.h"
#include "synthetic/RecordingVideoRenderer.h"
#include "synthetic/TestPattern.h"

namespace Tavrix {
namespace Demo {

// A key pressed in the window.
enum class UserKey { Quit, Pause, SeekBack, SeekForward, StepBack, StepForward, First, Last, RateDown, RateUp, RateReset };

// The frame the recorder shows now, as an index of timing; -1 for none.
int64 IndexShown(const Synthetic::RecordingVideoRenderer& renderer, const FrameTable& timing);

class Devices {
public:
    Devices();
    ~Devices();
    Devices(const Devices&) = delete;
    Devices& operator=(const Devices&) = delete;

    // Picks and makes the renderers for run, telling the console what it
    // could not have. The renderers' play clock reads observer, which must
    // outlive this object.
    void Open(const Options& opt, RunData& run, Console& console, Synthetic::RecordingObserver& observer);

    // The renderers to hand to the engine (audio: null without sound).
    boost::intrusive_ptr<Player::IVideoRenderer> VideoRenderer() const { return m_renderer; }
    boost::intrusive_ptr<Player::IAudioRenderer> AudioRenderer() const { return m_audio; }
    // The playback rate the engine was given (the play clock of a run
    // without sound extrapolates the position reports at it). Main thread
    // sets, the engine's presentation thread reads.
    void SetRate(double rate) { m_rate.store(rate); }
    // The recorder behind the video renderer.
    Synthetic::RecordingVideoRenderer& Recorder() const { return *m_video; }

    // With a window: runs it for up to `timeout`, puts the keys pressed in
    // *keys and returns true. Without one, returns false at once.
    bool Pump(std::chrono::milliseconds timeout, std::vector<UserKey>* keys);
    // At the scripted pause: shows the paused frame and saves the window
    // once (--window-shot), into run.
    void SaveWindowShot(const Options& opt, RunData& run, Console& console);

    // Before the engine goes away: nothing may call into it afterwards.
    void DetachFromEngine();
    // After the engine is gone: closes the window and collects the sound's
    // figures, the Y4M, WAV and snapshot files and their problems into run.
    // pattern reads the snapshot's number back (the built-in clip); null
    // for a file.
    void Finish(const Options& opt, RunData& run, const Synthetic::TestPattern* pattern);

private:
    struct SdlDevices;  // the window and the sound device, in a build with them
    std::unique_ptr<SdlDevices> m_sdl;
    boost::intrusive_ptr<Synthetic::ClockAudioRenderer> m_clockAudio;
    // The audio renderer outlives the video renderer, whose clock reads it.
    boost::intrusive_ptr<Player::IAudioRenderer> m_audio;
    boost::intrusive_ptr<Synthetic::RecordingVideoRenderer> m_video;
    boost::intrusive_ptr<Player::IVideoRenderer> m_renderer;
    std::atomic<double> m_rate{1.0};
};

}  // namespace Demo
}  // namespace Tavrix
