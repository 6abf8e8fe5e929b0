// SPDX-License-Identifier: MIT
#include "FaultWrappers.h"

#include <pthread.h>

#include <chrono>
#include <stdexcept>

namespace Stress {

namespace P = Tavrix::Player;
namespace S = Tavrix::Synthetic;

namespace {

// Process-wide counters indexed by FaultKind and shared by every wrapper instance. Static storage
// starts them at zero, and nothing here resets them, so counts add up for the life of the process.
std::atomic<std::uint64_t> g_faults[kFaultKindCount];
std::atomic<long> g_live[kLiveKindCount];

// Indexed by FaultKind, so the order must match the enum. A new kind without a name here would
// leave a null pointer at the end of the table, and FaultName would return it.
const char* const kFaultNames[kFaultKindCount] = {
    "read raises",          "seek raises",       "CompleteSeek raises", "format query raises",
    "duration query raises", "NoTime position",  "NoTime duration",     "frame rate 0",
    "negative denominator", "negative frame time", "zero-length frame", "non-monotonic frame time",
    "never ReadyForUse",    "StartPlayback fails", "late ReadyForUse",  "slow renderer",
    "slow observer",        "observer raises",
};

// Indexed by LiveKind, in the enum's order.
const char* const kLiveNames[kLiveKindCount] = {"video streams", "audio streams", "video frames",
                                                "audio blocks",  "video renderers", "audio renderers"};

void SleepMicros(int64 us) { std::this_thread::sleep_for(std::chrono::microseconds(us)); }

// Raises one of the two exception kinds a stream may raise.
[[noreturn]] void Raise(LockedRandom& random) {
    // An even split, so the engine meets both its own exception type and a foreign standard one.
    if (random.Chance(500)) throw Tavrix::Exception();
    throw std::runtime_error("injected stream failure");
}

}  // namespace

// Locking the weak link yields null when the target is gone or no link was given, and the call
// then does nothing. Otherwise the local shared_ptr keeps the target alive until its Reenter
// returns, even if that call drops the other references.
void Reenter(const ReentryLink& link, const char* site) {
    if (std::shared_ptr<ReentryTarget> target = link.lock()) target->Reenter(site);
}

// The kind is not range-checked: it must lie in 0 to kFaultKindCount - 1, as for FaultCount.
const char* FaultName(int kind) { return kFaultNames[kind]; }
// Relaxed order is enough because the count publishes no other data; the increment itself is still
// atomic.
void CountFault(FaultKind kind) { g_faults[kind].fetch_add(1, std::memory_order_relaxed); }
std::uint64_t FaultCount(int kind) { return g_faults[kind].load(); }
// Adds the counters one after another, not as one snapshot. While engine threads still inject
// faults, the sum can miss increments made to kinds already read.
std::uint64_t TotalFaults() {
    std::uint64_t n = 0;
    for (int k = 0; k < kFaultKindCount; ++k) n += g_faults[k].load();
    return n;
}

const char* LiveName(int kind) { return kLiveNames[kind]; }
long LiveCount(int kind) { return g_live[kind].load(); }
void LiveAdd(LiveKind kind, int delta) { g_live[kind].fetch_add(delta); }

// Draws 0 to 999 and compares: permille 50 succeeds for 0 to 49, which is 5 %. Values of 1000 or
// more always succeed, so callers may scale permille up without clamping. Zero or less returns
// early and uses up no random number.
bool LockedRandom::Chance(int permille) {
    if (permille <= 0) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::uniform_int_distribution<int>(0, 999)(m_rng) < permille;
}

// Both ends are inclusive, and lo must not exceed hi, as the standard distribution requires.
int64 LockedRandom::Uniform(int64 lo, int64 hi) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::uniform_int_distribution<int64>(lo, hi)(m_rng);
}

// --- frames and blocks --------------------------------------------------

FaultFrame::FaultFrame(boost::intrusive_ptr<Tavrix::Proc::IDataVideo> inner, int64 time, int64 duration)
    : m_inner(std::move(inner)), m_time(time), m_duration(duration) {
    LiveAdd(kLiveVideoFrame, 1);
}
FaultFrame::~FaultFrame() { LiveAdd(kLiveVideoFrame, -1); }

