// SPDX-License-Identifier: MIT
#include "sdl/SdlAudioRenderer.h"

#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "player/PlaybackRate.h"
#include "player/ThreadNames.h"

namespace Tavrix {
namespace Sdl {

// Plays 16-bit sound through an SDL device and tells how far into the media the listener has
// heard. SDL's device thread comes in through Callback to Fill, which pulls blocks from the
// provider, while the other calls start, stop and move the clock under m_mutex. Positions are
// counted in samples since the last SetTime, and the rate spans turn them into media time.
// Initialize has to succeed before StartPlayback can, and DetachFromEngine ends the use of
// provider and observer for good.
SdlAudioRenderer::SdlAudioRenderer(int rate, unsigned channels)
    : m_rate(rate), m_channels(channels), m_frameBytes(2 * channels) {}

boost::intrusive_ptr<SdlAudioRenderer> SdlAudioRenderer::Create(int rate, unsigned channels, std::string* error) {
    if (rate <= 0 || channels == 0 || channels > 8) {
        *error = "no sound format to open a device for";
        return nullptr;
    }
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        *error = std::string("no sound: ") + SDL_GetError();
        return nullptr;
    }
    boost::intrusive_ptr<SdlAudioRenderer> r(new SdlAudioRenderer(rate, channels));
    SDL_AudioSpec want{}, have{};
    want.freq = rate;
    want.format = AUDIO_S16SYS;
    want.channels = std::uint8_t(channels);
    want.samples = 1024;
    want.callback = &SdlAudioRenderer::Callback;
    // The device holds a plain pointer to the renderer, so it must be closed before the renderer
    // is gone; the destructor sees to that.
    want.userdata = r.get();
    // With no changes allowed, SDL converts for the hardware itself, and Fill gets exactly the
    // format asked for.
    const SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (device == 0) {
        *error = std::string("no sound device: ") + SDL_GetError();
        return nullptr;
    }
    r->m_device = device;
    // One device buffer is taken as still unheard whenever Fill is called. SDL opens the device
    // paused, so this is set before the first callback can read it.
    r->m_queued = have.samples;
    // The device runs from now on; the callback gives silence until StartPlayback.
    SDL_PauseAudioDevice(device, 0);
    return r;
}

SdlAudioRenderer::~SdlAudioRenderer() {
    if (m_device) SDL_CloseAudioDevice(m_device);
}

std::string SdlAudioRenderer::DriverName() const {
    const char* name = SDL_GetCurrentAudioDriver();
    return name ? name : "";
}

bool SdlAudioRenderer::Initialize(Player::IAudioDataProvider* provider) {
    if (!provider) return false;
    const auto format = provider->GetFormatCodec();
    if (!format) return false;
    const Conf::SampleInfo info = format->GetSampleInfo();
    // Fill copies the provider's bytes unconverted, so anything but the device's own format is
    // refused.
    if (info.GetSampleFormat() != Conf::SampleFormatS16 || info.GetSampleRate() != m_rate ||
        info.GetChannelCount() != m_channels)
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_bDetached) return false;
    m_pProvider = provider;
    // A new epoch makes a block that Fill is fetching right now stale, so that it is not played
    // for the new provider.
    ++m_nEpoch;
    m_pBlock.reset();
    m_nOffset = 0;
    return true;
}

bool SdlAudioRenderer::StartPlayback(Player::IAudioRendererObserver* observer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_pProvider || m_bDetached) return false;
    m_pObserver = observer;
    // Asks Fill for one ReadyForUse after its next completed buffer, also when playback was
    // already running.
    m_bReadyPending = true;
    if (!m_bPlaying) {
        m_bPlaying = true;
        m_bAnchor = false;
        // Samples handed out but not heard before the stop are played again.
        const int64 unheard = m_nConsumed - m_nHeardFloor;
        if (unheard > 0 && m_pBlock) {
            // The step back ends at the start of the block still held. With 4-byte frames, 1000
            // unheard samples ask for 4000 bytes, but an offset of 2400 gives back only 2400.
            const std::size_t back = std::min<std::size_t>(m_nOffset, std::size_t(unheard) * m_frameBytes);
            m_nOffset -= back;
        }
        m_nConsumed = m_nHeardFloor;
        // The samples played again take their rate again as they go out.
        while (!m_spans.empty() && m_spans.back().at > m_nConsumed) m_spans.pop_back();
        ++m_stats.starts;
    }
    return true;
}

