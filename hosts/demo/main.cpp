// SPDX-License-Identifier: MIT
// player-demo: plays a synthetic clip, or a real file (--input), through the
// engine's asynchronous interfaces, shows statuses and progress, and reports
// what was rendered and how punctually. Exit codes (ExitCode): 0 ok, 1 the
// engine misbehaved (or the file failed during playback, or an output could
// not be written), 2 bad arguments, 3 a file that cannot be played.
//
// Threads: main runs the whole session and is the only thread that prints
// or issues commands; it also runs the window (SDL wants its window on the
// thread that made it). The engine's threads reach only the renderers and
// the observer, which lock their own state.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "DemoOptions.h"
#include "DemoReport.h"
#include "Engine/Core/PlayerCore.h"
#include "synthetic/SyntheticAudio.h"
#include "synthetic/SyntheticVideo.h"
#ifdef PLAYER_DEMO_FFMPEG
#include "media/FfmpegMedia.h"
#endif
#ifdef PLAYER_DEMO_SDL
#include "sdl/SdlAudioRenderer.h"
#include "sdl/SdlVideoWindow.h"
#endif

using namespace Tavrix;
using namespace Tavrix::Demo;
using Synthetic::SteadyMicros;
using Player::IPlayerControl;
using std::chrono::milliseconds;