FaultBlock::FaultBlock(boost::intrusive_ptr<Tavrix::Proc::IDataAudio> inner) : m_inner(std::move(inner)) {
    LiveAdd(kLiveAudioBlock, 1);
}
FaultBlock::~FaultBlock() { LiveAdd(kLiveAudioBlock, -1); }

boost::intrusive_ptr<Tavrix::Proc::IDataVideo> WrapFrame(boost::intrusive_ptr<Tavrix::Proc::IDataVideo> inner) {
    if (!inner) return nullptr;
    // The times are read into locals before inner is moved; reading them among the constructor's
    // arguments could happen after the move, through an empty pointer.
    const int64 time = inner->GetTime(), duration = inner->GetDuration();
    return new FaultFrame(std::move(inner), time, duration);
}

// --- video stream -------------------------------------------------------

FaultVideoStream::FaultVideoStream(boost::intrusive_ptr<S::SyntheticVideoStream> inner, const FaultPlan& plan)
    : m_inner(std::move(inner)), m_plan(plan), m_random(plan.seed) {
    LiveAdd(kLiveVideoStream, 1);
    // Asks the inner stream directly, through m_inner because the parameter has been moved from.
    // The wrapper's own GetFormatCodec could inject an exception here.
    const auto format = m_inner->GetFormatCodec();
    // At most one bad format is built, and the zero rate wins when both faults are enabled.
    // boost::rational keeps its denominator positive, so 25/-1 is stored as -25/1 and the engine
    // sees a negative rate.
    if (m_plan.enabled[kZeroFrameRate])
        m_badFormat = new Tavrix::Conf::FormatCodecVideo(format->GetWidth(), format->GetHeight(),
                                                         boost::rational<int64>(0, 1));
    else if (m_plan.enabled[kNegativeDenominator])
        m_badFormat = new Tavrix::Conf::FormatCodecVideo(format->GetWidth(), format->GetHeight(),
                                                         boost::rational<int64>(25, -1));
}
FaultVideoStream::~FaultVideoStream() { LiveAdd(kLiveVideoStream, -1); }

// The enabled test comes first, so a disabled fault draws no random number and does not shift the
// sequence for the other faults. The fault is counted before the raise, since nothing after it
// runs.
void FaultVideoStream::MaybeThrow(FaultKind kind) {
    if (m_plan.enabled[kind] && m_random.Chance(m_plan.permille)) {
        CountFault(kind);
        Raise(m_random);
    }
}

// Raises before touching the inner stream, so an injected failure loses no frame. A null frame
// passes through unchanged and uncounted. The three time faults are drawn independently, so one
// frame can carry several of them.
boost::intrusive_ptr<Tavrix::Proc::IDataVideo> FaultVideoStream::ReadFrame() {
    MaybeThrow(kThrowRead);
    boost::intrusive_ptr<Tavrix::Proc::IDataVideo> frame = m_inner->ReadFrame();
    if (!frame) return nullptr;
    int64 time = frame->GetTime(), duration = frame->GetDuration();
    if (m_plan.enabled[kNegativeFrameTime] && m_random.Chance(m_plan.permille)) {
        CountFault(kNegativeFrameTime);
        time = -m_random.Uniform(1, 5000000);
    }
    if (m_plan.enabled[kZeroLengthFrame] && m_random.Chance(m_plan.permille)) {
        CountFault(kZeroLengthFrame);
        // Half of these frames last exactly 0, the others get a negative duration from -1 to
        // -100000.
        duration = m_random.Chance(500) ? 0 : -m_random.Uniform(1, 100000);
    }
    if (m_plan.enabled[kNonMonotonicFrame] && m_random.Chance(m_plan.permille)) {
        CountFault(kNonMonotonicFrame);
        // Steps back from the time last handed out: with 800000 before and a draw of 300000 the
        // frame gets 500000. A draw of 0 repeats the previous time. This runs after the
        // negative-time fault and overwrites its result when both strike.
        time = m_lastTime.load() - m_random.Uniform(0, 2000000);
    }
    // Stores the time after the faults, so the next backward step starts from what the engine
    // really saw, not from the inner stream's time.
    m_lastTime.store(time);
    return new FaultFrame(std::move(frame), time, duration);
}

