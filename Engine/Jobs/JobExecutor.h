// SPDX-License-Identifier: MIT
#pragma once
// Job executor: one worker thread runs posted jobs one at a time, in order.
// Threads: any thread posts (AddJob) and reads GetJobCount; the worker runs
// and destroys jobs; the owner starts, waits for idleness and stops.
// Locks: the queue lock guards the queue, the id counter and the removal of
// the worker handle; jobs run without it, so a job may post further jobs.
#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include <boost/thread/thread.hpp>

#include "player/Export.h"
#include "player/PlayerSync.h"
#include "player/PlayerThread.h"

namespace Tavrix {
namespace Player {

class TAVRIX_PLAYER_API IThreadJob {
public:
    virtual ~IThreadJob() {}
    // Deletes the job: the executor's way of disposing of it.
    virtual void Destroy() = 0;
    // Performs the job on the executor's worker thread.
    virtual void Run() = 0;
    // Kind text: jobs of one kind may replace one another.
    virtual const std::string& GetGuid() = 0;
    virtual unsigned int GetId() = 0;
    virtual void SetId(unsigned int& id) = 0;
    // Whether this waiting job may be dropped for a newer job of its kind.
    virtual bool CanBeReplacedBy(IThreadJob* newer) = 0;
};

class TAVRIX_PLAYER_API ThreadJobBase : public IThreadJob {
public:
    explicit ThreadJobBase(const std::string& guid) : m_nId(0), m_guid(guid) {}
    ~ThreadJobBase() override {}
    void Destroy() override { delete this; }
    const std::string& GetGuid() override { return m_guid; }
    unsigned int GetId() override { return m_nId; }
    void SetId(unsigned int& id) override { m_nId = id; }
    bool CanBeReplacedBy(IThreadJob*) override { return false; }

private:
    unsigned int m_nId;
    std::string m_guid;
};

class CJobExecutorBase;

namespace Detail {
// State shared by the executor and its worker. The worker keeps its own
// reference, so it never touches freed memory when the executor is destroyed
// by a job running on the worker itself (the engine's last reference dropped
// by a job).
struct JobExecutorState {
    ~JobExecutorState();
    PlayerMutex queueLock;             // the executor's queue lock
    CJobExecutorBase* executor = nullptr;  // guarded by queueLock; null once the executor is gone
    PlayerThreadHandle worker;         // guarded by queueLock; empty before start and after stop
    PlayerEvent* jobEvent = nullptr;   // auto-reset; wakes the worker
    PlayerEvent* idleEvent = nullptr;  // manual-reset; signalled while the worker has nothing to do
    std::atomic<bool> stop{false};     // set by StopThread, never cleared
    std::atomic<bool> stopped{false};  // StopThread has run: nothing left to wait for
    unsigned int nextId = 1;           // guarded by queueLock
    std::atomic<unsigned int> jobCount{0};     // waiting jobs, readable without the lock
    std::atomic<boost::thread::id> workerId{};  // id of the worker thread; cleared when it ends

    // Whether the worker's thread function still runs, guarded by exitMutex.
    // A worker stopped from inside one of its own jobs has no handle left to
    // join; StopThread on another thread waits for this instead, so the
    // events are never closed and the queue never released under a worker
    // that is still draining.
    std::mutex exitMutex;
    std::condition_variable exitCondition;
    bool workerRunning = false;
};
}  // namespace Detail

class TAVRIX_PLAYER_API CJobExecutorBase {
public:
    CJobExecutorBase();
    virtual ~CJobExecutorBase();
    CJobExecutorBase(const CJobExecutorBase&) = delete;
    CJobExecutorBase& operator=(const CJobExecutorBase&) = delete;

    // Removes and returns the job to run next; null when none waits.
    virtual IThreadJob* GetNextJob() = 0;

    // False when already started or when the worker cannot be started.
    bool StartThread(unsigned int priority);
    // Runs every job posted before it, then joins the worker (or, when a job
    // already stopped it, waits until that worker has ended). On the worker
    // itself it only stops the worker after its current batch (no self-join).
    bool StopThread();
    // Waits until the worker has found the queue empty. Returns at once on
    // the worker itself, before start and after stop.
    void WaitForIdle();
    // Posts a job; the executor owns it from here on. False (and the job is
    // destroyed) when the executor does not run or the job is null. When the
    // queue cannot take it for want of memory, the job and the waiting jobs
    // it was to replace are destroyed and the allocation failure is raised.
    bool AddJob(IThreadJob* job, bool addToFront, bool replaceSameKind);
    // Waiting jobs (the running one not counted); any thread, no lock.
    unsigned int GetJobCount() const;
    // True on the worker thread.
    bool IsWorkerThread() const;
    // True on the worker thread of any executor.
    static bool OnAnyWorkerThread();

    static unsigned int ThreadProc(PlayerThread* thread);

protected:
    // Queue operations for the derived class, each called under the queue lock.
    virtual void InsertJob(IThreadJob* job, bool addToFront) = 0;
    // Unlinks every waiting job of job's kind that agrees to be replaced and
    // hands it back in removed; the caller destroys them after unlocking.
    virtual void RemoveReplaceable(IThreadJob* job, std::list<IThreadJob*>& removed) = 0;
    PlayerMutex& QueueLock() const { return m_state->queueLock; }
    void CountJobs(int delta) { m_state->jobCount.fetch_add(static_cast<unsigned int>(delta)); }

private:
    std::shared_ptr<Detail::JobExecutorState> m_state;
};

class TAVRIX_PLAYER_API CJobExecutor : public CJobExecutorBase {
public:
    CJobExecutor();
    ~CJobExecutor() override;
    IThreadJob* GetNextJob() override;

protected:
    void InsertJob(IThreadJob* job, bool addToFront) override;
    void RemoveReplaceable(IThreadJob* job, std::list<IThreadJob*>& removed) override;

private:
    std::list<IThreadJob*> m_queue;  // guarded by the queue lock; owns its jobs
};

}  // namespace Player
}  // namespace Tavrix
