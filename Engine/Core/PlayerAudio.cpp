// SPDX-License-Identifier: MIT
// Audio provision: what the host's audio renderer pulls, on its own thread
// and at its own pace.
#include <exception>
#include <string>

#include "Engine/Core/PlayerCore.h"
#include "Engine/Core/TimeMath.h"

namespace Tavrix {
namespace Player {

boost::intrusive_ptr<Tavrix::Proc::IDataAudio> PlayerCoreImpl::GetAudioData() {
    // The stream's read calls the host: a release of the last reference
    // inside it takes effect once this returns.
    CallbackScope scope(this, SiteAudioPull);
    boost::intrusive_ptr<Tavrix::Proc::IDataAudio> block;
    bool endOfAudioOnlyPlayback = false;
    std::exception_ptr failure;
    std::string description;
    {
        // Held across the read: a seek or an audio binding waits for it.
        PlayerMutexLock audio(&m_mutexAudioStream, 0);
        boost::intrusive_ptr<IPlayerAudioStream> adapter = m_pAudioStream.Get();
        if (!adapter) return nullptr;
        try {
            block = adapter->ReadData(0);
            m_bAudioEnded.store(!block);
            if (block) m_nAudioDataEnd.store(AddTime(block->GetTime(), SanitizeDuration(block->GetDuration())));
            // With video present the presentation loop decides when playback ends.
            endOfAudioOnlyPlayback = !block && !m_pVideoStream.IsSet() && !m_bVideoThreadExists.load();
        } catch (...) {
            failure = std::current_exception();
            description = DescribeCurrentException();
        }
    }
    if (failure) {
        // The host is told once the stream lock is released (lock order
        // block); the exception then goes on to the renderer that pulled.
        ReportError(PlayerErrorReport::AudioStream, "ReadData", description);
        std::rethrow_exception(failure);
    }
    // Posted after the stream lock is released: a refused post may drop the
    // last reference to the engine, whose destruction must not find that
    // lock held.
    // When the memory for the stop cannot be had, the renderer's next pull,
    // which finds the stream ended too, posts it again.
    if (endOfAudioOnlyPlayback) (void)PostEndOfMediaStop(false);
    return block;
}

boost::intrusive_ptr<const Tavrix::Conf::IFormatCodecAudio> PlayerCoreImpl::GetFormatCodec() const {
    CallbackScope scope(this, SiteAudioPull);
    // Under the stream lock, like every call on the stream: the pull thread
    // may be reading it, or a seek moving it, at this moment.
    PlayerMutexLock audio(const_cast<PlayerMutex*>(&m_mutexAudioStream), 0);
    boost::intrusive_ptr<IPlayerAudioStream> adapter = m_pAudioStream.Get();
    if (!adapter) return nullptr;
    return adapter->GetStream()->GetFormatCodec();
}

}  // namespace Player
}  // namespace Tavrix
