// SPDX-License-Identifier: MIT
// The recording video renderer and the recording observer, driven directly.
#include <gtest/gtest.h>

#include "synthetic/RecordingObserver.h"
#include "synthetic/RecordingVideoRenderer.h"
#include "synthetic/SyntheticVideo.h"

using namespace Tavrix;
using namespace Tavrix::Synthetic;
using Player::IPlayerControl;
using namespace std::chrono_literals;

namespace {

// Six frames and then a null one go in, with a play clock the test moves by hand, so the recorded
// times can be checked exactly.
TEST(RecordingVideoRendererTest, RecordsEachRenderAndKeepsTheFrameContainingTheSnapshotTime) {
    boost::intrusive_ptr<SyntheticVideoStream> s(new SyntheticVideoStream(64, 48, {25, 1}, 10));
    // The clock starts 1000 ahead of frame 0 and moves one frame length per render, so frame 2 at
    // 80000 is recorded with play time 81000.
    int64 clock = 1000;
    RecordingVideoRenderer::Options o;
    o.snapshotTime = 130000;  // inside frame 3 (120000..160000)
    // The clock is captured by reference, so each call sees its current value; it has to outlive
    // the renderer that holds this function.
    o.playClock = [&] { return clock; };
    boost::intrusive_ptr<RecordingVideoRenderer> r(new RecordingVideoRenderer(o));
    r->SetImageSize(64, 48);
    for (int i = 0; i < 6; ++i, clock += 40000) r->Render(s->MakeFrame(i));
    // A null frame gets a record too, the seventh, marked empty. It clears the last image but must
    // leave the snapshot from frame 3 alone.
    r->Render(nullptr);

    const auto records = r->Records();
    ASSERT_EQ(records.size(), 7u);
    EXPECT_EQ(records[2].frameTime, 80000);
    EXPECT_EQ(records[2].frameDuration, 40000);
    EXPECT_EQ(records[2].playTime, 81000);
    // Not strictly less, since two quick renders can read the same wall time.
    EXPECT_LE(records[1].wallTime, records[2].wallTime);
    EXPECT_TRUE(records[6].empty);
    EXPECT_FALSE(r->LastImage());
    ASSERT_TRUE(r->SnapshotFrame());
    EXPECT_EQ(r->SnapshotFrame()->GetTime(), 120000);
    EXPECT_EQ(r->ImageSize(), std::make_pair(64u, 48u));
    EXPECT_TRUE(r->WaitForCountAbove(6, 1s));
}

TEST(RecordingObserverTest, RecordsInOrderAndEstimatesPlayTimeOnlyFromReportsWhilePlaying) {
    RecordingObserver o;
    EXPECT_EQ(o.LastStatus(), -1);
    EXPECT_EQ(o.LastPosition(), NoTime);
    // This report comes before Playing, so it counts as a position but must not feed the estimate.
    o.OnPositionChanged(5);
    o.OnStatusChanged(IPlayerControl::Starting);
    o.OnStatusChanged(IPlayerControl::Playing);
    EXPECT_EQ(o.EstimatePlayTime(), NoTime);  // no report yet in this Playing phase
    o.OnPositionChanged(200000);
    const int64 estimate = o.EstimatePlayTime();
    EXPECT_GE(estimate, 200000);
    // The estimate runs on with real time after the report; the 5 s of room is for a slow machine.
    EXPECT_LT(estimate, 200000 + 5000000);
    // Drops the report without leaving Playing, so the next position report alone brings the
    // estimate back.
    o.InvalidatePlayClock();
    EXPECT_EQ(o.EstimatePlayTime(), NoTime);
    o.OnPositionChanged(300000);
    EXPECT_GE(o.EstimatePlayTime(), 300000);
    o.OnStatusChanged(IPlayerControl::Stopping);
    EXPECT_EQ(o.EstimatePlayTime(), NoTime);

    // The second argument is the index to search from. The statuses are Starting 0, Playing 1 and
    // Stopping 2, so a search from 0 finds 1, while one from 2 finds no Playing and gives -1 after
    // its 10 ms.
    EXPECT_EQ(o.WaitForStatus(IPlayerControl::Playing, 0, 1s), 1);
    EXPECT_EQ(o.WaitForStatus(IPlayerControl::Playing, 2, 10ms), -1);
    EXPECT_EQ(o.StatusCount(), 3u);
    EXPECT_EQ(o.PositionCount(), 3u);
    EXPECT_EQ(o.LastPosition(), 300000);
    EXPECT_STREQ(StatusName(IPlayerControl::EndOfStream), "EndOfStream");
}

}  // namespace
