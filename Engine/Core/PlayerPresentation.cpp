// SPDX-License-Identifier: MIT
// The presentation loop and the play clock. The presentation thread wakes on
// every sync tick, computes the play time and shows the next frame once it
// is due, skipping frames that are too late; the position timer reports the
// play position. One pass holds m_mutexPlay throughout.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>

#include "Engine/Core/EngineClock.h"
#include "Engine/Core/PlayerCore.h"
#include "Engine/Core/TimeMath.h"

namespace Tavrix {
namespace Player {

namespace {
// Lateness beyond this is closed by one seek instead of reading frames.
constexpr int64 kSeekInsteadOfSkip = 15000000;
// Skipping by reading stops this close to the target.
constexpr int64 kSkipTolerance = 1000;
// Frame durations averaged, and how far the mean must move the average.
constexpr std::size_t kAveragedFrames = 10;
constexpr double kAverageDeadBand = 5000.0;
// Frames are skipped only when later than two frames and at least this much:
// at high frame rates two frames are less than the scheduling jitter.
constexpr double kMinSkipLateness = 10000.0;
// With the video ended and the audio exhausted, a play time that stands still
// this long means the audio clock stopped short of the declared duration.
constexpr int64 kStalledAudioClock = 500000;
// A renderer that raised in this many passes in a row stops the playback.
constexpr int kRenderFailureLimit = 5;
}  // namespace

void PlayerCoreImpl::SetClockOrigin(int64 pauseTime, bool setPlayTimes) {
    PlayerMutexLock time(&m_mutexTime, 0);
    m_nPauseTime.store(pauseTime);
    m_nClockStart.store(EngineClockNow());
    m_bClockHeld.store(false);
    if (setPlayTimes) {
        m_nLastPlayTime.store(pauseTime);
        m_nPrevPlayTime.store(pauseTime);
    }
}

void PlayerCoreImpl::HoldClockAt(int64 pauseTime) {
    PlayerMutexLock time(&m_mutexTime, 0);
    m_nPauseTime.store(pauseTime);
    m_nClockStart.store(EngineClockNow());
    m_nClockHeldAt.store(pauseTime);
    m_bClockHeld.store(true);
}

void PlayerCoreImpl::ReleaseClockHold() {
    PlayerMutexLock time(&m_mutexTime, 0);
    if (!m_bClockHeld.load()) return;
    m_nPauseTime.store(m_nClockHeldAt.load());
    m_nClockStart.store(EngineClockNow());
    m_bClockHeld.store(false);
}

double PlayerCoreImpl::FrameDurationForTiming() const {
    const double avg = m_dAvgFrameDuration.load();
    return (avg > 0.0 && std::isfinite(avg)) ? avg : kDefaultFrameDuration;
}

int64 PlayerCoreImpl::GetCurPlayTime(bool onlyWhilePlaying, ClockFailure* failure) {
    if (onlyWhilePlaying && m_eStatus.load() != IPlayerControl::Playing) return NoTime;
    boost::intrusive_ptr<IAudioRenderer> renderer = m_pAudioRenderer.Get();
    // Muted at a rate its stream cannot play at, the renderer is stopped
    // and its clock stale: the free clock alone tells the time.
    const bool muted = m_bAudioMuted.load();
    const bool audio = renderer && m_pAudioStream.IsSet() && !muted;
    // The renderer's clock is read before m_mutexTime is taken: host code
    // must not run under a lock that the queries take (the host may call
    // Unsubscribe from GetTime, which waits for a delivery whose observer
    // asks the play position). The flags it is chosen by are atomics.
    bool master = false;     // the audio clock is the play time
    bool boundFree = false;  // the audio clock bounds the free clock
    int64 audioTime = NoTime;
    if (audio) {
        const char* operation = "IsPlaying";
        try {
            if (!onlyWhilePlaying) {
                master = true;
            } else if (renderer->IsPlaying()) {
                master = true;
            } else {
                boundFree = m_nPauseTime.load() != NoTime && !m_bPaused.load() &&
                            m_nNextFrameTime.load() != NoTime && m_bVideoThreadExists.load() &&
                            m_pVideoStream.IsSet();
            }
            operation = "GetTime";
            if (master || boundFree) audioTime = renderer->GetTime();
        } catch (...) {
            // The play time stands where it stood for this reading.
            if (failure) {
                failure->operation = operation;
                failure->description = DescribeCurrentException();
            }
            return m_nLastPlayTime.load();
        }
    }
    PlayerMutexLock time(&m_mutexTime, 0);
    int64 t;
    if (master) {
        // The audio renderer's clock is the master while it plays.
        t = audioTime;
    } else if (m_nPauseTime.load() != NoTime && m_eStatus.load() == IPlayerControl::Playing && m_bPaused.load()) {
        // Paused, silently (around a seek) or not: the clock stands still.
        t = m_nPauseTime.load();
    } else if (m_nPauseTime.load() != NoTime && m_eStatus.load() == IPlayerControl::Playing &&
               m_bClockHeld.load()) {
        // A start's free clock before its first frame is shown (HoldClockAt).
        t = m_nClockHeldAt.load();
    } else if (m_nPauseTime.load() != NoTime && m_eStatus.load() == IPlayerControl::Playing) {
        // Free clock: from the time of the last pause, stop or seek, at the
        // playback rate (SetRate rebases it at every change of rate).
        const double rate = m_dRate.load();
        if (rate == 1.0) {
            t = AddTime(SubTime(m_nPauseTime.load(), m_nClockStart.load()), EngineClockNow());
        } else {
            const int64 elapsed = SubTime(EngineClockNow(), m_nClockStart.load());
            t = AddTime(m_nPauseTime.load(), std::llround(static_cast<double>(elapsed) * rate));
        }
        if (boundFree) {
            const int64 videoDuration = m_nVideoDuration.load();
            const int64 bound = audioTime > videoDuration ? audioTime : videoDuration;
            if (bound < t) t = bound;
        }
        // A muted audio-only playback ends where its audio does.
        if (muted && !m_pVideoStream.IsSet()) {
            const int64 end = m_nAudioDuration.load();
            if (end != NoTime && end >= 0 && t > end) t = end;
        }
    } else if (muted && !onlyWhilePlaying && !m_pVideoStream.IsSet() && m_pAudioStream.IsSet()) {
        // A muted audio-only playback that is not running stands where the
        // play time was computed last (a pause, a stop, a seek set it).
        t = m_nLastPlayTime.load();
    } else {
        t = m_nNextFrameTime.load();
    }
    if (t < 0) t = 0;
    m_nPrevPlayTime.store(m_nLastPlayTime.load());
    m_nLastPlayTime.store(t);
    return t;
}

int64 PlayerCoreImpl::GetPlayPosition() {
    const bool video = m_pVideoStream.IsSet();
    if (!video && !m_pAudioStream.IsSet()) return NoTime;
    if (!video) return GetCurPlayTime(false);
    // Once the video has ended, the last frame shown stands: the position is
    // its end, not the NoTime of the frame that never came.
    boost::intrusive_ptr<Tavrix::Proc::IDataVideo> current = m_pCurrentImage.Get();
    const int64 shownEnd = (m_bVideoEnded.load() && current) ? FrameEndTime(*current) : NoTime;
    if (m_eStatus.load() == IPlayerControl::Playing) {
        const int64 t = GetCurPlayTime(true);
        // Without audio nothing plays past the last frame.
        if (shownEnd != NoTime && t != NoTime && !m_pAudioStream.IsSet() && t > shownEnd) return shownEnd;
        return t;
    }
    const int64 next = m_nNextFrameTime.load();
    if (next == NoTime) return shownEnd != NoTime ? shownEnd : GetCurPlayTime(false);
    if (next == 0 || !m_pCurrentImage.IsSet()) return next;
    // The start of the current frame.
    const int64 duration = m_nCurImageDuration.load();
    return duration > next ? 0 : next - duration;
}

unsigned int PlayerCoreImpl::VideoPlayProc(PlayerThread* thread) {
    PlayerSetCurrentThreadName("tvx-present");
    PlayerCoreImpl* self = static_cast<PlayerCoreImpl*>(thread->user_data);
    int64 lastNow = NoTime;
    int64 stalledSince = NoTime;
    PacingState pacing;
    try {
        for (;;) {
            thread->block_while_paused();
            self->WaitForNextPass(thread, pacing);
            thread->block_while_paused();
            // The pass calls the host (streams, renderer): a release of the
            // last reference inside it takes effect after the pass.
            CallbackScope scope(self, SitePresentation);
            switch (self->PresentationPass(thread, lastNow, stalledSince)) {
                case PassContinue: break;
                case PassEndThread: return 0;
                case PassPostStop:
                    // The engine may be gone once this returns: nothing after it.
                    self->PostEndOfMediaStopFromPresentation();
                    return 0;
            }
        }
    } catch (...) {
        // A stream or seek that raised (the renderer's failures are handled
        // in the pass): the video ends here, which the host is told first,
        // so that the EndOfStream that follows is known as a failure's.
        self->ReportError(PlayerErrorReport::VideoStream, "ReadFrame", DescribeCurrentException());
        self->m_bVideoEnded.store(true);
        // The engine may be gone once this returns: nothing after it.
        if (!self->m_bStopVideoThread.load()) self->PostEndOfMediaStopFromPresentation();
    }
    return 0;
}

void PlayerCoreImpl::PostEndOfMediaStopFromPresentation() {
    // Without its stop the playback would stay Playing with nothing left to
    // show. When the memory for the stop cannot be had, the host is told
    // once, and the thread tries again every 100 ms until the stop is posted
    // or the thread is told to end (a host's Stop wakes it through the video
    // event). Sync ticks wake it in between; it only goes back to waiting.
    bool told = false;
    while (!PostEndOfMediaStop(true)) {
        if (!told) {
            told = true;
            try {
                ReportError(PlayerErrorReport::Engine, "EndOfMedia",
                            "out of memory for the end-of-media stop; trying again");
            } catch (...) {
                // No memory for the report's text either.
            }
        }
        const auto retry = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        for (;;) {
            if (m_bStopVideoThread.load()) return;
            const auto now = std::chrono::steady_clock::now();
            if (now >= retry) break;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(retry - now).count() + 1;
            PlayerWaitForSingleObject(m_hVideoEvent, static_cast<unsigned int>(left));
        }
    }
}

PlayerCoreImpl::PassResult PlayerCoreImpl::PresentationPass(PlayerThread* self, int64& lastNow,
                                                            int64& stalledSince) {
    PlayerMutexLock play(&m_mutexPlay, 0);
    if (m_bStopVideoThread.load()) return PassEndThread;
    // A suspension may have come and gone between the gate and this lock;
    // with the gate closed now, this pass must not run after it.
    if (self->is_paused()) return PassContinue;

    const bool sync = !m_bSyncDisabled.load();
    const int64 next = m_nNextFrameTime.load();
    // A clock read that raises costs its pass, as a Render that raises does
    // (reported); one that keeps raising stops the playback (Stopped).
    auto clockFailed = [this] {
        if (m_nClockFailures.load() < kRenderFailureLimit) return PassContinue;
        m_bPlaybackFailed.store(true);
        return m_bStopVideoThread.load() ? PassEndThread : PassPostStop;
    };
    int64 lateness = 0;
    bool known = true;
    if (next != NoTime) {
        int64 now = NoTime;
        if (!ReadClockOnPresentation(now)) return clockFailed();
        if (now != NoTime)
            lateness = SubTime(now, next);
        else
            known = false;  // no play time yet (Starting): not due
    }
    // A held clock whose next frame is not due where it stands would wait
    // for nothing: it runs from here.
    if (known && lateness < 0 && m_bClockHeld.load()) ReleaseClockHold();
    if ((sync && (lateness < 0 || !known)) || m_bSuspendingVideo.load()) return PassContinue;

    // A renderer that raises costs its pass (Draw has told the host); one
    // that keeps raising stops the playback, which then ends in Stopped.
    auto drawCounted = [this] {
        // A start's held clock runs from the moment its first frame is shown.
        if (m_bClockHeld.load()) ReleaseClockHold();
        if (Draw()) {
            m_nRenderFailures.store(0);
            return PassContinue;
        }
        if (m_nRenderFailures.fetch_add(1) + 1 < kRenderFailureLimit) return PassContinue;
        m_bPlaybackFailed.store(true);
        return m_bStopVideoThread.load() ? PassEndThread : PassPostStop;
    };

    const double avg = FrameDurationForTiming();
    // Once the video has ended there is nothing left to catch up with: a
    // seek then would only move the audio stream on every pass.
    // The floor is wall-time jitter, which at the playback rate is rate
    // times as much media time; the two frames are media time at any rate.
    const double rate = m_dRate.load();
    const double minSkip = rate == 1.0 ? kMinSkipLateness : kMinSkipLateness * rate;
    if (sync && !m_bVideoEnded.load() && static_cast<double>(lateness) > std::max(2.0 * avg, minSkip)) {
        const int64 skip = static_cast<int64>(static_cast<double>(lateness) - avg);
        if (m_pVideoStream.IsSet()) {
            const bool ok = skip > kSeekInsteadOfSkip ? CatchUpBySeek(next, AddTime(next == NoTime ? 0 : next, skip))
                                                      : SkipFramesByDuration(skip);
            if (!ok) m_bVideoEnded.store(true);
        } else {
            m_bVideoEnded.store(true);
        }
    }
    if (!m_bVideoEnded.load()) {
        ReadImage();
        if (!m_bVideoEnded.load()) return drawCounted();
    }

    // End of the video: keep the last frame up while the audio plays on.
    if (m_bClockHeld.load()) ReleaseClockHold();
    const int64 end = AudioEndTime();
    int64 now = NoTime;
    if (!ReadClockOnPresentation(now)) return clockFailed();
    // The clock's watch for a stall counts only time it was expected to
    // run: a pause (and the Stopping and Starting around it, which read no
    // play time) starts it over.
    if (m_bRestartStallWatch.exchange(false)) {
        lastNow = NoTime;
        stalledSince = NoTime;
    }
    bool audioStalled = false;
    if (now == NoTime) {
        lastNow = NoTime;
        stalledSince = NoTime;
    } else if (now != lastNow) {
        lastNow = now;
        stalledSince = EngineClockNow();
    } else if (m_bAudioEnded.load() && stalledSince != NoTime &&
               EngineClockNow() - stalledSince >= kStalledAudioClock) {
        audioStalled = true;
    }
    if (m_pAudioRenderer.IsSet() && now < end && !audioStalled) return drawCounted();
    return m_bStopVideoThread.load() ? PassEndThread : PassPostStop;
}

bool PlayerCoreImpl::ReadClockOnPresentation(int64& now) {
    ClockFailure failure;
    now = GetCurPlayTime(true, &failure);
    if (!failure.operation) {
        m_nClockFailures.store(0);
        return true;
    }
    m_nClockFailures.fetch_add(1);
    ReportError(PlayerErrorReport::AudioRenderer, failure.operation, failure.description);
    return false;
}

bool PlayerCoreImpl::CatchUpBySeek(int64 next, int64 target) {
    if (!SeekInternal(2, target)) {
        ReportSeekFailure(target);
        return false;
    }
    // A stream that lands short of its end when asked past it (on its last
    // key frame, say) would be asked again on every pass while that frame
    // stays late: a seek that brings the video no further ends it instead.
    const int64 landed = m_nNextFrameTime.load();
    return next == NoTime || landed == NoTime || landed > next;
}

int64 PlayerCoreImpl::AudioEndTime() const {
    if (!m_pAudioStream.IsSet()) return 0;
    // The duration kept at binding: the stream may be in a read right now.
    const int64 declared = m_nAudioDuration.load();
    // Both streams have run out: what is left to hear is what was handed
    // out, whatever length the stream declares (a damaged or cut file can
    // declare hours), and the renderer's clock passes its end once played.
    const int64 handedOut = m_nAudioDataEnd.load();
    if (m_bAudioEnded.load() && handedOut != NoTime && handedOut < declared) return handedOut;
    return declared;
}

void PlayerCoreImpl::UpdateAvgFrameDuration(int64 duration) {
    static_assert(decltype(m_frameDurations)::kCapacity == kAveragedFrames, "the window holds the frames averaged");
    if (duration <= 0) return;
    m_frameDurations.Add(duration);
    if (m_frameDurations.Size() != kAveragedFrames) return;
    int64 sum = 0;
    for (std::size_t i = 0; i < kAveragedFrames; ++i) sum = AddTime(sum, m_frameDurations[i]);
    const double mean = static_cast<double>(sum) / static_cast<double>(kAveragedFrames);
    const double avg = m_dAvgFrameDuration.load();
    const double difference = std::fabs(avg - mean);
    if (difference > kAverageDeadBand)
        m_dAvgFrameDuration.store(avg > mean ? avg - difference / 2.0 : avg + difference / 2.0);
}

bool PlayerCoreImpl::SkipFramesByDuration(int64 duration) {
    PlayerMutexLock image(&m_mutexImage, 0);
    PlayerMutexLock video(&m_mutexVideoStream, 0);
    int64 left = duration;
    bool result = false;
    bool ranOut = false;        // a read from the stream found its end
    bool readerFailed = false;  // the reader's end entry stands for its failure
    const bool buffered = m_nBufferSize.load() > 0;
    if (buffered) {
        // Frames already read ahead go first.
        while (left > 0) {
            boost::intrusive_ptr<Tavrix::Proc::IDataVideo> frame;
            if (!RetrieveBufferedImage(frame, false)) break;
            if (!frame) {
                {
                    PlayerMutexLock buffer(&m_mutexBuffer, 0);
                    readerFailed = m_bReadFailed;
                }
                // A failed reader's entry: the stream's own read below
                // raises again, and that is reported.
                if (readerFailed) break;
                // The reader's end entry: the skip ran into the end of the
                // video, which ends as a read of that entry ends it (no next
                // frame), so the position is the end of the last frame
                // whether or not the last frames came late.
                m_nNextFrameTime.store(NoTime);
                return false;
            }
            m_nNextFrameTime.store(FrameEndTime(*frame));
            left = SubTime(left, SanitizeDuration(frame->GetDuration()));
            m_pCurrentImage.Set(frame);
        }
    }
    if (left <= 0) return true;
    boost::intrusive_ptr<IPlayerVideoStream> adapter = m_pVideoStream.Get();
    if (adapter) {
        const int64 position = adapter->GetPosition();
        if (position != NoTime) {
            const int64 target = AddTime(position, left);
            bool came;
            int64 q;
            do {
                boost::intrusive_ptr<Tavrix::Proc::IDataVideo> frame = adapter->ReadFrame();
                came = static_cast<bool>(frame);
                if (frame) m_pCurrentImage.Set(frame);
                q = adapter->GetPosition();
            } while (came && q != NoTime && SubTime(target, q) > kSkipTolerance);
            result = came;
            ranOut = !came;
        }
        // Buffered, the stream's end found here (the reader's end entry not
        // stored yet) ends the video as that entry would.
        m_nNextFrameTime.store(buffered && ranOut && !readerFailed ? NoTime : adapter->GetPosition());
    } else {
        m_nNextFrameTime.store(NoTime);
    }
    return result;
}

bool PlayerCoreImpl::SkipTime(int64 duration) {
    if (!m_pVideoStream.IsSet()) return false;
    if (duration <= kSeekInsteadOfSkip) return SkipFramesByDuration(duration);
    const int64 next = m_nNextFrameTime.load();
    return SeekInternal(2, AddTime(next == NoTime ? 0 : next, duration));
}

void PlayerCoreImpl::UpdateProc(std::uint64_t, unsigned int, unsigned int* user, unsigned int*, unsigned int*) {
    PlayerCoreImpl* self = reinterpret_cast<PlayerCoreImpl*>(user);
    // A tick is one wake-up of this thread and, with nobody to tell, nothing
    // more: no play time is computed (it would call the audio renderer's
    // clock) and no lock is taken. An observer that subscribes meanwhile
    // gets the next tick's report.
    const bool report = self->m_eventHandlers.HasObservers();
    // A muted audio-only playback has no pull to find the end of its audio:
    // it ends when the free clock reaches the audio's duration.
    const bool watchMutedEnd =
        self->m_bAudioMuted.load() && !self->m_pVideoStream.IsSet() && !self->m_bVideoThreadExists.load();
    if (!report && !watchMutedEnd) return;
    CallbackScope scope(self, SitePositionTimer);
    if (self->m_eStatus.load() == IPlayerControl::Playing && !self->m_bPaused.load()) {
        if (report) self->NotifyOfPositionChange();
        if (watchMutedEnd) {
            const int64 end = self->m_nAudioDuration.load();
            const int64 now = self->GetCurPlayTime(true);
            if (end != NoTime && now != NoTime && now >= end && !self->m_bAudioEnded.exchange(true))
                (void)self->PostEndOfMediaStop(false);
        }
    }
}

void PlayerCoreImpl::NotifyOfPositionChange() {
    // A report made on a host thread (a direct ...Sync call) is a callback
    // like any other (see PublishStatus).
    std::optional<CallbackScope> scope;
    if (!m_jobExecutor.IsWorkerThread()) scope.emplace(this, SiteCaller);
    PlayerMutexLock notify(&m_mutexNotify, 0);
    if (m_nPendingSeeks.load() != 0 || m_jobExecutor.GetJobCount() != 0) return;
    // A stream or observer that raises costs this one report only; the
    // stops and seeks that report must not be cut short by it.
    try {
        const int64 position = GetPlayPosition();
        m_eventHandlers.Notify(&IPlayerEventObserver::OnPositionChanged, position);
    } catch (...) {
    }
}

void PlayerCoreImpl::Update(bool reread) {
    if (m_pVideoStream.IsSet() && reread) {
        if (!ReadImage() || !m_pCurrentImage.IsSet()) return;
    }
    Draw();
}

}  // namespace Player
}  // namespace Tavrix
