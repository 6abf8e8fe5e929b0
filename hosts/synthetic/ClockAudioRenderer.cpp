// SPDX-License-Identifier: MIT
#include "synthetic/ClockAudioRenderer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <system_error>

#include "player/PlaybackRate.h"
#include "player/ThreadNames.h"

namespace Tavrix {
namespace Synthetic {

namespace {

// Times come from the host's streams and may lie anywhere in int64: sums
// stop at the ends of the range instead of wrapping.
int64 SaturatingAdd(int64 a, int64 b) {
    const __int128 sum = static_cast<__int128>(a) + b;
    if (sum > std::numeric_limits<int64>::max()) return std::numeric_limits<int64>::max();
    if (sum < std::numeric_limits<int64>::min() + 1) return std::numeric_limits<int64>::min() + 1;  // never NoTime
    return static_cast<int64>(sum);
}

bool WithinUs(int64 a, int64 b, int64 tolerance) {
    const __int128 d = static_cast<__int128>(a) - b;
    return d <= tolerance && -d <= tolerance;
}

}  // namespace

ClockAudioRenderer::ClockAudioRenderer() : ClockAudioRenderer(Options()) {}

ClockAudioRenderer::ClockAudioRenderer(Options options) : m_options(std::move(options)) {}

ClockAudioRenderer::~ClockAudioRenderer() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bQuit = true;
    }
    m_wake.notify_all();
    // Nobody else holds a reference now, so nobody can be starting the thread.
    if (m_thread.joinable()) m_thread.join();
    m_wav.Close();
}

bool ClockAudioRenderer::StartThreadLocked() {
    if (m_thread.joinable()) return true;
    try {
        // The thread takes m_mutex first thing, so it waits until the caller lets go.
        m_thread = std::thread(&ClockAudioRenderer::ThreadProc, this);
        m_error.clear();
        return true;
    } catch (const std::system_error& e) {
        m_error = std::string("cannot create the audio clock thread: ") + e.what();
        return false;
    }
}

int64 ClockAudioRenderer::SamplesToUs(int64 samples) const {
    return m_nRate > 0 ? samples * 1000000 / m_nRate : 0;
}

int64 ClockAudioRenderer::SamplesToMediaUs(int64 samples) const {
    if (m_dBlockRate == 1.0) return SamplesToUs(samples);
    return m_nRate > 0 ? static_cast<int64>(std::llround(double(samples) * 1000000.0 * m_dBlockRate / m_nRate)) : 0;
}

void ClockAudioRenderer::TakeBlockRateLocked(double rate) {
    if (!(rate > 0.0) || rate == m_dBlockRate) return;
    if (m_nBase != NoTime) m_nBase = SaturatingAdd(m_nBase, SamplesToMediaUs(m_nCommitted));
    m_nCommitted = 0;
    m_dBlockRate = rate;
}

int64 ClockAudioRenderer::MediaTimeAtLocked(int64 position) const {
    if (m_jumps.empty() || position < m_jumps.front().position) return m_bJumpsTrimmed ? NoTime : position;
    auto after = std::upper_bound(m_jumps.begin(), m_jumps.end(), position,
                                  [](int64 p, const TimeJump& jump) { return p < jump.position; });
    const TimeJump& jump = *std::prev(after);
    return SaturatingAdd(jump.mediaTime, position - jump.position);
}

void ClockAudioRenderer::NoteBlockTimeLocked(int64 blockTime) {
    if (blockTime == NoTime) return;
    if (m_nBase == NoTime) {
        // Set to no position: the first block with a time places the clock.
        m_nBase = SaturatingAdd(blockTime, -SamplesToMediaUs(m_nCommitted));
        return;
    }
    const int64 at = SaturatingAdd(m_nBase, SamplesToMediaUs(m_nCommitted));
    const int64 expected = MediaTimeAtLocked(at);
    if (expected != NoTime && WithinUs(blockTime, expected, kTimeToleranceUs)) return;
    // A block dropped unplayed (Initialize) may have noted the same position.
    if (!m_jumps.empty() && m_jumps.back().position >= at) m_jumps.pop_back();
    m_jumps.push_back({at, blockTime});
    if (m_jumps.size() > kMaxTimeJumps) {
        m_jumps.pop_front();
        m_bJumpsTrimmed = true;
    }
}

int64 ClockAudioRenderer::MediaTimeAt(int64 position) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return MediaTimeAtLocked(position);
}

