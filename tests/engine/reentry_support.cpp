// SPDX-License-Identifier: MIT
#include "reentry_support.h"

#include <dirent.h>
#include <pthread.h>

#include <cstdio>
#include <cstring>

namespace Tavrix {
namespace Player {
namespace Testing {
namespace Reentry {

namespace {
// Each thread has its own copy, false until PullRenderer::ThreadProc sets it, so a stream can tell
// a read by the renderer's thread from a read by any other.
thread_local bool t_onPullThread = false;
}  // namespace

bool OnPullThread() { return t_onPullThread; }

// --- observer --------------------------------------------------------------

void HookObserver::SetStatusHook(std::function<void(IPlayerControl::Statuses)> hook) {
    // A delivery copies the hook under this lock and calls it after releasing it, so one already
    // under way may still run the old hook after the setter returns.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_statusHook = std::move(hook);
}

void HookObserver::SetPositionHook(std::function<void(int64)> hook) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_positionHook = std::move(hook);
}

void HookObserver::SetErrorHook(std::function<void(const PlayerErrorReport&)> hook) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_errorHook = std::move(hook);
}

std::vector<HookObserver::Status> HookObserver::StatusRecords() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_statuses;
}

StatusList HookObserver::Statuses() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    StatusList out;
    for (const Status& s : m_statuses) out.push_back(s.status);
    return out;
}

std::size_t HookObserver::StatusCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_statuses.size();
}

std::size_t HookObserver::ErrorCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_errors;
}

std::string HookObserver::ErrorTexts() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_errorTexts.empty() ? "(none)" : m_errorTexts;
}

// Returns the index of the match in the recorded statuses, or -1 on timeout. With Stopping,
// Stopped, Starting recorded, waiting for Starting from 1 gives 2; passing 3 next time waits for a
// later one.
long HookObserver::WaitForStatus(IPlayerControl::Statuses status, std::size_t from,
                                 std::chrono::milliseconds timeout) const {
    return WaitForAnyStatus({status}, from, timeout);
}

long HookObserver::WaitForAnyStatus(std::vector<IPlayerControl::Statuses> statuses, std::size_t from,
                                    std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    long found = -1;
    // The predicate is tested before the first sleep, so a status already recorded at or after
    // `from` returns at once. A `from` past the end just waits for the list to grow.
    m_changed.wait_for(lock, timeout, [&] {
        for (std::size_t i = from; i < m_statuses.size(); ++i)
            for (IPlayerControl::Statuses s : statuses)
                if (m_statuses[i].status == s) {
                    found = static_cast<long>(i);
                    return true;
                }
        return false;
    });
    return found;
}

std::string HookObserver::LateDelivery() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lateDelivery;
}

void HookObserver::NoteFault(const std::string& what) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The first fault is kept and later ones are dropped; an empty string means none was noted.
    if (m_lateDelivery.empty()) m_lateDelivery = what;
}

// Call it without m_mutex held: NoteFault locks that mutex, which is not recursive. It only
// records the fault, and the delivery goes on to its hook.
void HookObserver::Enter(const char* what) {
    // A delivery that began on the thread that unsubscribed this observer
    // (the one it was unsubscribed from going on down its list) is allowed.
    if (!m_unsubscribed.load() || m_unsubscriber.load() == std::this_thread::get_id()) return;
    NoteFault(std::string(what) + " delivered on another engine thread after Unsubscribe returned");
}

void HookObserver::OnError(const PlayerErrorReport& report) {
    ++m_inDelivery;
    Enter("OnError");
    std::function<void(const PlayerErrorReport&)> hook;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_errors;
        // Reports are joined with "; ", so two of them read "open: failed; seek: refused".
        m_errorTexts += (m_errorTexts.empty() ? "" : "; ") + report.operation + ": " + report.description;
        hook = m_errorHook;
        m_changed.notify_all();
    }
    // Called with m_mutex released, so the hook may use the observer's getters and setters or
    // block without holding up a waiting test.
    if (hook) hook(report);
    --m_inDelivery;
}

// Positions are only counted. No waiter is woken, since the status waits would find nothing new.
void HookObserver::OnPositionChanged(int64 position) {
    ++m_inDelivery;
    Enter("OnPositionChanged");
    std::function<void(int64)> hook;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_positions;
        hook = m_positionHook;
    }
    if (hook) hook(position);
    --m_inDelivery;
}

void HookObserver::OnStatusChanged(IPlayerControl::Statuses status) {
    ++m_inDelivery;
    Enter("OnStatusChanged");
    std::function<void(IPlayerControl::Statuses)> hook;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The status is stored with its delivering thread before the hook runs, so WaitForStatus
        // can return while the hook is still blocked.
        m_statuses.push_back({status, std::this_thread::get_id()});
        hook = m_statusHook;
        m_changed.notify_all();
    }
    if (hook) hook(status);
    --m_inDelivery;
}

