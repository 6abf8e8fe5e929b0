// SPDX-License-Identifier: MIT
#include "DemoSession.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "player/PlaybackRate.h"
#include "player/PlayerHelper.h"

namespace Tavrix {
namespace Demo {
namespace {

using Player::IPlayerControl;
using Synthetic::SteadyMicros;
using std::chrono::milliseconds;

// Drives one playback through the player engine and records in RunData what happened. PlaySession
// creates the engine, attaches the observer and the renderers, and hands over to a Session, which
// shows a still image or plays the streams and then steps through frames. The engine reports back
// through the observer and the recording renderer; the Session compares their counts before and
// after a command to tell new events from old. Failures become entries in run.problems instead of
// ending the program. MeasureProcess adds the resource use of the process.
constexpr milliseconds kCommandTimeout{5000};

// Returns -1 if there is no picture or its size differs from the pattern's, since the number can
// be read only at the places where the pattern draws it.
long long DigitsOf(const boost::intrusive_ptr<Proc::IDataVideo>& image, const Synthetic::TestPattern& pattern) {
    if (!image || !image->GetPlane(0) || image->GetWidth() != pattern.Width() || image->GetHeight() != pattern.Height())
        return -1;
    return pattern.ReadNumber(image->GetPlane(0), image->GetStride(0));
}

// The commands of one playback and what they did. Main thread only.
struct Session {
    // The eight references have no defaults, and PlaySession fills them by position, so their
    // order here must match the list there.
    const Options& opt;
    Console& console;
    RunData& run;
    Synthetic::RecordingObserver& observer;
    Devices& devices;
    Synthetic::RecordingVideoRenderer& video;
    IPlayerControl& control;
    Player::PlayerHelper& helper;
    // The number of statuses already printed, which is also the index of the next one.
    std::size_t printed = 0;
    bool quit = false;        // the user closed the window or pressed q
    bool userPaused = false;  // space paused playback
    std::vector<UserKey> keys{};  // pressed in the last Wait

    // Waits for news from the engine; with a window, runs it meanwhile and
    // carries out the keys pressed.
    void Wait(std::size_t seenStatuses, std::size_t seenPositions) {
        // Both waits are short, so Play gets to check its time limit and the end of the pause even
        // when the engine is silent.
        if (devices.Pump(milliseconds(10), &keys)) {
            for (UserKey key : keys) OnKey(key);
            return;
        }
        observer.WaitForNews(seenStatuses, seenPositions, milliseconds(50));
    }

    void OnKey(UserKey key) {
        if (key == UserKey::Quit) {
            quit = true;
            return;
        }
        // Quit returned before this, so leaving early keeps the frame checks on. A key counted
        // here, the rate keys included, turns off the time limit in Play and the frame checks in
        // Analyze.
        ++run.userActions;
        const int64 position = observer.LastPosition() == NoTime ? 0 : observer.LastPosition();
        // Seeks by key stop 1 ms short of the end; for a clip shorter than that the limit is 0.
        const int64 last = std::max<int64>(0, run.durationUs - 1000);
        switch (key) {
            case UserKey::Pause:
                // userPaused is tested as well because the engine's Stopped may not have arrived
                // yet: a quick second press must resume. Space also starts playback that stopped
                // for another reason, such as the end of the clip.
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
            case UserKey::SeekBack:
            case UserKey::SeekForward: {
                // Five seconds either way. From 2 s, a seek back gives -3000000 and is clamped to
                // 0.
                const int64 to = position + (key == UserKey::SeekBack ? -5000000 : 5000000);
                control.SetPosition(std::clamp<int64>(to, 0, last));
                observer.InvalidatePlayClock();
                console.Line(Seconds("seek to ", std::clamp<int64>(to, 0, last)));
                break;
            }
            case UserKey::StepBack:
                console.Line("step back");
                control.GoToPrevFrame();
                break;
            case UserKey::StepForward:
                console.Line("step forward");
                control.GoToNextFrame();
                break;
            case UserKey::First:
                console.Line("first frame");
                control.GoToFirstFrame();
                break;
            case UserKey::Last:
                console.Line("last frame");
                control.GoToLastFrame();
                break;
            case UserKey::RateDown:
            case UserKey::RateUp:
            case UserKey::RateReset: {
                // Steps of 0.25 within the engine's range; '\\' goes back to 1x.
                const double now = helper.GetRate();
                // The step starts from the helper's present rate and not from the option, so
                // repeated presses add up: 1.0, 1.25, 1.5.
                const double to = key == UserKey::RateReset ? 1.0
                                  : std::clamp(now + (key == UserKey::RateUp ? 0.25 : -0.25),
                                               Player::kMinPlaybackRate, Player::kMaxPlaybackRate);
                SetRate(to);
                console.Line("rate " + RateText(to));
                break;
            }
            case UserKey::Quit: break;
        }
    }

