// SPDX-License-Identifier: MIT
// Re-entry table: for every place where the engine calls host code (observer
// deliveries, renderer calls, the audio renderer's pull thread), every public
// call a host may make from there, including dropping its last references.
// Each cell drives a playback to its callback site, makes the call from
// inside the callback, holds the callback a little longer so that the
// engine's other threads run into whatever the callback holds, and then
// checks that the callback returned, that no status was lost or out of
// order, that the engine still plays (or, after a release, that every engine
// thread ended and every object it held was let go).
//
// Every cell runs in a child process of its own (this executable again,
// filtered to the one cell), so a cell that deadlocks or crashes fails with
// its name and the threads' stacks and leaves the other cells unharmed.
//
// Threads: the test thread drives the engine and checks; the engine's
// threads run the hooks; a watchdog in the child ends a hung cell.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/exception/diagnostic_information.hpp>

#include "Engine/Core/PlayerCore.h"
#include "Engine/Errors/PlayerException.h"
#include "fixture/Fixture.h"
#include "player/Player.h"
#include "reentry_support.h"

extern char** environ;

namespace Tavrix {
namespace Player {
namespace Testing {
namespace Reentry {
namespace {

using Status = IPlayerControl::Statuses;
using std::chrono::milliseconds;

// Sanitizer builds run several times slower; every guard grows with them.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int kSlow = 4;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr int kSlow = 4;
#else
constexpr int kSlow = 1;
#endif
#else
constexpr int kSlow = 1;
#endif

// Guards only: a healthy cell takes a fraction of a second.
const milliseconds kReach{5000 * kSlow};     // until the callback site is reached
const milliseconds kReturn{5000 * kSlow};    // until the callback has returned
const milliseconds kStatus{5000 * kSlow};    // until an expected status arrives
const milliseconds kCellLimit{40000 * kSlow};  // the whole cell, in the child
constexpr int64 kFrame = 10000;              // 10 ms frames and audio blocks
constexpr char kChildVariable[] = "TAVRIX_REENTRY_CELL";

// --- the table ---------------------------------------------------------------

enum class Site {
    StatusStarting, StatusPlaying, StatusStopping, StatusStopped, StatusEndOfStream, StatusVideoStreamSet,
    StatusAudioStreamSet, Position, Error, RenderPresentation, RenderSeek, RenderStep, RenderPrevFrame,
    RenderReread, SetImageSize, AudioPull, AudioFormat, ReadyForUse, Initialize, StartPlayback, StopPlayback,
    Count_
};

const char* SiteName(Site site) {
    static const char* const names[] = {
        "StatusStarting", "StatusPlaying", "StatusStopping", "StatusStopped", "StatusEndOfStream",
        "StatusVideoStreamSet", "StatusAudioStreamSet", "OnPositionChanged", "OnError", "RenderOnPresentation",
        "RenderInSeek", "RenderInStep", "RenderInPrevFrame", "RenderInReread", "SetImageSize", "AudioPull",
        "AudioFormatQuery", "ReadyForUse", "Initialize", "StartPlayback", "StopPlayback"};
    return names[static_cast<int>(site)];
}

enum class Call {
    // queries
    GetStatus, GetPlayPosition, GetDuration, GetCurrentImage, GetBufferSize, GetVideoStream, GetAudioStream,
    // asynchronous commands
    SetPosition, Start, Stop, GoToNextFrame, GoToPrevFrame, GoToFirstFrame, GoToLastFrame, SetStreamVideo,
    SetStreamAudio, SetStreams, SetImage, Reread,
    // immediate setters
    SetBufferSize, SetBufferSizeZero, SetRendererVideo, SetRendererAudio, DisableSync,
    // subscription
    SubscribeOther, UnsubscribeSelf, UnsubscribeOther,
    // the host's last references
    ReleaseSystemFirst, ReleaseSystemLast,
    TableCount_,
    // operations of the engine object that wait for their work (separate table)
    StartSync = TableCount_, StopSync, SetPositionSync, SetStreamSyncVideo, GoToNextFrameSync, SetImageSync,
    // the wait for the engines' teardowns, which joins and waits for engine threads
    WaitForEngineTeardowns,
    Count_
};

const char* CallName(Call call) {
    static const char* const names[] = {
        "GetStatus", "GetPlayPosition", "GetDuration", "GetCurrentImage", "GetBufferSize", "GetVideoStream",
        "GetAudioStream", "SetPosition", "Start", "Stop", "GoToNextFrame", "GoToPrevFrame", "GoToFirstFrame",
        "GoToLastFrame", "SetStreamVideo", "SetStreamAudio", "SetStreams", "SetImage", "Reread", "SetBufferSize",
        "SetBufferSizeZero", "SetRendererVideo", "SetRendererAudio", "DisableSync", "SubscribeOther",
        "UnsubscribeSelf", "UnsubscribeOther", "ReleaseSystemFirst", "ReleaseSystemLast", "StartSync", "StopSync",
        "SetPositionSync", "SetStreamSyncVideo", "GoToNextFrameSync", "SetImageSync",
        "WaitForEngineTeardowns"};
    return names[static_cast<int>(call)];
}

bool IsRelease(Call call) { return call == Call::ReleaseSystemFirst || call == Call::ReleaseSystemLast; }

// What a waiting operation called from the site must do.
enum class SyncExpect {
    None,            // a table cell: the call is not a waiting operation
    Raises,          // it would wait for the very thread it runs on: PlayerException
    ReturnsOrRaises  // either, but never hang and never another exception
};

struct Cell {
    Site site;
    Call call;
    SyncExpect expect = SyncExpect::None;
};

std::string CellName(const Cell& cell) { return std::string(SiteName(cell.site)) + "_" + CallName(cell.call); }

void PrintTo(const Cell& cell, std::ostream* os) { *os << CellName(cell); }

std::vector<Cell> TableCells() {
    std::vector<Cell> cells;
    for (int s = 0; s < static_cast<int>(Site::Count_); ++s)
        for (int c = 0; c < static_cast<int>(Call::TableCount_); ++c)
            cells.push_back({static_cast<Site>(s), static_cast<Call>(c)});
    return cells;
}

std::vector<Cell> SyncCells() {
    return {
        // The position timer's own delivery: stopping deletes that very timer.
        {Site::Position, Call::StopSync, SyncExpect::Raises},
        {Site::Position, Call::SetStreamSyncVideo, SyncExpect::Raises},
        {Site::Position, Call::SetImageSync, SyncExpect::Raises},
        // The presentation thread's own pass: a stop or a seek ends or suspends that very thread.
        {Site::RenderPresentation, Call::StopSync, SyncExpect::Raises},
        {Site::RenderPresentation, Call::SetPositionSync, SyncExpect::Raises},
        {Site::RenderPresentation, Call::SetStreamSyncVideo, SyncExpect::Raises},
        // The audio renderer's pull: nothing waits for the pull thread itself.
        {Site::AudioPull, Call::StopSync, SyncExpect::ReturnsOrRaises},
        {Site::AudioPull, Call::SetPositionSync, SyncExpect::ReturnsOrRaises},
        {Site::ReadyForUse, Call::StopSync, SyncExpect::ReturnsOrRaises},
        // The job worker runs every waiting operation itself: these simply work.
        {Site::StatusStopped, Call::StartSync, SyncExpect::ReturnsOrRaises},
        {Site::RenderStep, Call::GoToNextFrameSync, SyncExpect::ReturnsOrRaises},
        // A teardown waits for the job worker and joins the engine's other
        // threads: the wait for it raises on each of them.
        {Site::Position, Call::WaitForEngineTeardowns, SyncExpect::Raises},
        {Site::RenderPresentation, Call::WaitForEngineTeardowns, SyncExpect::Raises},
        {Site::StatusStopped, Call::WaitForEngineTeardowns, SyncExpect::Raises},
        {Site::AudioPull, Call::WaitForEngineTeardowns, SyncExpect::Raises},
        {Site::ReadyForUse, Call::WaitForEngineTeardowns, SyncExpect::Raises},
    };
}

// --- the hang guard ------------------------------------------------------------

std::atomic<const char*> g_phase{"setting up"};
std::string g_cellName;  // written before the watchdog starts

void DumpStacks() {
    std::fflush(stdout);
    std::fflush(stderr);
    char command[256];
    std::snprintf(command, sizeof command,
                  "timeout 60 gdb -batch -nx -p %d -ex 'set pagination off' -ex 'thread apply all bt' 2>/dev/null",
                  static_cast<int>(getpid()));
    if (std::system(command) != 0) std::printf("(no stacks: gdb could not attach)\n");
    std::fflush(stdout);
}

// Ends the child: the cell hung at what.
[[noreturn]] void Hang(const std::string& what) {
    std::printf("REENTRY HANG in %s: %s (phase: %s); every thread's stack follows\n", g_cellName.c_str(),
                what.c_str(), g_phase.load());
    DumpStacks();
    std::printf("REENTRY HANG in %s: %s\n", g_cellName.c_str(), what.c_str());
    std::fflush(stdout);
    _exit(86);
}

class Watchdog {
public:
    Watchdog() : m_thread([this] {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_changed.wait_for(lock, kCellLimit, [this] { return m_done; }))
            Hang("the cell did not finish within " + std::to_string(kCellLimit.count() / 1000) + " s");
    }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done = true;
            m_changed.notify_all();
        }
        m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_done = false;
    std::thread m_thread;
};

// --- the playback state table --------------------------------------------------

// True when the engine may publish next right after prev (-1: nothing yet).
bool LegalTransition(int prev, Status next) {
    if (prev < 0) return true;
    switch (static_cast<Status>(prev)) {
        case IPlayerControl::Stopped:
        case IPlayerControl::EndOfStream:
        case IPlayerControl::VideoStreamSet:
        case IPlayerControl::AudioStreamSet:
            // A start, a binding, or a stop that finds output still running.
            return next == IPlayerControl::Starting || next == IPlayerControl::VideoStreamSet ||
                   next == IPlayerControl::AudioStreamSet || next == IPlayerControl::Stopping;
        case IPlayerControl::Starting:
            return next == IPlayerControl::Playing || next == IPlayerControl::Stopping ||
                   next == IPlayerControl::Stopped || next == IPlayerControl::Starting ||
                   next == IPlayerControl::VideoStreamSet || next == IPlayerControl::AudioStreamSet;
        case IPlayerControl::Playing:
            return next == IPlayerControl::Stopping || next == IPlayerControl::VideoStreamSet ||
                   next == IPlayerControl::AudioStreamSet || next == IPlayerControl::Stopped;
        case IPlayerControl::Stopping:
            return next == IPlayerControl::Stopped || next == IPlayerControl::EndOfStream;
    }
    return false;
}

std::string Describe(const StatusList& statuses) {
    std::string out;
    for (Status s : statuses) out += std::string(out.empty() ? "" : " ") + StatusName(s);
    return out.empty() ? "(none)" : out;
}

// Empty when every change in statuses is one the table allows.
std::string TableViolation(const StatusList& statuses) {
    int prev = -1;
    for (Status s : statuses) {
        if (!LegalTransition(prev, s))
            return std::string("illegal status change ") + StatusName(static_cast<Status>(prev)) + " -> " +
                   StatusName(s) + " in: " + Describe(statuses);
        prev = s;
    }
    return {};
}

// Whether want occurs in have in order (not necessarily adjacent), from index from.
bool InOrder(const StatusList& have, std::size_t from, const StatusList& want) {
    std::size_t w = 0;
    for (std::size_t i = from; i < have.size() && w < want.size(); ++i)
        if (have[i] == want[w]) ++w;
    return w == want.size();
}

// --- one host with one engine --------------------------------------------------

// The host: its references to the engine, its observers, renderers and
// streams. The references are dropped on the test thread, or by the call
// under test on the thread of the callback; never on both (the test thread
// waits until the callback has returned).
struct Host {
    // Observers first: they outlive every engine delivery.
    HookObserver checking;  // subscribed first, never unsubscribed: the record of truth
    HookObserver acting;    // the host's own observer, whose callbacks make the call
    HookObserver other;     // subscribed at the start; the call may unsubscribe it
    HookObserver extra;     // not subscribed; the call may subscribe it

