// SPDX-License-Identifier: MIT
#pragma once
// Queues that keep their storage, so that the frames of a steady playback
// allocate nothing: the last few frame durations, and the frame buffer's
// entries. Neither locks: the engine guards each with the lock named at its
// field (PlayerCore.h).
#include <array>
#include <cstddef>
#include <utility>
#include <vector>

namespace Tavrix {
namespace Player {

// The last N values added; adding to a full window drops the oldest.
template <class T, std::size_t N>
class RecentValues {
public:
    static constexpr std::size_t kCapacity = N;
    void Add(T value) {
        m_values[(m_first + m_count) % N] = value;
        if (m_count < N)
            ++m_count;
        else
            m_first = (m_first + 1) % N;
    }
    void Clear() {
        m_first = 0;
        m_count = 0;
    }
    std::size_t Size() const { return m_count; }
    // The i-th value kept, oldest first (i < Size()).
    const T& operator[](std::size_t i) const { return m_values[(m_first + i) % N]; }

private:
    std::array<T, N> m_values{};
    std::size_t m_first = 0;  // index of the oldest value
    std::size_t m_count = 0;
};

// First in, first out. Its storage grows when a value is added to a full
// queue (to double) or room is reserved, strongly (a growth that raises
// leaves the queue as it was), and is kept when values are taken, so a
// queue that stays within a size it has reached once allocates nothing
// more. A value taken is reset to T() in its slot at once, so the queue
// holds no reference it no longer lists.
template <class T>
class ReusedQueue {
public:
    std::size_t size() const { return m_count; }
    bool empty() const { return m_count == 0; }
    // Makes room for n values at once (strongly, as a growth).
    void reserve(std::size_t n) {
        if (n > m_slots.size()) Grow(n);
    }
    void push_back(const T& value) {
        if (m_count == m_slots.size()) Grow(m_slots.empty() ? 8 : m_slots.size() * 2);
        m_slots[(m_first + m_count) % m_slots.size()] = value;
        ++m_count;
    }
    // The oldest value (not empty()).
    T& front() { return m_slots[m_first]; }
    void pop_front() {
        m_slots[m_first] = T();
        m_first = (m_first + 1) % m_slots.size();
        --m_count;
    }
    // The i-th value, oldest first (i < size()).
    const T& operator[](std::size_t i) const { return m_slots[(m_first + i) % m_slots.size()]; }

private:
    void Grow(std::size_t n) {
        std::vector<T> grown(n);
        for (std::size_t i = 0; i < m_count; ++i) grown[i] = std::move(m_slots[(m_first + i) % m_slots.size()]);
        m_slots.swap(grown);
        m_first = 0;
    }

    std::vector<T> m_slots;   // a ring: m_count values from m_first on
    std::size_t m_first = 0;
    std::size_t m_count = 0;
};

}  // namespace Player
}  // namespace Tavrix
