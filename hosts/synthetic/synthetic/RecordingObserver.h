// SPDX-License-Identifier: MIT
#pragma once
// An observer that records every status, position and error report with its
// wall time, lets a host thread wait for them, and estimates the engine's
// play time from the latest report made while playing.
//
// Threads: the engine calls OnStatusChanged, OnPositionChanged and OnError
// from its job worker, presentation thread, position timer and the audio
// renderer's thread; host threads read and wait. m_mutex guards all state
// below it; the error sink runs without it.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "player/PlayerInterfaces.h"

namespace Tavrix {
namespace Synthetic {

using int64 = std::int64_t;
// The engine's statuses.
using Status = Player::IPlayerControl::Statuses;

// One status publication.
struct StatusRecord {
    // The status published.
    Status status;
    // SteadyMicros when it came.
    int64 wallTime;
};
// One position report.
struct PositionRecord {
    // The position reported.
    int64 position;
    // SteadyMicros when it came.
    int64 wallTime;
};

// One error report.
struct ErrorRecord {
    // The report as delivered.
    Player::PlayerErrorReport report;
    // SteadyMicros when it came.
    int64 wallTime;
};

// The status's name, e.g. "Playing"; "?" for an unknown value.
TAVRIX_PLAYER_SYNTHETIC_API const char* StatusName(Status status);
// "VideoStream", "AudioRenderer", ...
TAVRIX_PLAYER_SYNTHETIC_API const char* ErrorSourceName(Player::PlayerErrorReport::Source source);

// Records every status, position and error report with its wall time. Called on the
// engine's threads; read by host threads; one mutex guards the records.
// Raises nothing.
class TAVRIX_PLAYER_SYNTHETIC_API RecordingObserver final : public Player::IPlayerEventObserver {
public:
    // Records the position.
    void OnPositionChanged(int64 position) override;
    void OnStatusChanged(Status status) override;
    void OnError(const Player::PlayerErrorReport& report) override;

    // Called with each error report after it was recorded, on the engine's
    // thread (set before subscribing).
    void SetErrorSink(std::function<void(const Player::PlayerErrorReport&)> sink);
    // Every error report recorded, in order.
    std::vector<ErrorRecord> Errors() const;

    // Every status recorded, in order.
    std::vector<StatusRecord> Statuses() const;
    // Every position recorded, in order.
    std::vector<PositionRecord> Positions() const;
    // The number of statuses recorded.
    std::size_t StatusCount() const;
    // The number of positions recorded.
    std::size_t PositionCount() const;
    // The last status, or -1 before the first.
    int LastStatus() const;
    // The last position reported, NoTime before the first.
    int64 LastPosition() const;

    // Waits until `status` is recorded at an index >= from; returns that
    // index, or -1 on timeout.
    long WaitForStatus(Status status, std::size_t from, std::chrono::milliseconds timeout) const;
    // Waits until more than `count` positions were reported; false on timeout.
    bool WaitForPositionsAbove(std::size_t count, std::chrono::milliseconds timeout) const;
    // Waits until either count grows past the given values; false on timeout.
    bool WaitForNews(std::size_t statuses, std::size_t positions, std::chrono::milliseconds timeout) const;

    // The play time now: the latest position reported while Playing plus the
    // wall time since; NoTime when not Playing or no report came since the
    // last Playing or InvalidatePlayClock. At a playback rate the wall time
    // since counts rate times as much media time.
    int64 EstimatePlayTime(double rate = 1.0) const;
    // Forgets the estimate's anchor until the next report (call before a seek).
    void InvalidatePlayClock();

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<StatusRecord> m_statuses;
    std::vector<PositionRecord> m_positions;
    std::vector<ErrorRecord> m_errors;
    std::function<void(const Player::PlayerErrorReport&)> m_errorSink;
    bool m_bAnchor = false;  // m_anchor was reported during the current Playing phase
    PositionRecord m_anchor{0, 0};
};

}  // namespace Synthetic
}  // namespace Tavrix
