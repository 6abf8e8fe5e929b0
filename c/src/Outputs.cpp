// SPDX-License-Identifier: MIT
#include "Outputs.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#include "Errors.h"
#include "player/PlaybackRate.h"

namespace Tavrix {
namespace CApi {

namespace {
// The callbacks the calling thread is inside, innermost last.
std::vector<const CallbackVideo*>& ActiveOnThisThread() {
    static thread_local std::vector<const CallbackVideo*> active;
    return active;
}
// The sink whose Read the calling thread is in, if any.
const HostAudioSink*& ReadingOnThisThread() {
    static thread_local const HostAudioSink* reading = nullptr;
    return reading;
}
}  // namespace

void CallbackVideo::Render(boost::intrusive_ptr<Proc::IDataVideo> image) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_bClosed) return;
        ++m_nActive;
    }
    std::vector<const CallbackVideo*>& active = ActiveOnThisThread();
    try {
        active.push_back(this);
    } catch (...) {
        std::lock_guard<std::mutex> lock(m_mutex);
        --m_nActive;
        m_idle.notify_all();
        throw;
    }
    {
        CallbackScope scope;
        tvx_video_frame frame;
        std::memset(&frame, 0, sizeof frame);
        const bool empty = !image || !image->GetPlane(0);
        if (!empty) {
            for (unsigned i = 0; i < 3; ++i) {
                frame.planes[i] = image->GetPlane(i);
                frame.strides[i] = image->GetStride(i);
            }
            frame.width = image->GetWidth();
            frame.height = image->GetHeight();
            frame.format = TVX_PIXEL_I420;  // every stream of the host layers hands out I420
            frame.time = image->GetTime();
            frame.duration = image->GetDuration();
        }
        try {
            m_fn(m_pUser, empty ? nullptr : &frame);
        } catch (...) {
            // A C++ host's callback that raises: the frame is lost, the engine goes on.
        }
    }
    active.pop_back();
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_nActive;
    m_idle.notify_all();
}

void CallbackVideo::Close() {
    const std::vector<const CallbackVideo*>& active = ActiveOnThisThread();
    const int mine = int(std::count(active.begin(), active.end(), this));
    std::unique_lock<std::mutex> lock(m_mutex);
    m_bClosed = true;
    m_idle.wait(lock, [&] { return m_nActive <= mine; });
}

bool HostAudioSink::Initialize(Player::IAudioDataProvider* provider) {
    if (!provider) return false;
    // Asked before the lock: the provider takes the engine's stream lock.
    boost::intrusive_ptr<const Conf::IFormatCodecAudio> format = provider->GetFormatCodec();
    if (!format) return false;
    const Conf::SampleInfo info = format->GetSampleInfo();
    if (info.GetSampleFormat() != Conf::SampleFormatS16 || info.GetSampleRate() <= 0 || info.GetChannelCount() == 0)
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pProvider = provider;
    m_nRate = info.GetSampleRate();
    m_nChannels = info.GetChannelCount();
    m_pBlock.reset();
    m_nOffset = 0;
    ++m_nEpoch;
    return true;
}

bool HostAudioSink::StartPlayback(Player::IAudioRendererObserver* observer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_pProvider) return false;
    m_pObserver = observer;
    m_bPlaying = true;
    m_bReadyPending = true;
    return true;
}

void HostAudioSink::StopPlayback() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_bPlaying = false;
    m_bReadyPending = false;
    // A Read of this very thread (StopPlayback from inside ReadyForUse or a
    // pull) cannot be waited for; the Read itself checks m_bPlaying after
    // every call out.
    const int mine = ReadingOnThisThread() == this ? 1 : 0;
    m_idle.wait(lock, [&] { return m_nInCall <= mine; });
}

bool HostAudioSink::IsPlaying() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bPlaying;
}

void HostAudioSink::SetTime(int64 position) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nBase = position;
    m_nPlayed = 0;
    m_dPlayedAtRate = 0;
    m_pBlock.reset();
    m_nOffset = 0;
    ++m_nEpoch;
}

int64 HostAudioSink::GetTime() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_nRate <= 0 || m_nBase == NoTime) return m_nBase;  // NoTime: set to no position
    const int64 atOne = m_nBase + m_nPlayed * 1000000 / m_nRate;
    return m_dPlayedAtRate == 0 ? atOne : atOne + int64(std::llround(m_dPlayedAtRate * 1e6 / double(m_nRate)));
}

void HostAudioSink::AdvanceLocked(std::size_t frames) {
    if (m_dBlockRate == 1) m_nPlayed += int64(frames);
    else m_dPlayedAtRate += double(frames) * m_dBlockRate;
}

void HostAudioSink::Format(int* rate, unsigned* channels) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (rate) *rate = m_nRate;
    if (channels) *channels = m_nChannels;
}

void HostAudioSink::Read(std::int16_t* buf, std::size_t frames, std::size_t* played) {
    std::size_t done = 0, advanced = 0;
    std::unique_lock<std::mutex> lock(m_mutex);
    const unsigned channels = m_nChannels;
    if (channels == 0) {
        if (played) *played = 0;
        return;
    }
    const std::size_t frameBytes = std::size_t(channels) * sizeof(std::int16_t);
    // Calls out of the sink run with m_mutex released and counted in m_nInCall.
    auto callOut = [&](auto&& call) {
        ++m_nInCall;
        lock.unlock();
        ReadingOnThisThread() = this;
        try {
            call();
        } catch (...) {
            // A pull that raised was reported by the engine; it plays as silence.
        }
        ReadingOnThisThread() = nullptr;
        lock.lock();
        --m_nInCall;
        m_idle.notify_all();
    };
    while (done < frames) {
        if (!m_bPlaying || m_nChannels != channels) break;
        if (m_bReadyPending) {
            m_bReadyPending = false;
            Player::IAudioRendererObserver* observer = m_pObserver;
            if (observer) callOut([&] { observer->ReadyForUse(); });
            continue;
        }
        if (m_pBlock && m_nOffset < m_pBlock->GetSize()) {
            const std::size_t n = std::min((m_pBlock->GetSize() - m_nOffset) / frameBytes, frames - done);
            if (n == 0) {  // a partial sample frame at the end: dropped
                m_pBlock.reset();
                continue;
            }
            std::memcpy(buf + done * channels, m_pBlock->GetData() + m_nOffset, n * frameBytes);
            m_nOffset += n * frameBytes;
            done += n;
            advanced += n;
            AdvanceLocked(n);
            continue;
        }
        const std::uint64_t epoch = m_nEpoch;
        Player::IAudioDataProvider* provider = m_pProvider;
        boost::intrusive_ptr<Proc::IDataAudio> block;
        callOut([&] { block = provider->GetAudioData(); });
        if (epoch != m_nEpoch || !m_bPlaying) continue;  // stale: sought, re-bound or stopped meanwhile
        if (!block || block->GetSize() == 0 || !block->GetData()) {
            // Nothing left: silence, and the clock runs on until the engine stops it.
            const std::size_t n = frames - done;
            std::memset(buf + done * channels, 0, n * frameBytes);
            done += n;
            advanced += n;
            AdvanceLocked(n);
            break;
        }
        const auto* atRate = dynamic_cast<const Player::IAudioBlockRate*>(block.get());
        m_dBlockRate = atRate ? atRate->GetPlaybackRate() : 1.0;
        m_pBlock = block;
        m_nOffset = 0;
    }
    lock.unlock();
    if (done < frames) std::memset(buf + done * channels, 0, (frames - done) * frameBytes);
    if (played) *played = advanced;
}

}  // namespace CApi
}  // namespace Tavrix