namespace {

constexpr milliseconds kCommandTimeout{5000};

// Status lines and the progress display, on stdout or (with --json) stderr.
class Console {
public:
    Console(std::FILE* out, int64 durationUs) : m_out(out), m_tty(isatty(fileno(out))), m_duration(durationUs) {}
    void Line(const std::string& text) {
        ClearBar();
        std::fprintf(m_out, "%s\n", text.c_str());
        std::fflush(m_out);
    }
    void Progress(int64 position, const char* status) {
        const int64 now = SteadyMicros();
        if (position == NoTime) position = 0;
        if (m_tty) {
            if (now - m_lastPrint < 100000) return;
            const int width = 40;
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
    void ClearBar() {
        if (m_bar) std::fprintf(m_out, "\r\033[K");
        m_bar = false;
    }

private:
    std::FILE* m_out;
    bool m_tty;
    int64 m_duration;
    int64 m_lastPrint = 0;
    bool m_bar = false;
};

#ifdef PLAYER_DEMO_FFMPEG
// FFmpeg's error messages, kept for the report: the first few and a count.
// Any thread may add (decoder threads log); m_mutex guards the fields.
class MediaLogLines {
public:
    void Add(const std::string& line) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_first.size() < 10) m_first.push_back(line);
        ++m_count;
    }
    std::vector<std::string> Take(std::uint64_t* count) {
        std::lock_guard<std::mutex> lock(m_mutex);
        *count = m_count;
        return m_first;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_first;
    std::uint64_t m_count = 0;
};

MediaLogLines& MediaLog() {
    static MediaLogLines log;
    return log;
}
#endif

std::string Seconds(const char* prefix, int64 us) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s%.3f s", prefix, double(us) / 1e6);
    return buf;
}

bool CanCreate(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::fclose(f);
    return true;
}

int64 IndexShown(const Synthetic::RecordingVideoRenderer& renderer, const FrameTable& timing) {
    const auto image = renderer.LastImage();
    return image ? timing.IndexOfStart(image->GetTime()) : -1;
}

#ifdef PLAYER_DEMO_SDL
// Hands every frame to the recorder (for the report) and to the window.
// Called on the engine's threads; it has no state of its own to guard.
class TeeVideoRenderer final : public Player::IVideoRenderer {
public:
    TeeVideoRenderer(boost::intrusive_ptr<Synthetic::RecordingVideoRenderer> recorder,
                     boost::intrusive_ptr<Sdl::SdlVideoWindow> window)
        : m_recorder(std::move(recorder)), m_window(std::move(window)) {}
    void Render(boost::intrusive_ptr<Proc::IDataVideo> image) override {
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
#endif

long long DigitsOf(const boost::intrusive_ptr<Proc::IDataVideo>& image, const Synthetic::TestPattern& pattern) {
    if (!image || !image->GetPlane(0) || image->GetWidth() != pattern.Width() || image->GetHeight() != pattern.Height())
        return -1;
    return pattern.ReadNumber(image->GetPlane(0), image->GetStride(0));
}

struct Session {
    const Options& opt;
    Console& console;
    RunData& run;
    Synthetic::RecordingObserver& observer;
    Synthetic::RecordingVideoRenderer& video;
    IPlayerControl& control;
    std::size_t printed = 0;
#ifdef PLAYER_DEMO_SDL
    Sdl::SdlVideoWindow* window = nullptr;
#endif
    bool quit = false;        // the user closed the window or pressed q
    bool userPaused = false;  // space paused playback

    // Waits for news from the engine; with a window, runs it meanwhile and
    // carries out the keys pressed.
    void Wait(std::size_t seenStatuses, std::size_t seenPositions) {
#ifdef PLAYER_DEMO_SDL
        if (window) {
            for (Sdl::Key key : window->Pump(milliseconds(10))) OnKey(key);
            return;
        }
#endif
        observer.WaitForNews(seenStatuses, seenPositions, milliseconds(50));
    }

#ifdef PLAYER_DEMO_SDL
    void OnKey(Sdl::Key key) {
        if (key == Sdl::Key::Quit) {
            quit = true;
            return;
        }
        ++run.userActions;
        const int64 position = observer.LastPosition() == NoTime ? 0 : observer.LastPosition();
        const int64 last = std::max<int64>(0, run.durationUs - 1000);
        switch (key) {
            case Sdl::Key::Pause:
                if (userPaused || observer.LastStatus() != IPlayerControl::Playing) {
                    userPaused = false;
                    console.Line("resume");
                    control.Start();
                } else {
                    userPaused = true;
                    console.Line("pause");
                    control.Stop();
                }
                break;
            case Sdl::Key::SeekBack:
            case Sdl::Key::SeekForward: {
                const int64 to = position + (key == Sdl::Key::SeekBack ? -5000000 : 5000000);
                control.SetPosition(std::clamp<int64>(to, 0, last));
                observer.InvalidatePlayClock();
                console.Line(Seconds("seek to ", std::clamp<int64>(to, 0, last)));
                break;
            }
            case Sdl::Key::StepBack:
                console.Line("step back");
                control.GoToPrevFrame();
                break;
            case Sdl::Key::StepForward:
                console.Line("step forward");
                control.GoToNextFrame();
                break;
            case Sdl::Key::First:
                console.Line("first frame");
                control.GoToFirstFrame();
                break;
            case Sdl::Key::Last:
                console.Line("last frame");
                control.GoToLastFrame();
                break;
            case Sdl::Key::Quit: break;
        }
    }

    // At the scripted pause: shows the paused frame and saves the window.
    void SaveWindowShot() {
        if (!window || opt.windowShotPath.empty() || run.windowShot) return;
        window->Pump(milliseconds(0));
        Sdl::Shot shot;
        std::string why;
        if (!window->SaveShot(opt.windowShotPath, &shot, &why)) {
            run.problems.push_back(why);
            run.windowShot = Sdl::ShotData{};
            return;
        }
        run.windowShot = Sdl::ShotData{shot.width, shot.height, shot.nonBlack, shot.lumaDifference,
                                       IndexShown(video, run.timing)};
        console.Line("window picture saved to " + opt.windowShotPath);
    }
#endif

    // Prints statuses published since the last call; true when EndOfStream was among them.
    bool PrintStatuses() {
        bool ended = false;
        const auto statuses = observer.Statuses();
        for (; printed < statuses.size(); ++printed) {
            console.Line(std::string("status: ") + Synthetic::StatusName(statuses[printed].status));
            ended |= statuses[printed].status == IPlayerControl::EndOfStream;
        }
        return ended;
    }

    // Issues one command that ends with a position report and waits for it.
    bool Command(void (IPlayerControl::*command)(), const std::string& what) {
        const std::size_t before = observer.PositionCount();
        (control.*command)();
        if (observer.WaitForPositionsAbove(before, kCommandTimeout)) return true;
        run.problems.push_back(what + ": no position report within 5 s");
        return false;
    }

    void Play() {
        const int64 started = SteadyMicros();
        // The clip's length, the pause, and what a seek back plays again.
        int64 limit = started + run.durationUs + (opt.pauseAt >= 0 ? opt.resumeAfterUs : 0) + 20000000;
        std::size_t seenStatuses = 0, seenPositions = 0, pauseRequestIndex = 0;
        int64 pausedWall = 0;
        std::size_t rendersAtPause = 0, stoppedBefore = 0;
        enum { NoPause, PauseWaiting, PauseRequested, Paused, Resumed } pause = opt.pauseAt >= 0 ? PauseWaiting : NoPause;
        bool seekPending = opt.seekTo >= 0;
        if (pause != NoPause) run.pause = PauseRun{opt.pauseAt, NoTime, opt.resumeAfterUs, 0, false, false};
        auto issueSeek = [&](int64 position) {
            seekPending = false;
            run.seek = SeekRun{opt.seekTo, position, SteadyMicros(), video.Count()};
            control.SetPosition(opt.seekTo);
            limit += std::max<int64>(0, position - opt.seekTo);
            // Reports stop until the seek has run; the old anchor belongs to the old position.
            observer.InvalidatePlayClock();
            console.Line(Seconds("seek to ", opt.seekTo) + " at " + Seconds("", position));
        };

        control.Start();
        while (!run.ended && !quit && (run.userActions > 0 || SteadyMicros() < limit)) {
            Wait(seenStatuses, seenPositions);
            seenStatuses = observer.StatusCount();
            seenPositions = observer.PositionCount();
            run.ended = PrintStatuses() || run.ended;
            // A clip that ended before a position report reached --seek-at
            // (one shorter than the time between reports, say) gets its seek
            // at the end, and plays on from where it lands.
            if (seekPending && run.ended && !quit) {
                issueSeek(observer.LastPosition() == NoTime ? run.durationUs : observer.LastPosition());
                run.ended = false;
                stoppedBefore = observer.StatusCount();
                control.Start();
                continue;
            }
            const auto statuses = observer.Statuses();
            const int status = statuses.empty() ? -1 : int(statuses.back().status);
            const int64 position = observer.LastPosition();
            const bool playing = status == IPlayerControl::Playing && position != NoTime;
            // Only the pause may stop playback; the Stopped it caused stays last until the resume shows.
            if (status == IPlayerControl::Stopped && pause != PauseRequested && pause != Paused &&
                statuses.size() > stoppedBefore && !run.userActions) {
                run.problems.push_back("playback stopped (status Stopped) without EndOfStream");
                break;
            }

            if (seekPending && playing && position >= opt.seekAt) issueSeek(position);
            if (pause == PauseWaiting && playing && position >= opt.pauseAt) {
                pause = PauseRequested;
                pauseRequestIndex = observer.StatusCount();
                run.pause->positionAtPause = position;
                control.Stop();
            } else if (pause == PauseRequested) {
                for (std::size_t i = pauseRequestIndex; i < statuses.size() && pause == PauseRequested; ++i)
                    if (statuses[i].status == IPlayerControl::Stopped) {
                        pause = Paused;
                        pausedWall = statuses[i].wallTime;
                        rendersAtPause = video.Count();
                        run.pause->paused = true;
                    }
            }
#ifdef PLAYER_DEMO_SDL
            if (pause == Paused) SaveWindowShot();
#endif
            if (pause == Paused && SteadyMicros() >= pausedWall + opt.resumeAfterUs) {
                run.pause->rendersWhilePaused = video.Count() - rendersAtPause;
                run.pause->resumed = true;
                pause = Resumed;
                stoppedBefore = observer.StatusCount();
                control.Start();
            }
            if (status == IPlayerControl::Playing) console.Progress(position, "Playing");
            else if (userPaused) console.Progress(position, "Paused");
        }
        console.ClearBar();
        if (quit) console.Line("quit");
        if (!run.ended && !quit && observer.LastStatus() != IPlayerControl::Stopped) {
            const int status = observer.LastStatus();
            run.problems.push_back("no EndOfStream within " + std::to_string((limit - started) / 1000000) +
                                   " s of the start (last status: " +
                                   (status >= 0 ? Synthetic::StatusName(IPlayerControl::Statuses(status)) : "none") + ")");
        }
        if (pause == PauseWaiting || pause == PauseRequested)
            run.problems.push_back(Seconds("the pause at ", opt.pauseAt) + " did not happen");
        // Playback that did not reach its end has a problem of its own (or the user quit).
        if (seekPending && !quit) console.Line("the seek was not issued: playback ended before --seek-at");
    }

    void Steps() {
        const FrameTable& t = run.timing;
        StepsRun steps;
        steps.requested = opt.steps;
        steps.startFrame = t.Count() / 2;
        const int n = int(std::min<int64>({int64(opt.steps), t.Count() - 1 - steps.startFrame, steps.startFrame}));
        const std::size_t before = observer.PositionCount();
        control.SetPosition(t.Start(steps.startFrame));
        if (!observer.WaitForPositionsAbove(before, kCommandTimeout)) {
            run.problems.push_back("the seek before the steps: no position report within 5 s");
            run.steps = steps;
            return;
        }
        steps.startShown = IndexShown(video, t);
        // With synchronisation off the seek shows no frame; the first step then reads the frame sought.
        int64 current = steps.startShown >= 0 ? steps.startShown : steps.startFrame - 1;
        for (int i = 0; i < 2 * n; ++i) {
            StepRun s;
            s.forward = i < n;
            s.expected = s.forward ? std::min(current + 1, t.Count() - 1) : ExpectedStepBack(t, current);
            if (!Command(s.forward ? &IPlayerControl::GoToNextFrame : &IPlayerControl::GoToPrevFrame,
                         std::string("step ") + (s.forward ? "forward" : "back") + " #" + std::to_string(i + 1)))
                break;
            s.shown = IndexShown(video, t);
            current = s.shown >= 0 ? s.shown : s.expected;
            steps.steps.push_back(s);
        }
        run.steps = steps;
    }
};

// What is played: the built-in clip's streams or a file's, and how to
// describe it. Filled and read by the main thread only.
struct PlayMedia {
    boost::intrusive_ptr<Proc::IStreamVideo> video;
    boost::intrusive_ptr<Proc::IStreamAudio> audio;
    boost::intrusive_ptr<Synthetic::SyntheticVideoStream> synthetic;  // the built-in clip's video
    std::string description;
    std::uint64_t framesListed = 0;  // frames the file's index lists; 0 when it lists none
};

#ifdef PLAYER_DEMO_SDL
bool IsDisplayPresent() {
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (wayland && *wayland);
}
#endif

std::string Rational(const boost::rational<int64>& r) {
    return std::to_string(r.numerator()) + "/" + std::to_string(r.denominator());
}

// Opens --input into media and run; false with a one-line message when the file cannot be played.
bool OpenInput(const Options& opt, RunData& run, PlayMedia& media, std::string* error) {
#ifdef PLAYER_DEMO_FFMPEG
    try {
        Tavrix::Media::OpenOptions open;
        open.video = opt.video;
        open.audio = opt.audio;
        open.allowNetwork = opt.allowNetwork;
        if (opt.maxPicturePixels != kFileDefault) open.maxPicturePixels = opt.maxPicturePixels;
        if (opt.decoderMemoryMb != kFileDefault) open.decoderMemoryBytes = std::size_t(opt.decoderMemoryMb) << 20;
        Tavrix::Media::MediaSource source = Tavrix::Media::OpenMedia(opt.inputPath, open);
        const Tavrix::Media::MediaInfo& info = source.info;
        media.video = source.video;
        media.audio = source.audio;
        run.video = bool(media.video);
        run.audio = bool(media.audio);
        int64 end = 0;
        if (run.video) {
            // The times of the frames as the layer hands them out, decoded.
            std::vector<int64> starts = Tavrix::Media::ReadFrameTimes(*media.video);
            if (starts.empty()) {
                *error = opt.inputPath + ": the video stream has no frames";
                return false;
            }
            const boost::rational<int64> rate = info.frameRate;
            const int64 nominal = int64(1000000 * rate.denominator() / rate.numerator());
            const int64 videoEnd = std::max(media.video->GetDuration(), starts.back() + 1);
            end = std::min(videoEnd, starts.back() + 4 * nominal);
            run.timing = FrameTable(std::move(starts), end, rate);
            run.width = info.width;
            run.height = info.height;
            if (info.videoFrameCount > 0) media.framesListed = std::uint64_t(info.videoFrameCount);
        }
        if (run.audio) {
            run.audioRate = info.sampleRate;
            run.audioChannels = info.channels;
            end = std::max(end, media.audio->GetDuration());  // the layer's length, from the data where it knows
        }
        run.durationUs = end;
        run.note = info.note;
        char line[512];
        std::snprintf(line, sizeof line, "%s: %.3f s (%s)", opt.inputPath.c_str(), double(end) / 1e6,
                      info.container.c_str());
        media.description = line;
        if (run.video)
            media.description += ", " + info.videoCodec + " " + std::to_string(info.width) + "x" +
                                 std::to_string(info.height) + " at " + Rational(info.frameRate) + " fps (" +
                                 std::to_string(run.timing.Count()) + " frames)";
        if (run.audio)
            media.description += ", " + info.audioCodec + " " + std::to_string(info.sampleRate) + " Hz " +
                                 std::to_string(info.channels) + " ch";
        return true;
    } catch (const std::exception& e) {
        *error = e.what();
        return false;
    }
#else
    (void)opt;
    (void)run;
    (void)media;
    *error = "--input needs the FFmpeg libraries, and this build was made without them";
    return false;
#endif
}

}  // namespace

int RunDemo(int argc, char** argv) {
    Options opt;
    std::string error;
    if (!ParseOptions(std::vector<std::string>(argv + 1, argv + argc), &opt, &error)) {
        std::fprintf(stderr, "player-demo: %s\n%s", error.c_str(), Usage().c_str());
        return kExitBadArguments;
    }
#ifdef PLAYER_DEMO_FFMPEG
    // FFmpeg's error messages go into the report, not between its lines.
    Tavrix::Media::SetLogHandler([](const std::string& line) { MediaLog().Add(line); });
#endif
    if (opt.help) {
        std::fputs(Usage().c_str(), stdout);
        return 0;
    }
    // A file's WAV waits until the file shows it has sound.
    auto cannotCreate = [](const std::string& path) {
        std::fprintf(stderr, "player-demo: cannot create '%s'\n%s", path.c_str(), Usage().c_str());
        return kExitBadArguments;
    };
    for (const std::string* path : {&opt.y4mPath, &opt.wavPath, &opt.snapshotPath, &opt.windowShotPath})
        if (!path->empty() && (path != &opt.wavPath || opt.inputPath.empty()) && !CanCreate(*path))
            return cannotCreate(*path);

    const int64 wallStart = SteadyMicros();
    std::FILE* out = opt.json ? stderr : stdout;
    RunData run;
    PlayMedia media;
    run.still = opt.still;
    run.syncDisabled = opt.disableSync;
    run.bufferFrames = opt.bufferFrames;
    run.y4mPath = opt.y4mPath;
    run.snapshotPath = opt.snapshotPath;
    run.snapshotAt = opt.snapshotAt;
    run.windowShotPath = opt.windowShotPath;
    std::string wavWarning;
    if (!opt.inputPath.empty()) {
        run.input = opt.inputPath;
        // A file that cannot be played: one line, no usage.
        if (!OpenInput(opt, run, media, &error)) {
            std::fprintf(stderr, "player-demo: %s\n", error.c_str());
            return kExitUnplayable;
        }
        if (!CheckTimes(&opt, run.durationUs, &error)) {
            std::fprintf(stderr, "player-demo: %s (%s)\n%s", error.c_str(), Seconds("", run.durationUs).c_str(),
                         Usage().c_str());
            return kExitBadArguments;
        }
        if (!run.video && (!opt.y4mPath.empty() || opt.snapshotAt >= 0 || opt.steps > 0 || !opt.windowShotPath.empty())) {
            std::fprintf(stderr, "player-demo: %s has no video for --y4m, --snapshot, --steps or --window-shot\n",
                         opt.inputPath.c_str());
            return kExitBadArguments;
        }
        // Without sound (a track left empty, say) the picture plays and the WAV is left alone.
        if (!run.audio && !opt.wavPath.empty()) {
            wavWarning = opt.inputPath + " has no audio: playing the video; the WAV file " + opt.wavPath +
                         " is not written";
            opt.wavPath.clear();
        }
        if (!opt.wavPath.empty() && !CanCreate(opt.wavPath)) return cannotCreate(opt.wavPath);
    } else {
        run.timing = FrameTiming(opt.fps, FrameTiming::CountFor(opt.fps, opt.durationUs));
        run.video = opt.video;
        run.audio = opt.audio && !opt.still;
        run.width = opt.width;
        run.height = opt.height;
        // Audio lasts as long as the video's whole frames, so both end together.
        run.durationUs = opt.video ? run.timing.TotalDuration() : opt.durationUs;
        if (opt.video) {
            media.synthetic = new Synthetic::SyntheticVideoStream(opt.width, opt.height, opt.fps, run.timing.Count());
            media.video = media.synthetic;
        }
        if (run.audio) media.audio = new Synthetic::SyntheticAudioStream(run.durationUs, 440.0);
        media.description =
            (opt.still ? std::string("still image") : Seconds("", run.durationUs) + " clip") +
            (opt.video ? ", " + std::to_string(opt.width) + "x" + std::to_string(opt.height) : std::string()) +
            (opt.video && !opt.still ? " at " + Rational(opt.fps) + " fps (" + std::to_string(run.timing.Count()) +
                                           " frames)"
                                     : std::string()) +
            (run.audio ? ", 440 Hz tone" : "");
    }
    run.wavPath = opt.wavPath;
    Console console(out, run.durationUs);
    console.Line("player-demo: " + media.description);
    if (!run.note.empty()) console.Line(run.note);
    if (!wavWarning.empty()) console.Line(wavWarning);

    // A window and the sound device for a file, unless told otherwise or
    // there are none; the recording renderer and the clock audio otherwise.
    const bool wantDevices = !opt.inputPath.empty() && !opt.headless;
#ifdef PLAYER_DEMO_SDL
    boost::intrusive_ptr<Sdl::SdlVideoWindow> window;
    boost::intrusive_ptr<Sdl::SdlAudioRenderer> sdlAudio;
    if (wantDevices && run.video) {
        if (!IsDisplayPresent()) {
            console.Line("no display: playing without a window");
        } else {
            window = Sdl::SdlVideoWindow::Create("player-demo: " + opt.inputPath, run.width, run.height, &error);
            if (!window) console.Line(error + ": playing without a window");
        }
    }
    if (wantDevices && run.audio) {
        if (!opt.wavPath.empty()) {
            console.Line("--wav: the sound is timed by the clock, not played on a device");
        } else {
            sdlAudio = Sdl::SdlAudioRenderer::Create(run.audioRate, run.audioChannels, &error);
            if (!sdlAudio) console.Line(error + ": the sound is timed by the clock");
            else console.Line("sound: " + sdlAudio->DriverName());
        }
    }
#else
    if (wantDevices) console.Line("this build has no SDL2: playing without window or sound");
#endif
    if (!opt.windowShotPath.empty()
#ifdef PLAYER_DEMO_SDL
        && !window
#endif
    )
        run.problems.push_back("--window-shot: there is no window");
    if (media.framesListed > std::uint64_t(run.timing.Count()))
        run.problems.push_back("the file holds " + std::to_string(run.timing.Count()) + " of the " +
                               std::to_string(media.framesListed) + " frames its index lists");

    // The observer and the audio renderer outlive the video renderer, whose clock reads them.
    Synthetic::RecordingObserver observer;
    // Each error report the engine delivers, as one line on stderr.
    observer.SetErrorSink([](const Player::PlayerErrorReport& report) {
        std::fprintf(stderr, "player-demo: error: %s %s: %s\n", Synthetic::ErrorSourceName(report.source),
                     report.operation.c_str(), report.description.c_str());
    });
    boost::intrusive_ptr<Synthetic::ClockAudioRenderer> clockAudio;
    boost::intrusive_ptr<Player::IAudioRenderer> audio;
#ifdef PLAYER_DEMO_SDL
    if (sdlAudio) audio = sdlAudio;
#endif
    if (run.audio && !audio) {
        Synthetic::ClockAudioRenderer::Options a;
        a.wavPath = opt.wavPath;
        clockAudio = new Synthetic::ClockAudioRenderer(a);
        audio = clockAudio;
    }
    Synthetic::RecordingVideoRenderer::Options v;
    v.y4mPath = opt.y4mPath;
    v.y4mRate = run.timing.Rate();
    v.snapshotTime = opt.snapshotAt >= 0 ? opt.snapshotAt : NoTime;
    Player::IAudioRenderer* audioClock = audio.get();
    v.playClock = [&observer, audioClock]() -> int64 {
        if (observer.LastStatus() != IPlayerControl::Playing) return NoTime;
        if (audioClock) return audioClock->IsPlaying() ? audioClock->GetTime() : NoTime;
        return observer.EstimatePlayTime();
    };
    // The A/V offset compares pictures with the block times of the sound heard.
    if (clockAudio)
        v.heardClock = [sound = clockAudio.get()](int64 at) { return sound->MediaTimeAt(at); };
    boost::intrusive_ptr<Synthetic::RecordingVideoRenderer> video(new Synthetic::RecordingVideoRenderer(v));
    boost::intrusive_ptr<Player::IVideoRenderer> renderer = video;
#ifdef PLAYER_DEMO_SDL
    if (window) renderer = new TeeVideoRenderer(video, window);
#endif

    {
        boost::intrusive_ptr<Player::IPlayerSystem> system = Player::CreateRTPlayerSystem();
        boost::intrusive_ptr<Player::IPlayerCore> core = system->GetPlayerCore();
        boost::intrusive_ptr<IPlayerControl> control = system->GetPlayerControl();
        system->GetEventSender().Subscribe(&observer);
        core->SetRenderer(renderer);
        if (audio) core->SetRenderer(audio);
        if (opt.bufferFrames >= 0) core->SetBufferSize(unsigned(opt.bufferFrames));
        if (opt.disableSync) control->DisableSync(true);
        if (auto* engine = dynamic_cast<Player::PlayerCoreImpl*>(core.get()))
            engine->SetPacing(opt.pacingOnTime ? Player::PlayerCoreImpl::Pacing::OnTime
                                               : Player::PlayerCoreImpl::Pacing::OnTick);
        Session session{opt, console, run, observer, *video, *control};
#ifdef PLAYER_DEMO_SDL
        session.window = window.get();
#endif

        if (opt.still) {
            run.stillFrame = 0;
            core->SetImage(media.synthetic->MakeFrame(run.stillFrame));
            if (!video->WaitForCountAbove(0, kCommandTimeout)) run.problems.push_back("the still image was not rendered within 5 s");
            run.stillDigits = DigitsOf(video->LastImage(), media.synthetic->Pattern());
        } else {
            if (media.video && media.audio) core->SetStreams(media.video, media.audio);
            else if (media.video) core->SetStream(media.video);
            else core->SetStream(media.audio);
            const auto want = media.video ? IPlayerControl::VideoStreamSet : IPlayerControl::AudioStreamSet;
            if (observer.WaitForStatus(want, 0, kCommandTimeout) < 0 ||
                (media.video && media.audio && observer.WaitForStatus(IPlayerControl::AudioStreamSet, 0, kCommandTimeout) < 0)) {
                run.problems.push_back("binding the streams published no VideoStreamSet/AudioStreamSet within 5 s");
            } else {
                session.PrintStatuses();
                session.Play();
                run.playbackRenders = video->Count();
                if (opt.steps > 0 && run.ended) session.Steps();
            }
        }
        session.PrintStatuses();
        if (run.playbackRenders == 0) run.playbackRenders = video->Count();
        // Nothing may be calling into the engine when it goes away.
        if (clockAudio) clockAudio->DetachFromEngine();
#ifdef PLAYER_DEMO_SDL
        if (sdlAudio) sdlAudio->DetachFromEngine();
#endif
        system->GetEventSender().Unsubscribe(&observer);
    }
#ifdef PLAYER_DEMO_SDL
    // The window and the sound device are closed; SDL itself stays up until
    // the process ends. SDL_Quit would unload the X11 client libraries SDL
    // loaded, and LeakSanitizer then reports what those libraries still held.
    if (window) window->Close();
#endif

#ifdef PLAYER_DEMO_FFMPEG
    run.mediaLog = MediaLog().Take(&run.mediaLogLines);
#endif
    run.renders = video->Records();
    run.statuses = observer.Statuses();
    if (clockAudio) {
        run.audioStats = clockAudio->GetStats();
        clockAudio->CloseWav();
        if (!clockAudio->LastError().empty()) run.problems.push_back(clockAudio->LastError());
        if (!clockAudio->WavError().empty()) run.problems.push_back(clockAudio->WavError());
    }
#ifdef PLAYER_DEMO_SDL
    if (sdlAudio) {
        const Sdl::SdlAudioRenderer::Stats s = sdlAudio->GetStats();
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
    video->CloseY4m();
    run.y4mFrames = video->Y4mFrames();
    if (!opt.wavPath.empty() && run.audioStats) run.wavBytes = run.audioStats->samplesPlayed * 2 * run.audioChannels;
    if (!opt.snapshotPath.empty()) {
        const auto frame = video->SnapshotFrame();
        std::string why;
        if (!frame) {
            run.problems.push_back(Seconds("no rendered frame contains the snapshot time ", opt.snapshotAt));
        } else if (!Synthetic::WritePng(opt.snapshotPath, *frame, &why)) {
            run.problems.push_back(why);
        } else {
            run.snapshotFrame = run.timing.IndexOfStart(frame->GetTime());
            std::vector<std::uint8_t> luma;
            unsigned w = 0, h = 0;
            if (media.synthetic && Synthetic::ReadPngLuma(opt.snapshotPath, &luma, &w, &h) && w == opt.width &&
                h == opt.height)
                run.snapshotDigits = media.synthetic->Pattern().ReadNumber(luma.data(), w);
        }
    }
    if (!opt.y4mPath.empty() && !video->Y4mOk())
        run.problems.push_back(video->Y4mError().empty() ? "cannot write " + opt.y4mPath : video->Y4mError());

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    run.cpuUserS = double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) / 1e6;
    run.cpuSystemS = double(usage.ru_stime.tv_sec) + double(usage.ru_stime.tv_usec) / 1e6;
    run.wallS = double(SteadyMicros() - wallStart) / 1e6;
    run.peakRssMb = (usage.ru_maxrss + 1023) / 1024;  // ru_maxrss is in kB

    const Report report = Analyze(std::move(run));
    if (opt.json) std::printf("%s\n", report.ToJson().c_str());
    else std::fputs(report.ToText().c_str(), stdout);
    // The report may go to a file (or a full disk): a lost report is a failure.
    errno = 0;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "player-demo: cannot write the report to standard output: %s\n",
                     std::strerror(errno ? errno : EIO));
        return 1;
    }
    if (opt.json)  // the problems are inside the JSON: the failed writes get a line of their own
        for (const std::string& p : report.problems)
            if (p.rfind("cannot write ", 0) == 0 || p.rfind("cannot create ", 0) == 0)
                std::fprintf(stderr, "player-demo: %s\n", p.c_str());
    return report.Ok() ? kExitOk : kExitFailed;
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
