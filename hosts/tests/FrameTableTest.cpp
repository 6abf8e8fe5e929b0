// SPDX-License-Identifier: MIT
// The frame table player-demo judges a real file's playback by: frames
// listed from the file, which follow no formula.
#include <gtest/gtest.h>

#include "DemoReport.h"
#include "FrameTable.h"

using namespace Tavrix::Demo;

namespace {

// Times as a container that rounds to milliseconds lists them, starting late.
FrameTable Listed() { return FrameTable({7000, 40000, 74000, 107000, 140000}, 174000, {30000, 1001}); }

TEST(FrameTable, ListedFramesAreFoundByTheirIntervals) {
    const FrameTable t = Listed();
    EXPECT_EQ(t.Count(), 5);
    EXPECT_EQ(t.Start(2), 74000);
    EXPECT_EQ(t.Duration(1), 34000);
    EXPECT_EQ(t.TotalDuration(), 174000);
    struct Case {
        std::int64_t time, index;
    } cases[] = {{-5, 0}, {0, 0}, {6999, 0}, {7000, 0}, {39999, 0}, {40000, 1}, {173999, 4}, {174000, 5}, {174000 + 33366, 6}};
    for (const Case& c : cases) EXPECT_EQ(t.IndexAt(c.time), c.index) << c.time;
    EXPECT_EQ(t.IndexOfStart(74000), 2);
    EXPECT_EQ(t.IndexOfStart(74001), -1);
    EXPECT_EQ(t.IndexOfStart(0), -1);
}

// A step back goes one nominal frame before the current frame's start; with
// frames shorter than nominal it can pass over one, and the expectation says so.
TEST(FrameTable, StepBackFollowsTheListedTimes) {
    const FrameTable t = Listed();
    EXPECT_EQ(ExpectedStepBack(t, 2), 1);   // 74000 - 33366 = 40634: frame 1
    EXPECT_EQ(ExpectedStepBack(t, 1), 0);   // 40000 - 33366 = 6634, before the first frame: frame 0
    EXPECT_EQ(ExpectedStepBack(FrameTable({0, 20000, 40000}, 60000, {30000, 1001}), 2), 0);
    // A table built from a rate behaves as the rate does.
    const FrameTable rate = Tavrix::Synthetic::FrameTiming({25, 1}, 50);
    EXPECT_EQ(rate.IndexAt(1000000), 25);
    EXPECT_EQ(ExpectedStepBack(rate, 10), 9);
}

}  // namespace