    boost::intrusive_ptr<HookVideoRenderer> video = HookVideoRenderer::Create();
    boost::intrusive_ptr<PullRenderer> audio;
    boost::intrusive_ptr<ScriptedVideoStream> videoStream;
    boost::intrusive_ptr<HookAudioStream> audioStream;
    // Objects the call made, kept until the engine is gone.
    std::mutex madeMutex;
    std::vector<boost::intrusive_ptr<HookVideoRenderer>> madeVideo;  // madeMutex
    std::vector<boost::intrusive_ptr<PullRenderer>> madeAudio;       // madeMutex

    boost::intrusive_ptr<IPlayerSystem> system;
    boost::intrusive_ptr<IPlayerCore> core;
    boost::intrusive_ptr<IPlayerControl> control;
    PlayerCoreImpl* impl = nullptr;
    int baseThreads = 0;  // threads before the engine was made, the first renderer's included
    std::atomic<std::thread::id> worker{std::thread::id()};  // the job worker, from the first binding

    static boost::intrusive_ptr<ScriptedVideoStream> MakeVideo(std::size_t frames) {
        return ScriptedVideoStream::MakeUniform(frames, kFrame);
    }
    static boost::intrusive_ptr<HookAudioStream> MakeAudio(std::size_t blocks) {
        return new HookAudioStream(ScriptedAudioStream::MakeUniform(blocks, kFrame));
    }