int64 ClockAudioRenderer::PlayedSamplesLocked(Clock::time_point now) const {
    if (!m_bSegment) return 0;
    const int64 ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - m_segmentStart).count();
    const int64 played =
        static_cast<int64>(static_cast<__int128>(std::max<int64>(ns, 0)) * m_nRate * Speed() / 1000000000);
    return std::min(played, m_nSegmentSamples);
}

void ClockAudioRenderer::CommitLocked(int64 samples) {
    if (samples <= 0) return;
    if (m_wav.IsOpen()) {
        const std::size_t bytes = std::size_t(samples) * m_nFrameBytes;
        const std::size_t from = std::size_t(m_nPendingOffset) * m_nFrameBytes;
        if (m_pPending && m_pPending->GetData() && from + bytes <= m_pPending->GetSize())
            m_wav.Write(m_pPending->GetData() + from, bytes);
        else
            m_wav.WriteSilence(bytes);
    }
    m_nCommitted += samples;
    m_nPendingOffset += samples;
    m_stats.samplesPlayed += std::uint64_t(samples);
    if (!m_pPending) m_stats.silentSamples += std::uint64_t(samples);
    if (m_nPendingOffset >= m_nPendingSamples) DropPendingLocked();
}

void ClockAudioRenderer::EndSegmentLocked(Clock::time_point now) {
    if (!m_bSegment) return;
    const int64 played = PlayedSamplesLocked(now);
    m_bSegment = false;
    CommitLocked(played);
}

void ClockAudioRenderer::DropPendingLocked() {
    m_pPending.reset();
    m_nPendingSamples = 0;
    m_nPendingOffset = 0;
}

bool ClockAudioRenderer::Initialize(Player::IAudioDataProvider* provider) {
    if (!provider) return false;
    const auto format = provider->GetFormatCodec();
    if (!format) return false;
    const Conf::SampleInfo info = format->GetSampleInfo();
    const unsigned frameBytes = info.GetBytesPerSample() * info.GetChannelCount();
    if (frameBytes == 0 || info.GetSampleRate() <= 0) return false;

    std::lock_guard<std::mutex> lock(m_mutex);
    if (!StartThreadLocked()) return false;
    EndSegmentLocked(Clock::now());
    DropPendingLocked();
    // Keep the clock across a change of sample rate.
    if (m_nBase != NoTime) m_nBase = SaturatingAdd(m_nBase, SamplesToMediaUs(m_nCommitted));
    m_nCommitted = 0;
    ++m_nEpoch;
    m_bDeadline = false;
    m_pProvider = provider;
    m_nRate = info.GetSampleRate();
    m_nFrameBytes = frameBytes;
    if (!m_options.wavPath.empty() && !m_wav.IsOpen() && m_stats.samplesPlayed == 0) {
        const bool isFloat = info.GetSampleFormat() == Conf::SampleFormatFloat ||
                             info.GetSampleFormat() == Conf::SampleFormatDouble;
        m_wav.Open(m_options.wavPath, unsigned(m_nRate), info.GetChannelCount(), info.GetBytesPerSample(), isFloat);
    }
    m_wake.notify_all();
    return true;
}

bool ClockAudioRenderer::StartPlayback(Player::IAudioRendererObserver* observer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_pProvider || m_nRate <= 0 || !m_thread.joinable()) return false;
    m_pObserver = observer;
    // Also when already playing: a repeated start waits for a new ReadyForUse.
    m_bReadyPending = true;
    if (!m_bPlaying) {
        m_bPlaying = true;
        ++m_stats.starts;
    }
    m_wake.notify_all();
    return true;
}

void ClockAudioRenderer::StopPlayback() {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_bPlaying) {
        EndSegmentLocked(Clock::now());
        m_bPlaying = false;
        m_bReadyPending = false;
        m_bDeadline = false;
        m_wake.notify_all();
    }
    // The pull ends before this returns: a call into the provider or the
    // observer in progress on the renderer's thread is waited for (not on
    // that thread itself, inside such a call), and none begins after it.
    if (std::this_thread::get_id() != m_thread.get_id())
        m_idle.wait(lock, [this] { return !m_bInEngineCall; });
}

bool ClockAudioRenderer::IsPlaying() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bPlaying;
}

void ClockAudioRenderer::SetTime(int64 position) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bSegment = false;  // the unplayed rest belongs to the old position
    DropPendingLocked();
    m_nBase = position;
    m_nCommitted = 0;
    m_jumps.clear();
    m_bJumpsTrimmed = false;
    ++m_nEpoch;
    m_bDeadline = false;
    m_wake.notify_all();
}

