// SPDX-License-Identifier: MIT
// The SDL2 renderers on SDL's dummy video and audio drivers (no display or
// sound card needed): the window shows frames handed over from another
// thread, maps the keys, keeps the aspect ratio; the audio renderer pulls
// from a provider, reports ReadyForUse, keeps its clock across a pause and
// counts it in media time for blocks made at a playback rate.
#include <gtest/gtest.h>

#include <SDL.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "player/PlaybackRate.h"
#include "sdl/SdlAudioRenderer.h"
#include "sdl/SdlVideoWindow.h"

using namespace Tavrix;
using Sdl::Key;
using std::chrono::milliseconds;

namespace {

using int64 = std::int64_t;

// SDL's dummy drivers, chosen before any test starts SDL.
class DummyDrivers : public testing::Environment {
public:
    void SetUp() override {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
    }
};
testing::Environment* const kDummyDrivers = testing::AddGlobalTestEnvironment(new DummyDrivers);

// An I420 frame: luma in horizontal bands, grey chroma.
class Frame final : public Proc::IDataVideo {
public:
    Frame(unsigned w, unsigned h) : m_w(w), m_h(h), m_y(w * h), m_c(w * h / 4, 128) {
        for (unsigned y = 0; y < h; ++y)
            for (unsigned x = 0; x < w; ++x) m_y[y * w + x] = std::uint8_t(40 + (y * 4 / h) * 50);
    }
    int64 GetDuration() const override { return 40000; }
    int64 GetTime() const override { return 0; }
    const std::uint8_t* GetPlane(unsigned i) const override { return i == 0 ? m_y.data() : i < 3 ? m_c.data() : nullptr; }
    unsigned GetStride(unsigned i) const override { return i == 0 ? m_w : m_w / 2; }
    unsigned GetWidth() const override { return m_w; }
    unsigned GetHeight() const override { return m_h; }
    TAVRIX_IMPLEMENT_REFCOUNT(Frame)

private:
    ~Frame() override = default;
    RefCountImpl m_refCount;
    unsigned m_w, m_h;
    std::vector<std::uint8_t> m_y, m_c;
};

// Pumps the window until its frame count reaches n (a guard against hangs only).
bool PumpUntilShown(Sdl::SdlVideoWindow& w, std::uint64_t n) {
    for (int i = 0; i < 500 && w.FramesShown() < n; ++i) w.Pump(milliseconds(10));
    return w.FramesShown() >= n;
}

TEST(SdlVideoWindow, ShowsFramesFromAnotherThreadAndMapsTheKeys) {
    std::string error;
    auto window = Sdl::SdlVideoWindow::Create("test", 160, 120, &error);
    ASSERT_TRUE(window) << error;
    std::thread engine([&] { window->Render(new Frame(160, 120)); });
    engine.join();
    ASSERT_TRUE(PumpUntilShown(*window, 1));

    Sdl::Shot shot;
    ASSERT_TRUE(window->SaveShot(testing::TempDir() + "/sdl_window.bmp", &shot, &error)) << error;
    EXPECT_EQ(shot.width, 160u);
    EXPECT_EQ(shot.height, 120u);
    EXPECT_GT(shot.nonBlack, 0.99);
    EXPECT_GE(shot.lumaDifference, 0);
    EXPECT_LT(shot.lumaDifference, 4);

    const std::pair<SDL_Keycode, Key> keys[] = {
        {SDLK_SPACE, Key::Pause},    {SDLK_LEFT, Key::SeekBack},      {SDLK_RIGHT, Key::SeekForward},
        {SDLK_COMMA, Key::StepBack}, {SDLK_PERIOD, Key::StepForward}, {SDLK_HOME, Key::First},
        {SDLK_END, Key::Last},       {SDLK_q, Key::Quit},
    };
    std::vector<Key> expected;
    for (const auto& k : keys) {
        SDL_Event e{};
        e.type = SDL_KEYDOWN;
        e.key.keysym.sym = k.first;
        ASSERT_EQ(SDL_PushEvent(&e), 1);
        expected.push_back(k.second);
    }
    SDL_Event other{};
    other.type = SDL_KEYDOWN;
    other.key.keysym.sym = SDLK_x;  // not a key of the player
    SDL_PushEvent(&other);
    std::vector<Key> got;
    for (int i = 0; i < 100 && got.size() < expected.size(); ++i)
        for (Key k : window->Pump(milliseconds(10))) got.push_back(k);
    EXPECT_EQ(got, expected);

    // An empty image clears the picture.
    window->Render(nullptr);
    ASSERT_TRUE(PumpUntilShown(*window, 2));
    ASSERT_TRUE(window->SaveShot(testing::TempDir() + "/sdl_window.bmp", &shot, &error)) << error;
    EXPECT_EQ(shot.nonBlack, 0);
    window->Close();
}

TEST(SdlVideoWindow, KeepsTheAspectRatioInAWiderWindow) {
    std::string error;
    auto window = Sdl::SdlVideoWindow::Create("test", 320, 120, &error);
    ASSERT_TRUE(window) << error;
    window->Render(new Frame(160, 120));
    ASSERT_TRUE(PumpUntilShown(*window, 1));
    Sdl::Shot shot;
    ASSERT_TRUE(window->SaveShot(testing::TempDir() + "/sdl_wide.bmp", &shot, &error)) << error;
    EXPECT_EQ(shot.width, 320u);
    // The 4:3 picture fills the middle half; black bars left and right.
    EXPECT_NEAR(shot.nonBlack, 0.5, 0.02);
    EXPECT_LT(shot.lumaDifference, 0);  // not drawn at its own size
    window->Close();
}

// Hands out blocks of 480 samples (10 ms at 48 kHz), stereo S16, counting
// them; at a rate other than 1 the blocks say so (IAudioBlockRate). SDL's
// audio thread pulls; m_mutex guards the counts and the rate.
class Provider final : public Player::IAudioDataProvider, public Player::IAudioRendererObserver {
public:
    boost::intrusive_ptr<Proc::IDataAudio> GetAudioData() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_pulls;
        m_changed.notify_all();
        if (m_rate != 1.0) return new RateBlock(m_rate);
        return new Block();
    }
    void SetRate(double rate) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_rate = rate;
    }
    boost::intrusive_ptr<const Conf::IFormatCodecAudio> GetFormatCodec() const override { return m_format; }
    void ReadyForUse() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_ready;
        m_changed.notify_all();
    }
    // Waits until more than `pulls` blocks were pulled and `ready` ReadyForUse came.
    bool WaitFor(int pulls, int ready) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_pulls > pulls && m_ready >= ready; });
    }
    int Pulls() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_pulls;
    }
    boost::intrusive_ptr<const Conf::IFormatCodecAudio> m_format{
        new Conf::FormatCodecAudio(Conf::SampleInfo(Conf::SampleFormatS16, 48000, Conf::ChannelLayoutStereo))};

