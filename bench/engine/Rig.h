// SPDX-License-Identifier: MIT
#pragma once
// One engine set up the way the phases need it: the kit's synthetic streams
// (or a stream of pre-drawn pictures), the kit's clock-driven audio renderer
// when there is sound, a probe video renderer, and optionally the kit's
// recording observer. Only the engine's public interfaces are used.
//
// Threads: a Rig is built, driven and destroyed by the benchmark's main
// thread. ProbeRenderer::Render runs on the engine's threads; its record
// list is guarded by its mutex and its counter is atomic.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include <boost/rational.hpp>

#include "Engine/Core/PlayerCore.h"
#include "player/Player.h"
#include "player/PlayerEngine.h"
#include "synthetic/ClockAudioRenderer.h"
#include "synthetic/RecordingObserver.h"
#include "synthetic/RecordingVideoRenderer.h"
#include "synthetic/SyntheticAudio.h"
#include "synthetic/SyntheticVideo.h"

namespace Bench {

using Tavrix::int64;
using Tavrix::NoTime;
using Tavrix::Player::IPlayerControl;

// The steady clock in microseconds, the same clock the kit's recorders stamp with.
int64 NowMicros();

// What the probe saw at one Render.
struct Probe {
    int64 wall = 0;           // steady clock, microseconds
    int64 frameTime = NoTime; // the frame's start; NoTime for an empty image
    int64 frameDuration = 0;
    int64 playTime = NoTime;  // the engine's play clock at Render, when asked for
    int64 audioTime = NoTime; // the sound being heard at Render, when there is sound
};

// Each frame's first showing while the play time was known, in order.
std::vector<Probe> FirstShowings(const std::vector<Probe>& records);

class ProbeRenderer final : public Tavrix::Player::IVideoRenderer {
public:
    struct Options {
        bool record = false;             // false: count renders only (a trivial renderer)
        std::size_t reserve = 0;         // records to allocate up front
        std::function<int64()> playClock;
        std::function<int64()> audioClock;
    };
    explicit ProbeRenderer(Options options);

    void Render(boost::intrusive_ptr<Tavrix::Proc::IDataVideo> image) override;
    void SetImageSize(unsigned int, unsigned int) override {}

    std::size_t Count() const { return m_count.load(std::memory_order_acquire); }
    std::vector<Probe> Records() const;
    // Waits for a record at index >= from that satisfies pred; false on timeout.
    bool WaitFor(std::size_t from, const std::function<bool(const Probe&)>& pred, std::chrono::milliseconds timeout,
                 Probe* found);
    TAVRIX_IMPLEMENT_REFCOUNT(ProbeRenderer)

private:
    ~ProbeRenderer() override = default;
    Tavrix::RefCountImpl m_refCount;
    const Options m_options;
    std::atomic<std::size_t> m_count{0};
    mutable std::mutex m_mutex;
    std::condition_variable m_rendered;
    std::vector<Probe> m_records;  // guarded by m_mutex
};

struct RigConfig {
    boost::rational<int64> rate{25, 1};
    int64 durationUs = 10000000;
    unsigned width = 320, height = 240;
    bool audio = false;        // bind a tone and the clock-driven audio renderer
    bool observer = false;     // subscribe a recording observer
    bool record = false;       // the probe keeps a record per Render
    bool playClock = false;    // ... and asks the play clock (and the sound heard) at each
    bool predrawn = false;     // frames share pictures drawn once, so reading costs nothing
    bool onTime = false;       // the engine's on-time pacing instead of the sync tick
    std::size_t reserve = 0;
};

class Rig {
public:
    explicit Rig(const RigConfig& config);
    ~Rig();
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // Binds the streams and waits until the engine has published the binding.
    bool Bind(std::chrono::milliseconds timeout);
    // Waits until the engine's status (the last one published) is `status`.
    bool WaitStatus(IPlayerControl::Statuses status, std::chrono::milliseconds timeout) const;
    IPlayerControl::Statuses Status() const { return m_engine->GetStatus(); }
    // The engine's play clock (PlayerCoreImpl::GetPlayPosition).
    int64 PlayPosition() const { return m_engine->GetPlayPosition(); }
    // The playback rate (PlayerCoreImpl::SetRate).
    void SetRate(double rate) { m_engine->SetRate(rate); }

    const RigConfig config;
    const Tavrix::Synthetic::FrameTiming timing;
    boost::intrusive_ptr<Tavrix::Player::IPlayerSystem> system;
    boost::intrusive_ptr<Tavrix::Player::IPlayerCore> core;
    boost::intrusive_ptr<IPlayerControl> control;
    boost::intrusive_ptr<ProbeRenderer> renderer;
    boost::intrusive_ptr<Tavrix::Synthetic::ClockAudioRenderer> audio;
    Tavrix::Synthetic::RecordingObserver observer;

private:
    Tavrix::Player::PlayerCoreImpl* m_engine = nullptr;  // the system's engine, kept alive by `core`
    boost::intrusive_ptr<Tavrix::Proc::IStreamVideo> m_video;
    boost::intrusive_ptr<Tavrix::Proc::IStreamAudio> m_audio;
};

}  // namespace Bench