boost::intrusive_ptr<const Tavrix::Conf::IFormatCodecVideo> FaultVideoStream::GetFormatCodec() {
    MaybeThrow(kThrowFormat);
    if (m_badFormat) {
        // Counted on every call that returns the bad format, with no chance drawn. The choice of
        // kind repeats the constructor's precedence, so the count names the format really built.
        CountFault(m_plan.enabled[kZeroFrameRate] ? kZeroFrameRate : kNegativeDenominator);
        return m_badFormat;
    }
    return m_inner->GetFormatCodec();
}

int64 FaultVideoStream::GetDuration() {
    MaybeThrow(kThrowDuration);
    if (m_plan.enabled[kNoTimeDuration] && m_random.Chance(m_plan.permille)) {
        CountFault(kNoTimeDuration);
        return NoTime;
    }
    return m_inner->GetDuration();
}

int64 FaultVideoStream::GetPosition() {
    if (m_plan.enabled[kNoTimePosition] && m_random.Chance(m_plan.permille)) {
        CountFault(kNoTimePosition);
        return NoTime;
    }
    return m_inner->GetPosition();
}

// The raise comes before the inner seek, so a failed call leaves the inner position as it was and
// does not write to reached.
void FaultVideoStream::Seek(int64 position, int64* reached) {
    MaybeThrow(kThrowSeek);
    m_inner->Seek(position, reached);
}

void FaultVideoStream::CompleteSeek() {
    MaybeThrow(kThrowCompleteSeek);
    m_inner->CompleteSeek();
}

// Goes straight to the inner stream's frame maker, so no fault from the plan applies: the frame
// keeps its own times and is only counted.
boost::intrusive_ptr<Tavrix::Proc::IDataVideo> FaultVideoStream::MakeStill(int64 index) const {
    return WrapFrame(m_inner->MakeFrame(index));
}

// --- audio stream -------------------------------------------------------

FaultAudioStream::FaultAudioStream(boost::intrusive_ptr<S::SyntheticAudioStream> inner, const FaultPlan& plan,
                                   ReentryLink reentry)
    : m_inner(std::move(inner)), m_plan(plan), m_random(plan.seed), m_reentry(std::move(reentry)) {
    LiveAdd(kLiveAudioStream, 1);
}
FaultAudioStream::~FaultAudioStream() { LiveAdd(kLiveAudioStream, -1); }

void FaultAudioStream::MaybeThrow(FaultKind kind) {
    if (m_plan.enabled[kind] && m_random.Chance(m_plan.permille)) {
        CountFault(kind);
        Raise(m_random);
    }
}

// Re-entry comes before the injected raise and the inner read, so the target is called even when
// this read then fails. Blocks keep their times and data; the wrapper around them only counts
// them.
boost::intrusive_ptr<Tavrix::Proc::IDataAudio> FaultAudioStream::ReadData(int flags) {
    // Mostly the audio renderer's pull, inside the engine's GetAudioData.
    Reenter(m_reentry, "ReadData");
    MaybeThrow(kThrowRead);
    boost::intrusive_ptr<Tavrix::Proc::IDataAudio> block = m_inner->ReadData(flags);
    if (!block) return nullptr;
    return new FaultBlock(std::move(block));
}

boost::intrusive_ptr<const Tavrix::Conf::IFormatCodecAudio> FaultAudioStream::GetFormatCodec() {
    Reenter(m_reentry, "GetFormatCodec(audio)");
    MaybeThrow(kThrowFormat);
    return m_inner->GetFormatCodec();
}

int64 FaultAudioStream::GetDuration() {
    MaybeThrow(kThrowDuration);
    if (m_plan.enabled[kNoTimeDuration] && m_random.Chance(m_plan.permille)) {
        CountFault(kNoTimeDuration);
        return NoTime;
    }
    return m_inner->GetDuration();
}

int64 FaultAudioStream::GetPosition() {
    if (m_plan.enabled[kNoTimePosition] && m_random.Chance(m_plan.permille)) {
        CountFault(kNoTimePosition);
        return NoTime;
    }
    return m_inner->GetPosition();
}

void FaultAudioStream::Seek(int64 position, int64* reached) {
    MaybeThrow(kThrowSeek);
    m_inner->Seek(position, reached);
}

void FaultAudioStream::CompleteSeek() {
    MaybeThrow(kThrowCompleteSeek);
    m_inner->CompleteSeek();
}

// --- video renderer -----------------------------------------------------

