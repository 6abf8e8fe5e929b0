// Playback control: start, pause, resume and stop, and the status sequence
// the host observes. Job worker under m_mutexControl, except ReadyForUse
// (the audio renderer's thread, no engine lock) and DisableSync (any thread).
#include "Engine/Core/EngineClock.h"
#include "Engine/Core/PlayerCore.h"
#include "Engine/Core/TimeMath.h"
#include "Engine/Errors/PlayerException.h"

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
    const unsigned int period =
        static_cast<unsigned int>(static_cast<int64>(FrameDurationForTiming() / 1000.0)) >> 1;
    return period > 0 ? period : 1;
}

void PlayerCoreImpl::PlayInternal() {
    PlayerMutexLock control(&m_mutexControl, 0);
    const bool hasVideo = m_pVideoStream.IsSet();
    const bool hasAudio = m_pAudioStream.IsSet();
    if ((!hasVideo && !hasAudio) || !m_hVideoEvent || m_pSyncTimer || m_pVideoThread) return;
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

    boost::intrusive_ptr<IAudioRenderer> renderer = m_pAudioRenderer.Get();
    bool audioWaits = false;
    bool ok = true;
    // Thread and timer creation raise instead of returning empty handles, and
    // host renderers may raise: every such failure takes the failure path.
    try {
        if (hasVideo) {
            boost::thread::id id;
            m_pVideoThread = PlayerCreateThread(0, &PlayerCoreImpl::VideoPlayProc, this, PLAYER_CREATE_SUSPENDED, &id);
            m_idVideoThread.store(id);
            m_bVideoThreadExists.store(static_cast<bool>(m_pVideoThread));
            ok = static_cast<bool>(m_pVideoThread);
        }
        if (ok && hasAudio && renderer) {
            audioWaits = renderer->Initialize(this);
            m_bAudioPromisedReady.store(audioWaits);
        }
        m_nClockStart.store(EngineClockNow());
        if (ok && m_pVideoThread) {
            const unsigned int period = SyncTimerPeriodMs();
            if (PlayerResumeThread(m_pVideoThread) == PLAYER_THREAD_FAILED)
                ok = false;
            else
                m_pSyncTimer = new SmartTimer(period, &PlayerCoreImpl::SyncTickProc,
                                              reinterpret_cast<unsigned int*>(this), kSyncTimerFlags, "tvx-sync");
        }
        if (ok && hasAudio && renderer && !renderer->StartPlayback(this)) ok = false;
    } catch (...) {
        ok = false;
    }
    if (!ok) {
        AbortStart();
        PLAYER_RAISE(PlayerException, "FAILED to start playing", "Play");
    }

    // Through ReadyForUse: Playing only while still Starting, since an audio
    // renderer may already have reported from its own thread.
    if (!audioWaits) ReadyForUse();
    if (!m_pUpdateTimer) {
        // Without a position timer playback runs, unreported.
        try {
            m_pUpdateTimer = new SmartTimer(kPositionPeriodAtStart, &PlayerCoreImpl::UpdateProc,
                                            reinterpret_cast<unsigned int*>(this), kPositionTimerFlags, "tvx-position");
        } catch (...) {
            m_pUpdateTimer = nullptr;
        }
    }
}

void PlayerCoreImpl::AbortStart() {
    boost::intrusive_ptr<IAudioRenderer> renderer = m_pAudioRenderer.Get();
    if (renderer) Quietly([&] {
            if (renderer->IsPlaying()) renderer->StopPlayback();
        });
    if (m_pVideoThread) EndVideoThread(true);
    NotifyOfStateChange(IPlayerControl::Stopped);
}

void PlayerCoreImpl::EndVideoThread(bool waitForThread) {
    PlayerMutexLock control(&m_mutexControl, 0);
    if (!m_pVideoThread) return;
    m_bStopVideoThread.store(true);
    delete m_pSyncTimer;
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
        if (!(renderer && renderer->IsPlaying()) && !m_pVideoThread) return false;
        if (notify) NotifyOfStateChange(IPlayerControl::Stopping);
        delete m_pUpdateTimer;
        m_pUpdateTimer = nullptr;
        if (renderer && renderer->IsPlaying()) renderer->StopPlayback();
        ControlThreadVideo(Suspend);
        // The free clock continues from the last computed play time.
        m_nPauseTime.store(m_nLastPlayTime.load());
        m_bPaused.store(true);
        if (notify) NotifyOfStateChange(IPlayerControl::Stopped);
        return true;
    }
    if (!m_bPaused.load()) return false;
    if (!renderer && !m_pVideoThread) return false;
    if (notify) NotifyOfStateChange(IPlayerControl::Starting);
    m_nClockStart.store(EngineClockNow());
    if (!m_pUpdateTimer) {
        try {
            m_pUpdateTimer = new SmartTimer(kPositionPeriodAtResume, &PlayerCoreImpl::UpdateProc,
                                            reinterpret_cast<unsigned int*>(this), kPositionTimerFlags, "tvx-position");
        } catch (...) {
            m_pUpdateTimer = nullptr;
        }
    }
    if (renderer) renderer->StartPlayback(this);
    if (m_pVideoThread) PlayerResumeThread(m_pVideoThread);
    m_bPaused.store(false);
    // Playing waits for ReadyForUse only when the renderer will send it: an
    // audio stream is bound and its last Initialize promised it.
    const bool waitForRenderer = renderer && m_pAudioStream.IsSet() && m_bAudioPromisedReady.load();
    // Through ReadyForUse: Playing only while still Starting, since the
    // renderer restarted above may already have reported from its own thread.
    if (notify && !waitForRenderer) ReadyForUse();
    return true;
}

void PlayerCoreImpl::StopInternal(bool waitForThread, bool reportEnd) {
    // Held throughout: the presentation thread never takes this lock, so the
    // join below cannot wait for it.
    PlayerMutexLock control(&m_mutexControl, 0);
    boost::intrusive_ptr<IAudioRenderer> renderer = m_pAudioRenderer.Get();
    const bool active = ((renderer && renderer->IsPlaying()) || m_pVideoThread) && !m_bPaused.load();
    if (active) {
        NotifyOfStateChange(IPlayerControl::Stopping);
        NotifyOfPositionChange();
    }
    if (renderer) Quietly([&] {
            if (renderer->IsPlaying()) renderer->StopPlayback();
        });
    EndVideoThread(waitForThread);
    delete m_pUpdateTimer;
    m_pUpdateTimer = nullptr;
    m_bPaused.store(false);
    m_nPauseTime.store(m_nLastPlayTime.load());
    if (active) {
        const bool ended = m_bVideoEnded.load() || m_bAudioEnded.load();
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
    if (m_eStatus.compare_exchange_strong(expected, IPlayerControl::Playing)) PublishStatus(IPlayerControl::Playing);
}

}  // namespace Player
}  // namespace Tavrix