private:
    class Block final : public Proc::IDataAudio {
    public:
        Block() : m_data(480 * 4, 0) {}
        const std::uint8_t* GetData() const override { return m_data.data(); }
        std::size_t GetSize() const override { return m_data.size(); }
        TAVRIX_IMPLEMENT_REFCOUNT(Block)

    private:
        ~Block() override = default;
        RefCountImpl m_refCount;
        std::vector<std::uint8_t> m_data;
    };
    class RateBlock final : public Proc::IDataAudio, public Player::IAudioBlockRate {
    public:
        explicit RateBlock(double rate) : m_data(480 * 4, 0), m_rate(rate) {}
        const std::uint8_t* GetData() const override { return m_data.data(); }
        std::size_t GetSize() const override { return m_data.size(); }
        double GetPlaybackRate() const override { return m_rate; }
        TAVRIX_IMPLEMENT_REFCOUNT(RateBlock)

    private:
        ~RateBlock() override = default;
        RefCountImpl m_refCount;
        std::vector<std::uint8_t> m_data;
        const double m_rate;
    };
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_pulls = 0, m_ready = 0;
    double m_rate = 1.0;
};

TEST(SdlAudioRenderer, PullsReportsReadyAndKeepsTheClockAcrossAPause) {
    std::string error;
    auto audio = Sdl::SdlAudioRenderer::Create(48000, 2, &error);
    ASSERT_TRUE(audio) << error;
    Provider provider;
    // A provider of another format is refused.
    Provider mono;
    mono.m_format = new Conf::FormatCodecAudio(Conf::SampleInfo(Conf::SampleFormatS16, 44100, Conf::ChannelLayoutMono));
    EXPECT_FALSE(audio->Initialize(&mono));
    EXPECT_FALSE(audio->StartPlayback(&provider));

    ASSERT_TRUE(audio->Initialize(&provider));
    audio->SetTime(5000000);
    EXPECT_EQ(audio->GetTime(), 5000000);
    EXPECT_FALSE(audio->IsPlaying());
    ASSERT_TRUE(audio->StartPlayback(&provider));
    ASSERT_TRUE(provider.WaitFor(20, 1));
    EXPECT_TRUE(audio->IsPlaying());
    const int64 playing = audio->GetTime();
    EXPECT_GT(playing, 5000000);

    audio->StopPlayback();
    const int64 paused = audio->GetTime();
    EXPECT_GE(paused, playing);
    EXPECT_FALSE(audio->IsPlaying());
    // Resumed, the clock goes on from where it stopped, and a new ReadyForUse comes.
    ASSERT_TRUE(audio->StartPlayback(&provider));
    EXPECT_GE(audio->GetTime(), paused);
    ASSERT_TRUE(provider.WaitFor(provider.Pulls() + 10, 2));
    EXPECT_GE(audio->GetTime(), paused);
    const auto stats = audio->GetStats();
    EXPECT_EQ(stats.starts, 2u);
    EXPECT_EQ(stats.readyCalls, 2u);
    EXPECT_GT(stats.blocks, 30u);

    audio->DetachFromEngine();
    const int pulls = provider.Pulls();
    EXPECT_FALSE(audio->StartPlayback(&provider));
    EXPECT_EQ(provider.Pulls(), pulls);
}

