// SPDX-License-Identifier: MIT
// Playback control: start, pause, resume and stop, the status sequence the
// host observes, and the error reports that precede a failure's status
// change. Job worker under m_mutexControl, except ReadyForUse (the audio
// renderer's thread, no engine lock), DisableSync (any thread) and
// ReportError (any engine thread that saw a failure).
#include <optional>

#include <boost/exception/get_error_info.hpp>

#include "Engine/Core/EngineClock.h"
#include "Engine/Core/PlayerCore.h"
#include "Engine/Core/TimeMath.h"
#include "Engine/Errors/PlayerException.h"
#include "Engine/Errors/PlayerRaise.h"

namespace Tavrix {
namespace Player {

namespace {
constexpr unsigned int kPositionPeriodAtStart = 16;   // ms
constexpr unsigned int kPositionPeriodAtResume = 40;  // ms
constexpr unsigned int kPositionTimerFlags = 7;       // callback form
constexpr unsigned int kSyncTimerFlags = 7;           // callback form: SyncTickProc sets the event

// Host code that raises inside a teardown step must not stop the teardown.
template <class F>
void Quietly(F&& fn) {
    try {
        fn();
    } catch (...) {
    }
}
}  // namespace

void PlayerCoreImpl::StartSync() {
    RefuseSyncOnOwnThread("StartSync");
    PlayerMutexLock control(&m_mutexControl, 0);
    if (m_bPaused.load())
        Pause(false);
    else
        PlayInternal();
}

void PlayerCoreImpl::StopSync() {
    RefuseSyncOnOwnThread("StopSync");
    PlayerMutexLock control(&m_mutexControl, 0);
    if (m_eStatus.load() == IPlayerControl::Playing)
        Pause(true);
    else
        StopInternal(true, true);
}

void PlayerCoreImpl::Pause(bool pause) {
    PlayerMutexLock control(&m_mutexControl, 0);
    PauseInternal(pause, true);
}

bool PlayerCoreImpl::AudioRendererPlays() {
    boost::intrusive_ptr<IAudioRenderer> renderer = m_pAudioRenderer.Get();
    return renderer && renderer->IsPlaying();
}

unsigned int PlayerCoreImpl::SyncPeriodMs() const {
    // Half the frame duration in whole milliseconds; at least 1, so a stream
    // claiming an absurd frame rate cannot make two threads spin.
    // At a playback rate a frame lasts 1/rate as much wall time.
    const double rate = m_dRate.load();
    const double frame = rate == 1.0 ? FrameDurationForTiming() : FrameDurationForTiming() / rate;
    const unsigned int period = static_cast<unsigned int>(static_cast<int64>(frame / 1000.0)) >> 1;
    return period > 0 ? period : 1;
}

void PlayerCoreImpl::ReportError(PlayerErrorReport::Source source, const char* operation,
                                 const std::string& description) {
    // On a host thread (a direct ...Sync call) the delivery is a callback
    // like any other, as in PublishStatus: a SetRenderer from it posts the
    // replaced renderer's stop instead of waiting, inside the delivery, for
    // a pull thread whose own report waits for this delivery to end.
    std::optional<CallbackScope> scope;
    if (!m_jobExecutor.IsWorkerThread()) scope.emplace(this, SiteCaller);
    // An observer that raises loses the rest of this delivery only: the
    // failure handling that follows the report must still run.
    try {
        PlayerErrorReport report{source, operation, description};
        m_eventHandlers.Notify(&IPlayerEventObserver::OnError, report);
    } catch (...) {
    }
}

namespace {
std::string DescribeRethrown() {
    try {
        throw;
    } catch (const boost::exception& e) {
        // The engine's own exceptions carry their text as a description.
        const std::string* description = boost::get_error_info<Tavrix::TagDescription>(e);
        if (description && !description->empty()) return *description;
        const std::exception* standard = dynamic_cast<const std::exception*>(&e);
        if (standard) return standard->what();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
    }
    return "unknown exception";
}
}  // namespace

std::string PlayerCoreImpl::DescribeCurrentException() {
    // Called inside catch blocks that must finish their clean-up: when the
    // text cannot be copied for want of memory, a short one that needs no
    // allocation (it fits in the string itself) stands for it.
    try {
        return DescribeRethrown();
    } catch (...) {
        return std::string("out of memory");
    }
}

void PlayerCoreImpl::StopAfterFailure() {
    PlayerMutexLock control(&m_mutexControl, 0);
    const IPlayerControl::Statuses before = m_eStatus.load();
    // A silent or real pause must not hide the playback from the stop.
    m_bPaused.store(false);
    m_bPlaybackFailed.store(true);
    StopInternal(true, true);
    m_bPlaybackFailed.store(false);
    // Nothing was left running for the stop to find (an audio-only playback
    // whose renderer would not start): the status still goes the way of a
    // stop and ends in Stopped.
    const bool wasRunning = before == IPlayerControl::Playing || before == IPlayerControl::Starting ||
                            before == IPlayerControl::Stopping;
    if (wasRunning && m_eStatus.load() != IPlayerControl::Stopped) {
        if (m_eStatus.load() != IPlayerControl::Stopping) NotifyOfStateChange(IPlayerControl::Stopping);
        NotifyOfStateChange(IPlayerControl::Stopped);
    }
}

void PlayerCoreImpl::PlayInternal() {
    PlayerMutexLock control(&m_mutexControl, 0);
    const bool hasVideo = m_pVideoStream.IsSet();
    const bool hasAudio = m_pAudioStream.IsSet();
    if (!hasVideo && !hasAudio) {
        ReportError(PlayerErrorReport::Engine, "Start", "no stream is bound: there is nothing to play");
        return;
    }
    if (!m_hVideoEvent || m_pSyncTimer || m_pVideoThread) return;
    {
        // The test and the publication under one hold of m_statusMutex: a
        // ReadyForUse between them would turn Playing back into Starting.
        std::lock_guard<std::recursive_mutex> status(m_statusMutex);
        if (m_eStatus.load() == IPlayerControl::Playing) return;
        NotifyOfStateChange(IPlayerControl::Starting);
    }
    m_bStopVideoThread.store(false);
    m_bVideoEnded.store(false);
    m_bAudioEnded.store(false);
    m_bPlaybackFailed.store(false);
    m_nRenderFailures.store(0);
    m_nClockFailures.store(0);

    // Muted at a rate the audio stream cannot play at, the renderer is left
    // stopped: the playback runs on the free clock.
    boost::intrusive_ptr<IAudioRenderer> renderer = m_bAudioMuted.load() ? nullptr : m_pAudioRenderer.Get();
    bool audioWaits = false;
    // What failed, for the report that precedes the Stopped of the failure
    // path: thread and timer creation raise instead of returning empty
    // handles, and host renderers may raise or refuse.
    PlayerErrorReport::Source source = PlayerErrorReport::Engine;
    const char* operation = "CreateThread";
    std::string failure;
    std::string positionTimerFailure;
    bool madeUpdateTimer = false;  // by this start: a start that fails removes it
    try {
        if (hasVideo) {
            boost::thread::id id;
            m_pVideoThread = PlayerCreateThread(0, &PlayerCoreImpl::VideoPlayProc, this, PLAYER_CREATE_SUSPENDED, &id);
            m_idVideoThread.store(id);
            m_bVideoThreadExists.store(static_cast<bool>(m_pVideoThread));
            m_nVideoThreadSerial.fetch_add(1);
            if (!m_pVideoThread) failure = "the presentation thread could not be created";
        }
        if (failure.empty() && hasAudio && renderer) {
            source = PlayerErrorReport::AudioRenderer;
            operation = "Initialize";
            OweAudioStop(renderer);
            audioWaits = renderer->Initialize(this);
            m_bAudioPromisedReady.store(audioWaits);
            m_pEngagedAudio = renderer;
        }
        // The timers' threads are made before the clock's origin is set and
        // the presentation thread let go: a thread's creation takes long
        // enough (and longer with many engines starting) to make the first
        // frame late if the clock were already running. The sync timer's
        // ticks only set the video event, which the thread still held back
        // finds on its first wait; the position timer reports nothing before
        // Playing, so the host sees what it saw with the timers made later.
        if (failure.empty() && m_pVideoThread) {
            source = PlayerErrorReport::Engine;
            operation = "CreateTimer";
            m_pSyncTimer = new SmartTimer(SyncTimerPeriodMs(), &PlayerCoreImpl::SyncTickProc,
                                          reinterpret_cast<unsigned int*>(this), kSyncTimerFlags, "tvx-sync");
        }
        if (failure.empty() && !m_pUpdateTimer) {
            try {
                m_pUpdateTimer = new SmartTimer(kPositionPeriodAtStart, &PlayerCoreImpl::UpdateProc,
                                                reinterpret_cast<unsigned int*>(this), kPositionTimerFlags,
                                                "tvx-position");
                madeUpdateTimer = true;
            } catch (...) {
                // Told once the playback has started, as before: a playback
                // the host cannot follow is stopped then.
                m_pUpdateTimer = nullptr;
                positionTimerFailure = DescribeCurrentException();
                if (positionTimerFailure.empty()) positionTimerFailure = "the position timer could not be created";
            }
        }
        // On the free clock, in the on-time pacing, with the next frame due
        // where the clock starts (a start from the stream's position), the
        // clock stands until the presentation thread shows that frame: the
        // thread's release and the frame's reading take long enough (and
        // longer with many engines starting) to make the frame late if the
        // clock ran already. The position stands at the start's meanwhile,
        // so it never goes back. With sound, the audio renderer's clock is
        // the play time and starts with the sound.
        const int64 origin = m_nPauseTime.load();
        const int64 next = m_nNextFrameTime.load();
        const bool holdClock = m_pVideoThread && !(hasAudio && renderer) && m_ePacing.load() == Pacing::OnTime &&
                               !m_bSyncDisabled.load() && origin != NoTime && next != NoTime && next <= origin;
        if (holdClock)
            HoldClockAt(origin);
        else
            SetClockOrigin(origin, false);
        if (failure.empty() && m_pVideoThread) {
            source = PlayerErrorReport::Engine;
            operation = "ResumeThread";
            if (PlayerResumeThread(m_pVideoThread) == PLAYER_THREAD_FAILED)
                failure = "the presentation thread could not be started";
        }
        if (failure.empty() && hasAudio && renderer) {
            source = PlayerErrorReport::AudioRenderer;
            operation = "StartPlayback";
            OweAudioStop(renderer);
            if (!renderer->StartPlayback(this)) failure = "the audio renderer did not start playing";
        }
    } catch (...) {
        failure = DescribeCurrentException();
    }
    if (!failure.empty()) {
        ReportError(source, operation, failure);
        if (madeUpdateTimer) {
            delete m_pUpdateTimer;
            m_pUpdateTimer = nullptr;
        }
        AbortStart();
        PLAYER_RAISE(PlayerException, "FAILED to start playing", "Play");
    }

    // Through ReadyForUse: Playing only while still Starting, since an audio
    // renderer may already have reported from its own thread.
    if (!audioWaits) ReadyForUse();
    if (!m_pUpdateTimer) {
        // A playback the host cannot follow is not started.
        ReportError(PlayerErrorReport::Engine, "CreateTimer", positionTimerFailure);
        StopAfterFailure();
        PLAYER_RAISE(PlayerException, "FAILED to start playing", "Play");
    }
}

void PlayerCoreImpl::AbortStart() {
    boost::intrusive_ptr<IAudioRenderer> renderer = m_pAudioRenderer.Get();
    if (renderer) Quietly([&] {
            if (renderer == m_pOwedAudio || renderer->IsPlaying()) StopPlaybackOf(renderer, false);
        });
    if (m_pVideoThread) EndVideoThread(true);
    NotifyOfStateChange(IPlayerControl::Stopped);
}

bool PlayerCoreImpl::CallAudioRenderer(const char* operation, const std::function<void()>& call) {
    try {
        call();
        return true;
    } catch (...) {
        ReportError(PlayerErrorReport::AudioRenderer, operation, DescribeCurrentException());
        return false;
    }
}

bool PlayerCoreImpl::StopAudioRenderer(const boost::intrusive_ptr<IAudioRenderer>& renderer, bool onlyWhenPlaying) {
    PlayerMutexLock control(&m_mutexControl, 0);
    bool playing = false;
    const bool known = CallAudioRenderer("IsPlaying", [&] { playing = renderer->IsPlaying(); });
    // A renderer that stopped by itself, or refused its start, may still
    // hold the provider and the observer: it is told to stop all the same.
    if (!onlyWhenPlaying && renderer == m_pOwedAudio) return StopPlaybackOf(renderer, true) && known;
    if (!known) return false;
    return !playing || StopPlaybackOf(renderer, true);
}

bool PlayerCoreImpl::StopPlaybackOf(const boost::intrusive_ptr<IAudioRenderer>& renderer, bool report) {
    PlayerMutexLock control(&m_mutexControl, 0);
    bool ok = true;
    if (report)
        ok = CallAudioRenderer("StopPlayback", [&] { renderer->StopPlayback(); });
    else
        Quietly([&] { renderer->StopPlayback(); });
    if (renderer == m_pOwedAudio) m_pOwedAudio.reset();
    return ok;
}

void PlayerCoreImpl::OweAudioStop(const boost::intrusive_ptr<IAudioRenderer>& renderer) {
    PlayerMutexLock control(&m_mutexControl, 0);
    if (m_pOwedAudio && m_pOwedAudio != renderer) StopPlaybackOf(m_pOwedAudio, false);
    m_pOwedAudio = renderer;
}

void PlayerCoreImpl::EngageAudioRenderer(const boost::intrusive_ptr<IAudioRenderer>& renderer,
                                         const char*& operation) {
    PlayerMutexLock control(&m_mutexControl, 0);
    if (renderer == m_pEngagedAudio) return;
    operation = "Initialize";
    OweAudioStop(renderer);
    m_bAudioPromisedReady.store(renderer->Initialize(this));
    m_pEngagedAudio = renderer;
    // The new renderer plays the stream from where it stands now.
    int64 position = NoTime;
    {
        PlayerMutexLock audio(&m_mutexAudioStream, 0);
        boost::intrusive_ptr<IPlayerAudioStream> adapter = m_pAudioStream.Get();
        try {
            if (adapter) position = adapter->GetPosition();
        } catch (...) {
            position = NoTime;
        }
    }
    if (position == NoTime) position = m_nPauseTime.load();
    operation = "SetTime";
    if (position != NoTime) renderer->SetTime(position);
}

void PlayerCoreImpl::ContinueStartAfterSwap() {
    PlayerMutexLock control(&m_mutexControl, 0);
    if (!m_bStartLostRenderer.exchange(false)) return;
    if (m_eStatus.load() != IPlayerControl::Starting || m_bPaused.load()) return;
    boost::intrusive_ptr<IAudioRenderer> renderer = m_pAudioRenderer.Get();
    if (!renderer || !m_pAudioStream.IsSet() || m_bAudioMuted.load()) {
        // Nothing to wait for: the free clock runs from the start's origin on.
        m_bAudioPromisedReady.store(false);
        SetClockOrigin(m_nPauseTime.load(), false);
        ReadyForUse();
        return;
    }
    const char* operation = "Initialize";
    std::string failure;
    try {
        EngageAudioRenderer(renderer, operation);
        operation = "StartPlayback";
        OweAudioStop(renderer);
        if (!renderer->StartPlayback(this)) failure = "the audio renderer did not start playing";
    } catch (...) {
        failure = DescribeCurrentException();
    }
    if (!failure.empty()) {
        ReportError(PlayerErrorReport::AudioRenderer, operation, failure);
        StopAfterFailure();
        return;
    }
    // Through ReadyForUse, as at a start: the renderer may have reported already.
    if (!m_bAudioPromisedReady.load()) ReadyForUse();
}

void PlayerCoreImpl::EndVideoThread(bool waitForThread) {
    PlayerMutexLock control(&m_mutexControl, 0);
    if (!m_pVideoThread) return;
    m_bStopVideoThread.store(true);
    DestroySyncTimer(m_pSyncTimer);
    m_pSyncTimer = nullptr;
    // The gate opens before every join: the thread may be behind a pause or
    // still behind the gate it was created with.
    PlayerResumeThread(m_pVideoThread);
    PlayerSetEvent(m_hVideoEvent);
    if (waitForThread && PlayerGetCurrentThreadId() != m_idVideoThread.load())
        PlayerWaitForSingleObject(m_pVideoThread, PLAYER_INFINITE);
    PlayerCloseHandle(m_pVideoThread);
    m_bVideoThreadExists.store(false);
}

bool PlayerCoreImpl::PauseInternal(bool pause, bool notify) {
    boost::intrusive_ptr<IAudioRenderer> renderer = m_pAudioRenderer.Get();
    if (pause) {
        if (m_bPaused.load()) return false;
        // A muted audio-only playback runs on its position timer alone.
        const bool mutedRuns = m_bAudioMuted.load() && m_pUpdateTimer;
        if (!(renderer && renderer->IsPlaying()) && !m_pVideoThread && !mutedRuns) return false;
        if (notify) NotifyOfStateChange(IPlayerControl::Stopping);
        delete m_pUpdateTimer;
        m_pUpdateTimer = nullptr;
        // A renderer whose stop raises is reported; the pause goes on, so
        // that the engine ends paused (Stopped) and a Start resumes it.
        if (renderer) StopAudioRenderer(renderer);
        ControlThreadVideo(Suspend);
        m_bRestartStallWatch.store(true);
        // The free clock continues from the last computed play time.
        SetClockOrigin(m_nLastPlayTime.load(), false);
        m_bPaused.store(true);
        if (notify) NotifyOfStateChange(IPlayerControl::Stopped);
        return true;
    }
    if (!m_bPaused.load()) return false;
    if (!renderer && !m_pVideoThread) return false;
    // Muted at the rate: the renderer is not restarted.
    if (m_bAudioMuted.load()) renderer.reset();
    if (notify) NotifyOfStateChange(IPlayerControl::Starting);
    // A resume that cannot run (no position timer, an audio renderer that
    // raises or refuses) is reported and ends the playback in Stopped: it
    // must not leave the engine saying Playing while nothing plays.
    PlayerErrorReport::Source source = PlayerErrorReport::Engine;
    const char* operation = "CreateTimer";
    std::string failure;
    try {
        if (!m_pUpdateTimer)
            m_pUpdateTimer = new SmartTimer(kPositionPeriodAtResume, &PlayerCoreImpl::UpdateProc,
                                            reinterpret_cast<unsigned int*>(this), kPositionTimerFlags, "tvx-position");
        source = PlayerErrorReport::AudioRenderer;
        // A renderer bound during the pause has not been initialised yet.
        if (renderer && m_pAudioStream.IsSet()) EngageAudioRenderer(renderer, operation);
        operation = "StartPlayback";
        if (renderer) OweAudioStop(renderer);
        if (renderer && !renderer->StartPlayback(this)) failure = "the audio renderer did not resume playing";
    } catch (...) {
        failure = DescribeCurrentException();
    }
    if (!failure.empty()) {
        ReportError(source, operation, failure);
        StopAfterFailure();
        return true;
    }
    if (m_pVideoThread) PlayerResumeThread(m_pVideoThread);
    // The free clock goes on from the pause time only now, as at a start
    // (PlayInternal): the position timer's thread and the renderer's
    // StartPlayback above take long enough to make the first frame late if
    // it already ran. Until the pause ends below, the play time stands at
    // the pause time (a seek's silent pause; Playing) or is not known yet
    // (Starting), so the thread just released waits for the next frame from
    // there, and no reading sees the clock move before it runs.
    SetClockOrigin(m_nPauseTime.load(), false);
    m_bPaused.store(false);
    // Playing waits for ReadyForUse only when the renderer will send it: an
    // audio stream is bound and its last Initialize promised it.
    const bool waitForRenderer = renderer && m_pAudioStream.IsSet() && m_bAudioPromisedReady.load();
    // Through ReadyForUse: Playing only while still Starting, since the
    // renderer restarted above may already have reported from its own thread.
    if (notify && !waitForRenderer) ReadyForUse();
    return true;
}

void PlayerCoreImpl::StopInternal(bool waitForThread, bool reportEnd, bool endOfMedia) {
    // Held throughout: the presentation thread never takes this lock, so the
    // join below cannot wait for it.
    PlayerMutexLock control(&m_mutexControl, 0);
    boost::intrusive_ptr<IAudioRenderer> renderer = m_pAudioRenderer.Get();
    // The end-of-media stop that finds the playback paused (a pause queued
    // before it ran first) still ends the media that ended: the paused
    // playback goes through Stopping to EndOfStream rather than staying
    // paused on media that has nothing left to play.
    const bool pausedAtEnd = endOfMedia && m_bPaused.load() && (m_bVideoEnded.load() || m_bAudioEnded.load());
    const bool mutedRuns = m_bAudioMuted.load() && m_pUpdateTimer;
    const bool active =
        (((renderer && renderer->IsPlaying()) || m_pVideoThread || mutedRuns) && !m_bPaused.load()) || pausedAtEnd;
    if (active) {
        NotifyOfStateChange(IPlayerControl::Stopping);
        NotifyOfPositionChange();
    }
    if (renderer) StopAudioRenderer(renderer);
    EndVideoThread(waitForThread);
    delete m_pUpdateTimer;
    m_pUpdateTimer = nullptr;
    m_bPaused.store(false);
    SetClockOrigin(m_nLastPlayTime.load(), false);
    // A playback stopped because it failed ends in Stopped, not EndOfStream.
    const bool failed = m_bPlaybackFailed.exchange(false);
    if (active) {
        const bool ended = !failed && (m_bVideoEnded.load() || m_bAudioEnded.load());
        NotifyOfStateChange(reportEnd && ended ? IPlayerControl::EndOfStream : IPlayerControl::Stopped);
    }
}

bool PlayerCoreImpl::ControlThreadVideo(ThreadActions action) {
    PlayerMutexLock control(&m_mutexControl, 0);
    switch (action) {
        case Suspend:
            if (!m_pVideoThread || PlayerGetCurrentThreadId() == m_idVideoThread.load()) return false;
            m_bSuspendingVideo.store(true);
            {
                // Waits for the pass in progress; a pass that starts meanwhile
                // does nothing.
                PlayerMutexLock play(&m_mutexPlay, 0);
                PlayerSuspendThread(m_pVideoThread);
                m_bSuspendingVideo.store(false);
            }
            return true;
        case Resume:
            if (!m_pVideoThread) return false;
            PlayerResumeThread(m_pVideoThread);
            return true;
    }
    return false;
}

void PlayerCoreImpl::DisableSync(bool disable) { m_bSyncDisabled.store(disable); }

void PlayerCoreImpl::ReadyForUse() {
    // Only a start still under way becomes Playing: never over a stop that
    // began meanwhile. No engine lock: StopPlayback runs under
    // m_mutexControl and may wait for the very thread that calls this.
    // Playing is published from here: on the renderer's thread the engine
    // stays alive until this returns, whatever the observers release.
    CallbackScope scope(this, m_jobExecutor.IsWorkerThread() ? SiteCaller : SiteAudioPull);
    std::lock_guard<std::recursive_mutex> lock(m_statusMutex);
    IPlayerControl::Statuses expected = IPlayerControl::Starting;
    if (m_eStatus.compare_exchange_strong(expected, IPlayerControl::Playing)) {
        PublishStatus(IPlayerControl::Playing);
        // Until now the play time was unknown, and an on-time presentation
        // thread that looked meanwhile waits a short interval to look again
        // (a millisecond or more): waking it shows the first frame when it
        // is due instead. A thread not waiting finds the event set at its
        // next wait, and its pass then finds nothing due, as after any set.
        if (m_ePacing.load() == Pacing::OnTime && m_bVideoThreadExists.load()) PlayerSetEvent(m_hVideoEvent);
    }
}

}  // namespace Player
}  // namespace Tavrix
