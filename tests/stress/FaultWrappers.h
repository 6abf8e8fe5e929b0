// SPDX-License-Identifier: MIT
#pragma once
// Fault-injecting wrappers around the synthetic kit's streams, frames,
// renderers and observers, with live-object accounting.
//
// Every wrapper decides its faults from a FaultPlan drawn from the storm's
// seed when it is made; each fault injected is counted by kind. Each counted
// wrapper adds itself to LiveCount on construction and removes itself on
// destruction, so after the engines are gone every count must be back at 0.
//
// Threads: the engine calls the wrappers from its job worker, reader,
// presentation, timer and the audio renderers' threads; host threads make
// them and read the counters. Counters are atomic; each wrapper's random
// source is guarded by its own mutex; the audio renderer's late-ready state
// is guarded by its m_mutex.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "player/Player.h"
#include "player/PlayerEngine.h"
#include "synthetic/ClockAudioRenderer.h"
#include "synthetic/RecordingObserver.h"
#include "synthetic/RecordingVideoRenderer.h"
#include "synthetic/SyntheticAudio.h"
#include "synthetic/SyntheticVideo.h"

namespace Stress {

using Tavrix::int64;
using Tavrix::NoTime;
using Status = Tavrix::Player::IPlayerControl::Statuses;

enum FaultKind {
    kThrowRead,           // Tavrix::Exception or std::runtime_error from ReadFrame / ReadData
    kThrowSeek,           // ... from Seek
    kThrowCompleteSeek,   // ... from CompleteSeek
    kThrowFormat,         // ... from GetFormatCodec
    kThrowDuration,       // ... from GetDuration
    kNoTimePosition,
    kNoTimeDuration,
    kZeroFrameRate,
    kNegativeDenominator,  // a rate built with a negative denominator
    kNegativeFrameTime,
    kZeroLengthFrame,
    kNonMonotonicFrame,
    kNeverReady,          // Initialize promises ReadyForUse, which never comes
    kStartFails,          // StartPlayback returns false
    kLateReady,           // ReadyForUse comes late from the renderer's own thread
    kSlowRenderer,
    kSlowObserver,
    kThrowingObserver,
    kFaultKindCount
};
const char* FaultName(int kind);
void CountFault(FaultKind kind);
std::uint64_t FaultCount(int kind);
std::uint64_t TotalFaults();

enum LiveKind { kLiveVideoStream, kLiveAudioStream, kLiveVideoFrame, kLiveAudioBlock, kLiveVideoRenderer,
                kLiveAudioRenderer, kLiveKindCount };
const char* LiveName(int kind);
long LiveCount(int kind);
void LiveAdd(LiveKind kind, int delta);

// The engine a wrapper serves, as its callbacks see it: with the storm's
// re-entry mode on, a callback calls Reenter, which may make a random call
// back into that engine or drop the host's last references to it, on the
// engine's thread and inside the engine's call. Any engine thread.
class ReentryTarget {
public:
    virtual ~ReentryTarget() = default;
    virtual void Reenter(const char* site) = 0;
};
using ReentryLink = std::weak_ptr<ReentryTarget>;
// Calls the linked engine's Reenter, when it still exists.
void Reenter(const ReentryLink& link, const char* site);

// Which faults an object injects and how often (per call, in 1/1000).
struct FaultPlan {
    bool enabled[kFaultKindCount] = {};
    int permille = 0;
    std::uint64_t seed = 0;
};

// A random source shared by the engine threads that call one wrapper.
class LockedRandom {
public:
    explicit LockedRandom(std::uint64_t seed) : m_rng(seed) {}
    // True with probability permille/1000.
    bool Chance(int permille);
    int64 Uniform(int64 lo, int64 hi);

private:
    std::mutex m_mutex;
    std::mt19937_64 m_rng;  // m_mutex
};

// A frame whose times may be rewritten: negative, zero-length, out of order.
class FaultFrame final : public Tavrix::Proc::IDataVideo {
public:
    FaultFrame(boost::intrusive_ptr<Tavrix::Proc::IDataVideo> inner, int64 time, int64 duration);
    int64 GetDuration() const override { return m_duration; }
    int64 GetTime() const override { return m_time; }
    boost::intrusive_ptr<const Tavrix::Conf::IFormatCodecVideo> GetFormatCodec() const override {
        return m_inner->GetFormatCodec();
    }
    const std::uint8_t* GetPlane(unsigned index) const override { return m_inner->GetPlane(index); }
    unsigned GetStride(unsigned index) const override { return m_inner->GetStride(index); }
    unsigned GetWidth() const override { return m_inner->GetWidth(); }
    unsigned GetHeight() const override { return m_inner->GetHeight(); }
    TAVRIX_IMPLEMENT_REFCOUNT(FaultFrame)

private:
    ~FaultFrame() override;
    Tavrix::RefCountImpl m_refCount;
    const boost::intrusive_ptr<Tavrix::Proc::IDataVideo> m_inner;
    const int64 m_time, m_duration;
};

class FaultBlock final : public Tavrix::Proc::IDataAudio {
public:
    explicit FaultBlock(boost::intrusive_ptr<Tavrix::Proc::IDataAudio> inner);
    int64 GetTime() const override { return m_inner->GetTime(); }
    int64 GetDuration() const override { return m_inner->GetDuration(); }
    const std::uint8_t* GetData() const override { return m_inner->GetData(); }
    std::size_t GetSize() const override { return m_inner->GetSize(); }
    TAVRIX_IMPLEMENT_REFCOUNT(FaultBlock)

private:
    ~FaultBlock() override;
    Tavrix::RefCountImpl m_refCount;
    const boost::intrusive_ptr<Tavrix::Proc::IDataAudio> m_inner;
};

// Wraps a frame of the kit into a counted FaultFrame with its own times.
boost::intrusive_ptr<Tavrix::Proc::IDataVideo> WrapFrame(boost::intrusive_ptr<Tavrix::Proc::IDataVideo> inner);

class FaultVideoStream final : public Tavrix::Proc::IStreamVideo {
public:
    FaultVideoStream(boost::intrusive_ptr<Tavrix::Synthetic::SyntheticVideoStream> inner, const FaultPlan& plan);
    boost::intrusive_ptr<Tavrix::Proc::IDataVideo> ReadFrame() override;
    boost::intrusive_ptr<const Tavrix::Conf::IFormatCodecVideo> GetFormatCodec() override;
    int64 GetDuration() override;
    int64 GetPosition() override;
    void Seek(int64 position, int64* reached) override;
    void CompleteSeek() override;
    // A still frame of this stream, wrapped and counted.
    boost::intrusive_ptr<Tavrix::Proc::IDataVideo> MakeStill(int64 index) const;
    TAVRIX_IMPLEMENT_REFCOUNT(FaultVideoStream)

private:
    ~FaultVideoStream() override;
    // Raises, sometimes, one of the two exception kinds.
    void MaybeThrow(FaultKind kind);
    Tavrix::RefCountImpl m_refCount;
    const boost::intrusive_ptr<Tavrix::Synthetic::SyntheticVideoStream> m_inner;
    const FaultPlan m_plan;
    LockedRandom m_random;
    boost::intrusive_ptr<const Tavrix::Conf::IFormatCodecVideo> m_badFormat;  // fixed at construction
    std::atomic<int64> m_lastTime{0};  // last frame time handed out
};

class FaultAudioStream final : public Tavrix::Proc::IStreamAudio {
public:
    FaultAudioStream(boost::intrusive_ptr<Tavrix::Synthetic::SyntheticAudioStream> inner, const FaultPlan& plan,
                     ReentryLink reentry = {});
    boost::intrusive_ptr<Tavrix::Proc::IDataAudio> ReadData(int flags) override;
    boost::intrusive_ptr<const Tavrix::Conf::IFormatCodecAudio> GetFormatCodec() override;
    int64 GetDuration() override;
    int64 GetPosition() override;
    void Seek(int64 position, int64* reached) override;
    void CompleteSeek() override;
    TAVRIX_IMPLEMENT_REFCOUNT(FaultAudioStream)

private:
    ~FaultAudioStream() override;
    void MaybeThrow(FaultKind kind);
    Tavrix::RefCountImpl m_refCount;
    const boost::intrusive_ptr<Tavrix::Synthetic::SyntheticAudioStream> m_inner;
    const FaultPlan m_plan;
    LockedRandom m_random;
    const ReentryLink m_reentry;
};

class FaultVideoRenderer final : public Tavrix::Player::IVideoRenderer {
public:
    explicit FaultVideoRenderer(const FaultPlan& plan, ReentryLink reentry = {});
    void Render(boost::intrusive_ptr<Tavrix::Proc::IDataVideo> image) override;
    void SetImageSize(unsigned int width, unsigned int height) override;
    std::size_t Renders() const { return m_inner->Count(); }
    TAVRIX_IMPLEMENT_REFCOUNT(FaultVideoRenderer)

private:
    ~FaultVideoRenderer() override;
    Tavrix::RefCountImpl m_refCount;
    const boost::intrusive_ptr<Tavrix::Synthetic::RecordingVideoRenderer> m_inner;
    const FaultPlan m_plan;
    LockedRandom m_random;
    const ReentryLink m_reentry;
};

// Wraps the kit's clock-driven renderer. Depending on its plan it withholds
// ReadyForUse, fails StartPlayback, delivers ReadyForUse late from its own
// thread (sometimes even after StopPlayback), or answers slowly.
class FaultAudioRenderer final : public Tavrix::Player::IAudioRenderer {
public:
    explicit FaultAudioRenderer(const FaultPlan& plan, ReentryLink reentry = {});
    bool Initialize(Tavrix::Player::IAudioDataProvider* provider) override;
    bool StartPlayback(Tavrix::Player::IAudioRendererObserver* observer) override;
    void StopPlayback() override;
    bool IsPlaying() override;
    void SetTime(int64 position) override;
    int64 GetTime() override;
    // Stops every call into the engine and waits for those under way; the
    // host calls it before it drops the engine this renderer served.
    void DetachFromEngine();
    TAVRIX_IMPLEMENT_REFCOUNT(FaultAudioRenderer)

private:
    // Swallows the inner renderer's ReadyForUse.
    struct Swallow final : Tavrix::Player::IAudioRendererObserver {
        void ReadyForUse() override {}
    };
    ~FaultAudioRenderer() override;
    void LateReadyProc();
    Tavrix::RefCountImpl m_refCount;
    const boost::intrusive_ptr<Tavrix::Synthetic::ClockAudioRenderer> m_inner;
    const FaultPlan m_plan;
    LockedRandom m_random;
    const ReentryLink m_reentry;
    // With re-entry a callback may drop the engine's last reference at any
    // moment: a ReadyForUse owed is then never delivered after a stop (the
    // engine may be gone once its StopPlayback has returned).
    const bool m_bReentry;
    Swallow m_swallow;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    Tavrix::Player::IAudioRendererObserver* m_pObserver = nullptr;  // m_mutex: owed a late ReadyForUse
    std::chrono::steady_clock::time_point m_due;                     // m_mutex
    bool m_bCalling = false;                                         // m_mutex: ReadyForUse under way
    bool m_bDetached = false;                                        // m_mutex
    bool m_bQuit = false;                                            // m_mutex
    std::thread m_thread;  // late ReadyForUse; started last, joined by the destructor
};

// Checks every status it is told against the playback state table and
// records a description of the first departure. It never raises and is never
// slow, so it sees every publication while it stays subscribed first.
class CheckingObserver final : public Tavrix::Player::IPlayerEventObserver {
public:
    void OnPositionChanged(int64 position) override;
    void OnStatusChanged(Status status) override;
    // -1 before the first status.
    int LastStatus() const { return m_recorder.LastStatus(); }
    std::size_t StatusCount() const { return m_recorder.StatusCount(); }
    bool Violated() const;
    std::string Violation() const;

private:
    Tavrix::Synthetic::RecordingObserver m_recorder;
    mutable std::mutex m_mutex;
    std::string m_violation;  // m_mutex
};

// True when the engine may publish `next` right after `prev` (-1: none yet).
bool LegalTransition(int prev, int next);

// An observer that subscribes and unsubscribes at random: slow or raising.
class NoisyObserver final : public Tavrix::Player::IPlayerEventObserver {
public:
    explicit NoisyObserver(const FaultPlan& plan, ReentryLink reentry = {})
        : m_plan(plan), m_random(plan.seed), m_reentry(std::move(reentry)) {}
    void OnError(const Tavrix::Player::PlayerErrorReport& report) override;
    void OnPositionChanged(int64 position) override;
    void OnStatusChanged(Status status) override;

private:
    void Misbehave();
    Tavrix::Synthetic::RecordingObserver m_recorder;
    const FaultPlan m_plan;
    LockedRandom m_random;
    const ReentryLink m_reentry;
};

}  // namespace Stress
