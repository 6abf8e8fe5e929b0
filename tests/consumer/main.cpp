// SPDX-License-Identifier: MIT
// A minimal host of the installed player library. It creates a player
// system, binds renderers and a short video and audio stream through the
// asynchronous interface, waits until both are bound, reads the duration,
// steps one frame through the engine class itself, and releases everything.
// Exits 0 on success; prints what went wrong and exits 1 otherwise.
#include <player/Player.h>
#include <player/PlayerEngine.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Tavrix::int64;
using namespace Tavrix::Player;

// Objects of this program that are alive; 0 at the end means the engine let
// every stream, frame, block and renderer go.
std::atomic<long> g_live{0};

// Held as a member by each frame, block, stream and renderer class here, so g_live follows the
// construction and destruction of its owner without any code in the owner's own constructors.
struct Live {
    Live() { ++g_live; }
    ~Live() { --g_live; }
    // An implicit copy would not add to g_live, yet its destructor would still subtract, so the
    // count would fall below the number of living objects.
    Live(const Live&) = delete;
    Live& operator=(const Live&) = delete;
};

// Carries only a start time and a length, no pixels.
class Frame final : public Tavrix::Proc::IDataVideo {
public:
    Frame(int64 time, int64 duration) : m_time(time), m_duration(duration) {}
    int64 GetDuration() const override { return m_duration; }
    int64 GetTime() const override { return m_time; }
    TAVRIX_IMPLEMENT_REFCOUNT(Frame)

private:
    // Private, so outside code can neither delete a frame nor put one on the stack. It has to be
    // made with new and held through an intrusive_ptr, as ReadFrame does. The other counted
    // classes follow the same rule.
    ~Frame() override = default;
    const int64 m_time, m_duration;
    Live m_live;
    Tavrix::RefCountImpl m_refCount;
};

class Block final : public Tavrix::Proc::IDataAudio {
public:
    Block(int64 time, int64 duration) : m_time(time), m_duration(duration) {}
    int64 GetTime() const override { return m_time; }
    int64 GetDuration() const override { return m_duration; }
    TAVRIX_IMPLEMENT_REFCOUNT(Block)

private:
    ~Block() override = default;
    const int64 m_time, m_duration;
    Live m_live;
    Tavrix::RefCountImpl m_refCount;
};

// Units of 40 ms back to back; the engine's threads call it, one mutex
// guards the position.
class UnitCounter {
public:
    explicit UnitCounter(int count) : m_count(count) {}
    // Gives the start of the next unit and moves on, both under one lock, so two threads never get
    // the same unit. With a count of 25 the times run 0, 40000, up to 960000; the 26th call
    // returns false and leaves time unset.
    bool Next(int64& time) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_next >= m_count) return false;
        time = int64(m_next++) * kUnit;
        return true;
    }
    // The start of the unit Next would hand out, which equals Duration() once the units are used
    // up.
    int64 Position() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return int64(m_next) * kUnit;
    }
    // Needs no lock, because m_count is const.
    int64 Duration() const { return int64(m_count) * kUnit; }
    // Rounds down to the start of a unit: 100000 / 40000 gives 2, so the next unit starts at
    // 80000. Negative positions go to 0, and those past the end stop at m_count, after which Next
    // returns false.
    void Seek(int64 position) {
        std::lock_guard<std::mutex> lock(m_mutex);
        int next = position <= 0 ? 0 : int(position / kUnit);
        m_next = next > m_count ? m_count : next;
    }
    // 40 ms in microseconds. It is also the frame length at the 25 fps VideoStream announces, so
    // the two must change together.
    static constexpr int64 kUnit = 40000;

private:
    std::mutex m_mutex;
    const int m_count;
    int m_next = 0;
};

