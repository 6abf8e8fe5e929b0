// SPDX-License-Identifier: MIT
#include "synthetic/RecordingObserver.h"

#include <cmath>

#include "synthetic/RecordingVideoRenderer.h"

namespace Tavrix {
namespace Synthetic {

// Keeps timestamped logs of the position, status and error callbacks so that other threads can
// query them or wait for new entries. Each callback appends under m_mutex, releases it and then
// notifies m_changed, on which the WaitFor methods re-test the logs. The latest position reported
// while the status is Playing also becomes an anchor, from which EstimatePlayTime extrapolates
// with the steady clock. Query methods return copies, so a caller can walk a log while callbacks
// go on adding to it.
const char* StatusName(Status status) {
    switch (status) {
        case Player::IPlayerControl::Stopped: return "Stopped";
        case Player::IPlayerControl::Stopping: return "Stopping";
        case Player::IPlayerControl::Playing: return "Playing";
        case Player::IPlayerControl::Starting: return "Starting";
        case Player::IPlayerControl::VideoStreamSet: return "VideoStreamSet";
        case Player::IPlayerControl::AudioStreamSet: return "AudioStreamSet";
        case Player::IPlayerControl::EndOfStream: return "EndOfStream";
    }
    return "Unknown";
}

void RecordingObserver::OnPositionChanged(int64 position) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_positions.push_back({position, SteadyMicros()});
        // The position counts as an anchor only while the latest status is Playing; in any other
        // state media time cannot be assumed to advance with wall time.
        if (!m_statuses.empty() && m_statuses.back().status == Player::IPlayerControl::Playing) {
            m_anchor = m_positions.back();
            m_bAnchor = true;
        }
    }
    m_changed.notify_all();
}

void RecordingObserver::OnStatusChanged(Status status) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_statuses.push_back({status, SteadyMicros()});
        // Any status change, even a repeated Playing, drops the anchor, so estimates answer NoTime
        // until the next position arrives during Playing.
        m_bAnchor = false;
    }
    m_changed.notify_all();
}

void RecordingObserver::OnError(const Player::PlayerErrorReport& report) {
    std::function<void(const Player::PlayerErrorReport&)> sink;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_errors.push_back({report, SteadyMicros()});
        // Copied under the lock but called after it is released, so the sink may call back into
        // this observer without deadlock. A sink replaced meanwhile can still receive this one
        // report.
        sink = m_errorSink;
    }
    m_changed.notify_all();
    if (sink) sink(report);
}

void RecordingObserver::SetErrorSink(std::function<void(const Player::PlayerErrorReport&)> sink) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_errorSink = std::move(sink);
}

std::vector<ErrorRecord> RecordingObserver::Errors() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_errors;
}

const char* ErrorSourceName(Player::PlayerErrorReport::Source source) {
    switch (source) {
        case Player::PlayerErrorReport::VideoStream: return "VideoStream";
        case Player::PlayerErrorReport::AudioStream: return "AudioStream";
        case Player::PlayerErrorReport::VideoRenderer: return "VideoRenderer";
        case Player::PlayerErrorReport::AudioRenderer: return "AudioRenderer";
        case Player::PlayerErrorReport::Engine: return "Engine";
    }
    return "?";
}

std::vector<StatusRecord> RecordingObserver::Statuses() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_statuses;
}

std::vector<PositionRecord> RecordingObserver::Positions() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_positions;
}

std::size_t RecordingObserver::StatusCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_statuses.size();
}

std::size_t RecordingObserver::PositionCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_positions.size();
}

int RecordingObserver::LastStatus() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_statuses.empty() ? -1 : int(m_statuses.back().status);
}

int64 RecordingObserver::LastPosition() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_positions.empty() ? NoTime : m_positions.back().position;
}

// Returns the index of the first matching record at or after from, or -1 on timeout. Taking
// StatusCount() before triggering an action and passing it as from keeps older records from
// matching: with from 3 and a match at index 4 the result is 4, and passing 5 next looks for a
// later one.
long RecordingObserver::WaitForStatus(Status status, std::size_t from, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    long found = -1;
    // The predicate runs before the first wait, so a status already logged returns at once; it
    // stores the index in found because wait_for itself yields only a bool.
    m_changed.wait_for(lock, timeout, [&] {
        for (std::size_t i = from; i < m_statuses.size(); ++i)
            if (m_statuses[i].status == status) return (found = long(i)) >= 0;
        return false;
    });
    return found;
}

bool RecordingObserver::WaitForPositionsAbove(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    // Strictly greater: passing the current PositionCount() waits for one more report.
    return m_changed.wait_for(lock, timeout, [&] { return m_positions.size() > count; });
}

bool RecordingObserver::WaitForNews(std::size_t statuses, std::size_t positions,
                                    std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout,
                              [&] { return m_statuses.size() > statuses || m_positions.size() > positions; });
}

int64 RecordingObserver::EstimatePlayTime(double rate) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_bAnchor) return NoTime;
    const int64 wall = SteadyMicros() - m_anchor.wallTime;
    // One rate is applied to the whole time since the anchor: 2,000,000 us of wall time at rate
    // 1.5 adds 3,000,000 us. Rate 1.0 stays in integers and skips the rounding.
    return m_anchor.position + (rate == 1.0 ? wall : int64(std::llround(double(wall) * rate)));
}

// Forgets the anchor but keeps the logs. It serves changes that bring no status callback, such as
// a new rate, which EstimatePlayTime would otherwise apply to time already played at the old one.
void RecordingObserver::InvalidatePlayClock() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bAnchor = false;
}

}  // namespace Synthetic
}  // namespace Tavrix