    void Create(bool promiseReady, std::size_t frames) {
        audio = PullRenderer::Create(promiseReady);
        baseThreads = CountThreads();
        videoStream = MakeVideo(frames);
        audioStream = MakeAudio(frames);
        system = CreateRTPlayerSystem();
        core = system->GetPlayerCore();
        control = system->GetPlayerControl();
        impl = static_cast<PlayerCoreImpl*>(core.get());
        checking.SetStatusHook([this](Status s) {
            if (s == IPlayerControl::VideoStreamSet && worker.load() == std::thread::id())
                worker.store(std::this_thread::get_id());
        });
        system->GetEventSender().Subscribe(&checking);
        system->GetEventSender().Subscribe(&acting);
        system->GetEventSender().Subscribe(&other);
        core->SetRenderer(boost::intrusive_ptr<IVideoRenderer>(video));
        core->SetRenderer(boost::intrusive_ptr<IAudioRenderer>(audio));
    }
    void Bind() { core->SetStreams(videoStream, audioStream); }
    // Reads the host's pointers before the binding is queued: from then on
    // a callback on an engine thread may release them (the Release* calls).
    void Play() {
        const boost::intrusive_ptr<IPlayerControl> player = control;
        Bind();
        player->Start();
    }
    bool OnWorker() const { return std::this_thread::get_id() == worker.load(); }

