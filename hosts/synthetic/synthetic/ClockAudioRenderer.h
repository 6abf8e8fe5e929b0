// SPDX-License-Identifier: MIT
#pragma once
// An audio renderer without a device: its own thread pulls blocks from the
// engine's IAudioDataProvider and "plays" each for exactly its length against
// absolute steady-clock deadlines, so the engine gets a real-time master
// clock (or one a fixed number of times faster, with Options::speed, for runs
// that should not take the media's length). GetTime is the SetTime base plus
// the samples played, interpolated within the block now playing; StopPlayback
// freezes it and StartPlayback continues from there. When the provider has
// nothing left the renderer plays silence (and asks again every silent
// block), so the clock keeps running until the engine stops it. At a
// playback rate other than 1 (a block that says its rate through
// Player::IAudioBlockRate) each sample counts rate / sampleRate seconds of
// media, so GetTime stays media time at any rate. Optionally writes what it
// played to a WAV file. The thread is started by the first
// Initialize; when it cannot be created (the process is out of threads or
// address space) Initialize fails and LastError says so. Beside the clock it
// keeps where the blocks' own times departed from the samples counted, so
// MediaTimeAt can tell which media time was heard at a clock position.
//
// Threads: the engine's threads (job worker, presentation thread, position
// timer) and host threads call the IAudioRenderer operations; the renderer's
// own thread calls GetAudioData and ReadyForUse, never holding m_mutex.
// m_mutex guards every field below it; m_wav is written only under m_mutex.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "player/PlayerInterfaces.h"
#include "synthetic/MediaFiles.h"

namespace Tavrix {
namespace Synthetic {

// Microseconds.
using int64 = std::int64_t;

// An audio renderer without a device; see the file description for its
// threads and lock. Nothing raises: a provider that raises is counted in
// Stats::providerErrors and its block played as silence.
class TAVRIX_PLAYER_SYNTHETIC_API ClockAudioRenderer final : public Player::IAudioRenderer {
public:
    // How the renderer plays.
    struct Options {
        std::string wavPath;          // empty: no WAV output
        unsigned silenceMs = 10;      // length of a silent block after the data ran out
        unsigned underrunMs = 50;     // a block starting later than this behind its deadline re-times output
        unsigned speed = 1;           // plays this many times faster than real time (0 counts as 1)
    };
    // What the renderer did, for reports.
    struct Stats {
        std::uint64_t blocks = 0;           // blocks received from the provider
        std::uint64_t samplesPlayed = 0;    // per channel, data and silence
        // silence played, per channel
        std::uint64_t silentSamples = 0;
        // blocks that started too late and re-timed output
        std::uint64_t underruns = 0;
        // ReadyForUse calls made
        std::uint64_t readyCalls = 0;
        // StartPlayback calls that started output
        std::uint64_t starts = 0;
        std::uint64_t providerErrors = 0;   // pulls that raised
        bool dataEnded = false;             // the last pull found nothing
    };

    ClockAudioRenderer();
    // A renderer with the given options; starts its thread (raises std::system_error when it cannot).
    explicit ClockAudioRenderer(Options options);

    // Takes the format from the provider; false when it is missing or not PCM
    // this renderer can time, or when the renderer's thread cannot be
    // started (see LastError). Drops any block not yet played.
    bool Initialize(Player::IAudioDataProvider* provider) override;
    // Starts or resumes; false before a successful Initialize.
    bool StartPlayback(Player::IAudioRendererObserver* observer) override;
    // Freezes the clock at what has been played; the rest of the current
    // block is played after the next StartPlayback. Returns once no call into
    // the provider or the observer is in progress (it waits for a pull or a
    // ReadyForUse under way on the renderer's thread; called on that thread,
    // inside such a call, it does not wait), and none begins until the next
    // StartPlayback: the pull has ended, as the engine's contract asks.
    void StopPlayback() override;
    // True between a successful StartPlayback and StopPlayback.
    bool IsPlaying() override;
    // The clock continues from position; blocks pulled before are dropped.
    // NoTime (a stream without a position) leaves the clock unplaced:
    // GetTime answers NoTime until the first block with a time places it.
    void SetTime(int64 position) override;
    int64 GetTime() override;