void SdlAudioRenderer::StopPlayback() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_bPlaying) return;
    // The position has to be taken while the anchor still holds; it becomes the floor that GetTime
    // reports while stopped and StartPlayback resumes from.
    m_nHeardFloor = HeardLocked(Clock::now());
    m_bPlaying = false;
    m_bAnchor = false;
}

bool SdlAudioRenderer::IsPlaying() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bPlaying;
}

void SdlAudioRenderer::SetTime(int64 position) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nBase = position;
    m_nConsumed = m_nHeardFloor = 0;
    m_bAnchor = false;
    // Discards a block being fetched for the old position; Fill compares epochs when the provider
    // returns.
    ++m_nEpoch;
    m_pBlock.reset();
    m_nOffset = 0;
    m_spans.clear();
}

int64 SdlAudioRenderer::GetTime() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_nBase == NoTime) return NoTime;  // set to no position
    const int64 heard = m_bPlaying ? HeardLocked(Clock::now()) : m_nHeardFloor;
    return m_nBase + MediaAtLocked(heard);
}

// Turns a sample count into media microseconds through the last span that starts at or before it;
// ahead of the first span the rate is 1. At 48000 Hz with a span at sample 48000, media 1000000
// and rate 2, sample 72000 is 24000 samples on, which gives 2000000.
int64 SdlAudioRenderer::MediaAtLocked(int64 samples) const {
    if (m_spans.empty()) return samples * 1000000 / m_rate;
    auto span = std::upper_bound(m_spans.begin(), m_spans.end(), samples,
                                 [](int64 s, const RateSpan& r) { return s < r.at; });
    if (span == m_spans.begin()) return samples * 1000000 / m_rate;
    --span;
    return span->media + std::llround(double(samples - span->at) * 1000000.0 * span->rate / m_rate);
}

// Estimates the samples heard by running on from the last callback's anchor. At 48000 Hz, an
// anchor of 9600 and 10 ms elapsed give 10080, unless fewer were handed out. Needs m_mutex held.
int64 SdlAudioRenderer::HeardLocked(Clock::time_point now) const {
    if (!m_bAnchor) return m_nHeardFloor;
    const int64 elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - m_anchorTime).count();
    // Between callbacks the device plays on, but never past what it was given.
    const int64 heard = std::min(m_nAnchorHeard + elapsed * m_rate / 1000000, m_nConsumed);
    return std::max(heard, m_nHeardFloor);
}

void SdlAudioRenderer::Callback(void* self, std::uint8_t* stream, int len) {
    // SDL's device thread: named once, on its first callback.
    static thread_local bool named = false;
    if (!named) {
        Player::PlayerSetCurrentThreadName("tvx-sdl-audio");
        named = true;
    }
    static_cast<SdlAudioRenderer*>(self)->Fill(stream, len);
}