    std::vector<boost::intrusive_ptr<PullRenderer>> AudioRenderers() {
        std::lock_guard<std::mutex> lock(madeMutex);
        std::vector<boost::intrusive_ptr<PullRenderer>> all = madeAudio;
        all.push_back(audio);
        return all;
    }
};

// Waits a little inside a callback: long enough for the engine's other
// threads to reach whatever the callback's thread holds.
void HoldCallback(milliseconds how) {
    std::mutex m;
    std::condition_variable never;
    std::unique_lock<std::mutex> lock(m);
    never.wait_for(lock, how, [] { return false; });
}

// The outcome of a waiting operation called from a callback.
struct SyncOutcome {
    bool returned = false;
    bool raisedPlayerException = false;
    std::string other;  // another exception's text
};

// Makes the call under test from inside the callback.
void MakeCall(Host& host, Call call, SyncOutcome& outcome) {
    IPlayerCore& core = *host.core;
    IPlayerControl& control = *host.control;
    PlayerCoreImpl& impl = *host.impl;
    auto& sender = host.system->GetEventSender();
    switch (call) {
        case Call::GetStatus: (void)impl.GetStatus(); break;
        case Call::GetPlayPosition: (void)impl.GetPlayPosition(); break;
        case Call::GetDuration: (void)impl.GetDuration(); break;
        case Call::GetCurrentImage: (void)impl.GetCurrentImage(); break;
        case Call::GetBufferSize: (void)impl.GetBufferSize(); break;
        case Call::GetVideoStream: (void)impl.GetVideoStream(); break;
        case Call::GetAudioStream: (void)impl.GetAudioStream(); break;
        case Call::SetPosition: control.SetPosition(3 * kFrame * 10); break;
        case Call::Start: control.Start(); break;
        case Call::Stop: control.Stop(); break;
        case Call::GoToNextFrame: control.GoToNextFrame(); break;
        case Call::GoToPrevFrame: control.GoToPrevFrame(); break;
        case Call::GoToFirstFrame: control.GoToFirstFrame(); break;
        case Call::GoToLastFrame: control.GoToLastFrame(); break;
        case Call::SetStreamVideo: core.SetStream(boost::intrusive_ptr<Tavrix::Proc::IStreamVideo>(Host::MakeVideo(60))); break;
        case Call::SetStreamAudio: core.SetStream(boost::intrusive_ptr<Tavrix::Proc::IStreamAudio>(Host::MakeAudio(60))); break;
        case Call::SetStreams: core.SetStreams(Host::MakeVideo(60), Host::MakeAudio(60)); break;
        case Call::SetImage: core.SetImage(ScriptedFrame::Make(0, 40000, 7, -1, 640, 480)); break;
        case Call::Reread: control.RereadLastImageAndDisplay(); break;
        case Call::SetBufferSize: core.SetBufferSize(3); break;
        case Call::SetBufferSizeZero: core.SetBufferSize(0); break;
        case Call::SetRendererVideo: {
            boost::intrusive_ptr<HookVideoRenderer> made = HookVideoRenderer::Create();
            {
                std::lock_guard<std::mutex> lock(host.madeMutex);
                host.madeVideo.push_back(made);
            }
            core.SetRenderer(boost::intrusive_ptr<IVideoRenderer>(made));
            break;
        }
        case Call::SetRendererAudio: {
            boost::intrusive_ptr<PullRenderer> made = PullRenderer::Create(true);
            {
                std::lock_guard<std::mutex> lock(host.madeMutex);
                host.madeAudio.push_back(made);
            }
            core.SetRenderer(boost::intrusive_ptr<IAudioRenderer>(made));
            break;
        }
        case Call::DisableSync: control.DisableSync(true); break;
        case Call::SubscribeOther: sender.Subscribe(&host.extra); break;
        case Call::UnsubscribeSelf:
            sender.Unsubscribe(&host.acting);
            host.acting.MarkUnsubscribed();
            break;
        case Call::UnsubscribeOther:
            sender.Unsubscribe(&host.other);
            // No delivery to it may still run once Unsubscribe has returned.
            if (host.other.InDelivery() > 0) host.other.NoteFault("a delivery still ran when Unsubscribe returned");
            host.other.MarkUnsubscribed();
            break;
        case Call::ReleaseSystemFirst:
            host.system.reset();
            host.core.reset();
            host.control.reset();
            break;
        case Call::ReleaseSystemLast:
            host.control.reset();
            host.core.reset();
            host.system.reset();
            break;
        case Call::StartSync:
        case Call::StopSync:
        case Call::SetPositionSync:
        case Call::SetStreamSyncVideo:
        case Call::GoToNextFrameSync:
        case Call::SetImageSync:
        case Call::WaitForEngineTeardowns:
            try {
                switch (call) {
                    case Call::StartSync: impl.StartSync(); break;
                    case Call::StopSync: impl.StopSync(); break;
                    case Call::SetPositionSync: impl.SetPositionSync(3 * kFrame * 10); break;
                    case Call::SetStreamSyncVideo: impl.SetStreamSync(boost::intrusive_ptr<Tavrix::Proc::IStreamVideo>(Host::MakeVideo(60))); break;
                    case Call::GoToNextFrameSync: impl.GoToNextFrameSync(); break;
                    case Call::SetImageSync: impl.SetImageSync(ScriptedFrame::Make(0, 40000, 7, -1, 640, 480)); break;
                    case Call::WaitForEngineTeardowns: Tavrix::Player::WaitForEngineTeardowns(); break;
                    default: break;
                }
                outcome.returned = true;
            } catch (const PlayerException&) {
                outcome.raisedPlayerException = true;
            } catch (const std::exception& e) {
                outcome.other = boost::diagnostic_information(e);
            } catch (...) {
                outcome.other = "an exception of unknown type";
            }
            break;
        default:
            break;
    }
}

// --- one cell ------------------------------------------------------------------

class CellRun {
public:
    explicit CellRun(const Cell& cell) : m_cell(cell) {}

