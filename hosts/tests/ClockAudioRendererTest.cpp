// SPDX-License-Identifier: MIT
// The clock-driven audio renderer against a fake engine provider: its clock
// across StopPlayback, StartPlayback and SetTime, ReadyForUse, the end of the
// data, the media times of the blocks it played, and the WAV file of what it
// played.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <thread>

#include "synthetic/ClockAudioRenderer.h"
#include "synthetic/SyntheticAudio.h"

using namespace Tavrix;
using namespace Tavrix::Synthetic;
using namespace std::chrono_literals;

namespace {

// A file name of this process in the test temporary directory.
std::string TempPath(const std::string& name) {
    return ::testing::TempDir() + "/" + std::to_string(::getpid()) + "_" + name;
}

// Serves a synthetic stream the way the engine's provider does. Called on the
// renderer's thread; the counters are atomic.
class FakeProvider : public Player::IAudioDataProvider {
public:
    explicit FakeProvider(int64 durationUs, bool withFormat = true)
        : m_stream(new SyntheticAudioStream(durationUs, 440.0, 480)), m_withFormat(withFormat) {}
    boost::intrusive_ptr<Proc::IDataAudio> GetAudioData() override {
        ++pulls;
        auto block = m_stream->ReadData(0);
        if (block) samplesServed += int64(block->GetSize() / 4);
        return block;
    }
    boost::intrusive_ptr<const Conf::IFormatCodecAudio> GetFormatCodec() const override {
        return m_withFormat ? m_stream->GetFormatCodec() : nullptr;
    }
    std::atomic<int> pulls{0};
    std::atomic<int64> samplesServed{0};

private:
    boost::intrusive_ptr<SyntheticAudioStream> m_stream;
    bool m_withFormat;
};

// Serves 10 ms blocks of silence, block i stamped timeOf(i). Called on the
// renderer's thread.
class ScriptedProvider : public Player::IAudioDataProvider {
public:
    static constexpr int64 kBlockUs = 10000;
    explicit ScriptedProvider(std::function<int64(int64)> timeOf) : m_timeOf(std::move(timeOf)) {}
    boost::intrusive_ptr<Proc::IDataAudio> GetAudioData() override {
        const int64 i = m_next++;
        return new AudioBlock(m_timeOf(i), kBlockUs, std::vector<std::uint8_t>(480 * 4));
    }
    boost::intrusive_ptr<const Conf::IFormatCodecAudio> GetFormatCodec() const override {
        return m_format->GetFormatCodec();
    }

private:
    std::function<int64(int64)> m_timeOf;
    std::atomic<int64> m_next{0};
    boost::intrusive_ptr<SyntheticAudioStream> m_format{new SyntheticAudioStream(1000000)};
};

class FakeObserver : public Player::IAudioRendererObserver {
public:
    void ReadyForUse() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_ready;
        m_cv.notify_all();
    }
    bool WaitForReady(int count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, 5s, [&] { return m_ready >= count; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    int m_ready = 0;
};

// Waits for a condition on the renderer's clock; the limit only guards against hangs.
template <class Pred>
bool WaitUntil(Pred pred) {
    const auto limit = std::chrono::steady_clock::now() + 5s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

int64 MicrosSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t).count();
}

class ClockAudioRendererTest : public ::testing::Test {
protected:
    void Start(int readyCount = 1) {
        ASSERT_TRUE(renderer->StartPlayback(&observer));
        ASSERT_TRUE(observer.WaitForReady(readyCount));
    }
    void TearDown() override { renderer->DetachFromEngine(); }