    // The engine, the devices and the record change together. Analyze derives the skips it allows
    // from run.rate, so a rate set past this method would be judged wrongly.
    void SetRate(double rate) {
        helper.SetRate(rate);
        devices.SetRate(rate);
        run.rate = rate;
    }

    // Prints statuses published since the last call; true when EndOfStream was among them.
    bool PrintStatuses() {
        bool ended = false;
        // This is a copy, so statuses that arrive during the loop wait for the next call.
        const auto statuses = observer.Statuses();
        for (; printed < statuses.size(); ++printed) {
            console.Line(std::string("status: ") + Synthetic::StatusName(statuses[printed].status));
            ended |= statuses[printed].status == IPlayerControl::EndOfStream;
        }
        return ended;
    }

    // Issues one command that ends with a position report and waits for it.
    bool Command(void (IPlayerControl::*command)(), const std::string& what) {
        // The count is taken before the command is issued; a report that came quickly would
        // otherwise be counted as old and the wait would run out.
        const std::size_t before = observer.PositionCount();
        (control.*command)();
        if (observer.WaitForPositionsAbove(before, kCommandTimeout)) return true;
        // The 5 s in this and the other messages is plain text and has to be changed along with
        // kCommandTimeout.
        run.problems.push_back(what + ": no position report within 5 s");
        return false;
    }

