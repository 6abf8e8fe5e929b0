// SPDX-License-Identifier: MIT
// A seeded storm of host commands against engines that play synthetic
// streams through fault-injecting wrappers.
//
//   stress_storm [--seed S] [--seconds N | --minutes N] [--threads N]
//                [--engines N] [--no-faults] [--reentry]
//
// Several host threads issue random calls of every public operation on a
// small pool of engines; engines are created and released in random order,
// often while they play. A watchdog fails the run when a call or the storm as
// a whole makes no progress for 30 s. At the end every engine is released
// and the run checks that every wrapped stream, frame, renderer and engine
// is gone and that no engine thread is left. The seed is printed at the start
// and with every failure; the process exits 0 only when all checks hold.
//
// With --reentry the hosts' observers, renderers and audio streams (the audio
// renderer's pull among them) also call back into their engine from inside
// the engine's calls, on the engine's threads: random commands, queries,
// setters and subscriptions, and now and then the release of the host's last
// references. An engine released that way is finished by the reaper thread.
//
// Threads: main (setup, final release, checks), the host threads (commands,
// engine creation and release), the watchdog, the reaper (engines released
// from callbacks), and the engine's own threads in the re-entrant callbacks.
// The pool is guarded by g_poolMutex; each engine record's use lock is held
// shared by a command and exclusively by its release (callbacks only try it);
// the reaper's queue and the parked records by g_reaperMutex; counters are
// atomic.
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "FaultWrappers.h"

namespace {

using namespace Stress;
namespace P = Tavrix::Player;
namespace S = Tavrix::Synthetic;
using Clock = std::chrono::steady_clock;

constexpr int64 kStallLimitUs = 30 * 1000000LL;
constexpr std::size_t kMaxObjectsPerKind = 16;  // per engine; beyond it objects are reused

struct Options {
    std::uint64_t seed = 0;
    double seconds = 20;
    int threads = 6;
    int engines = 4;
    bool faults = true;
    bool reentry = false;
};

// Re-entry mode: the share of host callbacks that call back into the engine,
// and the share of those that release it, in 1/1000.
constexpr int kReentryPermille = 40;
constexpr int kReentryReleasePermille = 8;
constexpr int kCallbackSlots = 32;  // watchdog slots for callbacks on engine threads

Options g_options;
std::atomic<bool> g_stop{false};
std::atomic<bool> g_watchdogQuit{false};
std::atomic<std::uint64_t> g_commands{0};
std::atomic<std::uint64_t> g_enginesCreated{0};
std::atomic<std::uint64_t> g_enginesDestroyed{0};
std::atomic<std::uint64_t> g_releasedWhilePlaying{0};
std::atomic<std::uint64_t> g_failures{0};
std::atomic<std::uint64_t> g_progress{0};
std::atomic<std::uint64_t> g_reentrantCalls{0};
std::atomic<std::uint64_t> g_callbackReleases{0};      // released from a callback, a reference kept for the reaper
std::atomic<std::uint64_t> g_callbackLastReleases{0};  // released from a callback, the last reference dropped there

int64 NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
}

void Fail(const std::string& what) {
    g_failures.fetch_add(1);
    std::fprintf(stderr, "STORM FAILURE (seed %llu): %s\n", static_cast<unsigned long long>(g_options.seed),
                 what.c_str());
    std::fflush(stderr);
}

// --- watchdog -------------------------------------------------------------

// One per thread that calls the engine: when its current call began (0 when
// idle) and what it is.
struct CallSlot {
    std::atomic<int64> since{0};
    std::atomic<const char*> what{""};
    std::atomic<bool> busy{false};  // callback slots: taken by a callback now
};
std::vector<std::unique_ptr<CallSlot>> g_slots;  // sized before any thread starts
std::size_t g_firstCallbackSlot = 0;              // callback slots follow the threads' own

class CallScope {
public:
    CallScope(CallSlot& slot, const char* what) : m_slot(slot) {
        m_slot.what.store(what);
        m_slot.since.store(NowUs());
    }
    ~CallScope() {
        m_slot.since.store(0);
        g_progress.fetch_add(1, std::memory_order_relaxed);
    }

private:
    CallSlot& m_slot;
};

void DumpAllStacks() {
    char command[256];
    std::snprintf(command, sizeof command,
                  "gdb -batch -nx -p %d -ex 'set pagination off' -ex 'thread apply all bt' 1>&2 2>/dev/null",
                  static_cast<int>(getpid()));
    if (std::system(command) != 0) std::fprintf(stderr, "(could not attach gdb for the thread stacks)\n");
}