int64 ClockAudioRenderer::GetTime() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_nBase == NoTime) return NoTime;
    return SaturatingAdd(m_nBase, SamplesToMediaUs(m_nCommitted + PlayedSamplesLocked(Clock::now())));
}

void ClockAudioRenderer::DetachFromEngine() {
    std::unique_lock<std::mutex> lock(m_mutex);
    EndSegmentLocked(Clock::now());
    m_bPlaying = false;
    m_bReadyPending = false;
    m_bDeadline = false;
    m_wake.notify_all();
    m_idle.wait(lock, [this] { return !m_bInEngineCall; });
    m_pProvider = nullptr;
    m_pObserver = nullptr;
}

ClockAudioRenderer::Stats ClockAudioRenderer::GetStats() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stats;
}

std::string ClockAudioRenderer::LastError() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_error;
}

int ClockAudioRenderer::SampleRate() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nRate;
}

void ClockAudioRenderer::CloseWav() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_wav.Close();
}

std::string ClockAudioRenderer::WavError() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_wav.Error();
}

void ClockAudioRenderer::ThreadProc() {
    Player::PlayerSetCurrentThreadName("tvx-clock-audio");
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_bQuit) {
        if (!m_bPlaying || !m_pProvider) {
            m_wake.wait(lock);
            continue;
        }
        if (m_nPendingOffset >= m_nPendingSamples) {
            // Pull without the lock: the engine may hold its stream lock for a
            // while (a seek), and it calls into this renderer meanwhile.
            Player::IAudioDataProvider* provider = m_pProvider;
            const std::uint64_t epoch = m_nEpoch;
            m_bInEngineCall = true;
            lock.unlock();
            boost::intrusive_ptr<Proc::IDataAudio> block;
            bool failed = false;
            try {
                block = provider->GetAudioData();
            } catch (...) {
                failed = true;
            }
            lock.lock();
            m_bInEngineCall = false;
            m_idle.notify_all();
            if (failed) ++m_stats.providerErrors;
            if (epoch != m_nEpoch) continue;  // re-timed meanwhile: the block is from the old position
            const int64 samples = block ? int64(block->GetSize() / m_nFrameBytes) : 0;
            if (samples > 0) {
                // Blocks made at a playback rate count media time at it.
                const auto* atRate = dynamic_cast<const Player::IAudioBlockRate*>(block.get());
                TakeBlockRateLocked(atRate ? atRate->GetPlaybackRate() : 1.0);
                NoteBlockTimeLocked(block->GetTime());
                m_pPending = block;
                m_nPendingSamples = samples;
                ++m_stats.blocks;
                m_stats.dataEnded = false;
            } else {
                m_pPending.reset();
                m_nPendingSamples = std::max<int64>(1, int64(m_nRate) * m_options.silenceMs / 1000);
                m_stats.dataEnded = !block;
            }
            m_nPendingOffset = 0;
            continue;  // a stop may have come during the pull; the block then waits for the resume
        }

        // Start the rest of the pending block at the deadline the previous
        // block ended on, unless output has fallen too far behind it.
        const Clock::time_point now = Clock::now();
        Clock::time_point start = now;
        if (m_bDeadline) {
            if (now - m_nextDeadline <= std::chrono::milliseconds(m_options.underrunMs))
                start = std::min(m_nextDeadline, now);
            else
                ++m_stats.underruns;
        }
        m_bSegment = true;
        m_segmentStart = start;
        m_nSegmentSamples = m_nPendingSamples - m_nPendingOffset;
        const Clock::time_point end =
            start + std::chrono::nanoseconds(static_cast<int64>(static_cast<__int128>(m_nSegmentSamples) *
                                                                1000000000 / (int64(m_nRate) * Speed())));
        if (m_bReadyPending) {
            m_bReadyPending = false;
            Player::IAudioRendererObserver* observer = m_pObserver;
            if (observer) {
                m_bInEngineCall = true;
                lock.unlock();
                try {
                    observer->ReadyForUse();
                } catch (...) {
                }
                lock.lock();
                m_bInEngineCall = false;
                m_idle.notify_all();
                ++m_stats.readyCalls;
            }
        }
        // StopPlayback, SetTime and Initialize end the segment themselves.
        m_wake.wait_until(lock, end, [this] { return m_bQuit || !m_bSegment; });
        if (m_bSegment && !m_bQuit) {
            m_bSegment = false;
            CommitLocked(m_nSegmentSamples);
            m_nextDeadline = end;
            m_bDeadline = true;
        }
    }
}

}  // namespace Synthetic
}  // namespace Tavrix
