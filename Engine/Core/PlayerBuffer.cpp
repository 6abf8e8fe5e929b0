// SPDX-License-Identifier: MIT
// Frame reading and the image buffer: the reader thread keeps a bounded
// queue of frames ahead of presentation; ReadImage takes the next frame and
// notes when the one after it is due. Threads: the reader (ReadImageProc),
// the presentation thread and the job worker (ReadImage, retrievals,
// clearing), host threads (buffer size, current image).
// m_mutexBuffer guards m_imageBuffer and is innermost; the reader reads and
// inserts under m_mutexVideoStream, so a clearing (which takes that lock
// first) never lets a frame read before it into the buffer after it.
#include <algorithm>

#include "Engine/Core/PlayerCore.h"
#include "Engine/Core/TimeMath.h"

namespace Tavrix {
namespace Player {

namespace {
// The most buffer entries made room for ahead of the frames stored.
constexpr std::size_t kReservedBufferEntries = 256;
}  // namespace

unsigned int PlayerCoreImpl::RefillPoint(unsigned int capacity) { return capacity / 2; }

unsigned int PlayerCoreImpl::ReadImageProc(PlayerThread* thread) {
    PlayerSetCurrentThreadName("tvx-reader");
    PlayerCoreImpl* self = static_cast<PlayerCoreImpl*>(thread->user_data);
    try {
        for (;;) {
            thread->block_while_paused();
            // Waits for work: the event is set by the reader itself while
            // room remains after a store, by a retrieval that leaves the
            // buffer at or below its refill point or had to wait for a
            // frame, and by a stop. The reader blocks here with the buffer
            // full, or when it has just started, before the first retrieval
            // (which finds the buffer empty and sets the event). From a full
            // buffer the fill reaches the refill point only through
            // retrievals, the last of which sets the event: no refill is lost.
            PlayerWaitForSingleObject(self->m_hReadEvent, PLAYER_INFINITE);
            CallbackScope scope(self, SiteReader);  // the stream's read calls the host
            PlayerMutexLock video(&self->m_mutexVideoStream, 0);
            boost::intrusive_ptr<Tavrix::Proc::IDataVideo> frame;
            if (self->m_bStopReadThread.load()) {
                // A consumer blocked in a waiting retrieval receives this entry.
                self->AddImageToBuffer(frame);
                break;
            }
            bool room;
            {
                PlayerMutexLock buffer(&self->m_mutexBuffer, 0);
                room = self->m_imageBuffer.size() < self->m_nBufferSize.load();
            }
            // One frame per wake-up, and only when it can be stored: no frame
            // is read just to be thrown away.
            if (room) {
                boost::intrusive_ptr<IPlayerVideoStream> adapter = self->m_pVideoStream.Get();
                if (adapter) frame = adapter->ReadFrame();
                self->AddImageToBuffer(frame);
            }
            if (self->m_bStopReadThread.load()) break;
        }
    } catch (...) {
        // A stream that raises ends the reader (an exception of any type:
        // none may end the process). The failure is kept for the consumer
        // that finds the video ended, which tells the host: the reader calls
        // no host code but the stream. The null entry, stored when there is
        // room, tells a consumer that no further frame comes.
        try {
            std::string description = DescribeCurrentException();
            PlayerMutexLock video(&self->m_mutexVideoStream, 0);
            {
                PlayerMutexLock buffer(&self->m_mutexBuffer, 0);
                self->m_bReadFailed = true;
                self->m_readError.swap(description);
            }
            boost::intrusive_ptr<Tavrix::Proc::IDataVideo> none;
            self->AddImageToBuffer(none);
        } catch (...) {
            // Out of memory for the entry: the end mark below still releases a waiter.
        }
    }
    self->ReaderEnded();
    return 0;
}

void PlayerCoreImpl::ReaderEnded() {
    m_bReadThreadRunning.store(false);
    // Wake a retrieval that waits for the reader: it finds the flag cleared
    // and leaves; the video then counts as ended.
    PlayerMutexLock buffer(&m_mutexBuffer, 0);
    PlayerSetEvent(m_hBufferEvent);
}

void PlayerCoreImpl::StartReadThread() {
    {
        PlayerMutexLock buffer(&m_mutexBuffer, 0);
        m_bReadFailed = false;
        m_readError.clear();
    }
    m_bStopReadThread.store(false);
    m_bReadThreadRunning.store(true);
    boost::thread::id id;  // not kept
    try {
        m_pReadThread = PlayerCreateThread(0, &PlayerCoreImpl::ReadImageProc, this, 0, &id);
    } catch (...) {
        m_bReadThreadRunning.store(false);
        throw;
    }
}

void PlayerCoreImpl::StopReadThread() {
    if (!m_pReadThread) return;
    m_bStopReadThread.store(true);
    PlayerSetEvent(m_hReadEvent);
    PlayerWaitForSingleObject(m_pReadThread, PLAYER_INFINITE);
    PlayerCloseHandle(m_pReadThread);
    m_bReadThreadRunning.store(false);
    m_bStopReadThread.store(false);
}

bool PlayerCoreImpl::AddImageToBuffer(boost::intrusive_ptr<Tavrix::Proc::IDataVideo>& image) {
    PlayerMutexLock buffer(&m_mutexBuffer, 0);
    const std::size_t n = m_imageBuffer.size();
    const unsigned int capacity = m_nBufferSize.load();
    if (n >= capacity) return false;
    // Room for the whole buffer at its first entry (and after it was made
    // larger), so no later refill allocates, however the fill goes; a very
    // large buffer grows as it fills instead.
    m_imageBuffer.reserve(std::min<std::size_t>(capacity, kReservedBufferEntries));
    m_imageBuffer.push_back(image);
    PlayerSetEvent(m_hBufferEvent);
    // Re-arm the reader while room remains, so it refills in one burst.
    if (n + 1 < capacity) PlayerSetEvent(m_hReadEvent);
    return true;
}

bool PlayerCoreImpl::RetrieveBufferedImage(boost::intrusive_ptr<Tavrix::Proc::IDataVideo>& out, bool wait) {
    out.reset();
    m_mutexBuffer.lock_mutex(0);
    bool waited = false;
    if (wait && m_imageBuffer.empty()) {
        waited = true;
        // Switched to direct reading meanwhile: the reader never stores into
        // a buffer of capacity 0, so there is nothing to wait for.
        while (m_bReadThreadRunning.load() && m_nBufferSize.load() > 0) {
            // Reset before asking: the wait below then blocks until an entry
            // is stored (or the reader ends) instead of spinning on an event
            // left set by an earlier insertion.
            PlayerResetEvent(m_hBufferEvent);
            PlayerSetEvent(m_hReadEvent);
            m_nReaderWakes.fetch_add(1, std::memory_order_relaxed);
            m_mutexBuffer.unlock_mutex();
            PlayerWaitForSingleObject(m_hBufferEvent, PLAYER_INFINITE);
            m_mutexBuffer.lock_mutex(0);
            if (!m_imageBuffer.empty()) break;
        }
    }
    if (m_imageBuffer.empty()) {
        PlayerResetEvent(m_hBufferEvent);
        m_mutexBuffer.unlock_mutex();
        return false;
    }
    out.swap(m_imageBuffer.front());
    m_imageBuffer.pop_front();
    // The reader is woken only once the buffer has fallen to its refill
    // point, and then refills it to the top in one burst (AddImageToBuffer
    // re-arms it while room remains), so a full buffer costs no wake-up per
    // frame taken. No refill is lost: the reader waits only when the buffer
    // was full (or when it has just stored an entry that left it full), so
    // the buffer can reach the refill point after that only through a
    // retrieval, and every retrieval that leaves it at or below the point
    // sets the event. A retrieval that had to wait for the reader wakes it
    // again whatever the fill: the reader may have filled the buffer to the
    // top before this entry was taken, and the refill it was asked for ends
    // with the buffer full. A null entry (end of the stream) does not wake it.
    if (out && (waited || m_imageBuffer.size() <= RefillPoint(m_nBufferSize.load()))) {
        PlayerSetEvent(m_hReadEvent);
        m_nReaderWakes.fetch_add(1, std::memory_order_relaxed);
    }
    m_mutexBuffer.unlock_mutex();
    return true;
}

void PlayerCoreImpl::ClearImageBuffer() {
    PlayerMutexLock video(&m_mutexVideoStream, 0);
    boost::intrusive_ptr<Tavrix::Proc::IDataVideo> entry;
    while (RetrieveBufferedImage(entry, false)) entry.reset();
    m_pCurrentImage.Reset();
}

bool PlayerCoreImpl::ReadImage() {
    PlayerMutexLock image(&m_mutexImage, 0);
    boost::intrusive_ptr<Tavrix::Proc::IDataVideo> frame;
    bool result = false;
    bool direct = m_nBufferSize.load() == 0;
    std::string failure;  // a stream failure, told once no lock of the stream is held
    if (!direct) {
        result = RetrieveBufferedImage(frame, true);
        // A retrieval that gave up because the buffer was switched off while
        // it waited has not met the end of the video: read directly instead.
        if (!result && m_nBufferSize.load() == 0)
            direct = true;
        else
            m_nNextFrameTime.store(frame ? FrameEndTime(*frame) : NoTime);
        if (!frame) {
            PlayerMutexLock buffer(&m_mutexBuffer, 0);
            if (m_bReadFailed && !direct) {
                m_bReadFailed = false;
                failure.swap(m_readError);
            }
        }
    }
    if (direct) {
        PlayerMutexLock video(&m_mutexVideoStream, 0);
        boost::intrusive_ptr<IPlayerVideoStream> adapter = m_pVideoStream.Get();
        if (adapter) {
            try {
                frame = adapter->ReadFrame();
                result = static_cast<bool>(frame);
                m_nNextFrameTime.store(adapter->GetPosition());
            } catch (...) {
                // A stream that raises has no further frame: the video ends.
                frame.reset();
                result = false;
                m_nNextFrameTime.store(NoTime);
                failure = DescribeCurrentException();
            }
        } else {
            result = false;
            m_nNextFrameTime.store(NoTime);
        }
    }
    if (!failure.empty()) ReportError(PlayerErrorReport::VideoStream, "ReadFrame", failure);
    if (result && frame) {
        const int64 duration = SanitizeDuration(frame->GetDuration());
        m_nCurImageDuration.store(duration);
        UpdateAvgFrameDuration(duration);
        m_bVideoEnded.store(false);
        m_pCurrentImage.Set(frame);
    } else {
        m_bVideoEnded.store(true);
    }
    return result;
}

void PlayerCoreImpl::SetBufferSize(unsigned int size) {
    // No m_mutexControl: this setter may be called from inside any callback,
    // and the worker holds that lock while it delivers and while it waits for
    // the presentation pass (see the lock order block). The clearing takes
    // m_mutexVideoStream, under which the reader reads and stores, so no
    // frame read under the old size enters the buffer after it.
    //
    // The new size first: the reader, woken by the clearing, must refill to
    // it. Under the old size it could store a frame after the clearing that
    // direct reading (size 0) never takes, and that frame would be lost. A
    // retrieval waiting meanwhile sees the new size when woken below.
    if (m_nBufferSize.exchange(size) == size) return;
    ClearImageBuffer();
    // Wakes a retrieval that waits for the reader, so that it sees the new size.
    PlayerMutexLock buffer(&m_mutexBuffer, 0);
    PlayerSetEvent(m_hBufferEvent);
}

unsigned int PlayerCoreImpl::GetBufferSize() const { return m_nBufferSize.load(); }

boost::intrusive_ptr<Tavrix::Proc::IDataVideo> PlayerCoreImpl::GetCurrentImage() const { return m_pCurrentImage.Get(); }

void PlayerCoreImpl::SetImageSync(boost::intrusive_ptr<Tavrix::Proc::IDataVideo> image) {
    RefuseSyncOnOwnThread("SetImageSync");
    PlayerMutexLock control(&m_mutexControl, 0);
    // Stop first, before taking the image and stream locks: the stop joins
    // the presentation thread, whose last pass may need them. Any running or
    // paused playback stops, or its thread would draw buffered frames over
    // the still image.
    boost::intrusive_ptr<IAudioRenderer> audioRenderer = m_pAudioRenderer.Get();
    if (m_eStatus.load() == IPlayerControl::Playing || m_pVideoThread || m_bPaused.load() ||
        (audioRenderer && audioRenderer->IsPlaying()))
        StopInternal(true, false);
    {
        PlayerMutexLock imageLock(&m_mutexImage, 0);
        PlayerMutexLock audio(&m_mutexAudioStream, 0);
        PlayerMutexLock video(&m_mutexVideoStream, 0);
        ReleaseContainer();
        m_pCurrentImage.Set(std::move(image));
    }
    // Drawn once the stream locks are released: the renderer may call
    // SetBufferSize, and a failure it raises is reported (lock order block).
    Draw();
}

}  // namespace Player
}  // namespace Tavrix