void WatchdogProc() {
    std::uint64_t lastProgress = g_progress.load();
    int64 lastProgressAt = NowUs();
    while (!g_watchdogQuit.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const int64 now = NowUs();
        const std::uint64_t progress = g_progress.load();
        if (progress != lastProgress) {
            lastProgress = progress;
            lastProgressAt = now;
        }
        std::string stuck;
        for (std::size_t i = 0; i < g_slots.size(); ++i) {
            const int64 since = g_slots[i]->since.load();
            if (since != 0 && now - since > kStallLimitUs)
                stuck = "thread " + std::to_string(i) + " stuck in " + g_slots[i]->what.load() + " for " +
                        std::to_string((now - since) / 1000000) + " s";
        }
        if (stuck.empty() && now - lastProgressAt > kStallLimitUs) stuck = "no progress for 30 s";
        if (!stuck.empty()) {
            Fail("deadlock: " + stuck + "; stacks of every thread follow");
            DumpAllStacks();
            std::fprintf(stderr, "STORM ABORTED (seed %llu)\n", static_cast<unsigned long long>(g_options.seed));
            std::fflush(stderr);
            std::abort();
        }
    }
}

// --- engines --------------------------------------------------------------

class Rng {
public:
    explicit Rng(std::uint64_t seed) : m_rng(seed) {}
    int64 Uniform(int64 lo, int64 hi) { return std::uniform_int_distribution<int64>(lo, hi)(m_rng); }
    bool Chance(int permille) { return Uniform(0, 999) < permille; }
    std::uint64_t Next() { return m_rng(); }
    template <class T>
    T& Pick(std::vector<T>& v) { return v[static_cast<std::size_t>(Uniform(0, static_cast<int64>(v.size()) - 1))]; }

private:
    std::mt19937_64 m_rng;
};

FaultPlan DrawPlan(Rng& rng, std::initializer_list<FaultKind> kinds) {
    FaultPlan plan;
    plan.seed = rng.Next();
    if (!g_options.faults) return plan;
    static const int kRates[] = {5, 20, 60, 150};
    plan.permille = kRates[rng.Uniform(0, 3)];
    for (FaultKind kind : kinds) plan.enabled[kind] = rng.Chance(350);
    return plan;
}

struct EngineRecord final : ReentryTarget {
    explicit EngineRecord(int id) : id(id) {}
    // A host callback of this engine's objects, on the engine's thread.
    void Reenter(const char* site) override;
    const int id;
    ReentryLink link;                   // to this record, for its objects' callbacks; empty without --reentry
    boost::intrusive_ptr<P::IPlayerSystem> system;
    boost::intrusive_ptr<P::IPlayerCore> core;
    boost::intrusive_ptr<P::IPlayerControl> control;
    P::PlayerCoreImpl* impl = nullptr;  // the engine behind core, for its ...Sync operations
    CheckingObserver primary;           // subscribed first and never unsubscribed
    std::vector<std::unique_ptr<NoisyObserver>> noisy;  // fixed after creation

    std::shared_mutex use;       // shared by each command, exclusive for the release
    bool retired = false;        // guarded by use (written exclusively)
    // A release from a callback keeps one reference here for the reaper
    // (or none, when the callback dropped the last one); written under use.
    boost::intrusive_ptr<P::IPlayerCore> reaperKeep;

    // Everything made for this engine, kept until the engine is gone.
    std::mutex objectsMutex;
    std::vector<boost::intrusive_ptr<FaultVideoStream>> videoStreams;      // objectsMutex
    std::vector<boost::intrusive_ptr<FaultAudioStream>> audioStreams;      // objectsMutex
    std::vector<boost::intrusive_ptr<FaultVideoRenderer>> videoRenderers;  // objectsMutex
    std::vector<boost::intrusive_ptr<FaultAudioRenderer>> audioRenderers;  // objectsMutex
};

std::mutex g_poolMutex;
std::vector<std::shared_ptr<EngineRecord>> g_pool;  // g_poolMutex
std::atomic<int> g_nextEngineId{0};

std::shared_ptr<EngineRecord> CreateEngine(Rng& rng) {
    auto rec = std::make_shared<EngineRecord>(g_nextEngineId.fetch_add(1));
    if (g_options.reentry) rec->link = std::weak_ptr<ReentryTarget>(rec);
    rec->system = P::CreateRTPlayerSystem();
    rec->core = rec->system->GetPlayerCore();
    rec->control = rec->system->GetPlayerControl();
    rec->impl = static_cast<P::PlayerCoreImpl*>(rec->core.get());
    rec->system->GetEventSender().Subscribe(&rec->primary);
    for (int i = 0; i < 3; ++i)
        rec->noisy.push_back(
            std::make_unique<NoisyObserver>(DrawPlan(rng, {kSlowObserver, kThrowingObserver}), rec->link));
    if (rng.Chance(500)) rec->system->GetEventSender().Subscribe(rec->noisy[0].get());
    g_enginesCreated.fetch_add(1);
    return rec;
}

template <class T, class Make>
boost::intrusive_ptr<T> MakeOrReuse(EngineRecord& rec, std::vector<boost::intrusive_ptr<T>>& list, Rng& rng,
                                    Make make) {
    {
        std::lock_guard<std::mutex> lock(rec.objectsMutex);
        if (list.size() >= kMaxObjectsPerKind || (!list.empty() && rng.Chance(300))) return rng.Pick(list);
    }
    boost::intrusive_ptr<T> made = make();
    std::lock_guard<std::mutex> lock(rec.objectsMutex);
    list.push_back(made);
    return made;
}