    // A block whose time is within this of the running sample count continues the previous one.
    static constexpr int64 kTimeToleranceUs = 1000;
    // Departures kept; older ones are forgotten.
    static constexpr std::size_t kMaxTimeJumps = 64;
    // The media time of the sound heard when GetTime read `position`: the
    // time of the block playing then plus how far into it the clock was. It
    // follows the blocks' GetTime, so a hole or jump in them shows here
    // though the clock only counts samples. A block without a time, and the
    // silence after the data ran out, continue the block before. Covers
    // positions since the last SetTime (the clock's own position until a
    // block departs from it); NoTime for one older than the departures kept.
    int64 MediaTimeAt(int64 position) const;

    // Stops playing and waits until no call into the provider or observer is
    // in progress, then forgets both. Call it from a host thread that holds no
    // engine lock, before releasing the player system.
    void DetachFromEngine();
    // The figures so far. Any thread.
    Stats GetStats() const;
    // Why the last Initialize failed for want of a resource, in one line
    // ("cannot create the audio clock thread: ..."); empty when it did not.
    std::string LastError() const;
    // The sample rate from Initialize, 0 before.
    int SampleRate() const;
    // Finishes the WAV file (also done by the destructor).
    void CloseWav();
    // "cannot write PATH: REASON" when the WAV file could not be created, a
    // write to it or its close failed; empty otherwise.
    std::string WavError() const;
    TAVRIX_IMPLEMENT_REFCOUNT(ClockAudioRenderer)

private:
    using Clock = std::chrono::steady_clock;
    ~ClockAudioRenderer() override;
    void ThreadProc();
    // The caller holds m_mutex for all of these.
    int64 PlayedSamplesLocked(Clock::time_point now) const;
    void CommitLocked(int64 samples);
    void EndSegmentLocked(Clock::time_point now);
    void DropPendingLocked();
    // Starts the thread unless it runs; false (and m_error set) when it cannot be created.
    bool StartThreadLocked();
    int64 SamplesToUs(int64 samples) const;
    // Media microseconds of samples at the rate of the blocks now counted.
    int64 SamplesToMediaUs(int64 samples) const;
    // A block about to play at rate: samples counted at another rate are
    // folded into the base first.
    void TakeBlockRateLocked(double rate);
    int64 MediaTimeAtLocked(int64 position) const;
    // Notes the time of a block about to play from the current clock position.
    void NoteBlockTimeLocked(int64 blockTime);
    int64 Speed() const { return m_options.speed ? m_options.speed : 1; }

    RefCountImpl m_refCount;
    const Options m_options;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;  // playing, segment ended, quit
    std::condition_variable m_idle;  // a call into the engine returned
    Player::IAudioDataProvider* m_pProvider = nullptr;
    Player::IAudioRendererObserver* m_pObserver = nullptr;
    int m_nRate = 0;
    unsigned m_nFrameBytes = 0;       // bytes of one sample of all channels
    bool m_bPlaying = false;
    bool m_bReadyPending = false;     // ReadyForUse is owed for the latest start
    bool m_bInEngineCall = false;
    bool m_bQuit = false;
    std::uint64_t m_nEpoch = 0;       // bumped by SetTime and Initialize: pulls in flight are stale
    // The clock: m_nBase + samples committed + the played part of the
    // segment, the samples counted at m_dBlockRate (the playback rate of the
    // blocks they came from; 1 for blocks that say none).
    int64 m_nBase = 0;
    int64 m_nCommitted = 0;
    double m_dBlockRate = 1.0;
    // The block being played: data (null for silence), length and how much is played.
    boost::intrusive_ptr<Proc::IDataAudio> m_pPending;
    int64 m_nPendingSamples = 0;
    int64 m_nPendingOffset = 0;
    // The segment now sounding: the unplayed rest of the pending block.
    bool m_bSegment = false;
    Clock::time_point m_segmentStart;
    int64 m_nSegmentSamples = 0;
    bool m_bDeadline = false;         // m_nextDeadline continues the previous segment
    Clock::time_point m_nextDeadline;
    // Where block times departed from the clock since the last SetTime,
    // positions ascending: from `position` on, the sound heard is `mediaTime`
    // plus the distance from `position`.
    struct TimeJump {
        int64 position;
        int64 mediaTime;
    };
    std::deque<TimeJump> m_jumps;
    bool m_bJumpsTrimmed = false;     // older departures were forgotten
    WavWriter m_wav;
    Stats m_stats;
    std::string m_error;

    std::thread m_thread;  // started by the first Initialize, joined by the destructor
};

}  // namespace Synthetic
}  // namespace Tavrix