    FakeProvider provider{10000000};
    FakeObserver observer;
    boost::intrusive_ptr<ClockAudioRenderer> renderer{new ClockAudioRenderer()};
};

TEST_F(ClockAudioRendererTest, NeedsAFormatBeforeItCanStart) {
    FakeProvider formatless(1000000, false);
    EXPECT_FALSE(renderer->StartPlayback(&observer));
    EXPECT_FALSE(renderer->Initialize(&formatless));
    EXPECT_FALSE(renderer->Initialize(nullptr));
    EXPECT_FALSE(renderer->StartPlayback(&observer));
    EXPECT_FALSE(renderer->IsPlaying());
    EXPECT_EQ(formatless.pulls, 0);
    ASSERT_TRUE(renderer->Initialize(&provider));
    EXPECT_EQ(renderer->SampleRate(), 48000);
    EXPECT_EQ(renderer->GetTime(), 0);
}

TEST_F(ClockAudioRendererTest, ClockNeverRunsAheadOfTheDataPulledNorOfTheWallClock) {
    ASSERT_TRUE(renderer->Initialize(&provider));
    const auto started = std::chrono::steady_clock::now();
    Start();
    EXPECT_TRUE(renderer->IsPlaying());
    for (int64 mark : {20000, 60000, 120000}) {
        ASSERT_TRUE(WaitUntil([&] { return renderer->GetTime() >= mark; }));
        const int64 now = renderer->GetTime();
        const int64 wall = MicrosSince(started);
        EXPECT_LE(now, SyntheticAudioStream::SampleTime(provider.samplesServed));
        EXPECT_LE(now, wall);
    }
}

// A faster clock keeps the same bounds, scaled: never ahead of the data, and
// never more than `speed` times the wall clock.
TEST(ClockAudioRendererSpeedTest, AFasterClockStaysWithinTheDataAndItsMultipleOfTheWallClock) {
    FakeProvider provider(10000000);
    FakeObserver observer;
    ClockAudioRenderer::Options options;
    options.speed = 8;
    boost::intrusive_ptr<ClockAudioRenderer> renderer(new ClockAudioRenderer(options));
    ASSERT_TRUE(renderer->Initialize(&provider));
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(renderer->StartPlayback(&observer));
    ASSERT_TRUE(observer.WaitForReady(1));
    for (int64 mark : {100000, 400000, 1000000}) {
        ASSERT_TRUE(WaitUntil([&] { return renderer->GetTime() >= mark; }));
        const int64 now = renderer->GetTime();
        const int64 wall = MicrosSince(started);
        EXPECT_LE(now, SyntheticAudioStream::SampleTime(provider.samplesServed));
        EXPECT_LE(now, 8 * wall);
    }
    renderer->DetachFromEngine();
}

TEST_F(ClockAudioRendererTest, StopFreezesTheClockAndStartContinuesFromThere) {
    ASSERT_TRUE(renderer->Initialize(&provider));
    Start();
    ASSERT_TRUE(WaitUntil([&] { return renderer->GetTime() >= 60000; }));
    renderer->StopPlayback();
    EXPECT_FALSE(renderer->IsPlaying());
    const int64 frozen = renderer->GetTime();
    // The clock is exactly the samples played, with nothing pending.
    EXPECT_EQ(frozen, SyntheticAudioStream::SampleTime(int64(renderer->GetStats().samplesPlayed)));
    std::this_thread::sleep_for(30ms);  // time passes; the stopped clock must not
    EXPECT_EQ(renderer->GetTime(), frozen);

    const auto resumedAt = std::chrono::steady_clock::now();
    Start(2);
    const int64 resumed = renderer->GetTime();
    EXPECT_GE(resumed, frozen);
    EXPECT_LE(resumed - frozen, MicrosSince(resumedAt));  // no jump: only the time since the resume was added
    ASSERT_TRUE(WaitUntil([&] { return renderer->GetTime() >= frozen + 50000; }));
    EXPECT_EQ(renderer->GetStats().starts, 2u);
}

TEST_F(ClockAudioRendererTest, SetTimeRebasesTheClockStoppedOrPlaying) {
    ASSERT_TRUE(renderer->Initialize(&provider));
    renderer->SetTime(5000000);
    EXPECT_EQ(renderer->GetTime(), 5000000);
    Start();
    ASSERT_TRUE(WaitUntil([&] { return renderer->GetTime() >= 5040000; }));
    renderer->StopPlayback();
    renderer->SetTime(2000000);
    EXPECT_EQ(renderer->GetTime(), 2000000);

    Start(2);
    ASSERT_TRUE(WaitUntil([&] { return renderer->GetTime() >= 2020000; }));
    const auto setAt = std::chrono::steady_clock::now();
    renderer->SetTime(1000000);  // while playing
    const int64 after = renderer->GetTime();
    EXPECT_GE(after, 1000000);
    EXPECT_LE(after - 1000000, MicrosSince(setAt));
    ASSERT_TRUE(WaitUntil([&] { return renderer->GetTime() >= 1030000; }));
    EXPECT_TRUE(renderer->IsPlaying());
}

TEST_F(ClockAudioRendererTest, KeepsTheClockRunningOnSilenceWhenTheDataEnds) {
    FakeProvider shortProvider(30000);
    ASSERT_TRUE(renderer->Initialize(&shortProvider));
    Start();
    ASSERT_TRUE(WaitUntil([&] { return renderer->GetTime() >= 80000; }));
    const auto stats = renderer->GetStats();
    EXPECT_TRUE(stats.dataEnded);
    EXPECT_GT(stats.silentSamples, 0u);
    EXPECT_EQ(stats.samplesPlayed - stats.silentSamples, 1440u);  // all 30 ms of data, once
    EXPECT_TRUE(renderer->IsPlaying());
    EXPECT_GT(shortProvider.pulls, 4);  // it keeps asking
    renderer->DetachFromEngine();
}

TEST_F(ClockAudioRendererTest, DetachEndsEveryCallIntoTheEngine) {
    ASSERT_TRUE(renderer->Initialize(&provider));
    Start();
    ASSERT_TRUE(WaitUntil([&] { return provider.pulls >= 3; }));
    renderer->DetachFromEngine();
    const int pulls = provider.pulls;
    EXPECT_FALSE(renderer->IsPlaying());
    EXPECT_FALSE(renderer->StartPlayback(&observer));
    std::this_thread::sleep_for(30ms);  // a detached renderer must stay quiet meanwhile
    EXPECT_EQ(provider.pulls, pulls);
}

// StopPlayback ends the pull before it returns: a pull in progress when it is
// called has returned by then. The provider's pull waits for the stop to be
// under way (the renderer no longer plays) and then a little for the stop to
// return, which it must not do while the pull is still in the provider.
TEST(ClockAudioRendererStopTest, StopPlaybackReturnsOnlyOnceThePullInProgressHasReturned) {
    class HoldingProvider : public Player::IAudioDataProvider {
    public:
        explicit HoldingProvider(std::atomic<bool>& stopReturned) : m_stopReturned(stopReturned) {}
        boost::intrusive_ptr<Proc::IDataAudio> GetAudioData() override {
            if (pulls++ != 2 || !renderer) return m_inner.GetAudioData();
            inPull = true;
            WaitUntil([&] { return !renderer->IsPlaying(); });
            // Time for a stop that does not wait to return; one that waits
            // stays until this pull does.
            const auto limit = std::chrono::steady_clock::now() + 200ms;
            while (!m_stopReturned.load() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
            returnedBeforeThePull = m_stopReturned.load();
            inPull = false;
            return m_inner.GetAudioData();
        }
        boost::intrusive_ptr<const Conf::IFormatCodecAudio> GetFormatCodec() const override {
            return m_inner.GetFormatCodec();
        }
        ClockAudioRenderer* renderer = nullptr;
        std::atomic<int> pulls{0};
        std::atomic<bool> inPull{false};
        std::atomic<bool> returnedBeforeThePull{false};

    private:
        std::atomic<bool>& m_stopReturned;
        FakeProvider m_inner{10000000};
    };
    std::atomic<bool> stopReturned{false};
    HoldingProvider provider(stopReturned);
    FakeObserver observer;
    boost::intrusive_ptr<ClockAudioRenderer> renderer{new ClockAudioRenderer()};
    provider.renderer = renderer.get();
    ASSERT_TRUE(renderer->Initialize(&provider));
    ASSERT_TRUE(renderer->StartPlayback(&observer));
    ASSERT_TRUE(WaitUntil([&] { return provider.inPull.load(); }));
    renderer->StopPlayback();
    stopReturned = true;
    EXPECT_FALSE(provider.inPull.load()) << "StopPlayback returned while the pull was in the provider";
    EXPECT_FALSE(provider.returnedBeforeThePull.load());
    renderer->DetachFromEngine();
}

// The clock counts samples; MediaTimeAt follows the blocks' own times: a
// 1 s jump in them shows from the block after the jump on, a block without a
// time continues the one before, and SetTime starts afresh.
TEST(ClockAudioRendererMediaTimeTest, MapsTheClockToTheBlockTimesHeard) {
    ScriptedProvider provider([](int64 i) {
        if (i == 7) return NoTime;
        return i * ScriptedProvider::kBlockUs + (i >= 5 ? 1000000 : 0);
    });
    FakeObserver observer;
    ClockAudioRenderer::Options options;
    options.speed = 8;
    boost::intrusive_ptr<ClockAudioRenderer> renderer(new ClockAudioRenderer(options));
    ASSERT_TRUE(renderer->Initialize(&provider));
    ASSERT_TRUE(renderer->StartPlayback(&observer));
    ASSERT_TRUE(WaitUntil([&] { return renderer->GetTime() >= 150000; }));
    renderer->StopPlayback();
    // The clock itself still counts samples, across the jump.
    EXPECT_EQ(renderer->GetTime(), SyntheticAudioStream::SampleTime(int64(renderer->GetStats().samplesPlayed)));
    struct Case {
        int64 position, heard;
    } cases[] = {{0, 0}, {25000, 25000}, {49999, 49999}, {50000, 1050000}, {75000, 1075000}, {140000, 1140000}};
    for (const Case& c : cases) EXPECT_EQ(renderer->MediaTimeAt(c.position), c.heard) << c.position;

    renderer->SetTime(2000000);
    EXPECT_EQ(renderer->MediaTimeAt(2000000), 2000000);
    EXPECT_EQ(renderer->MediaTimeAt(60000), 60000);  // the old jump belongs to the old position
    renderer->DetachFromEngine();
}

// Every block departs by another second: only the latest departures are
// kept, and a position older than those is unknown rather than wrong.
TEST(ClockAudioRendererMediaTimeTest, KeepsABoundedRecordOfDepartures) {
    constexpr int64 jumping = 1 + int64(ClockAudioRenderer::kMaxTimeJumps) + 16;  // blocks 1.. each depart
    ScriptedProvider provider([](int64 i) {
        return i < jumping ? i * (ScriptedProvider::kBlockUs + 1000000) : NoTime;
    });
    FakeObserver observer;
    ClockAudioRenderer::Options options;
    options.speed = 8;
    boost::intrusive_ptr<ClockAudioRenderer> renderer(new ClockAudioRenderer(options));
    ASSERT_TRUE(renderer->Initialize(&provider));
    ASSERT_TRUE(renderer->StartPlayback(&observer));
    ASSERT_TRUE(WaitUntil([&] { return renderer->GetTime() >= (jumping + 2) * ScriptedProvider::kBlockUs; }));
    renderer->StopPlayback();
    const int64 oldestKept = jumping - int64(ClockAudioRenderer::kMaxTimeJumps);
    auto at = [](int64 block) { return block * ScriptedProvider::kBlockUs; };
    EXPECT_EQ(renderer->MediaTimeAt(at(oldestKept) - 1), NoTime);
    EXPECT_EQ(renderer->MediaTimeAt(at(oldestKept) + 5), oldestKept * 1010000 + 5);
    EXPECT_EQ(renderer->MediaTimeAt(at(jumping) + 3000), (jumping - 1) * 1010000 + 13000);  // timeless blocks continue
    renderer->DetachFromEngine();
}

// SetTime(NoTime) leaves the clock without a position until a block with a
// time places it; block times at the ends of the range stop there instead of
// wrapping, and a sane time afterwards is a departure like any other.
TEST(ClockAudioRendererMediaTimeTest, ANoTimePositionIsPlacedByTheFirstTimedBlockAndExtremeTimesDoNotWrap) {
    constexpr int64 kMax = std::numeric_limits<int64>::max();
    constexpr int64 kLowest = std::numeric_limits<int64>::min() + 1;
    ScriptedProvider provider([](int64 i) {
        switch (i) {
            case 0: return NoTime;
            case 2: return kMax - 5;
            case 3: return kLowest;
            default: return 3000000 + i * ScriptedProvider::kBlockUs;
        }
    });
    FakeObserver observer;
    ClockAudioRenderer::Options options;
    options.speed = 8;
    boost::intrusive_ptr<ClockAudioRenderer> renderer(new ClockAudioRenderer(options));
    ASSERT_TRUE(renderer->Initialize(&provider));
    renderer->SetTime(NoTime);
    EXPECT_EQ(renderer->GetTime(), NoTime);
    ASSERT_TRUE(renderer->StartPlayback(&observer));
    ASSERT_TRUE(WaitUntil([&] {
        const int64 t = renderer->GetTime();
        return t != NoTime && t >= 3060000;
    }));
    renderer->StopPlayback();
    // Block 1 (3.01 s) came after 10 ms of block 0: the clock started at 3 s.
    EXPECT_EQ(renderer->GetTime(), 3000000 + SyntheticAudioStream::SampleTime(int64(renderer->GetStats().samplesPlayed)));
    struct Case {
        int64 position, heard;
    } cases[] = {{3015000, 3015000}, {3020000, kMax - 5}, {3029000, kMax},
                 {3030000, kLowest}, {3035000, kLowest + 5000}, {3045000, 3045000}};
    for (const Case& c : cases) EXPECT_EQ(renderer->MediaTimeAt(c.position), c.heard) << c.position;
    renderer->DetachFromEngine();
}

TEST(ClockAudioRendererWavTest, WritesExactlyTheSamplesItPlayed) {
    const std::string path = TempPath("clock_renderer.wav");
    FakeProvider provider(10000000);
    FakeObserver observer;
    ClockAudioRenderer::Options options;
    options.wavPath = path;
    boost::intrusive_ptr<ClockAudioRenderer> renderer(new ClockAudioRenderer(options));
    ASSERT_TRUE(renderer->Initialize(&provider));
    ASSERT_TRUE(renderer->StartPlayback(&observer));
    ASSERT_TRUE(WaitUntil([&] { return renderer->GetTime() >= 50000; }));
    renderer->DetachFromEngine();
    renderer->CloseWav();
    const std::uint64_t played = renderer->GetStats().samplesPlayed;
    ASSERT_GT(played, 0u);

    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(file.size(), 44 + played * 4);
    auto u32 = [&](std::size_t at) { return std::uint32_t(file[at] | file[at + 1] << 8 | file[at + 2] << 16 | file[at + 3] << 24); };
    EXPECT_EQ(u32(40), played * 4);
    EXPECT_EQ(u32(4), 36 + played * 4);
    EXPECT_EQ(u32(24), 48000u);
    // The data is the tone from its first sample on.
    boost::intrusive_ptr<SyntheticAudioStream> reference(new SyntheticAudioStream(10000000, 440.0, 480));
    std::vector<std::uint8_t> expected;
    while (expected.size() < played * 4) {
        auto block = reference->ReadData(0);
        expected.insert(expected.end(), block->GetData(), block->GetData() + block->GetSize());
    }
    EXPECT_TRUE(std::equal(file.begin() + 44, file.end(), expected.begin()));
}

// Under an address-space limit that leaves no room for a thread stack, the
// renderer refuses to initialise and says why, instead of letting the
// thread's std::system_error escape. Runs in a fresh child process: the limit
// must not reach the rest of the tests, and no thread stack may be cached.
TEST(ClockAudioRendererResourceTest, InitializeFailsWithAMessageWhenItsThreadCannotBeCreated) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' own allocations fail under an address-space limit";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run = [] {
        FakeProvider provider(1000000);
        boost::intrusive_ptr<ClockAudioRenderer> renderer(new ClockAudioRenderer);
        long pages = 0;
        if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
            std::fclose(statm);
        }
        if (pages <= 0) std::_Exit(3);
        // A megabyte above what is mapped now: less than any thread stack.
        rlimit limit{};
        getrlimit(RLIMIT_AS, &limit);
        limit.rlim_cur = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (1u << 20);
        if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
        const bool initialized = renderer->Initialize(&provider);
        const bool started = renderer->StartPlayback(nullptr);
        const std::string error = renderer->LastError();
        std::fprintf(stderr, "%s\n", error.c_str());
        std::_Exit(!initialized && !started && error.rfind("cannot create the audio clock thread: ", 0) == 0 ? 0 : 1);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "cannot create the audio clock thread: ");
#endif
}

}  // namespace