class VideoStream final : public Tavrix::Proc::IStreamVideo {
public:
    explicit VideoStream(int frames) : m_units(frames) {}
    boost::intrusive_ptr<Tavrix::Proc::IDataVideo> ReadFrame() override {
        int64 time;
        // Next leaves time uninitialised when it returns false, so the result must be tested
        // before time is used. A null pointer marks the end of the stream.
        if (!m_units.Next(time)) return nullptr;
        return new Frame(time, UnitCounter::kUnit);
    }
    boost::intrusive_ptr<const Tavrix::Conf::IFormatCodecVideo> GetFormatCodec() override {
        // Run compares this 320 by 240 with the size the engine passes to VideoRenderer.
        return new Tavrix::Conf::FormatCodecVideo(320, 240, boost::rational<int64>(25));
    }
    int64 GetDuration() override { return m_units.Duration(); }
    int64 GetPosition() override { return m_units.Position(); }
    // The move is finished on return, which leaves CompleteSeek nothing to do. The second argument
    // is ignored and nothing is written through it.
    void Seek(int64 position, int64*) override { m_units.Seek(position); }
    void CompleteSeek() override {}
    TAVRIX_IMPLEMENT_REFCOUNT(VideoStream)

private:
    ~VideoStream() override = default;
    UnitCounter m_units;
    Live m_live;
    Tavrix::RefCountImpl m_refCount;
};

class AudioStream final : public Tavrix::Proc::IStreamAudio {
public:
    explicit AudioStream(int blocks) : m_units(blocks) {}
    // Ignores its argument: each call yields one whole 40 ms block until the count is used up.
    boost::intrusive_ptr<Tavrix::Proc::IDataAudio> ReadData(int) override {
        int64 time;
        if (!m_units.Next(time)) return nullptr;
        return new Block(time, UnitCounter::kUnit);
    }
    boost::intrusive_ptr<const Tavrix::Conf::IFormatCodecAudio> GetFormatCodec() override {
        return new Tavrix::Conf::FormatCodecAudio(Tavrix::Conf::SampleInfo(
            Tavrix::Conf::SampleFormatS16, 48000, Tavrix::Conf::ChannelLayoutStereo));
    }
    int64 GetDuration() override { return m_units.Duration(); }
    int64 GetPosition() override { return m_units.Position(); }
    void Seek(int64 position, int64*) override { m_units.Seek(position); }
    void CompleteSeek() override {}
    TAVRIX_IMPLEMENT_REFCOUNT(AudioStream)

private:
    ~AudioStream() override = default;
    UnitCounter m_units;
    Live m_live;
    Tavrix::RefCountImpl m_refCount;
};

// Counts what it is asked to show; the engine's threads call it.
class VideoRenderer final : public IVideoRenderer {
public:
    void Render(boost::intrusive_ptr<Tavrix::Proc::IDataVideo> image) override {
        // A null image is not counted, so Frames() of 1 or more means that a real frame arrived.
        if (image) ++m_frames;
    }
    void SetImageSize(unsigned int width, unsigned int height) override {
        m_width = width;
        m_height = height;
    }
    long Frames() const { return m_frames.load(); }
    unsigned Width() const { return m_width.load(); }
    unsigned Height() const { return m_height.load(); }
    TAVRIX_IMPLEMENT_REFCOUNT(VideoRenderer)

private:
    ~VideoRenderer() override = default;
    std::atomic<long> m_frames{0};
    std::atomic<unsigned> m_width{0}, m_height{0};
    Live m_live;
    Tavrix::RefCountImpl m_refCount;
};

// A silent device: keeps the time it was given and never plays.
class AudioRenderer final : public IAudioRenderer {
public:
    // False promises no ReadyForUse to wait for. The provider is not kept, so this renderer never
    // pulls a block.
    bool Initialize(IAudioDataProvider*) override { return false; }
    bool StartPlayback(IAudioRendererObserver*) override { return true; }
    void StopPlayback() override {}
    bool IsPlaying() override { return false; }
    void SetTime(int64 position) override { m_time = position; }
    int64 GetTime() override { return m_time.load(); }
    TAVRIX_IMPLEMENT_REFCOUNT(AudioRenderer)

private:
    ~AudioRenderer() override = default;
    std::atomic<int64> m_time{0};
    Live m_live;
    Tavrix::RefCountImpl m_refCount;
};

// Records the statuses; the engine's worker calls it, main waits on it.
class Observer final : public IPlayerEventObserver {
public:
    void OnPositionChanged(int64) override {}
    void OnStatusChanged(IPlayerControl::Statuses status) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_statuses.push_back(status);
        m_changed.notify_all();
    }
    // Searches all statuses recorded so far, so one that came before the call is found at once and
    // cannot be missed. Returns false if ten seconds pass without it.
    bool WaitFor(IPlayerControl::Statuses status) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] {
            for (IPlayerControl::Statuses s : m_statuses)
                if (s == status) return true;
            return false;
        });
    }
    // Returns a copy, so the caller can compare it without holding the mutex.
    std::vector<IPlayerControl::Statuses> Statuses() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_statuses;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<IPlayerControl::Statuses> m_statuses;
};

