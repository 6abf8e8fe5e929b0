// SPDX-License-Identifier: MIT
// Playback rate. SetRate runs on any thread, also inside the engine's
// callbacks: it takes m_mutexTime alone (the free clock's rebase) and then
// posts the job worker's part, ApplyRateSync, which runs under m_mutexControl
// and takes m_mutexAudioStream for the calls on the stream; the audio
// renderer is called under m_mutexControl alone, as everywhere.
//
// Time stays media time: the free clock runs at the rate, the audio clock is
// the renderer's media time (its blocks carry their rate, player/
// PlaybackRate.h), and only the waits of the presentation thread and the
// sync timer's period, which are wall time, are divided by the rate.
#include <cmath>
#include <cstdio>
#include <string>

#include "Engine/Core/EngineClock.h"
#include "Engine/Core/PlayerCore.h"
#include "Engine/Core/TimeMath.h"
#include "Engine/Errors/PlayerException.h"
#include "Engine/Errors/PlayerRaise.h"
#include "Engine/Jobs/ThreadJobs.h"

namespace Tavrix {
namespace Player {

namespace {
constexpr unsigned int kSyncTimerFlags = 7;  // callback form, as at a start

std::string RateText(double rate) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", rate);
    return text;
}
}  // namespace

bool PlayerCoreImpl::FreeClockRunsLocked() const {
    // As GetCurPlayTime reads the free clock: Playing, not paused (a silent
    // pause around a seek included), from an origin.
    return m_nPauseTime.load() != NoTime && m_eStatus.load() == IPlayerControl::Playing && !m_bPaused.load();
}

void PlayerCoreImpl::SetRate(double rate) {
    if (!(rate >= kMinPlaybackRate && rate <= kMaxPlaybackRate)) {
        const std::string text = "the playback rate must lie between 0.25 and 4 (" + RateText(rate) + " was given)";
        PLAYER_RAISE(InvalidArguments, text.c_str(), "SetRate");
    }
    {
        PlayerMutexLock time(&m_mutexTime, 0);
        const double old = m_dRate.load();
        if (old == rate) return;
        if (FreeClockRunsLocked()) {
            // The free clock goes on from where it stands now, at the new pace:
            // no jump, whatever time it has run at the old one.
            const int64 now = EngineClockNow();
            const int64 elapsed = SubTime(now, m_nClockStart.load());
            const int64 played = old == 1.0 ? elapsed : std::llround(static_cast<double>(elapsed) * old);
            m_nPauseTime.store(AddTime(m_nPauseTime.load(), played));
            m_nClockStart.store(now);
        }
        m_dRate.store(rate);
    }
    // A presentation thread waiting by the old pace measures its wait anew.
    if (m_bVideoThreadExists.load()) PlayerSetEvent(m_hVideoEvent);
    // The stream, the sound and the sync timer follow on the job worker. The
    // job's reference is taken only while the engine is still referenced (as
    // every command's); a refused job is destroyed by the executor.
    boost::intrusive_ptr<PlayerCoreImpl> self = TryTakeReference();
    if (self) m_jobExecutor.AddJob(new ApplyRateJob(std::move(self)), false, true);
}

double PlayerCoreImpl::GetRate() const { return m_dRate.load(); }

bool PlayerCoreImpl::IsAudioAtRate() const { return !m_bAudioMuted.load(); }

void PlayerCoreImpl::ApplyRateSync() {
    PlayerMutexLock control(&m_mutexControl, 0);
    const double rate = m_dRate.load();
    bool bound = false;
    bool atRate = true;
    std::string refusal;
    {
        PlayerMutexLock audio(&m_mutexAudioStream, 0);
        boost::intrusive_ptr<IPlayerAudioStream> adapter = m_pAudioStream.Get();
        if (adapter) {
            bound = true;
            // A stream is asked only when the rate differs from the one it
            // plays at: at 1 a stream just bound is never asked anything.
            if (rate != m_dStreamRate) {
                boost::intrusive_ptr<Tavrix::Proc::IStreamAudio> stream = adapter->GetStream();
                IAudioStreamRate* tempo = dynamic_cast<IAudioStreamRate*>(stream.get());
                bool taken = false;
                if (!tempo) {
                    refusal = "the audio stream cannot play at a rate other than 1";
                } else {
                    try {
                        taken = tempo->SetPlaybackRate(rate);
                        if (!taken) refusal = "the audio stream refused the rate " + RateText(rate);
                    } catch (...) {
                        refusal = DescribeCurrentException();
                    }
                }
                if (taken) m_dStreamRate = rate;
            }
            atRate = m_dStreamRate == rate;
        }
    }
    boost::intrusive_ptr<IAudioRenderer> renderer = m_pAudioRenderer.Get();
    const IPlayerControl::Statuses status = m_eStatus.load();
    const bool running = status == IPlayerControl::Playing && !m_bPaused.load();
    if (!atRate && !m_bAudioMuted.load()) {
        // Mute: the renderer stops, and the free clock continues from the
        // play time the sound gave last, at the rate.
        const int64 from = running ? GetCurPlayTime(true) : NoTime;
        m_bAudioMuted.store(true);
        if (!m_bRateRefusalReported) {
            m_bRateRefusalReported = true;
            ReportError(PlayerErrorReport::AudioStream, "SetPlaybackRate",
                        refusal + ": the sound is muted at rate " + RateText(rate) +
                            ", and the engine's clock paces the video");
        }
        if (renderer) StopAudioRenderer(renderer);
        if (running && from != NoTime) SetClockOrigin(from, false);
        m_bRestartStallWatch.store(true);
        // A start that waits for the stopped renderer's ReadyForUse goes on
        // on the free clock.
        if (m_eStatus.load() == IPlayerControl::Starting && !m_bPaused.load()) {
            m_bAudioPromisedReady.store(false);
            SetClockOrigin(m_nPauseTime.load(), false);
            ReadyForUse();
        }
    } else if (atRate && m_bAudioMuted.load()) {
        // Unmute: the stream stood still while the free clock ran, so it
        // and the renderer go on from the play time now.
        const int64 at = running ? GetCurPlayTime(true) : m_nPauseTime.load();
        m_bAudioMuted.store(false);
        if (bound && at != NoTime) {
            std::string seekFailure;
            {
                PlayerMutexLock audio(&m_mutexAudioStream, 0);
                boost::intrusive_ptr<IPlayerAudioStream> adapter = m_pAudioStream.Get();
                try {
                    if (adapter && !adapter->Seek(at))
                        seekFailure = "the stream could not seek to " + std::to_string(at) + " us";
                } catch (...) {
                    seekFailure = DescribeCurrentException();
                }
            }
            if (!seekFailure.empty()) ReportError(PlayerErrorReport::AudioStream, "Seek", seekFailure);
            if (renderer) CallAudioRenderer("SetTime", [&] { renderer->SetTime(at); });
        }
        if (bound && renderer && running) {
            const char* operation = "StartPlayback";
            std::string failure;
            try {
                EngageAudioRenderer(renderer, operation);
                operation = "StartPlayback";
                OweAudioStop(renderer);
                if (!renderer->StartPlayback(this)) failure = "the audio renderer did not resume playing";
            } catch (...) {
                failure = DescribeCurrentException();
            }
            if (!failure.empty()) {
                ReportError(PlayerErrorReport::AudioRenderer, operation, failure);
                StopAfterFailure();
            }
        }
    }
    // The sync timer ticks at half a frame of wall time at the rate; in
    // OnTime too, where it is held, so that it paces at the rate once the
    // pacing is OnTick again.
    if (m_pSyncTimer) {
        try {
            SmartTimer* fresh = new SmartTimer(SyncPeriodMs(), &PlayerCoreImpl::SyncTickProc,
                                               reinterpret_cast<unsigned int*>(this), kSyncTimerFlags, "tvx-sync");
            DestroySyncTimer(m_pSyncTimer);
            m_pSyncTimer = fresh;
            m_bSyncTimerPaces.store(true);
        } catch (...) {
            // The old timer goes on; the presentation thread keeps the new
            // period itself. In OnTime the timer paces nothing now, and the
            // host is not told.
            m_bSyncTimerPaces.store(false);
            if (m_ePacing.load() == Pacing::OnTick)
                ReportError(PlayerErrorReport::Engine, "CreateTimer", DescribeCurrentException());
        }
    }
}

}  // namespace Player
}  // namespace Tavrix
