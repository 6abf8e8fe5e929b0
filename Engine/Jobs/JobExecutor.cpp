// SPDX-License-Identifier: MIT
#include "Engine/Jobs/JobExecutor.h"

#include <exception>

#include "outside/core_support/Exception.h"

namespace Tavrix {
namespace Player {

namespace Detail {
JobExecutorState::~JobExecutorState() {
    PlayerCloseHandle(jobEvent);
    PlayerCloseHandle(idleEvent);
}
}  // namespace Detail

namespace {
void SetWorkerRunning(Detail::JobExecutorState& st, bool running) {
    std::lock_guard<std::mutex> lock(st.exitMutex);
    st.workerRunning = running;
    if (!running) st.exitCondition.notify_all();
}

void WaitForWorkerExit(Detail::JobExecutorState& st) {
    std::unique_lock<std::mutex> lock(st.exitMutex);
    st.exitCondition.wait(lock, [&st] { return !st.workerRunning; });
}

// Set for the whole life of a worker thread, on that thread only.
thread_local bool t_onWorkerThread = false;

// Runs fn; an exception of any type ends only what fn was doing.
template <class F>
void RunGuarded(F&& fn) noexcept {
    try {
        fn();
    } catch (const Tavrix::Exception&) {
    } catch (...) {
    }
}
}  // namespace

CJobExecutorBase::CJobExecutorBase() : m_state(std::make_shared<Detail::JobExecutorState>()) {
    m_state->executor = this;
}

CJobExecutorBase::~CJobExecutorBase() {
    StopThread();
    PlayerMutexLock lock(&m_state->queueLock, 0);
    m_state->executor = nullptr;
}

bool CJobExecutorBase::StartThread(unsigned int priority) {
    Detail::JobExecutorState& st = *m_state;
    {
        PlayerMutexLock lock(&st.queueLock, 0);
        if (st.worker || st.jobEvent || st.stopped.load()) return false;
        st.jobEvent = PlayerCreateEvent(false, false);
        st.idleEvent = PlayerCreateEvent(true, true);
    }
    PlayerThreadHandle worker;
    try {
        boost::thread::id id;
        // The worker keeps the state alive through a reference of its own,
        // handed over through user_data before its gate opens.
        auto* ref = new std::shared_ptr<Detail::JobExecutorState>(m_state);
        SetWorkerRunning(st, true);
        try {
            worker = PlayerCreateThread(0, &CJobExecutorBase::ThreadProc, ref, PLAYER_CREATE_SUSPENDED, &id);
        } catch (...) {
            SetWorkerRunning(st, false);
            delete ref;
            throw;
        }
        st.workerId.store(id);
    } catch (...) {
        StopThread();
        return false;
    }
    {
        PlayerMutexLock lock(&st.queueLock, 0);
        st.worker = worker;
    }
    PlayerSetThreadPriority(worker, static_cast<int>(priority));
    if (PlayerResumeThread(worker) != PLAYER_THREAD_FAILED) return true;
    StopThread();
    return false;
}

bool CJobExecutorBase::IsWorkerThread() const {
    return m_state->workerId.load() == boost::this_thread::get_id();
}

bool CJobExecutorBase::OnAnyWorkerThread() { return t_onWorkerThread; }

bool CJobExecutorBase::StopThread() {
    Detail::JobExecutorState& st = *m_state;
    PlayerThreadHandle worker;
    {
        PlayerMutexLock lock(&st.queueLock, 0);
        worker = st.worker;
        st.worker.reset();  // from now on every post is refused
        st.stop.store(true);
    }
    if (worker) PlayerSetEvent(st.jobEvent);
    if (IsWorkerThread()) {
        // A job is stopping (or destroying) its own executor: the worker
        // drains the queue and ends after this job; it cannot join itself. It
        // holds its own state reference, and the thread object is released
        // (detached) when this last handle goes. The events stay open for it
        // until another thread's StopThread has seen it end, or until the
        // state goes with the worker's reference.
        st.stopped.store(true);
        return true;
    }
    if (worker) {
        PlayerWaitForSingleObject(worker, PLAYER_INFINITE);
        PlayerCloseHandle(worker);
    }
    // A worker that stopped itself left no handle to join, but may still be
    // running the rest of its queue with both events.
    WaitForWorkerExit(st);
    PlayerMutexLock lock(&st.queueLock, 0);
    PlayerCloseHandle(st.jobEvent);
    PlayerCloseHandle(st.idleEvent);
    st.jobEvent = nullptr;
    st.idleEvent = nullptr;
    st.stopped.store(true);
    return true;
}

void CJobExecutorBase::WaitForIdle() {
    Detail::JobExecutorState& st = *m_state;
    if (IsWorkerThread() || st.stopped.load()) return;
    PlayerEvent* idle;
    {
        PlayerMutexLock lock(&st.queueLock, 0);
        idle = st.idleEvent;
    }
    // The event lives until StopThread, which runs on the owner's thread
    // after this wait.
    PlayerWaitForSingleObject(idle, PLAYER_INFINITE);
}

bool CJobExecutorBase::AddJob(IThreadJob* job, bool addToFront, bool replaceSameKind) {
    Detail::JobExecutorState& st = *m_state;
    if (!job) return false;
    // Replaced and refused jobs are destroyed outside the lock: their
    // destruction releases objects that may post or stop.
    std::list<IThreadJob*> removed;
    bool accepted = false;
    std::exception_ptr failure;
    try {
        PlayerMutexLock lock(&st.queueLock, 0);
        if (st.worker) {
            if (replaceSameKind) RemoveReplaceable(job, removed);
            unsigned int id = st.nextId++;
            job->SetId(id);
            InsertJob(job, addToFront);
            PlayerResetEvent(st.idleEvent);
            PlayerSetEvent(st.jobEvent);
            accepted = true;
        }
    } catch (...) {
        // The queue had no memory for the job: it goes, like a refused one,
        // with the jobs it was to replace, and the caller is told.
        failure = std::current_exception();
    }
    for (IThreadJob* old : removed) RunGuarded([old] { old->Destroy(); });
    if (!accepted) RunGuarded([job] { job->Destroy(); });
    if (failure) std::rethrow_exception(failure);
    return accepted;
}

unsigned int CJobExecutorBase::GetJobCount() const { return m_state->jobCount.load(); }

unsigned int CJobExecutorBase::ThreadProc(PlayerThread* thread) {
    PlayerSetCurrentThreadName("tvx-worker");
    t_onWorkerThread = true;
    std::shared_ptr<Detail::JobExecutorState> state;
    {
        auto* ref = static_cast<std::shared_ptr<Detail::JobExecutorState>*>(thread->user_data);
        state.swap(*ref);
        delete ref;
    }
    // From here on the PlayerThread object is not touched: a job may close its
    // last handle.
    Detail::JobExecutorState& st = *state;
    // Declared after state, so it runs while the state is still alive.
    struct ExitSignal {
        Detail::JobExecutorState& st;
        ~ExitSignal() {
            // The ended worker's id may be given to a new thread.
            st.workerId.store(boost::thread::id());
            SetWorkerRunning(st, false);
        }
    } exitSignal{st};
    for (;;) {
        if (PlayerWaitForSingleObject(st.jobEvent, PLAYER_INFINITE) != PLAYER_WAIT_SIGNALLED) return 0;
        // The stop flag is read before the drain: StopThread sets it under the
        // queue lock after the last accepted post, so a drain that starts
        // after seeing it runs every job posted before the stop. Reading it
        // only after the drain would miss a job posted between the drain's
        // last empty look and the stop.
        const bool stopping = st.stop.load();
        for (;;) {
            IThreadJob* job = nullptr;
            {
                PlayerMutexLock lock(&st.queueLock, 0);
                if (!st.executor) return 0;  // destroyed by the job that just ran
                job = st.executor->GetNextJob();
                // Idle is signalled under the queue lock, and only while the
                // queue is still empty: a post made after this look resets
                // the event after it, and one made before it is in the queue
                // (and counted), so a waiter never returns ahead of a job.
                if (!job && st.jobCount.load() == 0) PlayerSetEvent(st.idleEvent);
            }
            if (!job) break;
            RunGuarded([job] { job->Run(); });
            RunGuarded([job] { job->Destroy(); });
        }
        if (stopping) return 0;
    }
}

// ---------------------------------------------------------------------------

CJobExecutor::CJobExecutor() = default;

CJobExecutor::~CJobExecutor() {
    StopThread();
    std::list<IThreadJob*> left;
    {
        PlayerMutexLock lock(&QueueLock(), 0);
        left.swap(m_queue);
        CountJobs(-static_cast<int>(left.size()));
    }
    for (IThreadJob* job : left) RunGuarded([job] { job->Destroy(); });
}

IThreadJob* CJobExecutor::GetNextJob() {
    PlayerMutexLock lock(&QueueLock(), 0);
    if (m_queue.empty()) return nullptr;
    IThreadJob* job = m_queue.front();
    m_queue.pop_front();
    CountJobs(-1);
    return job;
}

void CJobExecutor::InsertJob(IThreadJob* job, bool addToFront) {
    if (addToFront)
        m_queue.push_front(job);
    else
        m_queue.push_back(job);
    CountJobs(1);
}

void CJobExecutor::RemoveReplaceable(IThreadJob* job, std::list<IThreadJob*>& removed) {
    const std::string& kind = job->GetGuid();
    for (auto it = m_queue.begin(); it != m_queue.end();) {
        IThreadJob* queued = *it;
        if (queued->GetGuid() == kind && queued->CanBeReplacedBy(job)) {
            // Moved, not copied: the move needs no memory, so no job is lost
            // between the two lists.
            removed.splice(removed.end(), m_queue, it++);
            CountJobs(-1);
        } else {
            ++it;
        }
    }
}

}  // namespace Player
}  // namespace Tavrix