FaultVideoRenderer::FaultVideoRenderer(const FaultPlan& plan, ReentryLink reentry)
    : m_inner(new S::RecordingVideoRenderer()), m_plan(plan), m_random(plan.seed), m_reentry(std::move(reentry)) {
    LiveAdd(kLiveVideoRenderer, 1);
}
FaultVideoRenderer::~FaultVideoRenderer() { LiveAdd(kLiveVideoRenderer, -1); }

// Sleeps before handing the image on, which delays the caller by 0.5 to 20 ms. Re-entry is the
// last step, so nothing here runs after a callback that may have dropped the engine.
void FaultVideoRenderer::Render(boost::intrusive_ptr<Tavrix::Proc::IDataVideo> image) {
    if (m_plan.enabled[kSlowRenderer] && m_random.Chance(m_plan.permille)) {
        CountFault(kSlowRenderer);
        SleepMicros(m_random.Uniform(500, 20000));
    }
    m_inner->Render(std::move(image));
    Reenter(m_reentry, "Render");
}

void FaultVideoRenderer::SetImageSize(unsigned int width, unsigned int height) {
    m_inner->SetImageSize(width, height);
    Reenter(m_reentry, "SetImageSize");
}

// --- audio renderer -----------------------------------------------------

FaultAudioRenderer::FaultAudioRenderer(const FaultPlan& plan, ReentryLink reentry)
    : m_inner(new S::ClockAudioRenderer()),
      m_plan(plan),
      m_random(plan.seed),
      m_reentry(std::move(reentry)),
      m_bReentry(!m_reentry.expired()) {
    LiveAdd(kLiveAudioRenderer, 1);
    // Started in the body, when all other members are built, because the thread uses the mutex,
    // the condition variable and the flags at once. m_bReentry is read from the member link since
    // the parameter has been moved from.
    m_thread = std::thread([this] { LateReadyProc(); });
}

// Sets the quit flag under the lock, so the thread cannot miss it between its test and its wait.
// The loop tests m_bQuit first, so a ReadyForUse not yet begun is dropped. The join must finish
// before the members the thread uses are destroyed.
FaultAudioRenderer::~FaultAudioRenderer() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bQuit = true;
        m_wake.notify_all();
    }
    m_thread.join();
    LiveAdd(kLiveAudioRenderer, -1);
}

bool FaultAudioRenderer::Initialize(P::IAudioDataProvider* provider) {
    Reenter(m_reentry, "Initialize");
    if (m_plan.enabled[kSlowRenderer] && m_random.Chance(m_plan.permille)) {
        CountFault(kSlowRenderer);
        SleepMicros(m_random.Uniform(500, 10000));
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // After a detach the provider is refused before the inner renderer sees it, so the
        // renderer gains no new way into the engine.
        if (m_bDetached) return false;
    }
    return m_inner->Initialize(provider);
}

// The faults are tried in a fixed order: failure first, then never ready, then late ready. When
// the last two are both enabled, never ready wins and the late path is not reached.
bool FaultAudioRenderer::StartPlayback(P::IAudioRendererObserver* observer) {
    Reenter(m_reentry, "StartPlayback");
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_bDetached) return false;
    }
    // Three times the plan's rate: permille 50 gives 150 in 1000, and from 334 upwards every start
    // fails.
    if (m_plan.enabled[kStartFails] && m_random.Chance(m_plan.permille * 3)) {
        CountFault(kStartFails);
        // Half of the failures start the output first, so the engine's undo
        // finds a renderer that plays.
        if (m_random.Chance(500)) m_inner->StartPlayback(&m_swallow);
        return false;
    }
    if (m_plan.enabled[kNeverReady]) {
        CountFault(kNeverReady);
        // The inner renderer really starts, but reports to m_swallow, so the caller gets its true
        // result and the engine's observer hears nothing.
        return m_inner->StartPlayback(&m_swallow);
    }
    if (m_plan.enabled[kLateReady]) {
        // Counted when the late call is planned, even if a stop or a detach cancels it before
        // delivery.
        CountFault(kLateReady);
        const bool started = m_inner->StartPlayback(&m_swallow);
        // Locked only once the inner start has returned, so m_mutex is not held during that call.
        std::lock_guard<std::mutex> lock(m_mutex);
        // A renderer that did not start may never be stopped: with re-entry
        // nothing may then be owed to an engine that can go at any moment.
        if (!started && m_bReentry) return started;
        // A borrowed pointer: the observer must stay alive until the late call has been made or
        // the pointer is cleared. Another start before delivery replaces both pointer and
        // deadline, so at most one ReadyForUse is owed.
        m_pObserver = observer;
        // Due 1 to 300 ms from now, on the steady clock so that changes of the system time do not
        // move it.
        m_due = std::chrono::steady_clock::now() + std::chrono::microseconds(m_random.Uniform(1000, 300000));
        // Wakes the late thread, which may be waiting without a limit or for an older deadline, to
        // take up the new one.
        m_wake.notify_all();
        return started;
    }
    return m_inner->StartPlayback(observer);
}

