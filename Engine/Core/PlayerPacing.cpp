// SPDX-License-Identifier: MIT
// Frame pacing: the presentation thread's wait between passes, the sync
// timer's tick and period, and the pacing setting. The presentation thread runs
// WaitForNextPass; the sync timer thread SyncTickProc; SetPacing and
// GetPacing any thread (m_ePacing is atomic); DestroySyncTimer the job worker
// under m_mutexControl. m_syncParkMutex guards the hold of a sync tick in
// OnTime (its condition's changes) and is taken for a check only. The wait holds no engine lock
// while it sleeps; it takes m_mutexPlay (then m_mutexTime, in the engine's
// order) only to read the play time. A stop sets m_hVideoEvent, which ends
// the wait at once; a pause or seek closes the thread's gate, behind which
// the thread stops after at most one frame duration, reading nothing more.
#include "Engine/Core/PlayerPacing.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <sys/prctl.h>

#include "Engine/Core/PlayerCore.h"
#include "Engine/Core/TimeMath.h"

namespace Tavrix {
namespace Player {

namespace {
// Waits in one WaitForNextPass before it hands over to a pass regardless:
// the pass re-reads everything (status, frame, stop flag) under its lock.
constexpr int kMaxWaitsBetweenPasses = 16;
// Timer slack asked for on the presentation thread in OnTime (ns): the
// default 50 us would show as lateness.
constexpr unsigned long kPresentationTimerSlackNs = 1000;
}  // namespace

int64 PacingWaitMicroseconds(const PacingReading& reading) {
    // At a playback rate the media times become the wall time they take.
    PacingReading r = reading;
    if (r.rate != 1.0 && r.rate > 0.0 && std::isfinite(r.rate)) {
        if (r.frameDuration > 0.0 && std::isfinite(r.frameDuration)) r.frameDuration /= r.rate;
        if (r.remaining != NoTime)
            r.remaining = static_cast<int64>(std::ceil(static_cast<double>(r.remaining) / r.rate));
    }
    const double frame = (r.frameDuration > 0.0 && std::isfinite(r.frameDuration)) ? r.frameDuration : 40000.0;
    const int64 oneFrame = std::max<int64>(1, static_cast<int64>(frame));
    const int64 half = std::max<int64>(1, oneFrame / 2);
    const int shift = std::min(std::max(r.attempt, 0), 20);
    if (!r.byClock) return half;
    if (r.remaining == NoTime) return std::min(half, kPacingIdleFloor << shift);
    if (r.remaining <= 0) return 0;
    int64 wait = std::min(r.remaining, oneFrame);
    if (shift > 0 && !r.clockMoved) wait = std::max(wait, std::min(oneFrame, kPacingStepFloor << (shift - 1)));
    return wait;
}

void PlayerCoreImpl::SetPacing(Pacing pacing) {
    // A thread waiting by the other rule re-reads the setting now. Only a
    // change wakes it: the event would otherwise stay set and bring the
    // first pass of the next start forward of the first tick.
    if (m_ePacing.exchange(pacing) == pacing) return;
    PlayerSetEvent(m_hVideoEvent);
    // A sync tick held in OnTime goes on. The lock is taken between the
    // change and the notification, so a tick that found OnTime is waiting
    // by then and is woken.
    { std::lock_guard<std::mutex> park(m_syncParkMutex); }
    m_syncParkChanged.notify_all();
}

PlayerCoreImpl::Pacing PlayerCoreImpl::GetPacing() const { return m_ePacing.load(); }

unsigned int PlayerCoreImpl::SyncTimerPeriodMs() {
    m_bSyncTimerPaces.store(true);
    return SyncPeriodMs();
}

void PlayerCoreImpl::SyncTickProc(std::uint64_t, unsigned int, unsigned int* user, unsigned int*, unsigned int*) {
    PlayerCoreImpl* self = reinterpret_cast<PlayerCoreImpl*>(user);
    if (self->m_ePacing.load() == Pacing::OnTime) {
        // The timer paces nothing in OnTime: its tick is held here, and its
        // thread sleeps without a wake-up, until the pacing is OnTick again
        // or the timer is being destroyed (DestroySyncTimer).
        std::unique_lock<std::mutex> park(self->m_syncParkMutex);
        self->m_syncParkChanged.wait(park, [self] {
            return self->m_ePacing.load() != Pacing::OnTime || self->m_bReleaseSyncTicks.load();
        });
    }
    if (self->m_ePacing.load() == Pacing::OnTick && self->m_bSyncTimerPaces.load())
        PlayerSetEvent(self->m_hVideoEvent);
}

void PlayerCoreImpl::DestroySyncTimer(SmartTimer* timer) {
    if (!timer) return;
    // The timer's destruction waits for a tick in progress, which may be
    // held in OnTime: the hold is lifted for as long as the destruction
    // takes. A timer that replaces this one meanwhile (a re-timing) ticks
    // through that moment too, and is held again at its next tick.
    {
        std::lock_guard<std::mutex> park(m_syncParkMutex);
        m_bReleaseSyncTicks.store(true);
    }
    m_syncParkChanged.notify_all();
    delete timer;
    std::lock_guard<std::mutex> park(m_syncParkMutex);
    m_bReleaseSyncTicks.store(false);
}

void PlayerCoreImpl::WaitForNextPass(PlayerThread* thread, PacingState& state) {
    if (m_ePacing.load() != Pacing::OnTime) {
        if (m_bSyncTimerPaces.load()) {
            PlayerWaitForSingleObject(m_hVideoEvent, PLAYER_INFINITE);
        } else {
            // The timer could not be re-timed at a change of rate and ticks
            // at the old period: the thread keeps the sync period itself.
            PlayerWaitForSingleObjectMicroseconds(m_hVideoEvent, int64(SyncPeriodMs()) * 1000);
        }
        return;
    }
    // Set on first use in this mode: the thread is the engine's own and
    // the setting stays with it until it ends.
    if (!state.slackSet) {
        prctl(PR_SET_TIMERSLACK, kPresentationTimerSlackNs, 0, 0, 0);
        state.slackSet = true;
    }
    PacingReading reading;
    int64 previousNow = NoTime;
    for (int attempt = 0; attempt < kMaxWaitsBetweenPasses; ++attempt) {
        if (m_ePacing.load() != Pacing::OnTime || m_bStopVideoThread.load()) return;
        int64 next = NoTime;
        int64 now = NoTime;
        bool suspending = false;
        {
            // The play time is read as a pass reads it: under m_mutexPlay and
            // never behind a closed gate, since reading it stores it as the
            // last play time, which a pause or a seek in progress owns.
            PlayerMutexLock play(&m_mutexPlay, 0);
            if (thread->is_paused()) return;
            suspending = m_bSuspendingVideo.load();
            next = m_nNextFrameTime.load();
            reading.byClock = !m_bSyncDisabled.load() && !m_bVideoEnded.load() && next != NoTime;
            // A clock call that raises is told here and costs this wait.
            if (reading.byClock && !suspending && !ReadClockOnPresentation(now)) return;
        }
        if (suspending) {
            // A suspension waits for m_mutexPlay: leave it the lock for a
            // moment, then let the pass find the gate closed or open.
            PlayerWaitForSingleObjectMicroseconds(m_hVideoEvent, kPacingIdleFloor);
            return;
        }
        // Media time; the wait divides it by the rate into wall time.
        reading.rate = m_dRate.load();
        reading.frameDuration = FrameDurationForTiming();
        reading.remaining = now != NoTime ? SubTime(next, now) : NoTime;
        if (reading.byClock && now == NoTime) {
            reading.attempt = state.unknownWaits;
            if (state.unknownWaits < kMaxWaitsBetweenPasses) ++state.unknownWaits;
        } else {
            state.unknownWaits = 0;
            reading.attempt = attempt;
        }
        reading.clockMoved = now != previousNow;
        previousNow = now;
        if (reading.byClock && reading.remaining != NoTime && reading.remaining <= 0) {
            if (next != state.lastDueNext) {
                state.lastDueNext = next;
                return;
            }
            // The last pass let through for this frame did not show it.
            reading.byClock = false;
        }
        // A frame waited for has not been let through yet.
        if (reading.byClock && reading.remaining != NoTime) state.lastDueNext = NoTime;
        const int64 wait = PacingWaitMicroseconds(reading);
        if (PlayerWaitForSingleObjectMicroseconds(m_hVideoEvent, wait) == PLAYER_WAIT_SIGNALLED) return;
        // Without a due moment each wait stands for one tick.
        if (!reading.byClock || reading.remaining == NoTime) return;
    }
}

}  // namespace Player
}  // namespace Tavrix
