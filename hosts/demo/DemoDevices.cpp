// SPDX-License-Identifier: MIT
#include "DemoDevices.h"

#include <cstdlib>

#include "synthetic/MediaFiles.h"
#ifdef PLAYER_DEMO_SDL
#include "sdl/SdlAudioRenderer.h"
#include "sdl/SdlVideoWindow.h"
#endif

namespace Tavrix {
namespace Demo {

using Player::IPlayerControl;

// Decides where a run's picture and sound go, and collects what came out of them into RunData.
// Open picks a window and sound device or the clock audio, and puts the recording renderer in the
// picture path in either case, behind a tee when there is a window. Pump and SaveWindowShot serve
// that window, DetachFromEngine cuts the audio renderers off from the engine, and Finish closes
// the outputs and copies their counts and errors. Most setbacks are not fatal: they become console
// lines or entries in run.problems.
int64 IndexShown(const Synthetic::RecordingVideoRenderer& renderer, const FrameTable& timing) {
    const auto image = renderer.LastImage();
    return image ? timing.IndexOfStart(image->GetTime()) : -1;
}

#ifdef PLAYER_DEMO_SDL
namespace {

// Hands every frame to the recorder (for the report) and to the window.
// Called on the engine's threads; it has no state of its own to guard.
class TeeVideoRenderer final : public Player::IVideoRenderer {
public:
    TeeVideoRenderer(boost::intrusive_ptr<Synthetic::RecordingVideoRenderer> recorder,
                     boost::intrusive_ptr<Sdl::SdlVideoWindow> window)
        : m_recorder(std::move(recorder)), m_window(std::move(window)) {}
    void Render(boost::intrusive_ptr<Proc::IDataVideo> image) override {
        // The recorder gets a copy of the pointer and the window gets the moved original. In the
        // other order the recorder would receive null.
        m_recorder->Render(image);
        m_window->Render(std::move(image));
    }
    void SetImageSize(unsigned int width, unsigned int height) override {
        m_recorder->SetImageSize(width, height);
        m_window->SetImageSize(width, height);
    }
    TAVRIX_IMPLEMENT_REFCOUNT(TeeVideoRenderer)

private:
    ~TeeVideoRenderer() override = default;
    RefCountImpl m_refCount;
    const boost::intrusive_ptr<Synthetic::RecordingVideoRenderer> m_recorder;
    const boost::intrusive_ptr<Sdl::SdlVideoWindow> m_window;
};

bool IsDisplayPresent() {
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // A variable that is set but empty counts as no display.
    return (x && *x) || (wayland && *wayland);
}

UserKey ToUserKey(Sdl::Key key) {
    switch (key) {
        case Sdl::Key::Quit: return UserKey::Quit;
        case Sdl::Key::Pause: return UserKey::Pause;
        case Sdl::Key::SeekBack: return UserKey::SeekBack;
        case Sdl::Key::SeekForward: return UserKey::SeekForward;
        case Sdl::Key::StepBack: return UserKey::StepBack;
        case Sdl::Key::StepForward: return UserKey::StepForward;
        case Sdl::Key::First: return UserKey::First;
        case Sdl::Key::Last: return UserKey::Last;
        case Sdl::Key::RateDown: return UserKey::RateDown;
        case Sdl::Key::RateUp: return UserKey::RateUp;
        case Sdl::Key::RateReset: return UserKey::RateReset;
    }
    // Reached only for a value outside the listed keys; the switch has no default, so a compiler
    // can warn when a new key is not mapped.
    return UserKey::Quit;
}

}  // namespace

struct Devices::SdlDevices {
    boost::intrusive_ptr<Tavrix::Sdl::SdlVideoWindow> window;
    boost::intrusive_ptr<Tavrix::Sdl::SdlAudioRenderer> audio;
};
#else
// Empty, so that the constructor can create one in a build without SDL too.
struct Devices::SdlDevices {};
#endif

Devices::Devices() : m_sdl(new SdlDevices()) {}

Devices::~Devices() = default;

// Fills m_renderer in every case, and m_audio whenever the run has sound. A window or device that
// cannot be opened costs only a console line, and playback falls back to the recorder or the
// clock.
void Devices::Open(const Options& opt, RunData& run, Console& console, Synthetic::RecordingObserver& observer) {
    // A window and the sound device for a file, unless told otherwise or
    // there are none; the recording renderer and the clock audio otherwise.
    const bool wantDevices = !opt.inputPath.empty() && !opt.headless;
    bool window = false;
#ifdef PLAYER_DEMO_SDL
    std::string error;
    if (wantDevices && run.video) {
        if (!IsDisplayPresent()) {
            console.Line("no display: playing without a window");
        } else {
            m_sdl->window = Tavrix::Sdl::SdlVideoWindow::Create("player-demo: " + opt.inputPath, run.width,
                                                                run.height, &error);
            if (!m_sdl->window) console.Line(error + ": playing without a window");
        }
    }
    if (wantDevices && run.audio) {
        if (!opt.wavPath.empty()) {
            console.Line("--wav: the sound is timed by the clock, not played on a device");
        } else {
            m_sdl->audio = Tavrix::Sdl::SdlAudioRenderer::Create(run.audioRate, run.audioChannels, &error);
            if (!m_sdl->audio) console.Line(error + ": the sound is timed by the clock");
            else console.Line("sound: " + m_sdl->audio->DriverName());
        }
    }
    window = bool(m_sdl->window);
    m_audio = m_sdl->audio;
#else
    if (wantDevices) console.Line("this build has no SDL2: playing without window or sound");
#endif
    // A missing window is a problem only when a picture of it was asked for; window stays false in
    // a build without SDL.
    if (!opt.windowShotPath.empty() && !window) run.problems.push_back("--window-shot: there is no window");

    // Catches each way of having no device: headless, generated input, --wav, a failed Create or
    // no SDL. The WAV is written by this renderer, which is why --wav rules out the device above.
    if (run.audio && !m_audio) {
        Synthetic::ClockAudioRenderer::Options a;
        a.wavPath = opt.wavPath;
        m_clockAudio = new Synthetic::ClockAudioRenderer(a);
        m_audio = m_clockAudio;
    }
    Synthetic::RecordingVideoRenderer::Options v;
    v.y4mPath = opt.y4mPath;
    v.y4mRate = run.timing.Rate();
    // A negative snapshotAt means no snapshot was asked for.
    v.snapshotTime = opt.snapshotAt >= 0 ? opt.snapshotAt : NoTime;
    Player::IAudioRenderer* audioClock = m_audio.get();
    // Gives the recorder the play time to compare pictures with, or NoTime when there is none to
    // trust. A running audio renderer comes first. With sound stopped, rate 1.0 gives NoTime,
    // while rate 2.0 falls through to EstimatePlayTime(2.0); a run without sound uses the estimate
    // at any rate. The rate is loaded on each call, so changes during playback take effect. The
    // lambda holds a plain pointer and references, so the observer, the audio renderer and this
    // object must outlive its use.
    v.playClock = [&observer, audioClock, this]() -> int64 {
        if (observer.LastStatus() != IPlayerControl::Playing) return NoTime;
        const double rate = m_rate.load();
        if (audioClock) {
            if (audioClock->IsPlaying()) return audioClock->GetTime();
            // At a rate the engine stops the sound of a stream that cannot
            // follow it, and its own clock paces the video.
            if (rate == 1.0) return NoTime;
        }
        return observer.EstimatePlayTime(rate);
    };
    // The A/V offset compares pictures with the block times of the sound heard.
    if (m_clockAudio) v.heardClock = [sound = m_clockAudio.get()](int64 at) { return sound->MediaTimeAt(at); };
    m_video = new Synthetic::RecordingVideoRenderer(v);
    m_renderer = m_video;
#ifdef PLAYER_DEMO_SDL
    if (m_sdl->window) m_renderer = new TeeVideoRenderer(m_video, m_sdl->window);
#endif
}

// Returns true when a window did the waiting. On false it returns at once without using the
// timeout, so the caller has to wait by itself. Old keys are cleared either way.
bool Devices::Pump(std::chrono::milliseconds timeout, std::vector<UserKey>* keys) {
    keys->clear();
#ifdef PLAYER_DEMO_SDL
    if (m_sdl->window) {
        for (Tavrix::Sdl::Key key : m_sdl->window->Pump(timeout)) keys->push_back(ToUserKey(key));
        return true;
    }
#endif
    (void)timeout;
    return false;
}

void Devices::SaveWindowShot(const Options& opt, RunData& run, Console& console) {
#ifdef PLAYER_DEMO_SDL
    // run.windowShot doubles as the done mark, so at most one picture is taken per run.
    if (!m_sdl->window || opt.windowShotPath.empty() || run.windowShot) return;
    // Does not wait, and drops any keys the window returns.
    m_sdl->window->Pump(std::chrono::milliseconds(0));
    Tavrix::Sdl::Shot shot;
    std::string why;
    if (!m_sdl->window->SaveShot(opt.windowShotPath, &shot, &why)) {
        run.problems.push_back(why);
        // An empty result is stored on failure too, so a later call neither tries again nor
        // reports the problem twice.
        run.windowShot = Tavrix::Sdl::ShotData{};
        return;
    }
    run.windowShot = Tavrix::Sdl::ShotData{shot.width, shot.height, shot.nonBlack, shot.lumaDifference,
                                           IndexShown(*m_video, run.timing)};
    console.Line("window picture saved to " + opt.windowShotPath);
#else
    (void)opt;
    (void)run;
    (void)console;
#endif
}

// At most one of the two exists, because Open creates the clock only when no device was opened.
void Devices::DetachFromEngine() {
    if (m_clockAudio) m_clockAudio->DetachFromEngine();
#ifdef PLAYER_DEMO_SDL
    if (m_sdl->audio) m_sdl->audio->DetachFromEngine();
#endif
}

// Closes the outputs and moves their results into run. The order matters: the WAV and Y4M files
// are closed before their errors and frame count are read, so that trouble in closing can still be
// reported.
void Devices::Finish(const Options& opt, RunData& run, const Synthetic::TestPattern* pattern) {
#ifdef PLAYER_DEMO_SDL
    // The window and the sound device are closed; SDL itself stays up until
    // the process ends. SDL_Quit would unload the X11 client libraries SDL
    // loaded, and LeakSanitizer then reports what those libraries still held.
    if (m_sdl->window) m_sdl->window->Close();
#endif
    run.renders = m_video->Records();
    if (m_clockAudio) {
        run.audioStats = m_clockAudio->GetStats();
        m_clockAudio->CloseWav();
        if (!m_clockAudio->LastError().empty()) run.problems.push_back(m_clockAudio->LastError());
        if (!m_clockAudio->WavError().empty()) run.problems.push_back(m_clockAudio->WavError());
    }
#ifdef PLAYER_DEMO_SDL
    if (m_sdl->audio) {
        const Tavrix::Sdl::SdlAudioRenderer::Stats s = m_sdl->audio->GetStats();
        // The device's counts are copied into the clock's type, so run.audioStats has one form
        // whichever renderer played. Fields not copied keep their defaults.
        Synthetic::ClockAudioRenderer::Stats c;
        c.blocks = s.blocks;
        c.samplesPlayed = s.samplesPlayed;
        c.silentSamples = s.silentSamples;
        c.underruns = s.underruns;
        c.readyCalls = s.readyCalls;
        c.starts = s.starts;
        run.audioStats = c;
    }
#endif
    m_video->CloseY4m();
    run.y4mFrames = m_video->Y4mFrames();
    // Two bytes per sample and channel: 48000 samples in stereo make 192000 bytes.
    if (!opt.wavPath.empty() && run.audioStats) run.wavBytes = run.audioStats->samplesPlayed * 2 * run.audioChannels;
    if (!opt.snapshotPath.empty()) {
        const auto frame = m_video->SnapshotFrame();
        std::string why;
        if (!frame) {
            run.problems.push_back(Seconds("no rendered frame contains the snapshot time ", opt.snapshotAt));
        } else if (!Synthetic::WritePng(opt.snapshotPath, *frame, &why)) {
            run.problems.push_back(why);
        } else {
            // The frame's own start time is looked up, not the requested time, which may lie
            // anywhere within the frame.
            run.snapshotFrame = run.timing.IndexOfStart(frame->GetTime());
            std::vector<std::uint8_t> luma;
            unsigned w = 0, h = 0;
            // Reads the number back from the saved PNG, so the file itself is checked and not just
            // the frame in memory. Without a pattern, or when the size differs from the options,
            // snapshotDigits is left as it was.
            if (pattern && Synthetic::ReadPngLuma(opt.snapshotPath, &luma, &w, &h) && w == opt.width &&
                h == opt.height)
                run.snapshotDigits = pattern->ReadNumber(luma.data(), w);
        }
    }
    // Checked after CloseY4m above; a failure that left no message gets a general one with the
    // path.
    if (!opt.y4mPath.empty() && !m_video->Y4mOk())
        run.problems.push_back(m_video->Y4mError().empty() ? "cannot write " + opt.y4mPath : m_video->Y4mError());
}

}  // namespace Demo
}  // namespace Tavrix
