// SPDX-License-Identifier: MIT
#pragma once
// Observer registry with synchronous delivery. Subscribe and Unsubscribe come
// from host threads; Notify runs on the thread that causes the event, often
// with engine locks held. Both locks here come after every engine lock.
// The observer list lock guards m_observers and the chain of calls in
// progress (m_calls); it is never held while an observer runs. The execution
// lock serialises deliveries (one thread calls observers at a time) and is
// taken by Notify only. Both are recursive, so an observer may subscribe,
// unsubscribe or cause a nested delivery from inside its callback on the
// delivering thread.
//
// Unsubscribe returns only when no call to that observer is running or can
// still start, on any thread. Every delivery is recorded in m_calls from its
// snapshot on, with the observer it is calling; Unsubscribe marks the
// observer as removed in the records of every delivery in progress, on the
// unsubscribing thread too (each checks the mark, under the list lock,
// before every call), and waits for the other threads' calls to it in
// progress. So an observer unsubscribed and freed inside another observer's
// callback is not called by the delivery that callback belongs to. A call
// in progress on the unsubscribing thread itself (unsubscribing from inside
// the observer's own callback, or from a callback nested in it) is not
// waited for. Unsubscribe takes only the list lock, never the execution
// lock, so it does not wait for a whole delivery to other observers; the
// caller must not hold a lock that the observer's callback takes.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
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
        if (std::find(m_observers.begin(), m_observers.end(), observer) == m_observers.end()) {
            m_observers.push_back(observer);
            m_nObservers.store(m_observers.size(), std::memory_order_release);
        }
    }

    void Unsubscribe(T* observer) override {
        if (!observer) return;
        std::unique_lock<std::recursive_mutex> lock(m_listMutex);
        auto it = std::find(m_observers.begin(), m_observers.end(), observer);
        if (it != m_observers.end()) m_observers.erase(it);
        m_nObservers.store(m_observers.size(), std::memory_order_release);
        const std::thread::id self = std::this_thread::get_id();
        for (Call* c = m_calls; c; c = c->next)
            c->removed.push_back(observer);
        auto callsEnded = [&] {
            for (const Call* c = m_calls; c; c = c->next)
                if (c->observer == observer && c->thread != self) return false;
            return true;
        };
        if (callsEnded()) return;
        ++m_nWaiting;
        m_callEnded.wait(lock, callsEnded);
        --m_nWaiting;
    }

    ~EventHandlerList() override = default;

    // Calls op(args...) on every observer of a snapshot taken now, in order
    // of subscription, skipping those unsubscribed meanwhile. Nothing is
    // caught: an observer that raises ends the delivery and the exception
    // reaches the caller.
    template <class... OpArgs, class... Args>
    void Notify(void (T::*op)(OpArgs...), Args&&... args) {
        // The snapshot lives on the stack for the usual few observers, so a
        // delivery (one every position report) allocates nothing.
        T* inlineSnapshot[kInlineObservers];
        std::vector<T*> heapSnapshot;
        T* const* first = inlineSnapshot;
        std::size_t count = 0;
        // This delivery's record in m_calls, on the stack: linked with the
        // snapshot, so no removal made after the snapshot escapes it.
        Call record;
        record.thread = std::this_thread::get_id();
        {
            std::lock_guard<std::recursive_mutex> lock(m_listMutex);
            if (m_observers.empty()) return;
            count = m_observers.size();
            if (count <= kInlineObservers) {
                std::copy(m_observers.begin(), m_observers.end(), inlineSnapshot);
            } else {
                heapSnapshot = m_observers;
                first = heapSnapshot.data();
            }
            Link(record);
        }
        CallRecord linked(*this, record);
        std::lock_guard<std::recursive_mutex> exec(m_executionMutex);
        // One callable for the whole delivery, handed to the policy through a
        // reference_wrapper: std::function keeps that in place, whereas a
        // lambda capturing the observer, the operation and the arguments
        // would exceed its in-place buffer and allocate for every observer.
        T* observer = nullptr;
        auto call = [&observer, &op, &args...] { (observer->*op)(args...); };
        for (std::size_t i = 0; i < count; ++i) {
            T* const next = first[i];
            {
                std::lock_guard<std::recursive_mutex> lock(m_listMutex);
                if (std::find(record.removed.begin(), record.removed.end(), next) != record.removed.end()) continue;
                record.observer = next;
            }
            observer = next;
            EndCall ended(*this, record);
            m_policy.Execute(std::function<void()>(std::ref(call)));
        }
    }

    // Number of subscribed observers.
    std::size_t GetObserverCount() const {
        std::lock_guard<std::recursive_mutex> lock(m_listMutex);
        return m_observers.size();
    }

    // Whether any observer is subscribed, without taking a lock: a moment's
    // answer, for callers that skip preparing a delivery nobody would get.
    // An observer subscribing meanwhile gets the next delivery.
    bool HasObservers() const { return m_nObservers.load(std::memory_order_acquire) != 0; }

