// SPDX-License-Identifier: MIT
#pragma once
// Allocation failure on demand. This test program replaces the global
// operator new: every allocation goes to the one it replaces, except that a
// thread may ask for its own next allocations to fail with std::bad_alloc.
// Any thread; the count asked for is the thread's own, the total of failed
// allocations is shared (atomic).
namespace Tavrix {
namespace Testing {

// The next n allocations through operator new on the calling thread fail.
void FailNextAllocationsOnThisThread(int n);
// Allocations failed on purpose so far, in every thread.
long FailedAllocations();

}  // namespace Testing
}  // namespace Tavrix