boost::intrusive_ptr<FaultVideoStream> VideoStream(EngineRecord& rec, Rng& rng) {
    if (rng.Chance(80)) return nullptr;
    return MakeOrReuse(rec, rec.videoStreams, rng, [&rng] {
        static const boost::rational<int64> kRates[] = {{25, 1}, {30000, 1001}, {50, 1}, {10, 1}, {400, 1}};
        const boost::rational<int64> rate = kRates[rng.Uniform(0, 4)];
        const int64 frames = rng.Chance(50) ? 0 : rng.Uniform(1, 90);
        FaultPlan plan = DrawPlan(rng, {kThrowRead, kThrowSeek, kThrowCompleteSeek, kThrowFormat, kThrowDuration,
                                        kNoTimePosition, kNoTimeDuration, kNegativeFrameTime, kZeroLengthFrame,
                                        kNonMonotonicFrame});
        if (g_options.faults && rng.Chance(100))
            plan.enabled[rng.Chance(500) ? kZeroFrameRate : kNegativeDenominator] = true;
        return boost::intrusive_ptr<FaultVideoStream>(
            new FaultVideoStream(new S::SyntheticVideoStream(32, 24, rate, frames), plan));
    });
}

boost::intrusive_ptr<FaultAudioStream> AudioStream(EngineRecord& rec, Rng& rng) {
    if (rng.Chance(80)) return nullptr;
    return MakeOrReuse(rec, rec.audioStreams, rng, [&rng, &rec] {
        const int64 duration = rng.Chance(50) ? 0 : rng.Uniform(1000, 3000000);
        const unsigned block = static_cast<unsigned>(rng.Uniform(64, 2048));
        FaultPlan plan = DrawPlan(rng, {kThrowRead, kThrowSeek, kThrowCompleteSeek, kThrowFormat, kThrowDuration,
                                        kNoTimePosition, kNoTimeDuration});
        return boost::intrusive_ptr<FaultAudioStream>(
            new FaultAudioStream(new S::SyntheticAudioStream(duration, 440.0, block), plan, rec.link));
    });
}

boost::intrusive_ptr<FaultVideoRenderer> VideoRenderer(EngineRecord& rec, Rng& rng) {
    if (rng.Chance(100)) return nullptr;
    return MakeOrReuse(rec, rec.videoRenderers, rng, [&rng, &rec] {
        return boost::intrusive_ptr<FaultVideoRenderer>(
            new FaultVideoRenderer(DrawPlan(rng, {kSlowRenderer}), rec.link));
    });
}

boost::intrusive_ptr<FaultAudioRenderer> AudioRenderer(EngineRecord& rec, Rng& rng) {
    if (rng.Chance(150)) return nullptr;
    return MakeOrReuse(rec, rec.audioRenderers, rng, [&rng, &rec] {
        FaultPlan plan = DrawPlan(rng, {kSlowRenderer, kStartFails});
        if (g_options.faults) {
            const int64 mode = rng.Uniform(0, 99);
            if (mode < 15)
                plan.enabled[kNeverReady] = true;
            else if (mode < 40)
                plan.enabled[kLateReady] = true;
        }
        return boost::intrusive_ptr<FaultAudioRenderer>(new FaultAudioRenderer(plan, rec.link));
    });
}

boost::intrusive_ptr<Tavrix::Proc::IDataVideo> StillImage(EngineRecord& rec, Rng& rng) {
    boost::intrusive_ptr<FaultVideoStream> stream = VideoStream(rec, rng);
    if (!stream) return nullptr;
    return stream->MakeStill(rng.Uniform(0, 20));
}

int64 RandomPosition(Rng& rng) {
    switch (rng.Uniform(0, 9)) {
        case 0: return NoTime;
        case 1: return -rng.Uniform(1, 5000000);
        case 2: return rng.Uniform(3000000, 100000000);
        case 3: return 0;
        default: return rng.Uniform(0, 3000000);
    }
}

// The engine record whose use lock this thread holds (shared for a command,
// exclusively for a release), so that a callback on this thread neither locks
// it again nor releases it.
thread_local EngineRecord* t_held = nullptr;

class HeldScope {
public:
    explicit HeldScope(EngineRecord* rec) : m_prev(t_held) { t_held = rec; }
    ~HeldScope() { t_held = m_prev; }
    HeldScope(const HeldScope&) = delete;
    HeldScope& operator=(const HeldScope&) = delete;

private:
    EngineRecord* m_prev;
};

// Drops the host's three references in random order. The system's release
// shuts the engine down, whenever it comes.
void DropReferences(EngineRecord& rec, Rng& rng) {
    const int64 order = rng.Uniform(0, 2);
    if (order == 0) { rec.system.reset(); rec.core.reset(); rec.control.reset(); }
    if (order == 1) { rec.control.reset(); rec.system.reset(); rec.core.reset(); }
    if (order == 2) { rec.core.reset(); rec.control.reset(); rec.system.reset(); }
}