    void Play() {
        const int64 started = SteadyMicros();
        // The clip's length (in wall time at the rate), the pause, and what a
        // seek back plays again. A rate changed by a key turns the limit off.
        const double rate = opt.rate;
        auto wall = [rate](int64 media) { return rate == 1.0 ? media : int64(double(media) / rate); };
        // The last term is 20 s of slack. A 10 s clip at 2x with a pause of 3 s gets 5 + 3 + 20 =
        // 28 s from the start.
        int64 limit = started + wall(run.durationUs) + (opt.pauseAt >= 0 ? opt.resumeAfterUs : 0) + 20000000;
        std::size_t seenStatuses = 0, seenPositions = 0, pauseRequestIndex = 0;
        int64 pausedWall = 0;
        std::size_t rendersAtPause = 0, stoppedBefore = 0;
        // The states are passed in this order, one way. PauseRequested means that Stop was called
        // but its Stopped status has not been seen yet.
        enum { NoPause, PauseWaiting, PauseRequested, Paused, Resumed } pause = opt.pauseAt >= 0 ? PauseWaiting : NoPause;
        bool seekPending = opt.seekTo >= 0;
        if (pause != NoPause) run.pause = PauseRun{opt.pauseAt, NoTime, opt.resumeAfterUs, 0, false, false};
        auto issueSeek = [&](int64 position) {
            seekPending = false;
            // Time and render count are recorded before SetPosition, so the latency includes the
            // call itself and the landing render has an index of at least rendersBefore, where
            // Analyze starts looking.
            run.seek = SeekRun{opt.seekTo, position, SteadyMicros(), video.Count()};
            control.SetPosition(opt.seekTo);
            // A seek from 8 s back to 3 s plays 5 s again and extends the limit by that much at
            // 1x; a seek forward adds nothing.
            limit += wall(std::max<int64>(0, position - opt.seekTo));
            // Reports stop until the seek has run; the old anchor belongs to the old position.
            observer.InvalidatePlayClock();
            console.Line(Seconds("seek to ", opt.seekTo) + " at " + Seconds("", position));
        };

        control.Start();
        while (!run.ended && !quit && (run.userActions > 0 || SteadyMicros() < limit)) {
            Wait(seenStatuses, seenPositions);
            // The counts are read before the statuses are, so news arriving in between is still
            // above them at the next Wait.
            seenStatuses = observer.StatusCount();
            seenPositions = observer.PositionCount();
            // PrintStatuses stands first so that || cannot skip it.
            run.ended = PrintStatuses() || run.ended;
            // A clip that ended before a position report reached --seek-at
            // (one shorter than the time between reports, say) gets its seek
            // at the end, and plays on from where it lands.
            if (seekPending && run.ended && !quit) {
                // If no position was ever reported, the clip's duration stands in for it.
                issueSeek(observer.LastPosition() == NoTime ? run.durationUs : observer.LastPosition());
                run.ended = false;
                // Statuses up to here belong to the finished playback; a Stopped among them must
                // not be taken for an unexpected stop after the restart.
                stoppedBefore = observer.StatusCount();
                control.Start();
                continue;
            }
            const auto statuses = observer.Statuses();
            const int status = statuses.empty() ? -1 : int(statuses.back().status);
            const int64 position = observer.LastPosition();
            // Both are needed: a position may be left over from before a stop, and Playing may
            // come before the first report.
            const bool playing = status == IPlayerControl::Playing && position != NoTime;
            // Only the pause may stop playback; the Stopped it caused stays last until the resume shows.
            if (status == IPlayerControl::Stopped && pause != PauseRequested && pause != Paused &&
                statuses.size() > stoppedBefore && !run.userActions) {
                // The loop ends here with Stopped as the last status, which keeps the check after
                // the loop from adding a second problem for the same stop.
                run.problems.push_back("playback stopped (status Stopped) without EndOfStream");
                break;
            }

            // Reports come at intervals, so the seek is issued at the first one at or past seekAt.
            // The actual position is recorded with it. If the pause is due in the same pass, the
            // seek goes first.
            if (seekPending && playing && position >= opt.seekAt) issueSeek(position);
            if (pause == PauseWaiting && playing && position >= opt.pauseAt) {
                pause = PauseRequested;
                // Taken before Stop, so that just a Stopped published after this request can
                // confirm the pause.
                pauseRequestIndex = observer.StatusCount();
                run.pause->positionAtPause = position;
                control.Stop();
            } else if (pause == PauseRequested) {
                for (std::size_t i = pauseRequestIndex; i < statuses.size() && pause == PauseRequested; ++i)
                    if (statuses[i].status == IPlayerControl::Stopped) {
                        pause = Paused;
                        // The pause is timed from the moment the engine stopped, not from when
                        // this loop noticed it.
                        pausedWall = statuses[i].wallTime;
                        rendersAtPause = video.Count();
                        run.pause->paused = true;
                    }
            }
            // This comes before the resume test, so that a pause of zero length still gets one
            // call while the picture is held.
            if (pause == Paused) devices.SaveWindowShot(opt, run, console);
            if (pause == Paused && SteadyMicros() >= pausedWall + opt.resumeAfterUs) {
                run.pause->rendersWhilePaused = video.Count() - rendersAtPause;
                run.pause->resumed = true;
                pause = Resumed;
                // The pause's own Stopped remains the last status until Playing shows; counting it
                // as old keeps the check above from reporting it.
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
            // The limit is printed in whole seconds and includes what a backward seek added.
            run.problems.push_back("no EndOfStream within " + std::to_string((limit - started) / 1000000) +
                                   " s of the start (last status: " +
                                   (status >= 0 ? Synthetic::StatusName(IPlayerControl::Statuses(status)) : "none") + ")");
        }
        if (pause == PauseWaiting || pause == PauseRequested)
            run.problems.push_back(Seconds("the pause at ", opt.pauseAt) + " did not happen");
        // Playback that did not reach its end has a problem of its own (or the user quit).
        if (seekPending && !quit) console.Line("the seek was not issued: playback ended before --seek-at");
    }

    // Takes the steps forward first and then as many back, so a good run ends on the frame it
    // started from.
    void Steps() {
        const FrameTable& t = run.timing;
        StepsRun steps;
        steps.requested = opt.steps;
        steps.startFrame = t.Count() / 2;
        // There must be room on both sides of the middle. With 10 frames the start is 5, leaving 4
        // ahead and 5 behind, so a request for 8 gives n = 4. A clip of one frame gives no steps.
        const int n = int(std::min<int64>({int64(opt.steps), t.Count() - 1 - steps.startFrame, steps.startFrame}));
        const std::size_t before = observer.PositionCount();
        control.SetPosition(t.Start(steps.startFrame));
        if (!observer.WaitForPositionsAbove(before, kCommandTimeout)) {
            run.problems.push_back("the seek before the steps: no position report within 5 s");
            // Stored even without steps, so the report still shows what was requested.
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
            // A step that timed out is not recorded, and the rest are given up; Command has
            // already noted the problem.
            if (!Command(s.forward ? &IPlayerControl::GoToNextFrame : &IPlayerControl::GoToPrevFrame,
                         std::string("step ") + (s.forward ? "forward" : "back") + " #" + std::to_string(i + 1)))
                break;
            s.shown = IndexShown(video, t);
            // The next expectation builds on the frame really shown, so one wrong step is not
            // counted again in the following ones. If 52 was expected and 53 came, the next
            // forward step expects 54.
            current = s.shown >= 0 ? s.shown : s.expected;
            steps.steps.push_back(s);
        }
        run.steps = steps;
    }

    // Sets the built-in clip's first frame as the still image and reads its number back.
    void ShowStill(Player::IPlayerCore& core, const Synthetic::SyntheticVideoStream& clip) {
        run.stillFrame = 0;
        core.SetImage(clip.MakeFrame(run.stillFrame));
        if (!video.WaitForCountAbove(0, kCommandTimeout)) run.problems.push_back("the still image was not rendered within 5 s");
        // Read even after a timeout: without an image DigitsOf gives -1, which Analyze reports as
        // a mismatch with frame 0.
        run.stillDigits = DigitsOf(video.LastImage(), clip.Pattern());
    }

    // Binds the streams, plays them to the end and takes the steps.
    void PlayStreams(Player::IPlayerCore& core, const PlayMedia& media) {
        if (media.video && media.audio) core.SetStreams(media.video, media.audio);
        else if (media.video) core.SetStream(media.video);
        else core.SetStream(media.audio);
        const auto want = media.video ? IPlayerControl::VideoStreamSet : IPlayerControl::AudioStreamSet;
        // The search starts at status 0, so a status published before this wait still counts. With
        // two streams, both statuses are required before playback starts.
        if (observer.WaitForStatus(want, 0, kCommandTimeout) < 0 ||
            (media.video && media.audio && observer.WaitForStatus(IPlayerControl::AudioStreamSet, 0, kCommandTimeout) < 0)) {
            run.problems.push_back("binding the streams published no VideoStreamSet/AudioStreamSet within 5 s");
            return;
        }
        PrintStatuses();
        Play();
        // These three are recorded before Steps, which renders more frames and moves the position.
        run.playbackRenders = video.Count();
        run.endPosition = helper.GetPlayPosition();
        run.audioAtRate = helper.IsAudioAtRate();
        // Steps are taken only after playback reached its end; otherwise run.steps stays unset and
        // the report shows null.
        if (opt.steps > 0 && run.ended) Steps();
    }
};

}  // namespace

void PlaySession(const Options& opt, RunData& run, const PlayMedia& media, Devices& devices,
                 Synthetic::RecordingObserver& observer, Console& console) {
    // The helper holds the system last: when it goes, the engine shuts down.
    Player::PlayerHelper helper(Player::CreateRTPlayerSystem());
    {
        // The inner scope releases these pointers before the helper is destroyed, which leaves the
        // helper as the last holder.
        const boost::intrusive_ptr<Player::IPlayerSystem> system = helper.GetSystem();
        const boost::intrusive_ptr<Player::IPlayerCore> core = helper.GetPlayerCore();
        const boost::intrusive_ptr<IPlayerControl> control = helper.GetPlayerControl();
        // Subscribing comes before the renderers and streams are set, so their statuses reach the
        // observer.
        system->GetEventSender().Subscribe(&observer);
        core->SetRenderer(devices.VideoRenderer());
        if (devices.AudioRenderer()) core->SetRenderer(devices.AudioRenderer());
        // A negative count leaves the engine's own buffer size in place.
        if (opt.bufferFrames >= 0) core->SetBufferSize(unsigned(opt.bufferFrames));
        if (opt.disableSync) control->DisableSync(true);
        helper.SetPacingOnTime(opt.pacingOnTime);
        Session session{opt, console, run, observer, devices, devices.Recorder(), *control, helper};
        if (opt.rate != 1.0) session.SetRate(opt.rate);

        // A still image is made from the built-in clip, so media.synthetic must be set in that
        // case.
        if (opt.still) session.ShowStill(*core, *media.synthetic);
        else session.PlayStreams(*core, media);
        session.PrintStatuses();
        // Covers the paths that did not get past Play, a still image or a failed binding: the
        // renders so far then count as playback.
        if (run.playbackRenders == 0) run.playbackRenders = devices.Recorder().Count();
        // Nothing may be calling into the engine when it goes away.
        devices.DetachFromEngine();
        system->GetEventSender().Unsubscribe(&observer);
    }
}

// RUSAGE_SELF covers the threads of the process together and counts from its start, whereas the
// wall time counts from wallStart.
void MeasureProcess(RunData& run, int64 wallStart) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    run.cpuUserS = double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) / 1e6;
    run.cpuSystemS = double(usage.ru_stime.tv_sec) + double(usage.ru_stime.tv_usec) / 1e6;
    run.wallS = double(SteadyMicros() - wallStart) / 1e6;
    // Rounded up to whole megabytes: 1025 kB gives 2.
    run.peakRssMb = (usage.ru_maxrss + 1023) / 1024;  // ru_maxrss is in kB
}

}  // namespace Demo
}  // namespace Tavrix