void FaultAudioRenderer::StopPlayback() {
    Reenter(m_reentry, "StopPlayback");
    m_inner->StopPlayback();
    // Half of the time a ReadyForUse still owed is delivered after the stop
    // (never with re-entry, where the stop may be the engine's last act).
    if (m_bReentry || m_random.Chance(500)) {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Cancels the owed call: the late thread finds no observer when it wakes and goes back to
        // waiting.
        m_pObserver = nullptr;
        // A ReadyForUse under way on the late thread ends before the stop
        // returns, unless the stop is made from inside it.
        if (m_bReentry && std::this_thread::get_id() != m_thread.get_id())
            m_wake.wait(lock, [this] { return !m_bCalling; });
    }
}

bool FaultAudioRenderer::IsPlaying() { return m_inner->IsPlaying(); }
void FaultAudioRenderer::SetTime(int64 position) { m_inner->SetTime(position); }

int64 FaultAudioRenderer::GetTime() {
    // Integer division makes this rarer than the other slow calls: permille 50 gives 12 in 1000,
    // and a plan below 4 gives 0, so GetTime is then never slowed.
    if (m_plan.enabled[kSlowRenderer] && m_random.Chance(m_plan.permille / 4)) {
        CountFault(kSlowRenderer);
        SleepMicros(m_random.Uniform(200, 3000));
    }
    return m_inner->GetTime();
}

// Sets the flag, which is never cleared, so later Initialize and StartPlayback calls return false.
// Then it cancels the owed call, waits out one under way, and detaches the inner renderer with the
// lock released.
void FaultAudioRenderer::DetachFromEngine() {
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_bDetached = true;
        m_pObserver = nullptr;
        // Must be reached from a thread other than the late one: m_bCalling is cleared there only
        // after ReadyForUse returns, so a detach made from inside that call would wait for itself.
        m_wake.wait(lock, [this] { return !m_bCalling; });
    }
    m_inner->DetachFromEngine();
}

// Body of the late thread. It sleeps until an observer is set, then until m_due, and goes back to
// the top after every wake. So a spurious wake, a cancel, a new deadline and a quit are all
// handled by the same tests.
void FaultAudioRenderer::LateReadyProc() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_bQuit) {
        if (!m_pObserver) {
            m_wake.wait(lock);
            continue;
        }
        if (std::chrono::steady_clock::now() < m_due) {
            m_wake.wait_until(lock, m_due);
            continue;
        }
        P::IAudioRendererObserver* observer = m_pObserver;
        // Cleared before the call, so that a start made during ReadyForUse can set a new observer
        // that is not lost afterwards.
        m_pObserver = nullptr;
        // Set under the same lock that clears the pointer, so StopPlayback and DetachFromEngine
        // see the call either as still owed or as under way, never as neither.
        m_bCalling = true;
        // The lock must be released here: ReadyForUse may lead back into StopPlayback or
        // StartPlayback, which take m_mutex, and std::mutex cannot be locked twice by one thread.
        lock.unlock();
        observer->ReadyForUse();
        lock.lock();
        m_bCalling = false;
        // Wakes all waiters, since stops and detaches wait on the same condition variable for
        // m_bCalling to fall.
        m_wake.notify_all();
    }
}

// --- observers ----------------------------------------------------------