// After the host's references are gone: detaches the audio renderers and,
// with keep (the one reference left), checks that the engine shut down with
// the status it published last and that keep is the last reference, then
// destroys the engine.
void FinishRelease(EngineRecord& rec, boost::intrusive_ptr<P::IPlayerCore> keep, P::PlayerCoreImpl* impl,
                   CallSlot& slot) {
    {
        CallScope scope(slot, "detaching the audio renderers");
        std::lock_guard<std::mutex> lock(rec.objectsMutex);
        for (auto& renderer : rec.audioRenderers) renderer->DetachFromEngine();
    }
    if (!keep) return;
    {
        CallScope scope(slot, "waiting for the engine's last reference");
        const int64 start = NowUs();
        while (keep->GetRefCount() != 1) {
            if (NowUs() - start > kStallLimitUs) {
                Fail("engine " + std::to_string(rec.id) + " leaked: " + std::to_string(keep->GetRefCount() - 1) +
                     " references besides the host's last one");
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Shut down: nothing publishes any more, so the stored status must be
    // the one the first observer was told last.
    const int published = rec.primary.LastStatus();
    const int stored = impl->GetStatus();
    if (published >= 0 ? stored != published : stored != P::IPlayerControl::Stopped)
        Fail("engine " + std::to_string(rec.id) + ": GetStatus " + std::to_string(stored) +
             " differs from the last published status " + std::to_string(published));
    if (rec.primary.Violated()) Fail("engine " + std::to_string(rec.id) + ": " + rec.primary.Violation());
    if (keep->GetRefCount() == 1) g_enginesDestroyed.fetch_add(1);
    {
        CallScope scope(slot, "destroying the engine");
        keep.reset();
    }
}

// Releases an engine the caller has taken out of the pool: the references in
// random order, then checks that the engine and everything it held is gone.
void ReleaseEngine(std::shared_ptr<EngineRecord> rec, Rng& rng, CallSlot& slot) {
    std::unique_lock<std::shared_mutex> exclusive(rec->use);
    HeldScope held(rec.get());
    rec->retired = true;
    boost::intrusive_ptr<P::IPlayerCore> keep = rec->core;  // the engine outlives its system here
    P::PlayerCoreImpl* impl = rec->impl;
    if (impl->GetStatus() == P::IPlayerControl::Playing || impl->GetStatus() == P::IPlayerControl::Starting)
        g_releasedWhilePlaying.fetch_add(1);
    {
        CallScope scope(slot, "release of the engine's references");
        DropReferences(*rec, rng);
    }
    FinishRelease(*rec, std::move(keep), impl, slot);
}

// --- commands -------------------------------------------------------------

enum Command {
    kStart, kStop, kNext, kPrev, kFirst, kLast, kDisableSync, kSetPosition, kReread,
    kSetVideo, kSetAudio, kSetStreams, kSetImage, kSetBufferSize, kSetVideoRenderer, kSetAudioRenderer,
    kSubscribe, kUnsubscribe,
    kStartSync, kStopSync, kSetVideoSync, kSetAudioSync, kSetStreamsSync, kSetImageSync, kSetPositionSync,
    kNextSync, kPrevSync, kFirstSync, kLastSync, kRereadSync,
    kGetStatus, kGetPlayPosition, kGetCurrentImage, kGetDuration, kGetOthers,
    kRelease, kCommandCount
};

const char* const kCommandNames[kCommandCount] = {
    "Start", "Stop", "GoToNextFrame", "GoToPrevFrame", "GoToFirstFrame", "GoToLastFrame", "DisableSync",
    "SetPosition", "RereadLastImageAndDisplay", "SetStream(video)", "SetStream(audio)", "SetStreams", "SetImage",
    "SetBufferSize", "SetRenderer(video)", "SetRenderer(audio)", "Subscribe", "Unsubscribe", "StartSync",
    "StopSync", "SetStreamSync(video)", "SetStreamSync(audio)", "SetStreamsSync", "SetImageSync",
    "SetPositionSync", "GoToNextFrameSync", "GoToPrevFrameSync", "GoToFirstFrameSync", "GoToLastFrameSync",
    "RereadLastImageAndDisplaySync", "GetStatus", "GetPlayPosition", "GetCurrentImage", "GetDuration",
    "GetBufferSize/GetVideoStream/GetAudioStream", "release of an engine"};

// Relative weights of the commands.
const int kWeights[kCommandCount] = {
    40, 25, 8, 6, 4, 4, 6, 14, 5,   // transport
    8, 8, 8, 3, 5, 5, 6,            // setup
    4, 4,                           // subscription
    8, 6, 3, 3, 3, 2, 5, 3, 2, 2, 2, 2,  // ...Sync
    10, 10, 6, 6, 3,                // queries
    1};

std::atomic<std::uint64_t> g_commandCounts[kCommandCount];

Command DrawCommand(Rng& rng) {
    static const int total = [] {
        int t = 0;
        for (int w : kWeights) t += w;
        return t;
    }();
    int r = static_cast<int>(rng.Uniform(0, total - 1));
    for (int c = 0; c < kCommandCount; ++c) {
        if (r < kWeights[c]) return static_cast<Command>(c);
        r -= kWeights[c];
    }
    return kGetStatus;
}

void Issue(EngineRecord& rec, Command command, Rng& rng) {
    P::IPlayerCore& core = *rec.core;
    P::IPlayerControl& control = *rec.control;
    P::PlayerCoreImpl& impl = *rec.impl;
    switch (command) {
        case kStart: control.Start(); break;
        case kStop: control.Stop(); break;
        case kNext: control.GoToNextFrame(); break;
        case kPrev: control.GoToPrevFrame(); break;
        case kFirst: control.GoToFirstFrame(); break;
        case kLast: control.GoToLastFrame(); break;
        case kDisableSync: control.DisableSync(rng.Chance(300)); break;
        case kSetPosition: control.SetPosition(RandomPosition(rng)); break;
        case kReread: control.RereadLastImageAndDisplay(); break;
        case kSetVideo: core.SetStream(boost::intrusive_ptr<Tavrix::Proc::IStreamVideo>(VideoStream(rec, rng))); break;
        case kSetAudio: core.SetStream(boost::intrusive_ptr<Tavrix::Proc::IStreamAudio>(AudioStream(rec, rng))); break;
        case kSetStreams: core.SetStreams(VideoStream(rec, rng), AudioStream(rec, rng)); break;
        case kSetImage: core.SetImage(StillImage(rec, rng)); break;
        case kSetBufferSize: core.SetBufferSize(static_cast<unsigned>(rng.Chance(300) ? 0 : rng.Uniform(1, 12))); break;
        case kSetVideoRenderer:
            core.SetRenderer(boost::intrusive_ptr<P::IVideoRenderer>(VideoRenderer(rec, rng)));
            break;
        case kSetAudioRenderer:
            core.SetRenderer(boost::intrusive_ptr<P::IAudioRenderer>(AudioRenderer(rec, rng)));
            break;
        case kSubscribe: rec.system->GetEventSender().Subscribe(rng.Pick(rec.noisy).get()); break;
        case kUnsubscribe: rec.system->GetEventSender().Unsubscribe(rng.Pick(rec.noisy).get()); break;
        case kStartSync: impl.StartSync(); break;
        case kStopSync: impl.StopSync(); break;
        case kSetVideoSync:
            impl.SetStreamSync(boost::intrusive_ptr<Tavrix::Proc::IStreamVideo>(VideoStream(rec, rng)));
            break;
        case kSetAudioSync:
            impl.SetStreamSync(boost::intrusive_ptr<Tavrix::Proc::IStreamAudio>(AudioStream(rec, rng)));
            break;
        case kSetStreamsSync: impl.SetStreamsSync(VideoStream(rec, rng), AudioStream(rec, rng)); break;
        case kSetImageSync: impl.SetImageSync(StillImage(rec, rng)); break;
        case kSetPositionSync: impl.SetPositionSync(RandomPosition(rng)); break;
        case kNextSync: impl.GoToNextFrameSync(); break;
        case kPrevSync: impl.GoToPrevFrameSync(); break;
        case kFirstSync: impl.GoToFirstFrameSync(); break;
        case kLastSync: impl.GoToLastFrameSync(); break;
        case kRereadSync: impl.RereadLastImageAndDisplaySync(); break;
        case kGetStatus: (void)impl.GetStatus(); break;
        case kGetPlayPosition: (void)impl.GetPlayPosition(); break;
        case kGetCurrentImage: (void)impl.GetCurrentImage(); break;
        case kGetDuration: (void)impl.GetDuration(); break;
        case kGetOthers:
            (void)impl.GetBufferSize();
            (void)impl.GetVideoStream();
            (void)impl.GetAudioStream();
            break;
        case kRelease:
        case kCommandCount: break;
    }
}

// --- re-entry -------------------------------------------------------------

// Engines released from callbacks, for the reaper; and those whose last
// reference a callback dropped, kept until every engine thread has ended
// (their observers and renderers must outlive the engine's teardown).
std::mutex g_reaperMutex;
std::condition_variable g_reaperWake;
std::deque<std::shared_ptr<EngineRecord>> g_reaperQueue;  // g_reaperMutex
std::vector<std::shared_ptr<EngineRecord>> g_parked;      // g_reaperMutex
bool g_reaperQuit = false;                                // g_reaperMutex

// A watchdog slot for one callback on an engine thread, when one is free.
class CallbackScope {
public:
    explicit CallbackScope(const char* what) {
        for (std::size_t i = g_firstCallbackSlot; i < g_slots.size(); ++i) {
            bool expected = false;
            if (g_slots[i]->busy.compare_exchange_strong(expected, true)) {
                m_slot = g_slots[i].get();
                m_scope.emplace(*m_slot, what);
                return;
            }
        }
    }
    ~CallbackScope() {
        m_scope.reset();
        if (m_slot) m_slot->busy.store(false);
    }
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;

private:
    CallSlot* m_slot = nullptr;
    std::optional<CallScope> m_scope;
};

Rng& CallbackRandom() {
    static std::atomic<std::uint64_t> next{0};
    thread_local Rng rng(g_options.seed * 7919ULL + 0xC0FFEEULL + next.fetch_add(1));
    return rng;
}

Command DrawReentrantCommand(Rng& rng) {
    for (;;) {
        const Command command = DrawCommand(rng);
        // The waiting operations stay with the host threads.
        if (command != kRelease && (command < kStartSync || command > kRereadSync)) return command;
    }
}

// The host's last references dropped inside a callback of this engine: half
// of the time one reference stays with the reaper, which checks the shutdown
// as a host release does; otherwise the callback drops the very last one.
void ReleaseFromCallback(EngineRecord& rec, Rng& rng) {
    if (t_held == &rec) return;  // this thread's own command holds the record
    std::unique_lock<std::shared_mutex> exclusive(rec.use, std::try_to_lock);
    if (!exclusive.owns_lock() || rec.retired) return;
    std::shared_ptr<EngineRecord> self;
    {
        std::lock_guard<std::mutex> lock(g_poolMutex);
        for (auto& slot : g_pool)
            if (slot.get() == &rec) self = std::move(slot);
    }
    if (!self) return;
    HeldScope held(&rec);
    rec.retired = true;
    const P::IPlayerControl::Statuses status = rec.impl->GetStatus();
    if (status == P::IPlayerControl::Playing || status == P::IPlayerControl::Starting)
        g_releasedWhilePlaying.fetch_add(1);
    if (rng.Chance(500)) {
        rec.reaperKeep = rec.core;
        g_callbackReleases.fetch_add(1);
    } else {
        g_callbackLastReleases.fetch_add(1);
    }
    g_commandCounts[kRelease].fetch_add(1, std::memory_order_relaxed);
    DropReferences(rec, rng);
    exclusive.unlock();
    std::lock_guard<std::mutex> lock(g_reaperMutex);
    g_reaperQueue.push_back(std::move(self));
    g_reaperWake.notify_all();
}

void EngineRecord::Reenter(const char* site) {
    if (!g_options.reentry) return;
    Rng& rng = CallbackRandom();
    if (!rng.Chance(kReentryPermille)) return;
    CallbackScope scope(site);
    if (rng.Chance(kReentryReleasePermille)) {
        ReleaseFromCallback(*this, rng);
        return;
    }
    std::shared_lock<std::shared_mutex> lock(use, std::defer_lock);
    if (t_held != this && !lock.try_lock()) return;
    if (retired) return;
    HeldScope held(this);
    const Command command = DrawReentrantCommand(rng);
    try {
        Issue(*this, command, rng);
    } catch (const std::exception&) {
    } catch (...) {
        Fail(std::string("a call of ") + kCommandNames[command] + " from inside " + site +
             " raised a foreign exception");
    }
    g_reentrantCalls.fetch_add(1, std::memory_order_relaxed);
    g_commandCounts[command].fetch_add(1, std::memory_order_relaxed);
    g_commands.fetch_add(1, std::memory_order_relaxed);
}

// Finishes the engines released from callbacks.
void ReaperProc(CallSlot& slot) {
    std::unique_lock<std::mutex> lock(g_reaperMutex);
    for (;;) {
        g_reaperWake.wait(lock, [] { return g_reaperQuit || !g_reaperQueue.empty(); });
        if (g_reaperQueue.empty()) return;
        std::shared_ptr<EngineRecord> rec = std::move(g_reaperQueue.front());
        g_reaperQueue.pop_front();
        lock.unlock();
        boost::intrusive_ptr<P::IPlayerCore> keep;
        {
            std::unique_lock<std::shared_mutex> exclusive(rec->use);
            keep = std::move(rec->reaperKeep);
        }
        const bool last = !keep;
        FinishRelease(*rec, std::move(keep), rec->impl, slot);
        lock.lock();
        if (last) g_parked.push_back(std::move(rec));
        else {
            lock.unlock();
            rec.reset();  // the engine is gone: its objects go now
            lock.lock();
        }
    }
}

void HostProc(int index) {
    Rng rng(g_options.seed * 1000003ULL + static_cast<std::uint64_t>(index) + 1);
    CallSlot& slot = *g_slots[static_cast<std::size_t>(index)];
    while (!g_stop.load()) {
        const std::size_t at = static_cast<std::size_t>(rng.Uniform(0, g_options.engines - 1));
        std::shared_ptr<EngineRecord> rec;
        {
            std::lock_guard<std::mutex> lock(g_poolMutex);
            rec = g_pool[at];
        }
        if (!rec) {
            std::shared_ptr<EngineRecord> made;
            {
                CallScope scope(slot, "creating an engine");
                made = CreateEngine(rng);
            }
            bool installed = false;
            {
                std::lock_guard<std::mutex> lock(g_poolMutex);
                if (!g_pool[at]) {
                    g_pool[at] = made;
                    installed = true;
                }
            }
            // Another thread filled the slot first: this engine goes again at once.
            if (!installed) ReleaseEngine(std::move(made), rng, slot);
            continue;
        }
        // A burst of commands on one engine, paced now and then so that it
        // gets to play between them.
        const int burst = static_cast<int>(rng.Uniform(1, 12));
        for (int i = 0; i < burst && !g_stop.load(); ++i) {
            const Command command = DrawCommand(rng);
            if (command == kRelease) {
                {
                    std::lock_guard<std::mutex> lock(g_poolMutex);
                    if (g_pool[at] != rec) break;
                    g_pool[at].reset();
                }
                g_commandCounts[kRelease].fetch_add(1);
                g_commands.fetch_add(1, std::memory_order_relaxed);
                ReleaseEngine(std::move(rec), rng, slot);
                break;
            }
            std::shared_lock<std::shared_mutex> use(rec->use, std::try_to_lock);
            if (!use.owns_lock() || rec->retired) break;
            {
                HeldScope held(rec.get());
                CallScope scope(slot, kCommandNames[command]);
                try {
                    Issue(*rec, command, rng);
                } catch (const std::exception&) {
                    // The ...Sync operations raise to a direct caller; the storm expects it.
                } catch (...) {
                    Fail(std::string("a call of ") + kCommandNames[command] + " raised a foreign exception");
                }
            }
            g_commandCounts[command].fetch_add(1, std::memory_order_relaxed);
            g_commands.fetch_add(1, std::memory_order_relaxed);
            use.unlock();
            const int64 pause = rng.Uniform(0, 99);
            if (pause >= 70)
                std::this_thread::sleep_for(std::chrono::microseconds(rng.Uniform(100, pause >= 97 ? 60000 : 3000)));
        }
    }
}

int CountThreads() {
    int n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') ++n;
        closedir(dir);
    }
    return n;
}

std::string ThreadNames() {
    std::string names;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            const std::string path = std::string("/proc/self/task/") + entry->d_name + "/comm";
            if (FILE* f = std::fopen(path.c_str(), "r")) {
                char name[64] = {};
                if (std::fgets(name, sizeof name, f)) {
                    name[std::strcspn(name, "\n")] = 0;
                    names += std::string(" ") + entry->d_name + ":" + name;
                }
                std::fclose(f);
            }
        }
        closedir(dir);
    }
    return names;
}

