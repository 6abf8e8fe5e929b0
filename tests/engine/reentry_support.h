// SPDX-License-Identifier: MIT
#pragma once
// Host objects for the re-entry tests: an observer, a video renderer, an
// audio renderer with its own pull thread and an audio stream wrapper, each
// with a hook that runs inside the engine's call on the engine's thread, so
// that a test can call back into the engine from exactly one callback site.
//
// Threads: the engine calls these objects from its job worker, reader,
// presentation and timer threads; the pull renderer calls the engine from its
// own thread; the test thread installs hooks and reads the records. Each class
// guards its records and hooks with one mutex; hooks are copied and run
// without it, so they may block or call the engine.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/intrusive_ptr.hpp>

#include "fixture/Fixture.h"
#include "player/PlayerInterfaces.h"

namespace Tavrix {
namespace Player {
namespace Testing {
namespace Reentry {

// True on the pull renderer's own thread: what the engine's audio stream sees
// from there is the renderer's pull (GetAudioData, GetFormatCodec).
bool OnPullThread();

// Records statuses (with the delivering thread), positions and error reports.
// After MarkUnsubscribed, a delivery that begins on any other thread than the
// one that unsubscribed it is recorded as a fault.
class HookObserver final : public IPlayerEventObserver {
public:
    struct Status {
        IPlayerControl::Statuses status;
        std::thread::id thread;
    };
    void SetStatusHook(std::function<void(IPlayerControl::Statuses)> hook);
    void SetPositionHook(std::function<void(int64)> hook);
    void SetErrorHook(std::function<void(const PlayerErrorReport&)> hook);

    std::vector<Status> StatusRecords() const;
    StatusList Statuses() const;
    std::size_t StatusCount() const;
    std::size_t ErrorCount() const;
    // The error reports so far, as "operation: description" separated by "; ".
    std::string ErrorTexts() const;
    // Index of the first status at or after from; -1 after the timeout.
    long WaitForStatus(IPlayerControl::Statuses status, std::size_t from, std::chrono::milliseconds timeout) const;
    // First status at or after from that is one of the given; -1 after the timeout.
    long WaitForAnyStatus(std::vector<IPlayerControl::Statuses> statuses, std::size_t from,
                          std::chrono::milliseconds timeout) const;

    // Deliveries running right now (on any thread).
    int InDelivery() const { return m_inDelivery.load(); }
    // Unsubscribe has returned on this thread: deliveries on other threads are faults from now on.
    void MarkUnsubscribed() {
        m_unsubscriber.store(std::this_thread::get_id());
        m_unsubscribed.store(true);
    }
    std::string LateDelivery() const;
    void NoteFault(const std::string& what);

    void OnError(const PlayerErrorReport& report) override;
    void OnPositionChanged(int64 position) override;
    void OnStatusChanged(IPlayerControl::Statuses status) override;

private:
    void Enter(const char* what);

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::vector<Status> m_statuses;
    std::size_t m_positions = 0;
    std::size_t m_errors = 0;
    std::string m_errorTexts;
    std::string m_lateDelivery;
    std::function<void(IPlayerControl::Statuses)> m_statusHook;
    std::function<void(int64)> m_positionHook;
    std::function<void(const PlayerErrorReport&)> m_errorHook;
    std::atomic<int> m_inDelivery{0};
    std::atomic<bool> m_unsubscribed{false};
    std::atomic<std::thread::id> m_unsubscriber{std::thread::id()};
};

// Counts renders per thread and runs a hook inside Render and SetImageSize.
class HookVideoRenderer final : public IVideoRenderer {
public:
    static boost::intrusive_ptr<HookVideoRenderer> Create();
    void SetRenderHook(std::function<void()> hook);
    void SetImageSizeHook(std::function<void()> hook);
    std::size_t RenderCount() const;
    bool WaitForRenders(std::size_t n, std::chrono::milliseconds timeout) const;