// --- video renderer ----------------------------------------------------------

boost::intrusive_ptr<HookVideoRenderer> HookVideoRenderer::Create() {
    return boost::intrusive_ptr<HookVideoRenderer>(new HookVideoRenderer());
}

void HookVideoRenderer::SetRenderHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_renderHook = std::move(hook);
}

void HookVideoRenderer::SetImageSizeHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sizeHook = std::move(hook);
}

std::size_t HookVideoRenderer::RenderCount() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_renders;
}

// n is a running total, not a number of renders from now on; false means the timeout passed first.
bool HookVideoRenderer::WaitForRenders(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_renders >= n; });
}

void HookVideoRenderer::Render(boost::intrusive_ptr<Tavrix::Proc::IDataVideo>) {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Counted before the hook runs, so a test can wait for this render and find the thread
        // still held inside its hook.
        ++m_renders;
        hook = m_renderHook;
        m_changed.notify_all();
    }
    if (hook) hook();
}

void HookVideoRenderer::SetImageSize(unsigned int, unsigned int) {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        hook = m_sizeHook;
    }
    if (hook) hook();
}

// --- audio renderer ----------------------------------------------------------

boost::intrusive_ptr<PullRenderer> PullRenderer::Create(bool promiseReady) {
    return boost::intrusive_ptr<PullRenderer>(new PullRenderer(promiseReady));
}

PullRenderer::PullRenderer(bool promiseReady) : m_promiseReady(promiseReady) {
    // Started in the constructor body, when the mutex and condition variables that ThreadProc uses
    // are already constructed, whatever their order in the class.
    m_thread = std::thread(&PullRenderer::ThreadProc, this);
}

// The join comes after the lock is released, because ThreadProc needs m_mutex to wake and see
// m_quit. The last reference must not be dropped on the pull thread, which cannot join itself.
PullRenderer::~PullRenderer() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_quit = true;
        m_wake.notify_all();
    }
    m_thread.join();
}

void PullRenderer::SetInitializeHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_initializeHook = std::move(hook);
}

void PullRenderer::SetStartHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_startHook = std::move(hook);
}

void PullRenderer::SetStopHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopHook = std::move(hook);
}

// Cuts the renderer off from the engine: once it returns, no call into the provider or observer is
// running and none will start, and Initialize and StartPlayback return false. Calling it from
// within a provider or observer call on the pull thread would wait forever for that same call.
void PullRenderer::Detach() {
    std::unique_lock<std::mutex> lock(m_mutex);
    // The clock is read before m_playing is cleared; afterwards ClockLocked would return the old
    // base and lose the time played since.
    if (m_playing) m_base = ClockLocked();
    m_playing = false;
    m_readyPending = false;
    m_formatPending = false;
    m_detached = true;
    // The wait releases m_mutex, which ThreadProc must retake to clear m_inCall. The pointers are
    // dropped only after that.
    m_idle.wait(lock, [this] { return !m_inCall; });
    m_pProvider = nullptr;
    m_pObserver = nullptr;
}

std::string PullRenderer::Summary() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::to_string(m_starts) + " starts, " + std::to_string(m_stops) + " stops, " +
           std::to_string(m_readies) + " ReadyForUse, " + (m_playing ? "playing" : "not playing") +
           (m_readyPending ? ", ReadyForUse owed" : "") + (m_formatPending ? ", format query owed" : "");
}

// The caller holds m_mutex. With a base of 2000000 and a start 30 ms ago it gives 2030000; when
// not playing it stays at the base.
int64 PullRenderer::ClockLocked() const {
    if (!m_playing) return m_base;
    return m_base + std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - m_startedAt).count();
}

bool PullRenderer::Initialize(IAudioDataProvider* provider) {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        hook = m_initializeHook;
    }
    if (hook) hook();
    std::lock_guard<std::mutex> lock(m_mutex);
    // Tested after the hook, so a Detach that happens while the hook blocks still makes this call
    // fail.
    if (m_detached) return false;
    m_pProvider = provider;
    return m_promiseReady;
}

bool PullRenderer::StartPlayback(IAudioRendererObserver* observer) {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        hook = m_startHook;
    }
    if (hook) hook();
    std::lock_guard<std::mutex> lock(m_mutex);
    // Without a provider from an earlier Initialize there is nothing to pull from, so the start is
    // refused and not counted.
    if (m_detached || !m_pProvider) return false;
    m_pObserver = observer;
    ++m_starts;
    m_formatPending = true;
    m_readyPending = m_promiseReady;
    // A second start while playing keeps m_startedAt. Resetting it without moving m_base would
    // throw the clock back, for example from 50000 to 0.
    if (!m_playing) {
        m_playing = true;
        m_startedAt = Clock::now();
    }
    m_wake.notify_all();
    return true;
}

