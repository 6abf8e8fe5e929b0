// SPDX-License-Identifier: MIT
// What the host kit adds over the interfaces: PlayerHelper (the queries and
// the wait for a status without the engine class), the library's version,
// and the names of the engine's threads.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <set>
#include <string>

#include "fixture/EngineHarness.h"
#include "player/Player.h"

namespace Tavrix {
namespace Player {
namespace Testing {

namespace {

// The names of this process's threads now.
std::set<std::string> ThreadNames() {
    std::set<std::string> names;
    DIR* dir = opendir("/proc/self/task");
    if (!dir) return names;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name)) names.insert(name);
    }
    closedir(dir);
    return names;
}

}  // namespace

TEST(HostKitHelper, RefusesANullSystem) {
    EXPECT_THROW(PlayerHelper(boost::intrusive_ptr<IPlayerSystem>()), InvalidArguments);
}

TEST(HostKitHelper, AnswersTheQueriesAndHandsOutEveryStatusPublished) {
    auto video = RecordingVideoRenderer::Create();
    PlayerHelper player(CreateRTPlayerSystem());
    EXPECT_EQ(player.GetStatus(), IPlayerControl::Stopped);
    EXPECT_EQ(player.GetPlayPosition(), NoTime);
    EXPECT_EQ(player.GetDuration(), 0);
    // A status the engine is in counts at once.
    EXPECT_TRUE(player.WaitForStatus(IPlayerControl::Stopped, std::chrono::milliseconds(0)));

    player.GetPlayerCore()->SetRenderer(boost::intrusive_ptr<IVideoRenderer>(video));
    player.GetPlayerCore()->SetStreams(ScriptedVideoStream::MakeUniform(10, 40000),
                                       ScriptedAudioStream::MakeUniform(12, 40000));
    // AudioStreamSet has come (or comes) after VideoStreamSet: the earlier
    // one is not lost.
    ASSERT_TRUE(player.WaitForStatus(IPlayerControl::AudioStreamSet, kGuardTimeout));
    EXPECT_TRUE(player.WaitForStatus(IPlayerControl::VideoStreamSet, std::chrono::milliseconds(0)));
    EXPECT_EQ(player.GetDuration(), 480000);
    EXPECT_NE(player.GetPlayPosition(), NoTime);
    // Handed out once: VideoStreamSet is neither pending nor current now.
    EXPECT_FALSE(player.WaitForStatus(IPlayerControl::VideoStreamSet, std::chrono::milliseconds(0)));
    // Never published: the wait gives up.
    EXPECT_FALSE(player.WaitForStatus(IPlayerControl::Playing, std::chrono::milliseconds(20)));

    // Without an audio renderer the engine's clock runs; the clip ends.
    player.GetPlayerControl()->Start();
    IPlayerControl::Statuses reached = IPlayerControl::Stopped;
    ASSERT_TRUE(player.WaitForStatus({IPlayerControl::EndOfStream, IPlayerControl::Playing}, kGuardTimeout, &reached));
    EXPECT_TRUE(reached == IPlayerControl::Playing || reached == IPlayerControl::EndOfStream);
    ASSERT_TRUE(player.WaitForStatus(IPlayerControl::EndOfStream, kGuardTimeout));
    EXPECT_EQ(player.GetStatus(), IPlayerControl::EndOfStream);
}

TEST(HostKitHelper, TheLastHolderShutsTheEngineDown) {
    auto video = RecordingVideoRenderer::Create();
    {
        PlayerHelper player(CreateRTPlayerSystem());
        player.GetPlayerCore()->SetRenderer(boost::intrusive_ptr<IVideoRenderer>(video));
        player.GetPlayerCore()->SetStream(ScriptedVideoStream::MakeUniform(250, 40000));
        ASSERT_TRUE(player.WaitForStatus(IPlayerControl::VideoStreamSet, kGuardTimeout));
        player.GetPlayerControl()->Start();
        ASSERT_TRUE(player.WaitForStatus(IPlayerControl::Playing, kGuardTimeout));
    }
    // The engine let its renderer go: only this test holds it now.
    EXPECT_EQ(video->GetRefCount(), 1u);
}

TEST(HostKitVersion, TheLibraryIsTheVersionOfItsHeaders) {
    const PlayerVersion v = GetPlayerVersion();
    EXPECT_EQ(v.versionMajor, TAVRIX_PLAYER_VERSION_MAJOR);
    EXPECT_EQ(v.versionMinor, TAVRIX_PLAYER_VERSION_MINOR);
    EXPECT_EQ(v.versionPatch, TAVRIX_PLAYER_VERSION_PATCH);
    EXPECT_EQ(std::string(GetPlayerVersionString()),
              std::to_string(v.versionMajor) + "." + std::to_string(v.versionMinor) + "." +
                  std::to_string(v.versionPatch));
}

TEST(HostKitThreads, EveryEngineThreadIsNamedWhilePlaying) {
    auto video = RecordingVideoRenderer::Create();
    PlayerHelper player(CreateRTPlayerSystem());
    player.GetPlayerCore()->SetRenderer(boost::intrusive_ptr<IVideoRenderer>(video));
    player.GetPlayerCore()->SetStream(ScriptedVideoStream::MakeUniform(2500, 40000));  // 100 s
    ASSERT_TRUE(player.WaitForStatus(IPlayerControl::VideoStreamSet, kGuardTimeout));
    player.GetPlayerControl()->Start();
    ASSERT_TRUE(player.WaitForStatus(IPlayerControl::Playing, kGuardTimeout));
    const std::set<std::string> expected{"tvx-worker", "tvx-reader", "tvx-present", "tvx-sync", "tvx-position"};
    std::set<std::string> seen;
    // The timers name their threads as those start; wait until all did.
    EXPECT_TRUE(WaitUntil([&] {
        seen = ThreadNames();
        for (const std::string& name : expected)
            if (!seen.count(name)) return false;
        return true;
    })) << "missing among " << ::testing::PrintToString(seen);
    player.GetPlayerControl()->Stop();
    EXPECT_TRUE(player.WaitForStatus(IPlayerControl::Stopped, kGuardTimeout));
}

TEST(HostKitThreads, ANameIsCutToFifteenCharacters) {
    std::string before;
    std::ifstream("/proc/thread-self/comm") >> before;
    PlayerSetCurrentThreadName("tvx-a-name-longer-than-fifteen");
    std::string name;
    std::ifstream("/proc/thread-self/comm") >> name;
    EXPECT_EQ(name, "tvx-a-name-long");
    PlayerSetCurrentThreadName(before.c_str());
}

}  // namespace Testing
}  // namespace Player
}  // namespace Tavrix
