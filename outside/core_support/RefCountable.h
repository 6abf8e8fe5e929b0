// SPDX-License-Identifier: MIT
#pragma once
// Reference counting of the core support library: every counted interface
// derives from IRefCountable and is held by boost::intrusive_ptr; an
// implementation embeds a RefCountImpl and forwards to it.
// Thread-safe: references are taken and dropped on any thread.
#include <atomic>

#include "player/Export.h"

namespace Tavrix {

// A counted object. Any thread may take or drop a reference; the count is
// atomic and no lock is taken. None of the operations raises.
class TAVRIX_PLAYER_API IRefCountable {
public:
    // A new object holds no reference until its first intrusive_ptr.
    IRefCountable() = default;
    // Takes a reference; returns the new count.
    virtual unsigned int AddRef() const = 0;
    // The count now (a snapshot while other threads count).
    virtual unsigned int GetRefCount() const = 0;
    // Returns the new count; the object is destroyed when it reaches 0.
    virtual unsigned int Release() const = 0;

protected:
    virtual ~IRefCountable() = default;
    // Copying an object does not copy its count.
    IRefCountable(const IRefCountable&) = default;
    // Assigning an object does not assign its count.
    IRefCountable& operator=(const IRefCountable&) = default;
};

// The counter a counted class embeds. A new counter holds 0, so a fresh
// object owned by its first intrusive_ptr holds 1.
class TAVRIX_PLAYER_API RefCountImpl {
public:
    // Starts at 0.
    RefCountImpl() noexcept : m_count(0) {}
    RefCountImpl(const RefCountImpl&) = delete;
    RefCountImpl& operator=(const RefCountImpl&) = delete;

    // Takes a reference; returns the new count.
    unsigned int AddRefImpl() const noexcept {
        return m_count.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    // Takes a reference only while the object is still referenced: false
    // once the count has reached 0 (the object is being destroyed). For
    // threads that hold a plain pointer and must not revive a dying object.
    bool TryAddRefImpl() const noexcept {
        unsigned int n = m_count.load(std::memory_order_relaxed);
        while (n != 0) {
            if (m_count.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel, std::memory_order_relaxed))
                return true;
        }
        return false;
    }
    // The count now.
    unsigned int GetRefCountImpl() const noexcept {
        return m_count.load(std::memory_order_acquire);
    }
    // Returns 0 exactly when the last reference is gone. The acq_rel order
    // makes every write of the other owners visible to the destroying thread.
    unsigned int ReleaseImpl() const noexcept {
        return m_count.fetch_sub(1, std::memory_order_acq_rel) - 1;
    }

private:
    mutable std::atomic<unsigned int> m_count;
};

// Hooks found by boost::intrusive_ptr through argument-dependent lookup.
inline void intrusive_ptr_add_ref(const IRefCountable* p) { p->AddRef(); }
// boost::intrusive_ptr's hook: Release.
inline void intrusive_ptr_release(const IRefCountable* p) { p->Release(); }

// Implements the three counting operations over an embedded RefCountImpl
// named m_refCount; Release deletes the object when the count reaches 0.
#define TAVRIX_IMPLEMENT_REFCOUNT(Class)                                                   \
    unsigned int AddRef() const override { return m_refCount.AddRefImpl(); }               \
    unsigned int GetRefCount() const override { return m_refCount.GetRefCountImpl(); }     \
    unsigned int Release() const override {                                                \
        const unsigned int n = m_refCount.ReleaseImpl();                                   \
        if (n == 0) delete this;                                                           \
        return n;                                                                          \
    }

}  // namespace Tavrix
