// SPDX-License-Identifier: MIT
#pragma once
/// @file
/// PlayerHelper: the engine's queries and a wait for a status, over a player
/// system, for hosts that hold only the interfaces.
#include <chrono>
#include <initializer_list>
#include <memory>

#include <boost/intrusive_ptr.hpp>

#include "player/Export.h"
#include "player/PlayerInterfaces.h"

namespace Tavrix {
namespace Player {

/// Holds a player system and answers what the interfaces do not: the status,
/// the play position and the duration, and a wait until a status is
/// published. Not virtual and not counted; a host keeps it by value or in a
/// std::unique_ptr.
///
/// The helper takes a reference to the system and subscribes an observer of
/// its own; the host's observers are unaffected. The helper is meant to be
/// the last holder of the system: its destructor drops the system (which,
/// being the last reference, shuts the engine down) and only then removes its
/// observer, so no delivery can reach the observer after it is gone. A host
/// that keeps the system longer than the helper must make sure no status is
/// being published while the helper is destroyed.
///
/// The helper may be destroyed inside a callback (another observer's, a
/// renderer's): its observer is not called again, not even by the delivery
/// in progress, and the shutdown then runs on a teardown thread once the
/// callback has returned. That teardown may still call the host's own
/// observers and renderers (see the page Writing a host); the host waits for
/// it with WaitForEngineTeardowns, on a host thread outside the callbacks,
/// before it frees them.
///
/// Threads: every operation may be called from any host thread, and the
/// queries also from observers and renderers. WaitForStatus blocks its caller
/// and must not be called from an observer, a renderer or an audio renderer's
/// pull thread: the status it waits for would be published by the very
/// thread it blocks.
///
/// Locks: one mutex of the helper, taken by its observer on the engine's
/// publishing thread (after every engine lock) and by WaitForStatus; nothing
/// calls into the engine while holding it.
class TAVRIX_PLAYER_API PlayerHelper {
public:
    /// Takes a reference to @p system and subscribes the helper's observer.
    /// Raises InvalidArguments when @p system is null or is not a system of
    /// this library (CreateRTPlayerSystem).
    explicit PlayerHelper(boost::intrusive_ptr<IPlayerSystem> system);
    /// Drops the helper's references, the system first, then unsubscribes
    /// (see the class comment). Raises nothing.
    ~PlayerHelper();
    PlayerHelper(const PlayerHelper&) = delete;
    PlayerHelper& operator=(const PlayerHelper&) = delete;

    /// The system given to the constructor.
    boost::intrusive_ptr<IPlayerSystem> GetSystem() const;
    /// The system's IPlayerCore (a new counted reference).
    boost::intrusive_ptr<IPlayerCore> GetPlayerCore() const;
    /// The system's IPlayerControl (a new counted reference).
    boost::intrusive_ptr<IPlayerControl> GetPlayerControl() const;

    /// The status last published through OnStatusChanged (Stopped for a
    /// new engine). Takes no lock; raises nothing.
    IPlayerControl::Statuses GetStatus() const;
    /// The play position in microseconds, NoTime while no stream is bound.
    /// Takes the engine's time locks briefly; raises nothing.
    int64 GetPlayPosition() const;
    /// The longer of the bound streams' durations in microseconds, 0 with
    /// none. Takes no lock; raises nothing.
    int64 GetDuration() const;

    /// The engine's pacing (PlayerCoreImpl::SetPacing): true shows each
    /// frame at its due time, false on the first sync tick at or after it
    /// (the engine's default). Immediate, also while playing; raises nothing.
    /// In on-time pacing without an audio renderer, the play position
    /// stands at the start of a playback until its first frame is shown.
    void SetPacingOnTime(bool onTime);

    /// The playback rate (PlayerCoreImpl::SetRate, player/PlaybackRate.h):
    /// media seconds per wall second, from 0.25 to 4; 1 is the default and
    /// plays exactly as without a rate. Immediate, also while playing or
    /// paused; positions stay in media time. Raises InvalidArguments (the
    /// range in its text) for any other value, NaN included.
    void SetRate(double rate);
    /// The rate last set. Raises nothing.
    double GetRate() const;
    /// False while the bound audio stream cannot play at the rate, so that
    /// the sound is muted and the engine's clock paces the video (the host
    /// has been told once through OnError, source AudioStream, operation
    /// "SetPlaybackRate"); true otherwise. Raises nothing.
    bool IsAudioAtRate() const;

    /// Waits until @p status is the engine's status, or has been published
    /// since the helper was made or since an earlier wait last returned it;
    /// true then, false when @p timeout passes first. A status that was
    /// passed through (VideoStreamSet before AudioStreamSet) is not missed.
    /// Raises nothing.
    bool WaitForStatus(IPlayerControl::Statuses status, std::chrono::milliseconds timeout);
    /// The same for the first of several statuses; the one reached is put in
    /// @p reached when given.
    bool WaitForStatus(std::initializer_list<IPlayerControl::Statuses> statuses, std::chrono::milliseconds timeout,
                       IPlayerControl::Statuses* reached = nullptr);

private:
    struct State;
    std::unique_ptr<State> m_pState;
};

}  // namespace Player
}  // namespace Tavrix