// Blocks made at 2x: each sample heard stands for twice its time at the
// device's rate, so the clock reads the media time (between what the device
// was given less a few device buffers still queued, and all it was given).
// Counted at rate 1 the clock would read half of it.
TEST(SdlAudioRenderer, CountsBlocksAtARateInMediaTime) {
    std::string error;
    auto audio = Sdl::SdlAudioRenderer::Create(48000, 2, &error);
    ASSERT_TRUE(audio) << error;
    Provider provider;
    provider.SetRate(2.0);
    ASSERT_TRUE(audio->Initialize(&provider));
    audio->SetTime(1000000);
    ASSERT_TRUE(audio->StartPlayback(&provider));
    ASSERT_TRUE(provider.WaitFor(60, 1));
    audio->StopPlayback();
    const int64 media = audio->GetTime() - 1000000;
    const auto played = int64(audio->GetStats().samplesPlayed);
    ASSERT_GT(played, 20000);
    // The clock rounds a span's time to the nearest microsecond.
    EXPECT_LE(media, (played * 2 * 1000000 + 24000) / 48000);
    EXPECT_GE(media, (played - 4096) * 2 * 1000000 / 48000);

    // Back at rate 1, the clock goes on from there at the device's pace.
    provider.SetRate(1.0);
    ASSERT_TRUE(audio->StartPlayback(&provider));
    ASSERT_TRUE(provider.WaitFor(provider.Pulls() + 30, 2));
    audio->StopPlayback();
    EXPECT_GT(audio->GetTime() - 1000000, media);
    audio->DetachFromEngine();
}

}  // namespace