private:
    // One delivery in progress: the observer it is calling (null between
    // calls) and its thread. Linked into m_calls under m_listMutex.
    struct Call {
        T* observer = nullptr;
        std::thread::id thread;
        std::vector<T*> removed;  // unsubscribed by other threads since the snapshot
        Call* next = nullptr;
    };
    // m_listMutex held.
    void Link(Call& c) {
        c.next = m_calls;
        m_calls = &c;
    }
    // Unlinks a delivery's record when the delivery ends (also by an exception).
    struct CallRecord {
        CallRecord(EventHandlerList& list, Call& call) : l(list), c(call) {}
        ~CallRecord() {
            std::lock_guard<std::recursive_mutex> lock(l.m_listMutex);
            for (Call** p = &l.m_calls; *p; p = &(*p)->next)
                if (*p == &c) {
                    *p = c.next;
                    break;
                }
        }
        EventHandlerList& l;
        Call& c;
    };
    // Marks the end of one observer call (also when it raises) and wakes
    // the Unsubscribe calls that wait for it, if any: most calls end with
    // nobody waiting, and cost no notification then. A waiter counted here
    // finds the observer cleared when it wakes, since both are done under
    // the lock; one that comes later finds it cleared before it would wait.
    // The notification follows the unlocking, so that a woken waiter does
    // not at once block on the list lock again. The list is still alive
    // then, even when the woken Unsubscribe returns and its caller goes on
    // to destroy the list's owner: this call belongs to a delivery that
    // takes the list lock again (for its next observer, or to unlink its
    // record), so the list must outlive the delivery in any case.
    struct EndCall {
        EndCall(EventHandlerList& list, Call& call) : l(list), c(call) {}
        ~EndCall() {
            bool waiting;
            {
                std::lock_guard<std::recursive_mutex> lock(l.m_listMutex);
                c.observer = nullptr;
                waiting = l.m_nWaiting != 0;
            }
            if (waiting) l.m_callEnded.notify_all();
        }
        EventHandlerList& l;
        Call& c;
    };

    static constexpr std::size_t kInlineObservers = 8;
    std::vector<T*> m_observers;              // guarded by m_listMutex
    // m_observers.size(), written under m_listMutex, read without it.
    std::atomic<std::size_t> m_nObservers{0};
    Call* m_calls = nullptr;                  // guarded by m_listMutex
    mutable std::recursive_mutex m_listMutex;
    std::condition_variable_any m_callEnded;  // a recorded call ended (m_listMutex)
    std::size_t m_nWaiting = 0;               // Unsubscribe calls waiting on m_callEnded (m_listMutex)
    std::recursive_mutex m_executionMutex;    // held for one whole delivery
    ExecutePolicy m_policy;
};

}  // namespace Core
}  // namespace Tavrix
