// SPDX-License-Identifier: MIT
// Threads with a pause gate and their handle-style functions.
#include <atomic>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "ThreadingTestSupport.h"
#include "player/PlayerThread.h"

using namespace Tavrix::Player;
using namespace ThreadingTest;

namespace {

// What a test's thread function reads and reports; reached via user_data.
struct Context {
    ScopedEvent passed{false, false};   // set each time the function passes the gate
    ScopedEvent go{false, false};       // lets the function go on
    std::atomic<bool> stop{false};
    std::atomic<bool> ended{false};
    boost::thread::id seenId;           // written before `passed` is set
    PlayerThreadHandle self;            // a handle for the function itself
    unsigned int selfWaitResult = 1234;
};

Context& ContextOf(PlayerThread* thread)
{
    return *static_cast<Context*>(thread->user_data);
}

// Passes the gate, reports, and waits for `go` until told to stop.
unsigned int GateLoop(PlayerThread* thread)
{
    Context& context = ContextOf(thread);
    for (;;) {
        thread->block_while_paused();
        context.seenId = PlayerGetCurrentThreadId();
        PlayerSetEvent(context.passed.get());
        PlayerWaitForSingleObject(context.go.get(), PLAYER_INFINITE);
        if (context.stop)
            break;
    }
    context.ended = true;
    return 0;
}

void StopGateLoop(Context& context, PlayerThreadHandle& thread)
{
    context.stop = true;
    PlayerResumeThread(thread);
    PlayerSetEvent(context.go.get());
    EXPECT_EQ(PlayerWaitForSingleObject(thread, PLAYER_INFINITE), 0u);
    EXPECT_TRUE(context.ended);
    PlayerCloseHandle(thread);
}

TEST(PlayerThread, CreationFlagOneClosesTheGate)
{
    for (unsigned int flags : {0u, 1u, 3u}) {
        SCOPED_TRACE(flags);
        Context context;
        PlayerThreadHandle thread = PlayerCreateThread(0, &GateLoop, &context, flags, nullptr);
        ASSERT_TRUE(thread);
        const bool suspended = (flags & PLAYER_CREATE_SUSPENDED) != 0;
        EXPECT_EQ(thread->is_paused(), suspended);
        if (suspended) {
            EXPECT_EQ(PlayerWaitForSingleObject(context.passed.get(), kQuietMs), PLAYER_WAIT_TIMEOUT);
            EXPECT_EQ(PlayerResumeThread(thread), 1u);
        }
        EXPECT_EQ(PlayerWaitForSingleObject(context.passed.get(), kGuardMs), PLAYER_WAIT_SIGNALLED);
        StopGateLoop(context, thread);
    }
}

TEST(PlayerThread, SuspendTakesEffectAtTheNextGateAndResultsAreFixed)
{
    Context context;
    PlayerThreadHandle thread = PlayerCreateThread(0, &GateLoop, &context, 0, nullptr);
    ASSERT_EQ(PlayerWaitForSingleObject(context.passed.get(), kGuardMs), PLAYER_WAIT_SIGNALLED);

    // The function is busy past the gate: closing it changes nothing yet.
    EXPECT_EQ(PlayerSuspendThread(thread), 0u);
    EXPECT_EQ(PlayerSuspendThread(thread), 0u);
    EXPECT_TRUE(thread->is_paused());
    PlayerSetEvent(context.go.get());
    EXPECT_EQ(PlayerWaitForSingleObject(context.passed.get(), kQuietMs), PLAYER_WAIT_TIMEOUT);

    EXPECT_EQ(PlayerResumeThread(thread), 1u);
    EXPECT_EQ(PlayerResumeThread(thread), 1u);
    EXPECT_FALSE(thread->is_paused());
    EXPECT_EQ(PlayerWaitForSingleObject(context.passed.get(), kGuardMs), PLAYER_WAIT_SIGNALLED);
    PlayerSetThreadPriority(thread, -15);
    PlayerSetThreadPriority(thread, 2);
    StopGateLoop(context, thread);
}

TEST(PlayerThread, EmptyHandlesAndThreadlessObjectsFail)
{
    PlayerThreadHandle empty;
    PlayerThreadHandle threadless = std::make_shared<PlayerThread>();
    for (PlayerThreadHandle* handle : {&empty, &threadless}) {
        EXPECT_EQ(PlayerResumeThread(*handle), PLAYER_THREAD_FAILED);
        EXPECT_EQ(PlayerSuspendThread(*handle), PLAYER_THREAD_FAILED);
        EXPECT_EQ(PlayerWaitForSingleObject(*handle, PLAYER_INFINITE), 0u);
        PlayerSetThreadPriority(*handle, 1);
    }
    EXPECT_FALSE(threadless->is_paused());
    EXPECT_EQ(threadless->user_data, nullptr);
    threadless->block_while_paused();  // open gate: returns at once
    PlayerCloseHandle(empty);
    PlayerCloseHandle(threadless);
    EXPECT_FALSE(threadless);
}

TEST(PlayerThread, WrittenIdIsTheThreadsOwnAndWaitIgnoresItsLimit)
{
    Context context;
    boost::thread::id id;
    PlayerThreadHandle thread = PlayerCreateThread(0, &GateLoop, &context, 0, &id);
    ASSERT_EQ(PlayerWaitForSingleObject(context.passed.get(), kGuardMs), PLAYER_WAIT_SIGNALLED);
    EXPECT_EQ(id, context.seenId);
    EXPECT_NE(id, PlayerGetCurrentThreadId());

    // A limit of 0 still waits for the function to return. The function is
    // let go from another thread once this one is (most likely) joining.
    context.stop = true;
    std::thread releaser([&] {
        ScopedEvent never(true, false);
        PlayerWaitForSingleObject(never.get(), kQuietMs);
        PlayerSetEvent(context.go.get());
    });
    EXPECT_EQ(PlayerWaitForSingleObject(thread, 0), 0u);
    EXPECT_TRUE(context.ended);
    releaser.join();
    PlayerCloseHandle(thread);
}

TEST(PlayerThread, ClosingOneOfTwoHandlesKeepsTheObject)
{
    Context context;
    PlayerThreadHandle first = PlayerCreateThread(0, &GateLoop, &context, 0, nullptr);
    PlayerThreadHandle second = first;
    std::weak_ptr<PlayerThread> observer = first;
    PlayerCloseHandle(first);
    EXPECT_FALSE(first);
    EXPECT_FALSE(observer.expired());
    ASSERT_EQ(PlayerWaitForSingleObject(context.passed.get(), kGuardMs), PLAYER_WAIT_SIGNALLED);
    StopGateLoop(context, second);
    EXPECT_TRUE(observer.expired());
}

TEST(PlayerThread, WaitOnItselfReturnsAtOnce)
{
    Context context;
    PlayerThreadHandle thread = PlayerCreateThread(
        0,
        [](PlayerThread* self) -> unsigned int {
            self->block_while_paused();
            Context& context = ContextOf(self);
            context.selfWaitResult = PlayerWaitForSingleObject(context.self, PLAYER_INFINITE);
            return 0;
        },
        &context, PLAYER_CREATE_SUSPENDED, nullptr);
    context.self = thread;
    PlayerResumeThread(thread);
    EXPECT_EQ(PlayerWaitForSingleObject(thread, PLAYER_INFINITE), 0u);
    EXPECT_EQ(context.selfWaitResult, 0u);
    PlayerCloseHandle(context.self);
    PlayerCloseHandle(thread);
}

TEST(PlayerThread, LastHandleClosedInsideTheThreadFunction)
{
    Context context;
    PlayerThreadHandle thread = PlayerCreateThread(
        0,
        [](PlayerThread* self) -> unsigned int {
            self->block_while_paused();
            Context& context = ContextOf(self);
            PlayerThreadHandle mine = std::move(context.self);
            // Hold on until the creator has dropped its handles.
            PlayerWaitForSingleObject(context.go.get(), PLAYER_INFINITE);
            EXPECT_EQ(mine.use_count(), 1);
            PlayerCloseHandle(mine);  // destroys the PlayerThread on its own thread
            PlayerSetEvent(context.passed.get());
            return 0;
        },
        &context, PLAYER_CREATE_SUSPENDED, nullptr);
    context.self = thread;
    PlayerCloseHandle(thread);
    PlayerResumeThread(context.self);  // the function takes context.self after this
    PlayerSetEvent(context.go.get());
    EXPECT_EQ(PlayerWaitForSingleObject(context.passed.get(), kGuardMs), PLAYER_WAIT_SIGNALLED);
}

TEST(PlayerThread, ClosingWithoutWaitingDoesNotTerminate)
{
    Context context;
    context.stop = true;
    PlayerThreadHandle thread = PlayerCreateThread(0, &GateLoop, &context, 0, nullptr);
    ASSERT_EQ(PlayerWaitForSingleObject(context.passed.get(), kGuardMs), PLAYER_WAIT_SIGNALLED);
    PlayerSetEvent(context.go.get());
    // The function may or may not have returned yet; either way the
    // boost::thread inside is released without ending the process. The
    // function touches only `context` after this point.
    while (!context.ended)
        std::this_thread::yield();
    PlayerCloseHandle(thread);
}

}  // namespace
