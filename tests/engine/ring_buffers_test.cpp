// SPDX-License-Identifier: MIT
// The queues that keep their storage: the frame buffer's queue stays first
// in, first out across wrap-arounds and growths made while it is wrapped,
// and lets go of what it hands out; the window of recent values keeps the
// last N, oldest first.
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "Engine/Core/RingBuffers.h"

namespace Tavrix {
namespace Player {
namespace {

TEST(ReusedQueue, StaysInOrderAcrossWrapsAndGrowthsAndReleasesWhatItHandsOut) {
    ReusedQueue<std::shared_ptr<int>> queue;
    std::vector<std::shared_ptr<int>> made;
    int next = 0;
    int expected = 0;
    auto push = [&] {
        made.push_back(std::make_shared<int>(next++));
        queue.push_back(made.back());
    };
    auto pop = [&] {
        ASSERT_FALSE(queue.empty());
        std::shared_ptr<int> out;
        out.swap(queue.front());
        queue.pop_front();
        EXPECT_EQ(*out, expected++);
    };
    // Wrap the first storage (room for 8) several times, then grow it while
    // its first value sits in the middle, then reserve more while wrapped.
    for (int round = 0; round < 20; ++round) {
        push();
        push();
        pop();
    }
    EXPECT_EQ(queue.size(), 20u);
    queue.reserve(100);
    for (int i = 0; i < 50; ++i) {
        push();
        pop();
    }
    for (std::size_t i = 0; i < queue.size(); ++i) EXPECT_EQ(*queue[i], expected + static_cast<int>(i));
    while (!queue.empty()) pop();
    EXPECT_EQ(expected, next);
    // Nothing handed out is still held by the queue.
    for (const auto& p : made) EXPECT_EQ(p.use_count(), 1) << *p;
}

TEST(RecentValues, KeepsTheLastNOldestFirst) {
    RecentValues<int, 3> window;
    EXPECT_EQ(window.Size(), 0u);
    window.Add(1);
    window.Add(2);
    EXPECT_EQ(window.Size(), 2u);
    EXPECT_EQ(window[0], 1);
    for (int v = 3; v <= 7; ++v) window.Add(v);
    ASSERT_EQ(window.Size(), 3u);
    EXPECT_EQ(window[0], 5);
    EXPECT_EQ(window[1], 6);
    EXPECT_EQ(window[2], 7);
    window.Clear();
    EXPECT_EQ(window.Size(), 0u);
    window.Add(9);
    EXPECT_EQ(window[0], 9);
}

}  // namespace
}  // namespace Player
}  // namespace Tavrix
