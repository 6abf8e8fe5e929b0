// SPDX-License-Identifier: MIT
// A delivery allocates its snapshot and nothing else: the per-observer call
// wrapper lives in place. Counts the allocations the calling thread makes
// through a replaced global operator new.
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "Engine/Notification/EventHandlerList.h"
#include "player/PlayerInterfaces.h"

namespace {
thread_local long t_allocations = 0;
}

void* operator new(std::size_t size) {
    ++t_allocations;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace Tavrix {
namespace Player {
namespace {

struct Quiet : IPlayerEventObserver {
    int calls = 0;
    void OnStatusChanged(IPlayerControl::Statuses) override { ++calls; }
    void OnPositionChanged(int64) override { ++calls; }
};

TEST(DeliveryAllocationTest, DeliveryToFewObserversAllocatesNothing) {
    Tavrix::Core::EventHandlerList<IPlayerEventObserver, Tavrix::Core::SyncExecutePolicy> registry;
    long before = t_allocations;
    registry.Notify(&IPlayerEventObserver::OnStatusChanged, IPlayerControl::Playing);
    EXPECT_EQ(t_allocations - before, 0) << "with no observers";

    Quiet observers[3];
    for (Quiet& o : observers) registry.Subscribe(&o);
    before = t_allocations;
    registry.Notify(&IPlayerEventObserver::OnStatusChanged, IPlayerControl::Playing);
    registry.Notify(&IPlayerEventObserver::OnPositionChanged, int64{42});
    EXPECT_EQ(t_allocations - before, 0) << "a snapshot of a few observers stays on the stack";
    for (Quiet& o : observers) EXPECT_EQ(o.calls, 2);

    // Past the stack's room the snapshot is one allocation per delivery.
    Quiet more[16];
    for (Quiet& o : more) registry.Subscribe(&o);
    before = t_allocations;
    registry.Notify(&IPlayerEventObserver::OnPositionChanged, int64{43});
    EXPECT_EQ(t_allocations - before, 1) << "one snapshot per delivery";
    for (Quiet& o : more) EXPECT_EQ(o.calls, 1);
    for (Quiet& o : observers) EXPECT_EQ(o.calls, 3);
}

}  // namespace
}  // namespace Player
}  // namespace Tavrix
