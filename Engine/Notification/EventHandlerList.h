#pragma once
// Observer registry with synchronous delivery. Subscribe and Unsubscribe come
// from host threads; Notify runs on the thread that causes the event, often
// with engine locks held. Both locks here come after every engine lock.
// The observer list lock guards m_observers; the execution lock serialises
// deliveries (one thread calls observers at a time). Both are recursive, so an
// observer may subscribe, unsubscribe or cause a nested delivery from inside
// its callback on the delivering thread.
#include <algorithm>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "player/EventPublisher.h"

namespace Tavrix {
namespace Core {

// Runs each observer call at once on the delivering thread.
struct SyncExecutePolicy {
    void Execute(const std::function<void()>& call) { call(); }
};

template <class T, class ExecutePolicy = SyncExecutePolicy>
class EventHandlerList : public virtual EventPublisher<T> {
public:
    EventHandlerList() = default;
    EventHandlerList(const EventHandlerList&) = delete;
    EventHandlerList& operator=(const EventHandlerList&) = delete;

    void Subscribe(T* observer) override {
        if (!observer) return;
        std::lock_guard<std::recursive_mutex> lock(m_listMutex);
        if (std::find(m_observers.begin(), m_observers.end(), observer) == m_observers.end())
            m_observers.push_back(observer);
    }

    void Unsubscribe(T* observer) override {
        if (!observer) return;
        std::lock_guard<std::recursive_mutex> lock(m_listMutex);
        auto it = std::find(m_observers.begin(), m_observers.end(), observer);
        if (it != m_observers.end()) m_observers.erase(it);
    }

    ~EventHandlerList() override = default;

    // Calls op(args...) on every observer of a snapshot taken now, in order
    // of subscription. Nothing is caught: an observer that raises ends the
    // delivery and the exception reaches the caller.
    template <class... OpArgs, class... Args>
    void Notify(void (T::*op)(OpArgs...), Args&&... args) {
        std::vector<T*> snapshot;
        {
            std::lock_guard<std::recursive_mutex> lock(m_listMutex);
            if (m_observers.empty()) return;
            snapshot = m_observers;
        }
        std::lock_guard<std::recursive_mutex> exec(m_executionMutex);
        // One callable for the whole delivery, handed to the policy through a
        // reference_wrapper: std::function keeps that in place, whereas a
        // lambda capturing the observer, the operation and the arguments
        // would exceed its in-place buffer and allocate for every observer.
        T* observer = nullptr;
        auto call = [&observer, &op, &args...] { (observer->*op)(args...); };
        for (T* next : snapshot) {
            observer = next;
            m_policy.Execute(std::function<void()>(std::ref(call)));
        }
    }

    // Number of subscribed observers.
    std::size_t GetObserverCount() const {
        std::lock_guard<std::recursive_mutex> lock(m_listMutex);
        return m_observers.size();
    }

private:
    std::vector<T*> m_observers;              // guarded by m_listMutex
    mutable std::recursive_mutex m_listMutex;
    std::recursive_mutex m_executionMutex;    // held for one whole delivery
    ExecutePolicy m_policy;
};

}  // namespace Core
}  // namespace Tavrix
