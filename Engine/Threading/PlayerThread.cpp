// SPDX-License-Identifier: MIT
// Threads with a pause gate and their handle-style functions.
#include "player/PlayerThread.h"

#include <boost/chrono/duration.hpp>

namespace Tavrix {
namespace Player {

PlayerThread::PlayerThread() : user_data(nullptr), m_pThread(nullptr), m_bPaused(false) {}

PlayerThread::~PlayerThread()
{
    set_paused(false);
    if (!m_pThread)
        return;
    // Deleting a joinable boost::thread terminates the process in some Boost
    // configurations, so the object is made non-joinable first. When the last
    // handle was closed by the thread function itself, that thread cannot
    // join itself and is detached; it must not touch this object again. A
    // thread that has already ended is joined, which cannot block; one that
    // still runs (a caller broke the contract) is left to itself.
    try {
        if (m_pThread->joinable()) {
            if (m_threadId == boost::this_thread::get_id())
                m_pThread->detach();
            else if (!m_pThread->try_join_for(boost::chrono::milliseconds(0)))
                m_pThread->detach();
        }
    } catch (...) {
        if (m_pThread->joinable())
            m_pThread->detach();
    }
    delete m_pThread;
}

void PlayerThread::set_paused(bool paused)
{
    {
        boost::lock_guard<boost::mutex> lock(m_pauseMutex);
        m_bPaused.store(paused);
    }
    m_pauseCondition.notify_all();
}

bool PlayerThread::is_paused() const
{
    return m_bPaused.load();
}

void PlayerThread::block_while_paused()
{
    boost::unique_lock<boost::mutex> lock(m_pauseMutex);
    while (m_bPaused.load())
        m_pauseCondition.wait(lock);
}

PlayerThreadHandle PlayerCreateThread(unsigned int, PlayerThreadProc proc, void* userData, unsigned int creationFlags,
                                      boost::thread::id* id)
{
    PlayerThreadHandle handle = std::make_shared<PlayerThread>();
    PlayerThread* thread = handle.get();
    thread->set_paused((creationFlags & PLAYER_CREATE_SUSPENDED) != 0);
    thread->user_data = userData;
    {
        // The new thread passes the pause mutex before it runs the thread
        // function, so the thread pointer and the caller's copy of the id are
        // written before the function can look at either.
        boost::lock_guard<boost::mutex> lock(thread->m_pauseMutex);
        thread->m_pThread = new boost::thread([proc, thread] {
            { boost::lock_guard<boost::mutex> started(thread->m_pauseMutex); }
            proc(thread);
        });
        thread->m_threadId = thread->m_pThread->get_id();
        if (id)
            *id = thread->m_threadId;
    }
    return handle;
}

unsigned int PlayerResumeThread(PlayerThreadHandle thread)
{
    if (!thread || !thread->m_pThread)
        return PLAYER_THREAD_FAILED;
    thread->set_paused(false);
    return 1;
}

unsigned int PlayerSuspendThread(PlayerThreadHandle thread)
{
    if (!thread || !thread->m_pThread)
        return PLAYER_THREAD_FAILED;
    thread->set_paused(true);
    return 0;
}

void PlayerSetThreadPriority(PlayerThreadHandle, int) {}

unsigned int PlayerWaitForSingleObject(PlayerThreadHandle thread, unsigned int)
{
    if (!thread || !thread->m_pThread)
        return 0;
    // A thread cannot join itself. The recorded id is compared, not the
    // boost::thread, which another waiter may be joining right now.
    if (thread->m_threadId == boost::this_thread::get_id())
        return 0;
    boost::lock_guard<boost::mutex> lock(thread->m_joinMutex);
    if (thread->m_pThread->joinable())
        thread->m_pThread->join();
    return 0;
}

void PlayerCloseHandle(PlayerThreadHandle& thread)
{
    thread.reset();
}

boost::thread::id PlayerGetCurrentThreadId()
{
    return boost::this_thread::get_id();
}

}  // namespace Player
}  // namespace Tavrix