// Unlike Detach, it does not wait for a provider or observer call in flight, and it keeps both
// pointers so that playback can start again.
void PullRenderer::StopPlayback() {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        hook = m_stopHook;
    }
    if (hook) hook();
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_stops;
    if (m_playing) m_base = ClockLocked();
    m_playing = false;
    m_readyPending = false;
    m_formatPending = false;
}

bool PullRenderer::IsPlaying() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_playing;
}

void PullRenderer::SetTime(int64 position) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Base and start instant change together, so a running clock counts on from the new position
    // without adding the time played before the seek.
    m_base = position;
    m_startedAt = Clock::now();
}

int64 PullRenderer::GetTime() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return ClockLocked();
}

// Makes one call per round: the owed format query first, then an owed ReadyForUse, then audio
// pulls until playback stops.
void PullRenderer::ThreadProc() {
    // A thread takes its creator's name: one made inside an engine callback
    // would pass for an engine thread.
    pthread_setname_np(pthread_self(), "pull-renderer");
    t_onPullThread = true;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_quit || (m_playing && m_pProvider && !m_detached); });
        if (m_quit) return;
        // The pointers are copied and m_inCall is set under one lock, so Detach either prevents
        // this call or waits for it.
        IAudioDataProvider* provider = m_pProvider;
        IAudioRendererObserver* observer = m_pObserver;
        const bool format = m_formatPending;
        // While a format query is due, ReadyForUse stays owed and goes out in the next round.
        const bool ready = !format && m_readyPending && observer;
        if (format)
            m_formatPending = false;
        else if (ready) {
            m_readyPending = false;
            ++m_readies;
        }
        m_inCall = true;
        // Unlocked for the call, so the engine can call StopPlayback, SetTime or GetTime from
        // inside it without deadlock.
        lock.unlock();
        // An exception leaving a thread function would end the process, and one passing this point
        // would leave m_inCall set.
        try {
            if (format)
                (void)provider->GetFormatCodec();
            else if (ready)
                observer->ReadyForUse();
            else if (provider->GetAudioData())
                ++m_pulls;
        } catch (...) {
        }
        lock.lock();
        m_inCall = false;
        m_idle.notify_all();
        // The device's pace: one block every few milliseconds.
        if (!format && !ready) m_wake.wait_for(lock, std::chrono::milliseconds(4), [this] { return m_quit; });
    }
}

// --- audio stream ------------------------------------------------------------

void HookAudioStream::SetPullHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pullHook = std::move(hook);
}

void HookAudioStream::SetFormatHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_formatHook = std::move(hook);
}

boost::intrusive_ptr<Tavrix::Proc::IDataAudio> HookAudioStream::ReadData(int flags) {
    // Reads from other threads go straight to the inner stream, so a blocking hook holds up the
    // pull thread alone.
    if (OnPullThread()) {
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            hook = m_pullHook;
        }
        if (hook) hook();
    }
    return m_inner->ReadData(flags);
}

boost::intrusive_ptr<const Tavrix::Conf::IFormatCodecAudio> HookAudioStream::GetFormatCodec() {
    if (OnPullThread()) {
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            hook = m_formatHook;
        }
        if (hook) hook();
    }
    return m_inner->GetFormatCodec();
}

// --- threads -----------------------------------------------------------------

int CountEngineThreads() {
    int n = 0;
    // ThreadNames puts a space before each name, so " tvx-" matches at the start of a name: " main
    // tvx-a tvx-b" counts 2.
    std::string names = ThreadNames() + " ";
    for (std::size_t at = names.find(" tvx-"); at != std::string::npos; at = names.find(" tvx-", at + 1)) ++n;
    return n;
}

// Reads the names from Linux's /proc. The result is empty if the directory cannot be opened, and
// CountEngineThreads then gives 0.
std::string ThreadNames() {
    std::string names;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            const std::string path = std::string("/proc/self/task/") + entry->d_name + "/comm";
            // A thread may exit between the listing and this open; it is then left out.
            if (FILE* f = std::fopen(path.c_str(), "r")) {
                char name[64] = {};
                if (std::fgets(name, sizeof name, f)) {
                    // The kernel ends the name with a newline, which would otherwise end up in the
                    // joined list.
                    name[std::strcspn(name, "\n")] = 0;
                    names += std::string(" ") + name;
                }
                std::fclose(f);
            }
        }
        closedir(dir);
    }
    return names;
}

}  // namespace Reentry
}  // namespace Testing
}  // namespace Player
}  // namespace Tavrix