    void Run() {
        const int baselineThreads = CountThreads();
        LiveSnapshot live;
        {
            Host host;
            m_host = &host;
            Drive(host);
            if (m_fired.load()) AfterCall(host);
            Teardown(host);
            m_host = nullptr;
        }
        g_phase = "waiting for every engine thread to end";
        if (!WaitUntil([&] { return CountThreads() <= baselineThreads && CountEngineThreads() == 0; }))
            ADD_FAILURE() << "threads left after the engine was released (" << CountThreads() - baselineThreads
                          << " more than before it was made):" << ThreadNames();
        g_phase = "waiting for every object to be let go";
        if (!WaitUntil([&] { return live.Leaks().empty(); }))
            ADD_FAILURE() << "objects still alive after the engine was released: " << live.Leaks();
    }

private:
    // The hook that every site calls: the first time its condition holds,
    // the callback makes the call and is held a little.
    void Fire() {
        if (!m_armed.load() || m_fired.exchange(true)) return;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_changed.notify_all();
        }
        HoldCallback(milliseconds(5));
        MakeCall(*m_host, m_cell.call, m_outcome);
        HoldCallback(milliseconds(20));
        std::lock_guard<std::mutex> lock(m_mutex);
        m_returned = true;
        m_changed.notify_all();
    }

    void Arm() { m_armed.store(true); }