void SdlAudioRenderer::Fill(std::uint8_t* stream, int len) {
    // Silence first: each early return below, and a buffer filled only in part, then leaves no
    // stale bytes to be heard.
    std::memset(stream, 0, std::size_t(len));
    const std::size_t total = std::size_t(len) / m_frameBytes * m_frameBytes;
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_bPlaying || !m_pProvider || m_bDetached) return;
    const Clock::time_point now = Clock::now();
    // What the device has left of earlier buffers is what is queued.
    const int64 heardNow = std::max(m_nHeardFloor, m_nConsumed - m_queued);
    std::size_t filled = 0;
    bool ended = false;
    while (filled < total) {
        if (m_pBlock && m_nOffset < m_pBlock->GetSize()) {
            // Only whole sample frames are copied. With 4-byte frames, 10 bytes left give 8, and
            // the last 2 then make n zero, which drops the block.
            const std::size_t n = std::min(total - filled, (m_pBlock->GetSize() - m_nOffset) / m_frameBytes * m_frameBytes);
            if (n == 0) {
                m_pBlock.reset();
                continue;
            }
            const double spanRate = m_spans.empty() ? 1.0 : m_spans.back().rate;
            if (m_dBlockRate != spanRate) {
                const int64 at = m_nConsumed + int64(filled / m_frameBytes);
                // The media time is read through the old spans before any is removed, so the clock
                // goes on without a jump where the rate changes.
                const int64 media = MediaAtLocked(at);
                while (!m_spans.empty() && m_spans.back().at >= at) m_spans.pop_back();
                m_spans.push_back({at, media, m_dBlockRate});
            }
            std::memcpy(stream + filled, m_pBlock->GetData() + m_nOffset, n);
            filled += n;
            m_nOffset += n;
            continue;
        }
        Player::IAudioDataProvider* provider = m_pProvider;
        const std::uint64_t epoch = m_nEpoch;
        // The provider is called without the lock, so it may call back into the renderer; the flag
        // makes DetachFromEngine wait until the call is over.
        m_bInEngineCall = true;
        lock.unlock();
        boost::intrusive_ptr<Proc::IDataAudio> block;
        try {
            block = provider->GetAudioData();
        } catch (...) {
            block.reset();
        }
        lock.lock();
        m_bInEngineCall = false;
        m_idle.notify_all();
        if (!m_bPlaying || m_bDetached) return;  // stopped meanwhile: nothing of this buffer counts
        if (epoch != m_nEpoch) continue;          // the clock moved meanwhile: the block is stale
        if (!block || !block->GetData() || block->GetSize() == 0) {
            // No data leaves the rest of this buffer silent but does not stop playback: the next
            // callback asks the provider again.
            ended = true;
            break;
        }
        ++m_stats.blocks;
        const auto* atRate = dynamic_cast<const Player::IAudioBlockRate*>(block.get());
        m_dBlockRate = atRate && atRate->GetPlaybackRate() > 0.0 ? atRate->GetPlaybackRate() : 1.0;
        m_pBlock = block;
        m_nOffset = 0;
    }
    const int64 samples = int64(total / m_frameBytes);
    if (ended) {
        ++m_stats.underruns;
        m_stats.silentSamples += std::uint64_t(int64((total - filled) / m_frameBytes));
    }
    // Silence counts as consumed too, so the clock runs on through an underrun.
    m_nConsumed += samples;
    m_stats.samplesPlayed += std::uint64_t(samples);
    // Taking the larger of the two keeps the clock from stepping back when the new anchor replaces
    // the old one.
    m_nAnchorHeard = std::max(heardNow, HeardLocked(now));
    m_anchorTime = now;
    m_bAnchor = true;
    // The clock reads no earlier than m_nAnchorHeard from now on (until a
    // SetTime): spans heard to their end before it are no longer needed.
    while (m_spans.size() >= 2 && m_spans[1].at <= m_nAnchorHeard) m_spans.pop_front();
    Player::IAudioRendererObserver* observer = m_bReadyPending ? m_pObserver : nullptr;
    m_bReadyPending = false;
    if (!observer) return;
    ++m_stats.readyCalls;
    m_bInEngineCall = true;
    lock.unlock();
    observer->ReadyForUse();
    lock.lock();
    m_bInEngineCall = false;
    m_idle.notify_all();
}

// Blocks until a provider or observer call in progress has returned, after which neither is used
// again. It must not be called from inside such a call, since it would wait for itself.
void SdlAudioRenderer::DetachFromEngine() {
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_bDetached = true;
        m_bPlaying = false;
        m_idle.wait(lock, [this] { return !m_bInEngineCall; });
        m_pProvider = nullptr;
        m_pObserver = nullptr;
        m_pBlock.reset();
    }
    // Closing waits for a running callback, which may need m_mutex, so the lock is released first.
    // The zero below keeps the destructor from closing the device again.
    if (m_device) SDL_CloseAudioDevice(m_device);
    m_device = 0;
}

SdlAudioRenderer::Stats SdlAudioRenderer::GetStats() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stats;
}

}  // namespace Sdl
}  // namespace Tavrix
