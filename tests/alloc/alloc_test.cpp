// SPDX-License-Identifier: MIT
// Steady playback allocates nothing on the engine's own threads: once the
// first frames are shown, frames, buffer refills, sync ticks and position
// reports come from memory the engine already holds. The global operator new
// of this binary counts every allocation made on a thread that carries one of
// the engine's thread names while a window is open; the host's objects (the
// stream's frames, the renderer, the observer) are made before playback, so
// what is counted is the engine's own. The window opens after a warm-up and
// spans a fixed number of frames shown, whatever the machine's speed: the
// count is the same on any machine.
//
// Threads: the engine's threads call the host objects below; the test thread
// waits for them on a condition variable. The counters are atomics.
#include <sys/prctl.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "player/PlayerEngine.h"
#include "synthetic/ClockAudioRenderer.h"
#include "synthetic/SyntheticAudio.h"
#include "synthetic/SyntheticVideo.h"

namespace {

// The engine's thread names (player/ThreadNames.h), each with its count.
constexpr std::array<const char*, 6> kEngineThreads = {"tvx-worker", "tvx-reader",   "tvx-present",
                                                       "tvx-sync",   "tvx-position", "tvx-teardown"};
std::array<std::atomic<std::uint64_t>, kEngineThreads.size()> g_counts{};
std::atomic<bool> g_counting{false};

void CountAllocation() noexcept {
    if (!g_counting.load(std::memory_order_relaxed)) return;
    // The name is asked each time: a thread names itself after it starts.
    char name[17] = {};
    if (prctl(PR_GET_NAME, name, 0, 0, 0) != 0) return;
    for (std::size_t i = 0; i < kEngineThreads.size(); ++i)
        if (std::strcmp(name, kEngineThreads[i]) == 0) {
            g_counts[i].fetch_add(1, std::memory_order_relaxed);
            return;
        }
}

void* Allocate(std::size_t size) {
    CountAllocation();
    void* p = std::malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    return p;
}

void* AllocateAligned(std::size_t size, std::align_val_t alignment) {
    CountAllocation();
    const std::size_t a = static_cast<std::size_t>(alignment);
    void* p = std::aligned_alloc(a, ((size ? size : 1) + a - 1) / a * a);
    if (!p) throw std::bad_alloc();
    return p;
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new(std::size_t size, std::align_val_t a) { return AllocateAligned(size, a); }
void* operator new[](std::size_t size, std::align_val_t a) { return AllocateAligned(size, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace Tavrix {
namespace Player {
namespace {

using S = IPlayerControl;
using Pacing = PlayerCoreImpl::Pacing;

constexpr auto kGuard = std::chrono::seconds(60);
constexpr int64 kFrames = 3000;     // 30 s at 100 fps: never runs out within a case
constexpr int kWarmUpFrames = 30;   // shown before the window opens
constexpr int kWindowFrames = 60;   // shown inside the window

// The synthetic stream's frames, all made before playback and handed out in
// turn: reading one copies a counted pointer.
class PreparedVideoStream final : public Proc::IStreamVideo {
public:
    PreparedVideoStream() : m_source(new Synthetic::SyntheticVideoStream(16, 16, {100, 1}, kFrames)) {
        m_frames.reserve(kFrames);
        for (int64 i = 0; i < kFrames; ++i) m_frames.push_back(m_source->MakeFrame(i));
    }
    boost::intrusive_ptr<Proc::IDataVideo> ReadFrame() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_next >= kFrames) return nullptr;
        return m_frames[static_cast<std::size_t>(m_next++)];
    }
    boost::intrusive_ptr<const Conf::IFormatCodecVideo> GetFormatCodec() override { return m_source->GetFormatCodec(); }
    int64 GetDuration() override { return m_source->GetDuration(); }
    int64 GetPosition() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_source->Timing().Start(m_next);
    }
    void Seek(int64 position, int64* reached) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto& timing = m_source->Timing();
        m_next = position >= timing.TotalDuration() ? timing.Count() : timing.IndexAt(position);
        if (reached) *reached = timing.Start(m_next);
    }
    void CompleteSeek() override {}
    TAVRIX_IMPLEMENT_REFCOUNT(PreparedVideoStream)

private:
    ~PreparedVideoStream() override = default;
    RefCountImpl m_refCount;
    boost::intrusive_ptr<Synthetic::SyntheticVideoStream> m_source;
    std::vector<boost::intrusive_ptr<Synthetic::SyntheticFrame>> m_frames;
    std::mutex m_mutex;
    int64 m_next = 0;  // m_mutex
};

// Counts the frames shown and wakes the test thread at the count it waits for.
class CountingVideoRenderer final : public IVideoRenderer {
public:
    void Render(boost::intrusive_ptr<Proc::IDataVideo> image) override {
        if (!image) return;
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_shown;
        if (m_shown == m_wanted) m_changed.notify_all();
    }
    void SetImageSize(unsigned, unsigned) override {}
    // Waits until at least count frames have been shown; false at the guard.
    bool WaitForShown(int count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_wanted = count;
        return m_changed.wait_for(lock, kGuard, [&] { return m_shown >= count; });
    }
    TAVRIX_IMPLEMENT_REFCOUNT(CountingVideoRenderer)

private:
    ~CountingVideoRenderer() override = default;
    RefCountImpl m_refCount;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_shown = 0;   // m_mutex
    int m_wanted = 0;  // m_mutex
};

// Counts position reports; notes whether Playing has been published.
class CountingObserver final : public IPlayerEventObserver {
public:
    void OnPositionChanged(int64) override { m_positions.fetch_add(1); }
    void OnStatusChanged(S::Statuses status) override {
        if (status != S::Playing) return;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_playing = true;
        m_changed.notify_all();
    }
    bool WaitForPlaying() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, kGuard, [&] { return m_playing; });
    }
    std::uint64_t Positions() const { return m_positions.load(); }

private:
    std::atomic<std::uint64_t> m_positions{0};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_playing = false;  // m_mutex
};

struct AllocCase {
    const char* name;
    Pacing pacing;
    bool audioClock;        // the clock-driven audio renderer is the master clock
    unsigned bufferFrames;  // 0: the presentation thread reads the stream itself
};

class SteadyPlayback : public ::testing::TestWithParam<AllocCase> {};

TEST_P(SteadyPlayback, AllocatesNothingOnEngineThreads) {
    const AllocCase& c = GetParam();
    CountingObserver observer;
    boost::intrusive_ptr<IPlayerSystem> system = CreateRTPlayerSystem();
    boost::intrusive_ptr<PlayerCoreImpl> engine = dynamic_cast<PlayerCoreImpl*>(system->GetPlayerCore().get());
    ASSERT_TRUE(engine);
    engine->GetEventSender().Subscribe(&observer);
    boost::intrusive_ptr<CountingVideoRenderer> video(new CountingVideoRenderer());
    engine->SetRenderer(boost::intrusive_ptr<IVideoRenderer>(video));
    engine->SetPacing(c.pacing);
    engine->SetBufferSize(c.bufferFrames);
    boost::intrusive_ptr<Proc::IStreamVideo> stream(new PreparedVideoStream());
    if (c.audioClock) {
        // The audio stream's blocks are the host's, made on the renderer's
        // own thread, which is not one of the engine's.
        engine->SetRenderer(boost::intrusive_ptr<IAudioRenderer>(new Synthetic::ClockAudioRenderer()));
        engine->SetStreamsSync(stream, new Synthetic::SyntheticAudioStream(300000000, 440.0, 480));
    } else {
        engine->SetStreamSync(stream);
    }
    engine->StartSync();
    ASSERT_TRUE(observer.WaitForPlaying());
    ASSERT_TRUE(video->WaitForShown(kWarmUpFrames));
    const std::uint64_t positionsBefore = observer.Positions();
    for (auto& n : g_counts) n.store(0);
    g_counting.store(true);
    const bool shown = video->WaitForShown(kWarmUpFrames + kWindowFrames);
    g_counting.store(false);
    EXPECT_TRUE(shown);
    // The window saw position reports as well as frames.
    EXPECT_GT(observer.Positions(), positionsBefore);
    for (std::size_t i = 0; i < kEngineThreads.size(); ++i)
        EXPECT_EQ(g_counts[i].load(), 0u) << "allocations on " << kEngineThreads[i] << " over " << kWindowFrames
                                          << " frames";
    engine->StopInternal(true, false);
    system.reset();
    engine->GetEventSender().Unsubscribe(&observer);
}

INSTANTIATE_TEST_SUITE_P(Cases, SteadyPlayback,
                         ::testing::Values(AllocCase{"OnTickFreeClock", Pacing::OnTick, false, 10},
                                           AllocCase{"OnTimeFreeClock", Pacing::OnTime, false, 10},
                                           AllocCase{"OnTickAudioClock", Pacing::OnTick, true, 10},
                                           AllocCase{"OnTimeAudioClock", Pacing::OnTime, true, 10},
                                           AllocCase{"OnTimeDirectRead", Pacing::OnTime, false, 0}),
                         [](const ::testing::TestParamInfo<AllocCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Player
}  // namespace Tavrix