    // Installs the site's hook and drives the playback until it fires.
    void Drive(Host& host) {
        const Site site = m_cell.site;
        const bool promiseReady = site != Site::StatusPlaying;
        host.Create(promiseReady, site == Site::StatusEndOfStream ? 20 : 100);
        auto onStatus = [&host, this](Status want, bool onPullThread) {
            host.acting.SetStatusHook([this, want, onPullThread](Status s) {
                if (s == want && OnPullThread() == onPullThread) Fire();
            });
        };
        auto waitPlaying = [&]() {
            g_phase = "waiting for Playing before the site";
            if (host.checking.WaitForStatus(IPlayerControl::Playing, 0, kStatus) < 0)
                Hang("the playback never reached Playing; statuses: " + Describe(host.checking.Statuses()));
        };
        g_phase = "driving the playback to the site";
        switch (site) {
            case Site::StatusStarting: onStatus(IPlayerControl::Starting, false); Arm(); host.Play(); break;
            case Site::StatusPlaying: onStatus(IPlayerControl::Playing, false); Arm(); host.Play(); break;
            case Site::StatusStopping:
            case Site::StatusStopped:
                onStatus(site == Site::StatusStopping ? IPlayerControl::Stopping : IPlayerControl::Stopped, false);
                host.Play();
                waitPlaying();
                Arm();
                host.control->Stop();
                break;
            case Site::StatusEndOfStream: onStatus(IPlayerControl::EndOfStream, false); Arm(); host.Play(); break;
            case Site::StatusVideoStreamSet: onStatus(IPlayerControl::VideoStreamSet, false); Arm(); host.Play(); break;
            case Site::StatusAudioStreamSet: onStatus(IPlayerControl::AudioStreamSet, false); Arm(); host.Play(); break;
            case Site::Position:
                host.acting.SetPositionHook([&host, this](int64) {
                    if (!host.OnWorker()) Fire();
                });
                host.Play();
                waitPlaying();
                Arm();
                break;
            case Site::Error:
                host.videoStream->FailAt(StreamOp::Read, 6);
                host.acting.SetErrorHook([this](const PlayerErrorReport&) { Fire(); });
                Arm();
                host.Play();
                break;
            case Site::RenderPresentation:
                host.video->SetRenderHook([&host, this] {
                    if (!host.OnWorker()) Fire();
                });
                host.Play();
                waitPlaying();
                Arm();
                break;
            case Site::RenderSeek:
            case Site::RenderStep:
            case Site::RenderPrevFrame:
                host.video->SetRenderHook([&host, this] {
                    if (host.OnWorker()) Fire();
                });
                host.Play();
                waitPlaying();
                if (!host.video->WaitForRenders(5, kStatus)) Hang("the presentation thread shows no frames");
                Arm();
                if (site == Site::RenderSeek) host.control->SetPosition(50 * kFrame);
                if (site == Site::RenderStep) host.control->GoToNextFrame();
                if (site == Site::RenderPrevFrame) host.control->GoToPrevFrame();
                break;
            case Site::RenderReread: {
                host.video->SetRenderHook([&host, this] {
                    if (host.OnWorker()) Fire();
                });
                host.Play();
                waitPlaying();
                if (!host.video->WaitForRenders(3, kStatus)) Hang("the presentation thread shows no frames");
                const std::size_t from = host.checking.StatusCount();
                host.control->Stop();
                if (host.checking.WaitForStatus(IPlayerControl::Stopped, from, kStatus) < 0)
                    Hang("the pause before the reread never ended");
                Arm();
                host.control->RereadLastImageAndDisplay();
                break;
            }
            case Site::SetImageSize: host.video->SetImageSizeHook([this] { Fire(); }); Arm(); host.Play(); break;
            case Site::AudioPull:
                host.audioStream->SetPullHook([this] { Fire(); });
                host.Play();
                waitPlaying();
                Arm();
                break;
            case Site::AudioFormat: host.audioStream->SetFormatHook([this] { Fire(); }); Arm(); host.Play(); break;
            case Site::ReadyForUse: onStatus(IPlayerControl::Playing, true); Arm(); host.Play(); break;
            case Site::Initialize: host.audio->SetInitializeHook([this] { Fire(); }); Arm(); host.Play(); break;
            case Site::StartPlayback: host.audio->SetStartHook([this] { Fire(); }); Arm(); host.Play(); break;
            case Site::StopPlayback:
                host.audio->SetStopHook([this] { Fire(); });
                host.Play();
                waitPlaying();
                Arm();
                host.control->Stop();
                break;
            case Site::Count_: break;
        }
        g_phase = "waiting for the callback site";
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_changed.wait_for(lock, kReach, [this] { return m_fired.load(); });
        }
        if (!m_fired.load()) {
            ADD_FAILURE() << "the callback site was never reached; statuses: "
                          << Describe(host.checking.Statuses());
            return;
        }
        g_phase = "waiting for the callback to return";
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_changed.wait_for(lock, kReturn, [this] { return m_returned; }))
            Hang(std::string("the callback did not return: ") + CallName(m_cell.call) + " inside " +
                 SiteName(m_cell.site) + " waits");
    }

