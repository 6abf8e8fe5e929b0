// Engine lifecycle: construction, shutdown, destruction, reference counting,
// status publication, renderer binding and drawing.
#include "Engine/Core/PlayerCore.h"

namespace Tavrix {
namespace Player {

PlayerCoreImpl::PlayerCoreImpl()
    : m_eStatus(IPlayerControl::Stopped),
      m_hVideoEvent(nullptr),
      m_hReadEvent(nullptr),
      m_idVideoThread(boost::thread::id()),
      m_pSyncTimer(nullptr),
      m_pUpdateTimer(nullptr),
      m_bStopVideoThread(false),
      m_bStopReadThread(false),
      m_nCurImageDuration(0),
      m_nNextFrameTime(NoTime),
      m_nClockStart(0),
      m_nPauseTime(NoTime),
      m_nLastPlayTime(0),
      m_nPrevPlayTime(0),
      m_dAvgFrameDuration(0.0),
      m_hBufferEvent(nullptr),
      m_nBufferSize(10),
      m_bSuspendingVideo(false),
      m_bPaused(false),
      m_bVideoEnded(false),
      m_bAudioEnded(false),
      m_nPendingSeeks(0),
      m_nVideoDuration(NoTime),
      m_nAudioDuration(NoTime),
      m_bPlaybackFailed(false),
      m_nRenderFailures(0),
      m_bReadFailed(false),
      m_bSyncDisabled(false),
      m_bVideoThreadExists(false),
      m_bReadThreadRunning(false),
      m_bAudioPromisedReady(false),
      m_ePacing(Pacing::OnTick),
      m_bSyncTimerPaces(true),
      m_nAudioDataEnd(NoTime) {
    m_hVideoEvent = PlayerCreateEvent(false, false);
    m_hReadEvent = PlayerCreateEvent(false, false);
    m_hBufferEvent = PlayerCreateEvent(true, false);
    m_jobExecutor.StartThread(2);
}

PlayerCoreImpl::~PlayerCoreImpl() {
    Deinitialize();
    PlayerCloseHandle(m_hVideoEvent);
    m_hVideoEvent = nullptr;
    PlayerCloseHandle(m_hReadEvent);
    m_hReadEvent = nullptr;
    PlayerCloseHandle(m_hBufferEvent);
    m_hBufferEvent = nullptr;
    ClearImageBuffer();
}

void PlayerCoreImpl::Deinitialize() {
    // Every queued command runs first. On the worker itself (the last
    // reference dropped by a job) both calls return without waiting for the
    // worker, which then ends after its current job.
    m_jobExecutor.WaitForIdle();
    m_jobExecutor.StopThread();
    PlayerMutexLock lock(&m_mutexControl, 0);
    // The reader goes first: its end releases a presentation pass waiting
    // for a frame, so the join in StopInternal cannot hang.
    StopReadThread();
    StopInternal(true, false);
    ReleaseContainer();
    m_pVideoRenderer.Reset();
    m_pAudioRenderer.Reset();
}

unsigned int PlayerCoreImpl::AddRef() const { return m_refCount.AddRefImpl(); }

unsigned int PlayerCoreImpl::GetRefCount() const { return m_refCount.GetRefCountImpl(); }

unsigned int PlayerCoreImpl::Release() const {
    const unsigned int n = m_refCount.ReleaseImpl();
    if (n == 0) delete this;
    return n;
}

IPlayerControl::Statuses PlayerCoreImpl::GetStatus() const { return m_eStatus.load(); }

Tavrix::Core::EventPublisher<IPlayerEventObserver>& PlayerCoreImpl::GetEventSender() { return m_eventHandlers; }

void PlayerCoreImpl::NotifyOfStateChange(IPlayerControl::Statuses status) {
    std::lock_guard<std::recursive_mutex> lock(m_statusMutex);
    m_eStatus.store(status);
    PublishStatus(status);
}

void PlayerCoreImpl::PublishStatus(IPlayerControl::Statuses status) {
    // An observer that raises loses the rest of this delivery, but must not
    // abort the control operation half way (a stop that never joins its
    // thread, a start that never undoes itself).
    try {
        m_eventHandlers.Notify(&IPlayerEventObserver::OnStatusChanged, status);
    } catch (...) {
    }
}

void PlayerCoreImpl::SetRenderer(boost::intrusive_ptr<IVideoRenderer> renderer) {
    // No engine lock: a renderer may be replaced from inside a callback. The
    // new renderer shows the current frame at once, on this thread.
    boost::intrusive_ptr<IVideoRenderer> old = m_pVideoRenderer.Exchange(renderer);
    if (!old || !renderer) return;
    boost::intrusive_ptr<Tavrix::Proc::IDataVideo> image = m_pCurrentImage.Get();
    if (image) renderer->Render(image);
}

void PlayerCoreImpl::SetRenderer(boost::intrusive_ptr<IAudioRenderer> renderer) {
    m_pAudioRenderer.Set(std::move(renderer));
}

bool PlayerCoreImpl::Draw() {
    boost::intrusive_ptr<IVideoRenderer> renderer = m_pVideoRenderer.Get();
    if (!renderer) return true;
    try {
        renderer->Render(m_pCurrentImage.Get());
        return true;
    } catch (...) {
        ReportError(PlayerErrorReport::VideoRenderer, "Render", DescribeCurrentException());
        return false;
    }
}

}  // namespace Player
}  // namespace Tavrix
