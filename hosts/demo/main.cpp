// player-demo: plays a synthetic clip through the engine's asynchronous
// interfaces, shows statuses and progress, and reports what was rendered
// and how punctually. Exit codes: 0 ok, 1 the engine misbehaved, 2 bad arguments.
//
// Threads: main runs the whole session and is the only thread that prints
// or issues commands; the engine's threads reach only the renderers and the
// observer, which lock their own state.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "DemoOptions.h"
#include "DemoReport.h"
#include "synthetic/SyntheticAudio.h"
#include "synthetic/SyntheticVideo.h"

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

int64 IndexShown(const Synthetic::RecordingVideoRenderer& renderer, const FrameTiming& timing) {
    const auto image = renderer.LastImage();
    return image ? timing.IndexOfStart(image->GetTime()) : -1;
}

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
        const int64 limit = started + run.durationUs + (opt.pauseAt >= 0 ? opt.resumeAfterUs : 0) + 20000000;
        std::size_t seenStatuses = 0, seenPositions = 0, pauseRequestIndex = 0;
        int64 pausedWall = 0;
        std::size_t rendersAtPause = 0, stoppedBefore = 0;
        enum { NoPause, PauseWaiting, PauseRequested, Paused, Resumed } pause = opt.pauseAt >= 0 ? PauseWaiting : NoPause;
        bool seekPending = opt.seekTo >= 0;
        if (pause != NoPause) run.pause = PauseRun{opt.pauseAt, NoTime, opt.resumeAfterUs, 0, false, false};

        control.Start();
        while (!run.ended && SteadyMicros() < limit) {
            observer.WaitForNews(seenStatuses, seenPositions, milliseconds(50));
            seenStatuses = observer.StatusCount();
            seenPositions = observer.PositionCount();
            run.ended = PrintStatuses() || run.ended;
            const auto statuses = observer.Statuses();
            const int status = statuses.empty() ? -1 : int(statuses.back().status);
            const int64 position = observer.LastPosition();
            const bool playing = status == IPlayerControl::Playing && position != NoTime;
            // Only the pause may stop playback; the Stopped it caused stays last until the resume shows.
            if (status == IPlayerControl::Stopped && pause != PauseRequested && pause != Paused &&
                statuses.size() > stoppedBefore) {
                run.problems.push_back("playback stopped (status Stopped) without EndOfStream");
                break;
            }

            if (seekPending && playing && position >= opt.seekAt) {
                seekPending = false;
                run.seek = SeekRun{opt.seekTo, position, SteadyMicros(), video.Count()};
                control.SetPosition(opt.seekTo);
                // Reports stop until the seek has run; the old anchor belongs to the old position.
                observer.InvalidatePlayClock();
                console.Line(Seconds("seek to ", opt.seekTo) + " at " + Seconds("", position));
            }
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
            } else if (pause == Paused && SteadyMicros() >= pausedWall + opt.resumeAfterUs) {
                run.pause->rendersWhilePaused = video.Count() - rendersAtPause;
                run.pause->resumed = true;
                pause = Resumed;
                stoppedBefore = observer.StatusCount();
                control.Start();
            }
            if (status == IPlayerControl::Playing) console.Progress(position, "Playing");
        }
        console.ClearBar();
        if (!run.ended && observer.LastStatus() != IPlayerControl::Stopped) {
            const int status = observer.LastStatus();
            run.problems.push_back("no EndOfStream within " + std::to_string((limit - started) / 1000000) +
                                   " s of the start (last status: " +
                                   (status >= 0 ? Synthetic::StatusName(IPlayerControl::Statuses(status)) : "none") + ")");
        }
        if (pause == PauseWaiting || pause == PauseRequested)
            run.problems.push_back(Seconds("the pause at ", opt.pauseAt) + " did not happen");
        if (seekPending) run.problems.push_back("the seek was never issued: playback did not reach --seek-at");
    }

    void Steps() {
        const FrameTiming& t = run.timing;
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

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    std::string error;
    if (!ParseOptions(std::vector<std::string>(argv + 1, argv + argc), &opt, &error)) {
        std::fprintf(stderr, "player-demo: %s\n%s", error.c_str(), Usage().c_str());
        return 2;
    }
    if (opt.help) {
        std::fputs(Usage().c_str(), stdout);
        return 0;
    }
    for (const std::string* path : {&opt.y4mPath, &opt.wavPath, &opt.snapshotPath})
        if (!path->empty() && !CanCreate(*path)) {
            std::fprintf(stderr, "player-demo: cannot create '%s'\n%s", path->c_str(), Usage().c_str());
            return 2;
        }

    const int64 wallStart = SteadyMicros();
    std::FILE* out = opt.json ? stderr : stdout;
    RunData run;
    run.timing = FrameTiming(opt.fps, FrameTiming::CountFor(opt.fps, opt.durationUs));
    run.video = opt.video;
    run.audio = opt.audio && !opt.still;
    run.still = opt.still;
    run.width = opt.width;
    run.height = opt.height;
    run.syncDisabled = opt.disableSync;
    run.bufferFrames = opt.bufferFrames;
    run.y4mPath = opt.y4mPath;
    run.wavPath = opt.wavPath;
    run.snapshotPath = opt.snapshotPath;
    run.snapshotAt = opt.snapshotAt;
    // Audio lasts as long as the video's whole frames, so both end together.
    run.durationUs = opt.video ? run.timing.TotalDuration() : opt.durationUs;
    Console console(out, run.durationUs);

    boost::intrusive_ptr<Synthetic::SyntheticVideoStream> videoStream;
    if (opt.video) videoStream = new Synthetic::SyntheticVideoStream(opt.width, opt.height, opt.fps, run.timing.Count());
    boost::intrusive_ptr<Synthetic::SyntheticAudioStream> audioStream;
    if (run.audio) audioStream = new Synthetic::SyntheticAudioStream(run.durationUs, 440.0);

    // The observer and the audio renderer outlive the video renderer, whose clock reads them.
    Synthetic::RecordingObserver observer;
    boost::intrusive_ptr<Synthetic::ClockAudioRenderer> audio;
    if (run.audio) {
        Synthetic::ClockAudioRenderer::Options a;
        a.wavPath = opt.wavPath;
        audio = new Synthetic::ClockAudioRenderer(a);
    }
    Synthetic::RecordingVideoRenderer::Options v;
    v.y4mPath = opt.y4mPath;
    v.y4mRate = opt.fps;
    v.snapshotTime = opt.snapshotAt >= 0 ? opt.snapshotAt : NoTime;
    Synthetic::ClockAudioRenderer* audioClock = audio.get();
    v.playClock = [&observer, audioClock]() -> int64 {
        if (observer.LastStatus() != IPlayerControl::Playing) return NoTime;
        if (audioClock) return audioClock->IsPlaying() ? audioClock->GetTime() : NoTime;
        return observer.EstimatePlayTime();
    };
    boost::intrusive_ptr<Synthetic::RecordingVideoRenderer> video(new Synthetic::RecordingVideoRenderer(v));

    console.Line("player-demo: " + (opt.still ? std::string("still image") : Seconds("", run.durationUs) + " clip") +
                 (opt.video ? ", " + std::to_string(opt.width) + "x" + std::to_string(opt.height) : std::string()) +
                 (opt.video && !opt.still ? " at " + std::to_string(opt.fps.numerator()) + "/" +
                                                std::to_string(opt.fps.denominator()) + " fps (" +
                                                std::to_string(run.timing.Count()) + " frames)"
                                          : std::string()) +
                 (run.audio ? ", 440 Hz tone" : ""));
    {
        boost::intrusive_ptr<Player::IPlayerSystem> system = Player::CreateRTPlayerSystem();
        boost::intrusive_ptr<Player::IPlayerCore> core = system->GetPlayerCore();
        boost::intrusive_ptr<IPlayerControl> control = system->GetPlayerControl();
        system->GetEventSender().Subscribe(&observer);
        core->SetRenderer(boost::intrusive_ptr<Player::IVideoRenderer>(video));
        if (audio) core->SetRenderer(boost::intrusive_ptr<Player::IAudioRenderer>(audio));
        if (opt.bufferFrames >= 0) core->SetBufferSize(unsigned(opt.bufferFrames));
        if (opt.disableSync) control->DisableSync(true);
        Session session{opt, console, run, observer, *video, *control};

        if (opt.still) {
            run.stillFrame = 0;
            core->SetImage(videoStream->MakeFrame(run.stillFrame));
            if (!video->WaitForCountAbove(0, kCommandTimeout)) run.problems.push_back("the still image was not rendered within 5 s");
            run.stillDigits = DigitsOf(video->LastImage(), videoStream->Pattern());
        } else {
            if (videoStream && audioStream) core->SetStreams(videoStream, audioStream);
            else if (videoStream) core->SetStream(boost::intrusive_ptr<Proc::IStreamVideo>(videoStream));
            else core->SetStream(boost::intrusive_ptr<Proc::IStreamAudio>(audioStream));
            const auto want = videoStream ? IPlayerControl::VideoStreamSet : IPlayerControl::AudioStreamSet;
            if (observer.WaitForStatus(want, 0, kCommandTimeout) < 0 ||
                (videoStream && audioStream && observer.WaitForStatus(IPlayerControl::AudioStreamSet, 0, kCommandTimeout) < 0)) {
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
        if (audio) audio->DetachFromEngine();
        system->GetEventSender().Unsubscribe(&observer);
    }

    run.renders = video->Records();
    run.statuses = observer.Statuses();
    if (audio) {
        run.audioStats = audio->GetStats();
        audio->CloseWav();
    }
    video->CloseY4m();
    run.y4mFrames = video->Y4mFrames();
    if (!opt.wavPath.empty() && run.audioStats) run.wavBytes = run.audioStats->samplesPlayed * 4;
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
            if (Synthetic::ReadPngLuma(opt.snapshotPath, &luma, &w, &h) && w == opt.width && h == opt.height)
                run.snapshotDigits = videoStream->Pattern().ReadNumber(luma.data(), w);
        }
    }
    if (!opt.y4mPath.empty() && !video->Y4mOk()) run.problems.push_back("cannot write " + opt.y4mPath);

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    run.cpuUserS = double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) / 1e6;
    run.cpuSystemS = double(usage.ru_stime.tv_sec) + double(usage.ru_stime.tv_usec) / 1e6;
    run.wallS = double(SteadyMicros() - wallStart) / 1e6;

    const Report report = Analyze(std::move(run));
    if (opt.json) std::printf("%s\n", report.ToJson().c_str());
    else std::fputs(report.ToText().c_str(), stdout);
    return report.Ok() ? 0 : 1;
}