    void CheckSyncOutcome() {
        if (m_cell.expect == SyncExpect::None) return;
        EXPECT_TRUE(m_outcome.other.empty()) << CallName(m_cell.call) << " raised something other than "
                                             << "PlayerException: " << m_outcome.other;
        if (m_cell.expect == SyncExpect::Raises) {
            EXPECT_TRUE(m_outcome.raisedPlayerException)
                << CallName(m_cell.call) << " inside " << SiteName(m_cell.site)
                << " would wait for its own thread and should raise PlayerException, but "
                << (m_outcome.returned ? "it returned" : "it did not");
        }
    }

    // After the callback returned: the engine still plays, or it is gone.
    void AfterCall(Host& host) {
        CheckSyncOutcome();
        if (m_cell.call == Call::SetRendererAudio) {
            // The replaced renderer must be stopped: it would go on pulling
            // from the engine while the engine reports whatever it reports.
            g_phase = "waiting for the replaced audio renderer to stop";
            if (!WaitUntil([&] { return !host.audio->IsPlaying(); }))
                ADD_FAILURE() << "the audio renderer replaced inside " << SiteName(m_cell.site)
                              << " still plays (pulled " << host.audio->Pulls() << " blocks)";
        }
        if (IsRelease(m_cell.call)) return;

        // The engine still works: bind fresh media and play it.
        g_phase = "checking that the engine still plays";
        host.control->DisableSync(false);
        host.core->SetBufferSize(4);
        const std::size_t before = host.checking.StatusCount();
        host.core->SetStreams(Host::MakeVideo(300), Host::MakeAudio(300));
        host.control->Start();
        auto since = [&](long index) {
            const StatusList all = host.checking.Statuses();
            return Describe(StatusList(all.begin() + std::min<long>(index, static_cast<long>(all.size())), all.end()));
        };
        // Statuses of the playback before may still arrive until the binding.
        const long bound = host.checking.WaitForStatus(IPlayerControl::AudioStreamSet, before, kStatus);
        const long playing =
            bound < 0 ? -1 : host.checking.WaitForStatus(IPlayerControl::Playing, static_cast<std::size_t>(bound), kStatus);
        if (playing < 0) {
            // A thread stuck inside the engine is the likely cause: show them all.
            DumpStacks();
            ADD_FAILURE() << "after " << CallName(m_cell.call) << " inside " << SiteName(m_cell.site)
                          << " the engine no longer plays: a new binding and Start gave "
                          << since(static_cast<long>(before)) << "; error reports: " << host.checking.ErrorTexts() << "; audio renderer: "
                          << host.AudioRenderers().back()->Summary();
            return;
        }
        host.control->Stop();
        if (host.checking.WaitForAnyStatus({IPlayerControl::Stopped, IPlayerControl::EndOfStream},
                                           static_cast<std::size_t>(playing), kStatus) < 0)
            ADD_FAILURE() << "after " << CallName(m_cell.call) << " inside " << SiteName(m_cell.site)
                          << " a Stop no longer stops: " << since(bound);
        EXPECT_TRUE(InOrder(host.checking.Statuses(), static_cast<std::size_t>(bound),
                            {IPlayerControl::AudioStreamSet, IPlayerControl::Starting, IPlayerControl::Playing,
                             IPlayerControl::Stopping}))
            << "statuses after the new binding: " << since(bound);
    }

