// SPDX-License-Identifier: MIT
// First story: a 25 fps video-only clip plays from start to the end.
#include <gtest/gtest.h>

#include "fixture/EngineHarness.h"

namespace Tavrix {
namespace Player {
namespace Testing {

TEST(EngineSmoke, VideoOnlyClipPlaysToEndOfStream) {
    EngineHarness h;
    h.BindRenderers();
    h.engine->SetStreamSync(ScriptedVideoStream::MakeUniform(10, 40000));
    h.engine->StartSync();
    ASSERT_TRUE(h.observer.WaitForStatus(IPlayerControl::EndOfStream));
    std::vector<long> expected{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(h.video->RenderedIndices(), expected);
}

}  // namespace Testing
}  // namespace Player
}  // namespace Tavrix
