// SPDX-License-Identifier: MIT
#include "FailingAllocation.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

thread_local int t_failuresAsked = 0;
std::atomic<long> g_failed{0};

using NewFunction = void* (*)(std::size_t);

// The operator new this one replaces (the C++ library's, or a sanitizer's),
// found once: its matching operator delete frees what it returns.
NewFunction Replaced() {
    static const NewFunction next = [] {
        void* symbol = dlsym(RTLD_NEXT, "_Znwm");
        if (!symbol) std::abort();
        return reinterpret_cast<NewFunction>(symbol);
    }();
    return next;
}

}  // namespace

void* operator new(std::size_t size) {
    if (t_failuresAsked > 0) {
        --t_failuresAsked;
        g_failed.fetch_add(1);
        throw std::bad_alloc();
    }
    return Replaced()(size);
}

namespace Tavrix {
namespace Testing {

void FailNextAllocationsOnThisThread(int n) { t_failuresAsked = n; }

long FailedAllocations() { return g_failed.load(); }

}  // namespace Testing
}  // namespace Tavrix