int Fail(const char* what) {
    std::fprintf(stderr, "consumer: %s\n", what);
    return 1;
}

// Kept apart from main so that its local references are gone, on early returns too, before main
// reads g_live.
int Run() {
    // The library this program runs with is the one its headers describe.
    const PlayerVersion version = GetPlayerVersion();
    if (version.versionMajor != TAVRIX_PLAYER_VERSION_MAJOR || version.versionMinor != TAVRIX_PLAYER_VERSION_MINOR ||
        version.versionPatch != TAVRIX_PLAYER_VERSION_PATCH ||
        std::string(GetPlayerVersionString()) != TAVRIX_PLAYER_VERSION_STRING)
        return Fail("the library's version differs from the headers'");

    // Declared before the engine pointers and therefore destroyed after them when a check fails
    // and Run returns early.
    Observer observer;
    boost::intrusive_ptr<IPlayerSystem> system = CreateRTPlayerSystem();
    if (!system) return Fail("no player system");
    boost::intrusive_ptr<IPlayerCore> core = system->GetPlayerCore();
    boost::intrusive_ptr<IPlayerControl> control = system->GetPlayerControl();
    if (!core || !control) return Fail("no engine interfaces");
    // Subscribed before SetStreams, so neither binding status can be lost.
    system->GetEventSender().Subscribe(&observer);

    boost::intrusive_ptr<VideoRenderer> video(new VideoRenderer());
    core->SetRenderer(boost::intrusive_ptr<IVideoRenderer>(video));
    core->SetRenderer(boost::intrusive_ptr<IAudioRenderer>(new AudioRenderer()));
    // Run keeps no pointer to either stream, so their release depends on the engine alone.
    core->SetStreams(new VideoStream(25), new AudioStream(50));
    if (!observer.WaitFor(IPlayerControl::VideoStreamSet)) return Fail("VideoStreamSet never came");
    if (!observer.WaitFor(IPlayerControl::AudioStreamSet)) return Fail("AudioStreamSet never came");
    const std::vector<IPlayerControl::Statuses> expected{IPlayerControl::VideoStreamSet,
                                                         IPlayerControl::AudioStreamSet};
    // The waits accept the statuses in either order and with others between; this comparison also
    // requires the exact order and nothing extra.
    if (observer.Statuses() != expected) return Fail("unexpected statuses");
    if (video->Width() != 320 || video->Height() != 240) return Fail("frame size not told");

    // The engine class behind the interface, for its synchronous operations.
    PlayerCoreImpl* engine = dynamic_cast<PlayerCoreImpl*>(core.get());
    if (!engine) return Fail("the core is not the engine class");
    // Both interfaces are cast to the engine class so that the comparison is between objects, not
    // between interface pointers.
    if (engine != dynamic_cast<PlayerCoreImpl*>(control.get())) return Fail("core and control differ");
    if (engine->GetStatus() != IPlayerControl::AudioStreamSet) return Fail("status is not AudioStreamSet");
    // The 50 audio blocks give 50 x 40000 = 2000000, while the 25 frames would give only 1000000,
    // so the value shows which stream set the duration.
    if (engine->GetDuration() != 2000000) return Fail("duration is not the audio's 2 s");
    engine->GoToNextFrameSync();
    if (!engine->GetCurrentImage() || video->Frames() < 1) return Fail("no frame after a step");

    // The observer lives on this stack frame, so it must be unsubscribed before Run returns.
    system->GetEventSender().Unsubscribe(&observer);
    // A plain pointer that holds no reference; it is cleared before the references that keep the
    // engine alive are dropped.
    engine = nullptr;
    video.reset();
    control.reset();
    core.reset();
    system.reset();
    return 0;
}

}  // namespace

int main() {
    int rc;
    try {
        rc = Run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "consumer: exception: %s\n", e.what());
        return 1;
    }
    // Returns before the count is looked at, so a failed check is reported by its own message
    // alone.
    if (rc != 0) return rc;
    if (g_live.load() != 0) {
        std::fprintf(stderr, "consumer: %ld objects still alive\n", g_live.load());
        return 1;
    }
    std::puts("consumer: ok");
    return 0;
}
