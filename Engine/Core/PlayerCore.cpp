// SPDX-License-Identifier: MIT
// Engine lifecycle: construction, shutdown, destruction, reference counting,
// status publication, renderer binding and drawing, and the hand-off of a
// teardown that must not run on the thread that released the engine.
#include "Engine/Core/PlayerCore.h"

#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/thread/exceptions.hpp>

#include "Engine/Errors/PlayerException.h"
#include "Engine/Errors/PlayerRaise.h"
#include "Engine/Jobs/ThreadJobs.h"
#include "player/ThreadNames.h"

namespace Tavrix {
namespace Player {

// Teardown order, and why it is handed off.
//
// The host may drop its last reference (to the engine, or to the player
// system, whose destruction shuts the engine down) from any callback. Shut
// down in place, Deinitialize would run under the callback's own stack:
// joining the presentation or reader thread it runs on, destroying the
// position timer from its own tick, stopping the audio renderer from the
// renderer's own pull thread, or waiting for a presentation pass that waits
// for a lock this very thread holds (a frame step draws under m_mutexPlay);
// and destruction would free the objects the engine frames above still use
// once the callback returns. So:
//
//  1. Every engine frame that calls the host on a thread other than the job
//     worker opens a CallbackScope. It holds a reference to the engine for
//     the frame's length, so the host's release inside the callback is never
//     the last one; the last one is the scope's own, at the end of the frame,
//     when the engine no longer runs anything on that thread.
//  2. A release that reaches 0 while a scope is open on the thread (the
//     scope's own, or one nested in a callback) hands "delete this" to a
//     teardown thread. That thread runs ~PlayerCoreImpl -> Deinitialize like
//     any host thread would: it waits for the worker to go idle and joins
//     it, ends the reader, then the presentation thread and the timers (each
//     joined from outside; the thread that released is past its callback or
//     finishes the pass it is in), stops the audio renderer from outside its
//     pull thread, and only then frees the engine.
//  3. The player system's destruction does the same with its Deinitialize
//     when it runs inside a callback or on the job worker (a step or a seek
//     on the worker holds m_mutexPlay across Render, which the presentation
//     thread's last pass needs before it can be joined): the teardown thread
//     holds an engine reference for the Deinitialize and drops it after.
//  4. Elsewhere (a host thread outside any callback, or a job's reference
//     dropped on the worker between jobs) nothing of the engine is on the
//     stack, and the teardown runs at once.
// Teardown threads are counted: WaitForHandedOffTeardowns waits for them,
// and so does the process when it exits, before the host's static objects
// are destroyed: a teardown still calls the host (the stop's Stopping,
// position report and Stopped, the renderers' last calls) and releases the
// host's streams and renderers. The exit wait is registered with std::atexit
// at the first hand-off rather than kept as a static of this library: exit
// runs the functions registered with atexit and the destructors of static
// objects in the reverse order of their registration and construction, so a
// function registered while the host runs comes before the destruction of
// every static the host built before that moment, whereas a static of this
// library, built before the host's, would be destroyed after them.
namespace {
// Never destroyed: a teardown thread may end while static destruction runs.
struct TeardownCounter {
    std::mutex mutex;
    std::condition_variable ended;
    unsigned int running = 0;
};
TeardownCounter& Teardowns() {
    static TeardownCounter* counter = new TeardownCounter();
    return *counter;
}

// The innermost CallbackScope open on this thread.
thread_local PlayerCoreImpl::CallbackScope* t_innermostScope = nullptr;
// Set on a teardown thread, for its whole life.
thread_local bool t_onTeardownThread = false;

// Where a wait for the teardowns could be a wait for this very thread: a
// teardown waits for the job worker and joins the engine's other threads,
// and it calls the host on its own thread.
bool TeardownWaitCouldDeadlock() {
    return t_innermostScope != nullptr || t_onTeardownThread || CJobExecutorBase::OnAnyWorkerThread();
}

void WaitUntilNoTeardownRuns() {
    TeardownCounter& counter = Teardowns();
    std::unique_lock<std::mutex> lock(counter.mutex);
    counter.ended.wait(lock, [&counter] { return counter.running == 0; });
}

void WaitForTeardownsAtExit() {
    // exit() called from a callback or on an engine thread: a wait there
    // could never end, and the process goes down without it.
    if (!TeardownWaitCouldDeadlock()) WaitUntilNoTeardownRuns();
}

std::once_flag g_exitWaitRegistered;
}  // namespace

PlayerCoreImpl::CallbackScope::CallbackScope(const PlayerCoreImpl* engine, CallbackSite site)
    : m_pEngine(engine), m_site(site), m_bHeld(engine->m_refCount.TryAddRefImpl()), m_pOuter(t_innermostScope) {
    t_innermostScope = this;
}

PlayerCoreImpl::CallbackScope::~CallbackScope() {
    // Released while still open, so a last release here is handed off; the
    // engine is not touched after it.
    if (m_bHeld) m_pEngine->Release();
    t_innermostScope = m_pOuter;
}

bool PlayerCoreImpl::InsideCallback() { return t_innermostScope != nullptr; }

bool PlayerCoreImpl::OnEngineThreadOrCallback() const {
    if (m_jobExecutor.IsWorkerThread()) return true;
    for (const CallbackScope* s = t_innermostScope; s; s = s->m_pOuter)
        if (s->m_pEngine == this) return true;
    return false;
}

void PlayerCoreImpl::RefuseSyncOnOwnThread(const char* methodName) const {
    for (const CallbackScope* s = t_innermostScope; s; s = s->m_pOuter) {
        if (s->m_pEngine != this || s->m_site == SiteCaller) continue;
        PLAYER_RAISE(PlayerException,
                     "a ...Sync operation was called on an engine thread it may have to wait for (the "
                     "presentation, reader or position timer thread, or the audio renderer's thread inside "
                     "GetAudioData, GetFormatCodec or ReadyForUse); post the asynchronous command instead",
                     methodName);
    }
}

void PlayerCoreImpl::HandOffTeardown(std::function<void()> work) {
    // Registered at the first hand-off: see the comment at the top of the file.
    std::call_once(g_exitWaitRegistered, [] { std::atexit(WaitForTeardownsAtExit); });
    TeardownCounter& counter = Teardowns();
    {
        std::lock_guard<std::mutex> lock(counter.mutex);
        ++counter.running;
    }
    try {
        std::thread([work = std::move(work)]() mutable {
            PlayerSetCurrentThreadName("tvx-teardown");
            t_onTeardownThread = true;
            try {
                work();
            } catch (...) {
            }
            work = nullptr;  // the references it holds go before the count
            TeardownCounter& c = Teardowns();
            std::lock_guard<std::mutex> lock(c.mutex);
            --c.running;
            c.ended.notify_all();
        }).detach();
    } catch (...) {
        // No thread to be had: the engine is left as it is rather than torn
        // down under the stack of the thread that released it.
        std::lock_guard<std::mutex> lock(counter.mutex);
        --counter.running;
        counter.ended.notify_all();
    }
}

boost::intrusive_ptr<PlayerCoreImpl> PlayerCoreImpl::TryTakeReference() {
    if (!m_refCount.TryAddRefImpl()) return nullptr;
    return boost::intrusive_ptr<PlayerCoreImpl>(this, false);
}

void PlayerCoreImpl::WaitForHandedOffTeardowns() {
    if (TeardownWaitCouldDeadlock())
        PLAYER_RAISE(PlayerException,
                     "the wait for the engines' teardowns was called inside a callback or on an engine thread, "
                     "which a teardown may have to wait for; wait on a host thread outside the callbacks",
                     "WaitForHandedOffTeardowns");
    WaitUntilNoTeardownRuns();
}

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
      m_nVideoThreadSerial(0),
      m_bReadThreadRunning(false),
      m_bAudioPromisedReady(false),
      m_bStartLostRenderer(false),
      m_nClockFailures(0),
      m_bRestartStallWatch(false),
      m_ePacing(Pacing::OnTick),
      m_bSyncTimerPaces(true),
      m_nAudioDataEnd(NoTime) {
    m_hVideoEvent = PlayerCreateEvent(false, false);
    m_hReadEvent = PlayerCreateEvent(false, false);
    m_hBufferEvent = PlayerCreateEvent(true, false);
    // An engine without its worker would drop every command unseen (the
    // host's observers are not even subscribed yet): the creation fails
    // instead, as any other thread that cannot be created makes it fail.
    if (!m_jobExecutor.StartThread(2)) {
        PlayerCloseHandle(m_hVideoEvent);
        PlayerCloseHandle(m_hReadEvent);
        PlayerCloseHandle(m_hBufferEvent);
        throw boost::thread_resource_error(EAGAIN, "cannot create the engine's job worker thread");
    }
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
    // A renderer that holds the engine's pointers is told to stop before the
    // engine goes, whether it plays or not, bound or replaced (its stop job
    // refused once the worker has ended).
    if (m_pOwedAudio) StopPlaybackOf(m_pOwedAudio, false);
    ReleaseContainer();
    m_pVideoRenderer.Reset();
    m_pAudioRenderer.Reset();
    m_pEngagedAudio.reset();
}

void PlayerCoreImpl::DeinitializeFromSystem() {
    if (!InsideCallback() && !m_jobExecutor.IsWorkerThread()) {
        Deinitialize();
        return;
    }
    boost::intrusive_ptr<PlayerCoreImpl> self = TryTakeReference();
    if (!self) return;  // already being destroyed, which deinitializes it
    HandOffTeardown([self] { self->Deinitialize(); });
}

unsigned int PlayerCoreImpl::AddRef() const { return m_refCount.AddRefImpl(); }

unsigned int PlayerCoreImpl::GetRefCount() const { return m_refCount.GetRefCountImpl(); }

unsigned int PlayerCoreImpl::Release() const {
    const unsigned int n = m_refCount.ReleaseImpl();
    if (n != 0) return n;
    if (InsideCallback())
        HandOffTeardown([this] { delete this; });
    else
        delete this;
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
    // A delivery made on a host thread (a direct ...Sync call) is a callback
    // like any other: a SetRenderer from it posts the replaced renderer's
    // stop rather than waiting, under m_statusMutex, for a renderer whose
    // StopPlayback waits for its own thread's ReadyForUse, which waits for
    // that lock.
    std::optional<CallbackScope> scope;
    if (!m_jobExecutor.IsWorkerThread()) scope.emplace(this, SiteCaller);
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
    // new renderer shows the current frame at once, on this thread; the
    // first one too, or a still image set before any renderer was bound
    // would never reach it (nothing draws it again).
    boost::intrusive_ptr<IVideoRenderer> old = m_pVideoRenderer.Exchange(renderer);
    if (!renderer) return;
    boost::intrusive_ptr<Tavrix::Proc::IDataVideo> image = m_pCurrentImage.Get();
    if (!image) return;
    CallbackScope scope(this, SiteCaller);
    renderer->Render(image);
}

void PlayerCoreImpl::SetRenderer(boost::intrusive_ptr<IAudioRenderer> renderer) {
    boost::intrusive_ptr<IAudioRenderer> old = m_pAudioRenderer.Exchange(renderer);
    if (!old || old == renderer) return;
    // Every start of a renderer happens in a control operation, under
    // m_mutexControl, with the renderer read at its beginning. Outside the
    // engine's callbacks this thread holds no engine lock: it waits for the
    // operation in progress and then stops the old renderer, which no later
    // operation can see. Inside a callback the wait could be for this very
    // thread (the worker, or a thread a control operation waits for), and the
    // stop could be for the renderer's own pull thread, or for a pull thread
    // blocked on m_mutexAudioStream that this thread holds: the worker does
    // it as its next job instead.
    if (!OnEngineThreadOrCallback()) {
        {
            CallbackScope scope(this, SiteCaller);
            StopReplacedAudioRenderer(old);
        }
        // A start that waited for the old renderer goes on on the worker,
        // which makes every start: the new renderer is initialised and
        // started there.
        if (!m_bStartLostRenderer.load()) return;
        boost::intrusive_ptr<PlayerCoreImpl> self = TryTakeReference();
        if (!self) return;
        m_jobExecutor.AddJob(new StopReplacedAudioRendererJob(std::move(self), nullptr), false, false);
        return;
    }
    boost::intrusive_ptr<PlayerCoreImpl> self = TryTakeReference();
    if (!self) return;  // being destroyed: nothing restarts it
    m_jobExecutor.AddJob(new StopReplacedAudioRendererJob(std::move(self), std::move(old)), false, false);
}

void PlayerCoreImpl::StopReplacedAudioRenderer(const boost::intrusive_ptr<IAudioRenderer>& renderer) {
    PlayerMutexLock control(&m_mutexControl, 0);
    // A renderer that raises is let go all the same. One that holds the
    // engine's pointers is stopped whether it plays or not.
    try {
        if (renderer == m_pOwedAudio || renderer->IsPlaying()) StopPlaybackOf(renderer, false);
    } catch (...) {
    }
    if (renderer != m_pEngagedAudio) return;
    m_pEngagedAudio.reset();
    // Only ReadyForUse ends Starting, and the stopped renderer will not send
    // it: the start goes on with whatever is bound now.
    if (m_eStatus.load() == IPlayerControl::Starting && !m_bPaused.load()) m_bStartLostRenderer.store(true);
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
