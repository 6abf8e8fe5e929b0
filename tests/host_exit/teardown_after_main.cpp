// SPDX-License-Identifier: MIT
// A host that lets go of its player from inside a callback, so that the
// engine's shutdown runs on a teardown thread, and returns from main while
// that teardown is still under way. Its observer is a static object; the
// teardown still calls it (the stop's Stopping, position report and Stopped)
// and releases the host's renderer. The process must wait for the teardown
// before it destroys the host's statics: the observer's callbacks abort once
// its destructor has run, and its destructor aborts while the teardown has
// not yet let go of the renderer.
//
// The teardown is held in the presentation thread's Render, which it joins,
// until main has returned: an exit handler registered after the hand-off
// opens the gate, so it runs at exit before any wait the library registered
// at the hand-off and before the destruction of the statics.
//
// Built against the shared library and the public headers only, as a host
// is: the exit order of a library's statics and the host's is what is
// tested. Exit status 0 when the teardown ended before the statics went.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "player/Player.h"
#include "synthetic/SyntheticVideo.h"

namespace {

using namespace Tavrix::Player;

constexpr std::chrono::seconds kGuard{20};

[[noreturn]] void Die(const char* why) {
    std::fprintf(stderr, "teardown_after_main: %s\n", why);
    std::fflush(stderr);
    std::abort();
}

// Trivially destructible, so they outlive every static below.
std::atomic<bool> g_rendererGone{false};
std::atomic<bool> g_handedOff{false};

// Opened once at exit; Render waits on it. Any thread; one mutex guards the
// flag. Constructed before the observer, so destroyed after it.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    void Open() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> lock(mutex);
        if (!changed.wait_for(lock, kGuard, [this] { return open; })) Die("the exit handler never opened the gate");
    }
} g_gate;

// Shows nothing; every Render waits for the gate. Called on the engine's
// threads; no state of its own besides the count.
class GatedRenderer final : public IVideoRenderer {
public:
    void Render(boost::intrusive_ptr<Tavrix::Proc::IDataVideo>) override { g_gate.Wait(); }
    void SetImageSize(unsigned int, unsigned int) override {}
    TAVRIX_IMPLEMENT_REFCOUNT(GatedRenderer)

private:
    ~GatedRenderer() override { g_rendererGone.store(true); }
    Tavrix::RefCountImpl m_refCount;
};

// The host's static observer. Called on the engine's threads; m_mutex guards
// the system reference it holds until it lets go of it.
class StaticObserver final : public IPlayerEventObserver {
public:
    ~StaticObserver() override {
        m_dead.store(true);
        if (g_handedOff.load() && !g_rendererGone.load())
            Die("the host's statics are being destroyed while the engine's teardown still runs");
    }
    void Hold(boost::intrusive_ptr<IPlayerSystem> system) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_system = std::move(system);
    }
    void OnStatusChanged(IPlayerControl::Statuses status) override {
        if (m_dead.load()) Die("OnStatusChanged on an observer already destroyed");
        if (status != IPlayerControl::Playing) return;
        // The last reference, let go on the job worker: the shutdown goes to
        // a teardown thread.
        boost::intrusive_ptr<IPlayerSystem> last;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            last.swap(m_system);
        }
        if (!last) return;
        last.reset();
        std::lock_guard<std::mutex> lock(m_mutex);
        g_handedOff.store(true);
        m_changed.notify_all();
    }
    void OnPositionChanged(Tavrix::int64) override {
        if (m_dead.load()) Die("OnPositionChanged on an observer already destroyed");
    }
    void OnError(const PlayerErrorReport&) override {
        if (m_dead.load()) Die("OnError on an observer already destroyed");
    }
    void WaitForHandOff() {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_changed.wait_for(lock, kGuard, [] { return g_handedOff.load(); })) Die("the player never played");
    }

private:
    std::atomic<bool> m_dead{false};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    boost::intrusive_ptr<IPlayerSystem> m_system;
} g_observer;

void OpenGateAtExit() { g_gate.Open(); }

}  // namespace

int main() {
    {
        boost::intrusive_ptr<IPlayerSystem> system = CreateRTPlayerSystem();
        system->GetEventSender().Subscribe(&g_observer);
        boost::intrusive_ptr<IPlayerCore> core = system->GetPlayerCore();
        boost::intrusive_ptr<IPlayerControl> control = system->GetPlayerControl();
        core->SetRenderer(boost::intrusive_ptr<IVideoRenderer>(new GatedRenderer()));
        core->SetStream(boost::intrusive_ptr<Tavrix::Proc::IStreamVideo>(
            new Tavrix::Synthetic::SyntheticVideoStream(64, 48, boost::rational<Tavrix::int64>(25, 1), 250)));
        // The observer holds the only reference to the system from here on;
        // core and control hold the engine object, not the system.
        g_observer.Hold(std::move(system));
        control->Start();
    }
    g_observer.WaitForHandOff();
    if (std::atexit(OpenGateAtExit) != 0) Die("atexit failed");
    return 0;
}