    void Render(boost::intrusive_ptr<Tavrix::Proc::IDataVideo> image) override;
    void SetImageSize(unsigned int width, unsigned int height) override;
    TAVRIX_IMPLEMENT_REFCOUNT(HookVideoRenderer)

private:
    HookVideoRenderer() = default;
    ~HookVideoRenderer() override = default;
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    std::size_t m_renders = 0;
    std::function<void()> m_renderHook;
    std::function<void()> m_sizeHook;
    LiveToken m_live{LiveKind::VideoRenderer};
    RefCountImpl m_refCount;
};

// An audio renderer with a device thread of its own: after each start it asks
// the provider for the format, then (when Initialize promised it) calls
// ReadyForUse, then pulls a block every few milliseconds while it plays. Its
// clock runs with the steady clock while it plays. StopPlayback never waits
// for the thread; Detach does, and forgets the engine's pointers.
class PullRenderer final : public IAudioRenderer {
public:
    static boost::intrusive_ptr<PullRenderer> Create(bool promiseReady);
    void SetInitializeHook(std::function<void()> hook);
    void SetStartHook(std::function<void()> hook);
    void SetStopHook(std::function<void()> hook);
    // Stops calling the engine, waits for a call under way, forgets the
    // provider and observer. Host thread only, holding no engine lock.
    void Detach();
    long Pulls() const { return m_pulls.load(); }
    // What it did so far, e.g. "3 starts, 2 stops, 3 ReadyForUse, playing".
    std::string Summary() const;
    bool IsOwnThread() const { return std::this_thread::get_id() == m_thread.get_id(); }

    bool Initialize(IAudioDataProvider* provider) override;
    bool StartPlayback(IAudioRendererObserver* observer) override;
    void StopPlayback() override;
    bool IsPlaying() override;
    void SetTime(int64 position) override;
    int64 GetTime() override;
    TAVRIX_IMPLEMENT_REFCOUNT(PullRenderer)

private:
    using Clock = std::chrono::steady_clock;
    explicit PullRenderer(bool promiseReady);
    ~PullRenderer() override;
    void ThreadProc();
    int64 ClockLocked() const;

    const bool m_promiseReady;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    IAudioDataProvider* m_pProvider = nullptr;
    IAudioRendererObserver* m_pObserver = nullptr;
    bool m_playing = false;
    bool m_formatPending = false;
    bool m_readyPending = false;
    bool m_inCall = false;
    bool m_detached = false;
    bool m_quit = false;
    int64 m_base = 0;
    Clock::time_point m_startedAt;
    std::function<void()> m_initializeHook, m_startHook, m_stopHook;
    std::atomic<long> m_pulls{0};
    long m_starts = 0, m_stops = 0, m_readies = 0;  // m_mutex
    LiveToken m_live{LiveKind::AudioRenderer};
    RefCountImpl m_refCount;
    std::thread m_thread;  // started last, joined by the destructor
};

// Wraps a scripted audio stream; runs a hook inside ReadData and GetFormatCodec
// when they are called on a pull renderer's thread (through the engine's
// GetAudioData and GetFormatCodec).
class HookAudioStream final : public Tavrix::Proc::IStreamAudio {
public:
    explicit HookAudioStream(boost::intrusive_ptr<ScriptedAudioStream> inner) : m_inner(std::move(inner)) {}
    void SetPullHook(std::function<void()> hook);
    void SetFormatHook(std::function<void()> hook);

    boost::intrusive_ptr<Tavrix::Proc::IDataAudio> ReadData(int flags) override;
    boost::intrusive_ptr<const Tavrix::Conf::IFormatCodecAudio> GetFormatCodec() override;
    int64 GetDuration() override { return m_inner->GetDuration(); }
    int64 GetPosition() override { return m_inner->GetPosition(); }
    void Seek(int64 position, int64* reached) override { m_inner->Seek(position, reached); }
    void CompleteSeek() override { m_inner->CompleteSeek(); }
    TAVRIX_IMPLEMENT_REFCOUNT(HookAudioStream)

private:
    ~HookAudioStream() override = default;
    const boost::intrusive_ptr<ScriptedAudioStream> m_inner;
    std::mutex m_mutex;
    std::function<void()> m_pullHook, m_formatHook;  // m_mutex
    RefCountImpl m_refCount;
};

// Names of the threads of this process now (CountThreads counts them).
std::string ThreadNames();
// Threads whose name says they belong to an engine ("tvx-..."), counted.
int CountEngineThreads();

}  // namespace Reentry
}  // namespace Testing
}  // namespace Player
}  // namespace Tavrix
