// SPDX-License-Identifier: MIT
#pragma once
// Threads with a pause gate. A thread is never suspended by the operating
// system: suspend and resume close and open a gate that the thread function
// passes through by calling block_while_paused. Any thread may resume or
// suspend any PlayerThread; the gate state is guarded by the pause mutex.
#include <atomic>
#include <memory>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include "player/Export.h"
#include "player/PlayerSync.h"
#include "player/ThreadNames.h"

namespace Tavrix {
namespace Player {

class PlayerThread;
// The function a PlayerThread runs; its result is not used.
typedef unsigned int (*PlayerThreadProc)(PlayerThread*);
// A thread is held through shared handles; the last one destroys it.
typedef std::shared_ptr<PlayerThread> PlayerThreadHandle;

// Results of resume and suspend.
constexpr unsigned int PLAYER_THREAD_FAILED = 0xFFFFFFFFu;
// Creation flag: start with the gate closed.
constexpr unsigned int PLAYER_CREATE_SUSPENDED = 1;

// A thread with a pause gate; see the file description. The gate is guarded
// by the pause mutex; nothing here raises except creation.
class TAVRIX_PLAYER_API PlayerThread {
public:
    PlayerThread();
    // Opens the gate, then releases the thread object. The thread function
    // must have ended, unless this runs on that very thread (it is then
    // detached and must not touch this object again).
    ~PlayerThread();
    PlayerThread(const PlayerThread&) = delete;
    PlayerThread& operator=(const PlayerThread&) = delete;

    // Closes (true) or opens the gate. Any thread.
    void set_paused(bool paused);
    // True while the gate is closed. Any thread.
    bool is_paused() const;
    // The thread's own function: waits here while the gate is closed.
    void block_while_paused();

    // The third argument of PlayerCreateThread. Not owned.
    void* user_data;

private:
    friend TAVRIX_PLAYER_API PlayerThreadHandle PlayerCreateThread(unsigned int, PlayerThreadProc, void*, unsigned int,
                                                                   boost::thread::id*);
    friend TAVRIX_PLAYER_API unsigned int PlayerResumeThread(PlayerThreadHandle);
    friend TAVRIX_PLAYER_API unsigned int PlayerSuspendThread(PlayerThreadHandle);
    friend TAVRIX_PLAYER_API unsigned int PlayerWaitForSingleObject(PlayerThreadHandle, unsigned int);

    boost::thread* m_pThread;        // written before the thread can use this object
    std::atomic<bool> m_bPaused;     // written under m_pauseMutex, read anywhere
    boost::mutex m_pauseMutex;
    boost::condition_variable m_pauseCondition;
    boost::thread::id m_threadId;    // id of *m_pThread; written with m_pThread
    boost::mutex m_joinMutex;        // serialises joins of *m_pThread
};

// Starts a thread running proc(thread) at once; flag value 1 closes the gate
// first. The reserved argument has no effect. Raises on failure.
TAVRIX_PLAYER_API PlayerThreadHandle PlayerCreateThread(unsigned int reserved, PlayerThreadProc proc, void* userData,
                                                        unsigned int creationFlags, boost::thread::id* id);
// 1 on success, 0xFFFFFFFF for an empty handle.
TAVRIX_PLAYER_API unsigned int PlayerResumeThread(PlayerThreadHandle thread);
// 0 on success, 0xFFFFFFFF for an empty handle.
TAVRIX_PLAYER_API unsigned int PlayerSuspendThread(PlayerThreadHandle thread);
// No effect on the thread.
TAVRIX_PLAYER_API void PlayerSetThreadPriority(PlayerThreadHandle thread, int priority);
// Joins the thread whatever the limit; always 0. Called on the thread
// itself it returns at once (a thread cannot join itself).
TAVRIX_PLAYER_API unsigned int PlayerWaitForSingleObject(PlayerThreadHandle thread, unsigned int timeLimitMs);
// Empties the caller's handle; the last handle destroys the PlayerThread.
TAVRIX_PLAYER_API void PlayerCloseHandle(PlayerThreadHandle& thread);
// The calling thread's id.
TAVRIX_PLAYER_API boost::thread::id PlayerGetCurrentThreadId();

}  // namespace Player
}  // namespace Tavrix
