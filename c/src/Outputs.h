// SPDX-License-Identifier: MIT
#pragma once
// The outputs the C interface makes itself: a video renderer that hands
// frames to a C callback, and an audio renderer that a host thread pulls
// from (the host feeds its own device).
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "player/PlayerInterfaces.h"
#include "tavrix/player.h"

namespace Tavrix {
namespace CApi {

// Hands each frame to a C callback. Render and SetImageSize run on the
// engine's threads (and on the caller of SetRenderer); Close on any host
// thread. m_mutex guards m_bClosed and m_nActive.
class CallbackVideo final : public Player::IVideoRenderer {
public:
    CallbackVideo(tvx_video_fn fn, void* userData) : m_fn(fn), m_pUser(userData) {}
    void Render(boost::intrusive_ptr<Proc::IDataVideo> image) override;
    void SetImageSize(unsigned int, unsigned int) override {}
    // No call of the callback begins after this, and none is in progress
    // when it returns, save those of the calling thread (it may be inside
    // the callback).
    void Close();
    TAVRIX_IMPLEMENT_REFCOUNT(CallbackVideo)

private:
    ~CallbackVideo() override = default;
    RefCountImpl m_refCount;
    const tvx_video_fn m_fn;
    void* const m_pUser;
    std::mutex m_mutex;
    std::condition_variable m_idle;
    bool m_bClosed = false;
    int m_nActive = 0;  // calls of the callback in progress, all threads
};

// An audio renderer pulled by the host: Read hands out the engine's sound
// as S16 interleaved and advances the clock by what it handed out while
// playing (in media time: a sample of a block made at a playback rate r,
// Player::IAudioBlockRate, counts r / rate seconds). The engine's threads call the IAudioRenderer operations; one
// host thread at a time calls Read, which calls GetAudioData and ReadyForUse
// without holding m_mutex. m_mutex guards every field below it.
class HostAudioSink final : public Player::IAudioRenderer {
public:
    HostAudioSink() = default;
    bool Initialize(Player::IAudioDataProvider* provider) override;
    bool StartPlayback(Player::IAudioRendererObserver* observer) override;
    // Returns once no Read of another thread is inside the provider or the
    // observer; none enters them until the next StartPlayback.
    void StopPlayback() override;
    bool IsPlaying() override;
    void SetTime(int64 position) override;
    int64 GetTime() override;

    // Fills frames sample frames of buf; *played gets those that advanced the clock.
    void Read(std::int16_t* buf, std::size_t frames, std::size_t* played);
    // The rate and channels of the bound stream; 0 before Initialize.
    void Format(int* rate, unsigned* channels) const;
    TAVRIX_IMPLEMENT_REFCOUNT(HostAudioSink)

private:
    ~HostAudioSink() override = default;
    RefCountImpl m_refCount;
    mutable std::mutex m_mutex;
    std::condition_variable m_idle;  // a call into the engine returned
    Player::IAudioDataProvider* m_pProvider = nullptr;
    Player::IAudioRendererObserver* m_pObserver = nullptr;
    int m_nRate = 0;
    unsigned m_nChannels = 0;
    bool m_bPlaying = false;
    bool m_bReadyPending = false;
    int m_nInCall = 0;               // Reads inside the provider or the observer
    std::uint64_t m_nEpoch = 0;      // bumped by SetTime and Initialize: a block pulled meanwhile is stale
    int64 m_nBase = 0;               // the SetTime position (NoTime: GetTime answers NoTime)
    int64 m_nPlayed = 0;             // frames of rate-1 blocks handed out while playing since the base
    double m_dPlayedAtRate = 0;      // frames of blocks at another rate, each times its rate
    double m_dBlockRate = 1;         // the playback rate of m_pBlock (of the last block after the end)
    boost::intrusive_ptr<Proc::IDataAudio> m_pBlock;
    std::size_t m_nOffset = 0;       // bytes of m_pBlock handed out

    void AdvanceLocked(std::size_t frames);
};

}  // namespace CApi
}  // namespace Tavrix