bool ParseOptions(int argc, char** argv) {
    g_options.seed = std::random_device()() ^ (static_cast<std::uint64_t>(std::random_device()()) << 32);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (arg == "--seed" && (v = value())) g_options.seed = std::strtoull(v, nullptr, 10);
        else if (arg == "--seconds" && (v = value())) g_options.seconds = std::atof(v);
        else if (arg == "--minutes" && (v = value())) g_options.seconds = 60.0 * std::atof(v);
        else if (arg == "--threads" && (v = value())) g_options.threads = std::max(1, std::atoi(v));
        else if (arg == "--engines" && (v = value())) g_options.engines = std::max(1, std::atoi(v));
        else if (arg == "--no-faults") g_options.faults = false;
        else if (arg == "--reentry") g_options.reentry = true;
        else {
            std::fprintf(stderr,
                         "usage: %s [--seed S] [--seconds N | --minutes N] [--threads N] [--engines N] [--no-faults]"
                         " [--reentry]\n",
                         argv[0]);
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (!ParseOptions(argc, argv)) return 2;
    // Lets the watchdog's debugger attach to this process for the stacks.
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    std::printf("storm: seed %llu, %.0f s, %d host threads, %d engines, faults %s, re-entry %s\n",
                static_cast<unsigned long long>(g_options.seed), g_options.seconds, g_options.threads,
                g_options.engines, g_options.faults ? "on" : "off", g_options.reentry ? "on" : "off");
    std::fflush(stdout);

    // Slots: one per host thread, then main, the reaper, and the callbacks'.
    for (int i = 0; i < g_options.threads + 2; ++i) g_slots.push_back(std::make_unique<CallSlot>());
    g_firstCallbackSlot = g_slots.size();
    for (int i = 0; i < kCallbackSlots; ++i) g_slots.push_back(std::make_unique<CallSlot>());
    CallSlot& mainSlot = *g_slots[static_cast<std::size_t>(g_options.threads)];
    CallSlot& reaperSlot = *g_slots[static_cast<std::size_t>(g_options.threads) + 1];
    g_pool.resize(static_cast<std::size_t>(g_options.engines));
    std::thread watchdog(WatchdogProc);
    const int baselineThreads = CountThreads();
    std::thread reaper([&reaperSlot] { ReaperProc(reaperSlot); });

    const auto start = Clock::now();
    std::vector<std::thread> hosts;
    for (int i = 0; i < g_options.threads; ++i) hosts.emplace_back(HostProc, i);
    const auto end = start + std::chrono::microseconds(static_cast<int64>(g_options.seconds * 1e6));
    while (Clock::now() < end && g_failures.load() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        g_progress.fetch_add(1);  // the main thread's own heartbeat never hides a stuck call
    }
    g_stop.store(true);
    for (auto& t : hosts) t.join();

    // Release what is left, in random order, many engines still playing.
    Rng rng(g_options.seed ^ 0x5eedULL);
    std::vector<std::shared_ptr<EngineRecord>> left;
    {
        std::lock_guard<std::mutex> lock(g_poolMutex);
        for (auto& rec : g_pool)
            if (rec) left.push_back(std::move(rec));
    }
    std::shuffle(left.begin(), left.end(), std::mt19937_64(rng.Next()));
    for (auto& rec : left) ReleaseEngine(std::move(rec), rng, mainSlot);
    left.clear();
    {
        std::lock_guard<std::mutex> lock(g_reaperMutex);
        g_reaperQuit = true;
        g_reaperWake.notify_all();
    }
    reaper.join();

    // Engines whose last reference a callback dropped: once every engine
    // thread has ended, only their audio renderers' threads (two each) are
    // left; then their records go.
    std::vector<std::shared_ptr<EngineRecord>> parked;
    {
        std::lock_guard<std::mutex> lock(g_reaperMutex);
        parked.swap(g_parked);
    }
    if (!parked.empty()) {
        int rendererThreads = 0;
        for (auto& rec : parked) rendererThreads += 2 * static_cast<int>(rec->audioRenderers.size());
        CallScope scope(mainSlot, "waiting for the engines released from callbacks to end");
        const int64 waitStart = NowUs();
        while (CountThreads() > baselineThreads + rendererThreads && NowUs() - waitStart < kStallLimitUs)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (auto& rec : parked)
            if (rec->primary.Violated()) Fail("engine " + std::to_string(rec->id) + ": " + rec->primary.Violation());
        parked.clear();
    }

    // Every engine thread, timer and renderer thread must end.
    {
        CallScope scope(mainSlot, "waiting for every engine thread to end");
        const int64 waitStart = NowUs();
        while (CountThreads() > baselineThreads && NowUs() - waitStart < kStallLimitUs)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const int threadsLeft = CountThreads() - baselineThreads;
    g_watchdogQuit.store(true);
    watchdog.join();
    if (threadsLeft > 0) Fail(std::to_string(threadsLeft) + " threads outlived their engines:" + ThreadNames());

    long leaked = 0;
    for (int k = 0; k < kLiveKindCount; ++k) {
        if (LiveCount(k) != 0) Fail(std::to_string(LiveCount(k)) + " " + LiveName(k) + " still alive");
        leaked += LiveCount(k);
    }
    const std::uint64_t created = g_enginesCreated.load(), destroyed = g_enginesDestroyed.load();
    // An engine whose last reference a callback dropped is not seen going;
    // what it held is counted above and its threads below.
    const std::uint64_t unseen = g_callbackLastReleases.load();
    leaked += static_cast<long>(created - destroyed - unseen);

    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("storm: %.1f s, %llu commands, %llu faults injected, %llu engines created, %llu destroyed "
                "(%llu released while playing or starting), %ld objects leaked, %d threads left\n",
                elapsed, static_cast<unsigned long long>(g_commands.load()),
                static_cast<unsigned long long>(TotalFaults()), static_cast<unsigned long long>(created),
                static_cast<unsigned long long>(destroyed),
                static_cast<unsigned long long>(g_releasedWhilePlaying.load()), leaked, std::max(threadsLeft, 0));
    int kindsExercised = 0;
    for (int k = 0; k < kFaultKindCount; ++k)
        if (FaultCount(k) > 0) ++kindsExercised;
    std::printf("storm: deadlocks 0, fault kinds exercised %d of %d\n", kindsExercised, kFaultKindCount);
    if (g_options.reentry)
        std::printf("re-entry: %llu calls from inside callbacks, %llu engines released from callbacks "
                    "(%llu of them with their last reference dropped there)\n",
                    static_cast<unsigned long long>(g_reentrantCalls.load()),
                    static_cast<unsigned long long>(g_callbackReleases.load() + unseen),
                    static_cast<unsigned long long>(unseen));
    std::printf("faults:");
    for (int k = 0; k < kFaultKindCount; ++k)
        std::printf("%s %s %llu", k ? "," : "", FaultName(k), static_cast<unsigned long long>(FaultCount(k)));
    std::printf("\ncommands:");
    for (int c = 0; c < kCommandCount; ++c)
        std::printf("%s %s %llu", c ? "," : "", kCommandNames[c],
                    static_cast<unsigned long long>(g_commandCounts[c].load()));
    std::printf("\n");
    if (g_failures.load() != 0) {
        std::printf("storm: FAILED with %llu failures, seed %llu\n", static_cast<unsigned long long>(g_failures.load()),
                    static_cast<unsigned long long>(g_options.seed));
        return 1;
    }
    std::printf("storm: passed, seed %llu\n", static_cast<unsigned long long>(g_options.seed));
    return 0;
}