    void Teardown(Host& host) {
        g_phase = "releasing the engine";
        // Renderers the engine no longer uses are detached first; a replaced
        // renderer the engine failed to stop would otherwise pull from a
        // destroyed engine.
        if (m_cell.call == Call::SetRendererAudio && m_fired.load()) host.audio->Detach();
        if (!IsRelease(m_cell.call) || !m_fired.load()) {
            host.control.reset();
            host.core.reset();
            host.system.reset();
        }
        // The engine's own threads end (on whichever thread its teardown
        // runs) before the observers and renderers it calls are destroyed.
        g_phase = "waiting for the engine's threads to end";
        const int expected = host.baseThreads + static_cast<int>(host.AudioRenderers().size()) - 1;
        // By count and by name: a thread of the process that ends meanwhile
        // (a sanitizer's helper) must not hide an engine thread still running.
        if (!WaitUntil([&] { return CountThreads() <= expected && CountEngineThreads() == 0; }))
            Hang("engine threads still run after the host let the engine go (" +
                 std::to_string(CountThreads() - expected) + " left):" + ThreadNames());
        g_phase = "detaching the audio renderers";
        for (auto& renderer : host.AudioRenderers()) renderer->Detach();

        // Every status the engine published follows the table, and the host's
        // own observer was told the same (unless it unsubscribed).
        const StatusList truth = host.checking.Statuses();
        const std::string violation = TableViolation(truth);
        EXPECT_TRUE(violation.empty()) << violation;
        const StatusList seen = host.acting.Statuses();
        if (m_cell.call == Call::UnsubscribeSelf) {
            EXPECT_TRUE(seen.size() <= truth.size() && std::equal(seen.begin(), seen.end(), truth.begin()))
                << "the observer that unsubscribed saw " << Describe(seen) << " of " << Describe(truth);
        } else {
            EXPECT_EQ(Describe(seen), Describe(truth)) << "the host's observer lost or reordered statuses";
        }
        EXPECT_EQ(host.acting.LateDelivery(), "");
        EXPECT_EQ(host.other.LateDelivery(), "");
        if (IsRelease(m_cell.call) && m_fired.load() && !truth.empty()) {
            const Status last = truth.back();
            EXPECT_TRUE(last != IPlayerControl::Playing && last != IPlayerControl::Starting &&
                        last != IPlayerControl::Stopping)
                << "the engine was released inside " << SiteName(m_cell.site)
                << " but its last status says it still plays: " << Describe(truth)
                << "; threads now:" << ThreadNames();
        }
    }

    const Cell m_cell;
    Host* m_host = nullptr;
    std::atomic<bool> m_armed{false};
    std::atomic<bool> m_fired{false};
    SyncOutcome m_outcome;  // written by the callback before m_returned
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_returned = false;  // m_mutex
};

// --- running each cell in a child process ----------------------------------------

bool InChild() { return std::getenv(kChildVariable) != nullptr; }

void RunCellHere(const Cell& cell) {
    g_cellName = CellName(cell);
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    Watchdog watchdog;
    CellRun(cell).Run();
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the current test again in a child process and reports its outcome.
void RunCellInChild(const Cell& cell) {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    char outputPath[] = "/tmp/reentry-cell-XXXXXX";
    const int fd = mkstemp(outputPath);
    ASSERT_GE(fd, 0);
    close(fd);

    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.push_back(*e);
    env.push_back(std::string(kChildVariable) + "=1");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe", colour = "--gtest_color=no";
    std::vector<char*> argv{&self[0], const_cast<char*>(filter.c_str()), &colour[0], nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outputPath, O_WRONLY | O_TRUNC, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0) << "could not start the child for " << CellName(cell);

    // The child ends itself on a hang; this limit only covers a child that
    // cannot (its watchdog starved or the stack dump stuck).
    std::mutex m;
    std::condition_variable ended;
    bool done = false;
    int status = 0;
    std::thread reaper([&] {
        int s = 0;
        waitpid(pid, &s, 0);
        std::lock_guard<std::mutex> lock(m);
        status = s;
        done = true;
        ended.notify_all();
    });
    bool killed = false;
    {
        std::unique_lock<std::mutex> lock(m);
        if (!ended.wait_for(lock, kCellLimit + std::chrono::seconds(90), [&] { return done; })) {
            kill(pid, SIGKILL);
            killed = true;
        }
    }
    reaper.join();
    const std::string output = ReadFile(outputPath);
    unlink(outputPath);
    const bool passed = !killed && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
                        output.find("[  PASSED  ] 1 test") != std::string::npos;
    if (!passed) {
        std::string why = killed ? "killed after the time limit"
                          : WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status))
                                                : "exit status " + std::to_string(WEXITSTATUS(status));
        const std::size_t keep = 20000;
        ADD_FAILURE() << "cell " << CellName(cell) << " failed (" << why << "); its output:\n"
                      << (output.size() > keep ? "...\n" + output.substr(output.size() - keep) : output);
    }
}

class ReentryTable : public ::testing::TestWithParam<Cell> {};

TEST_P(ReentryTable, CallFromCallback) {
    if (InChild())
        RunCellHere(GetParam());
    else
        RunCellInChild(GetParam());
}

std::string NameOf(const ::testing::TestParamInfo<Cell>& info) { return CellName(info.param); }

INSTANTIATE_TEST_SUITE_P(Cells, ReentryTable, ::testing::ValuesIn(TableCells()), NameOf);
INSTANTIATE_TEST_SUITE_P(WaitingOperations, ReentryTable, ::testing::ValuesIn(SyncCells()), NameOf);

}  // namespace
}  // namespace Reentry
}  // namespace Testing
}  // namespace Player
}  // namespace Tavrix
