// SPDX-License-Identifier: MIT
#pragma once
// A counted pointer that several threads copy while one replaces it.
// A small lock of its own is held only for the copy or the swap, never while
// calling out: the object a swap displaces is released after the lock is
// dropped, so its destruction may do anything.
#include <mutex>
#include <utility>

#include <boost/intrusive_ptr.hpp>

namespace Tavrix {
namespace Player {

template <class T>
class GuardedPtr {
public:
    GuardedPtr() = default;
    GuardedPtr(const GuardedPtr&) = delete;
    GuardedPtr& operator=(const GuardedPtr&) = delete;

    // A new reference to the current object (empty when there is none).
    boost::intrusive_ptr<T> Get() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_p;
    }

    // Stores p and hands back the object it replaced.
    boost::intrusive_ptr<T> Exchange(boost::intrusive_ptr<T> p) {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_p.swap(p);
        }
        return p;
    }

    // Stores p; the replaced object is released outside the lock.
    void Set(boost::intrusive_ptr<T> p) { Exchange(std::move(p)); }
    void Reset() { Exchange(nullptr); }

    bool IsSet() const {
        std::lock_guard<std::mutex> lock(m_lock);
        return static_cast<bool>(m_p);
    }

private:
    mutable std::mutex m_lock;
    boost::intrusive_ptr<T> m_p;
};

}  // namespace Player
}  // namespace Tavrix