bool LegalTransition(int prev, int next) {
    if (prev < 0) return true;
    switch (static_cast<Status>(prev)) {
        case P::IPlayerControl::Stopped:
        case P::IPlayerControl::EndOfStream:
        case P::IPlayerControl::VideoStreamSet:
        case P::IPlayerControl::AudioStreamSet:
            // A start, a binding, or a stop that finds output still running
            // although no playback was announced: an audio renderer the
            // engine restarted around an audio binding, or one the host
            // swapped back in while it still played.
            return next == P::IPlayerControl::Starting || next == P::IPlayerControl::VideoStreamSet ||
                   next == P::IPlayerControl::AudioStreamSet || next == P::IPlayerControl::Stopping;
        case P::IPlayerControl::Starting:
            // Playing at once or on ReadyForUse; a stop; a failed start; an
            // audio-only start run again; a binding whose stop finds nothing
            // running (audio only, its renderer replaced by one that does not
            // play, so the start never completes).
            return next == P::IPlayerControl::Playing || next == P::IPlayerControl::Stopping ||
                   next == P::IPlayerControl::Stopped || next == P::IPlayerControl::Starting ||
                   next == P::IPlayerControl::VideoStreamSet || next == P::IPlayerControl::AudioStreamSet;
        case P::IPlayerControl::Playing:
            // A stop; a binding whose stop finds nothing running (as above);
            // a start that fails after the renderer reported ReadyForUse.
            return next == P::IPlayerControl::Stopping || next == P::IPlayerControl::VideoStreamSet ||
                   next == P::IPlayerControl::AudioStreamSet || next == P::IPlayerControl::Stopped;
        // The only state with no way to a binding or a start: a stop must first end in Stopped or
        // EndOfStream.
        case P::IPlayerControl::Stopping:
            return next == P::IPlayerControl::Stopped || next == P::IPlayerControl::EndOfStream;
    }
    // Reached for a prev that matches no case, which counts as illegal.
    return false;
}

void CheckingObserver::OnPositionChanged(int64 position) { m_recorder.OnPositionChanged(position); }

void CheckingObserver::OnStatusChanged(Status status) {
    // Must be read before the new status is recorded, or prev would be the new status itself. The
    // check relies on status calls arriving one at a time.
    const int prev = m_recorder.LastStatus();
    m_recorder.OnStatusChanged(status);
    if (LegalTransition(prev, status)) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only the first violation is kept, as later ones may merely follow from it. An empty text
    // means none so far.
    if (!m_violation.empty()) return;
    char thread[32] = "?";
    pthread_getname_np(pthread_self(), thread, sizeof thread);
    m_violation = std::string("illegal status change ") +
                  (prev < 0 ? "(none)" : S::StatusName(static_cast<Status>(prev))) + " -> " +
                  S::StatusName(status) + " (published on thread \"" + thread + "\"); sequence:";
    const auto records = m_recorder.Statuses();
    // Keeps the last 16 statuses: with 20 records it starts at index 4. The offending status is
    // already recorded, so the sequence includes it.
    const std::size_t from = records.size() > 16 ? records.size() - 16 : 0;
    for (std::size_t i = from; i < records.size(); ++i)
        m_violation += std::string(" ") + S::StatusName(records[i].status);
}

bool CheckingObserver::Violated() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return !m_violation.empty();
}

// Returns a copy made under the lock, so the caller can use the text while other threads still
// publish.
std::string CheckingObserver::Violation() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_violation;
}

// The two faults are drawn separately, so one call can sleep and then raise. Raising uses twice
// the plan's rate: permille 100 gives 200 in 1000, and 500 or more raises every time.
void NoisyObserver::Misbehave() {
    if (m_plan.enabled[kSlowObserver] && m_random.Chance(m_plan.permille)) {
        CountFault(kSlowObserver);
        SleepMicros(m_random.Uniform(200, 5000));
    }
    if (m_plan.enabled[kThrowingObserver] && m_random.Chance(m_plan.permille * 2)) {
        CountFault(kThrowingObserver);
        if (m_random.Chance(500)) throw Tavrix::Exception();
        throw std::runtime_error("injected observer failure");
    }
}

void NoisyObserver::OnError(const P::PlayerErrorReport&) {
    Reenter(m_reentry, "OnError");
    Misbehave();
}

// Misbehave comes last in each callback because it may raise: the recording and the re-entry have
// then already happened.
void NoisyObserver::OnPositionChanged(int64 position) {
    m_recorder.OnPositionChanged(position);
    Reenter(m_reentry, "OnPositionChanged");
    Misbehave();
}

void NoisyObserver::OnStatusChanged(Status status) {
    m_recorder.OnStatusChanged(status);
    Reenter(m_reentry, "OnStatusChanged");
    Misbehave();
}

}  // namespace Stress
