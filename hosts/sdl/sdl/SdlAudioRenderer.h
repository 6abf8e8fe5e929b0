// SPDX-License-Identifier: MIT
#pragma once
// An audio renderer on an SDL2 output device. The device's callback pulls
// blocks from the engine's IAudioDataProvider and hands their samples to the
// device; after the data has run out it plays silence, so the clock runs on
// until the engine stops it. GetTime is the SetTime base plus the samples
// consumed, minus what is still queued in the device (one device buffer),
// advanced smoothly between callbacks, in media time: a sample of a block
// made at a playback rate r (Player::IAudioBlockRate) stands for
// r / rate media seconds (a block without it is at rate 1). StopPlayback pauses output (the
// callback gives silence and consumes nothing) without losing the clock;
// the queued samples not yet heard are played again after the resume.
// ReadyForUse comes from the first callback after StartPlayback.
//
// The engine's threads call the IAudioRenderer operations, which never call
// into SDL (the callback runs under SDL's device lock and may wait for an
// engine lock, so taking the device lock from an engine thread could
// deadlock). SDL's audio thread runs the callback and calls GetAudioData and
// ReadyForUse without holding m_mutex. m_mutex guards every field below it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "player/PlayerInterfaces.h"

namespace Tavrix {
namespace Sdl {

// Microseconds.
using int64 = std::int64_t;

// Plays the engine's audio on an SDL2 device; see the file description for
// its threads and lock. Nothing raises: failures are false or null results.
class TAVRIX_PLAYER_SDL_API SdlAudioRenderer final : public Player::IAudioRenderer {
public:
    // What the renderer did, for reports.
    struct Stats {
        std::uint64_t blocks = 0;          // blocks received from the provider
        std::uint64_t samplesPlayed = 0;   // per channel, data and silence, while playing
        std::uint64_t silentSamples = 0;   // silence played while playing (the data had run out)
        std::uint64_t underruns = 0;       // callbacks that found no data while playing
        // ReadyForUse calls made.
        std::uint64_t readyCalls = 0;
        // StartPlayback calls that started output.
        std::uint64_t starts = 0;
    };

    // Opens the default output device for signed 16-bit samples at the rate
    // and channel count given (SDL converts when the device differs); null
    // with *error set when there is no device. Initializes SDL's audio
    // subsystem; call from the host's main thread.
    static boost::intrusive_ptr<SdlAudioRenderer> Create(int rate, unsigned channels, std::string* error);

    // False unless the provider's format is S16 at the device's rate and channels.
    bool Initialize(Player::IAudioDataProvider* provider) override;
    bool StartPlayback(Player::IAudioRendererObserver* observer) override;
    void StopPlayback() override;
    // True between a successful StartPlayback and StopPlayback.
    bool IsPlaying() override;
    // The clock continues from position; the block in progress is dropped.
    void SetTime(int64 position) override;
    int64 GetTime() override;

    // Stops calling into the engine, waits for a call in progress and closes
    // the device. Call from the host thread that created it, holding no
    // engine lock, before releasing the player system.
    void DetachFromEngine();
    // The figures so far. Any thread.
    Stats GetStats() const;
    // The rate the device was opened at.
    int SampleRate() const { return m_rate; }
    // The channel count the device was opened with.
    unsigned Channels() const { return m_channels; }
    // The device's driver, e.g. "pulseaudio" or "dummy".
    std::string DriverName() const;
    TAVRIX_IMPLEMENT_REFCOUNT(SdlAudioRenderer)

private:
    using Clock = std::chrono::steady_clock;
    SdlAudioRenderer(int rate, unsigned channels);
    ~SdlAudioRenderer() override;
    static void Callback(void* self, std::uint8_t* stream, int len);
    void Fill(std::uint8_t* stream, int len);
    // The caller holds m_mutex.
    int64 HeardLocked(Clock::time_point now) const;
    // Media microseconds since the base at `samples` handed to the device.
    int64 MediaAtLocked(int64 samples) const;

    RefCountImpl m_refCount;
    const int m_rate;
    const unsigned m_channels;
    const unsigned m_frameBytes;
    std::uint32_t m_device = 0;      // written by Create and DetachFromEngine only
    int64 m_queued = 0;              // samples of one device buffer, set by Create

    mutable std::mutex m_mutex;
    std::condition_variable m_idle;  // a call into the engine returned
    Player::IAudioDataProvider* m_pProvider = nullptr;
    Player::IAudioRendererObserver* m_pObserver = nullptr;
    bool m_bPlaying = false;
    bool m_bReadyPending = false;
    bool m_bInEngineCall = false;
    bool m_bDetached = false;
    std::uint64_t m_nEpoch = 0;      // bumped by SetTime and Initialize: a block pulled meanwhile is stale
    int64 m_nBase = 0;               // the SetTime position (NoTime: GetTime answers NoTime)
    int64 m_nConsumed = 0;           // samples handed to the device since the base
    int64 m_nHeardFloor = 0;         // the clock never goes below this (samples since the base)
    bool m_bAnchor = false;          // a callback since the last start: the clock advances
    Clock::time_point m_anchorTime;
    int64 m_nAnchorHeard = 0;        // samples heard at m_anchorTime
    boost::intrusive_ptr<Proc::IDataAudio> m_pBlock;
    std::size_t m_nOffset = 0;       // bytes of m_pBlock handed out
    double m_dBlockRate = 1.0;       // the playback rate m_pBlock was made at
    // Where the playback rate of the samples handed out changed: from
    // sample `at` since the base on, at media time `media` since the base,
    // each sample stands for rate / m_rate seconds. Empty: all at rate 1.
    struct RateSpan {
        int64 at;
        int64 media;
        double rate;
    };
    std::deque<RateSpan> m_spans;
    Stats m_stats;
};

}  // namespace Sdl
}  // namespace Tavrix
