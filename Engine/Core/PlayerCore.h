// SPDX-License-Identifier: MIT
#pragma once
// The engine object: one per player system. It owns the bound streams and
// renderers, the current frame and the frame buffer, the reader and
// presentation threads, the two timers, the clocks, the observer list and
// the job executor, and the locks that guard them.
//
// Threads that enter it:
//   host threads      immediate setters (SetRenderer, SetBufferSize,
//                     DisableSync, SetPacing, SetRate), queries, posting of
//                     commands;
//   job worker        every ...Sync operation, one at a time;
//   reader thread     ReadImageProc (refills the buffer to the top once a
//                     retrieval finds it at its refill point);
//   presentation      VideoPlayProc (shows frames when due, skips late ones);
//   sync timer        SyncTickProc: sets m_hVideoEvent every half frame
//                     duration while the pacing is OnTick; sleeps in OnTime;
//   position timer    UpdateProc -> OnPositionChanged;
//   audio renderer    GetAudioData, GetFormatCodec, ReadyForUse;
//   teardown thread   a shutdown or destruction handed off by a release made
//                     inside a callback (PlayerCore.cpp), like a host thread.
// Every frame that calls the host on a thread other than the worker runs
// inside a CallbackScope (below).
//
// Lock order (the one place it is written down). A lock may be taken while
// holding only locks listed before it on the same line:
//   m_mutexControl -> m_mutexPlay -> m_mutexTime
//   m_mutexControl -> m_mutexPlay -> m_mutexImage -> m_mutexAudioStream
//                  -> m_mutexVideoStream -> m_mutexBuffer
//   m_mutexNotify  -> m_mutexTime
//   m_mutexNotify  -> the executor's queue lock
//   m_mutexAudioStream -> the executor's queue lock
//   any engine lock -> m_statusMutex -> the observer registry's locks
//                      (its execution lock -> its list lock)
//   any lock -> a GuardedPtr slot lock (held for a copy or swap only)
//   any lock -> m_syncParkMutex (held for a check only; SetPacing, the
//               sync tick, DestroySyncTimer)
// SetRenderer(IAudioRenderer) takes m_mutexControl (and calls the replaced
// renderer's StopPlayback under it) only on a host thread outside the
// engine's callbacks, holding no engine lock; from a callback it posts the
// stop instead. Unsubscribe takes only the registry's list lock, and waits
// for a call to that observer on another thread without holding it: it must
// not be called holding a lock that observer's callback takes. The audio
// renderer's clock (IsPlaying, GetTime) is read holding no m_mutexTime:
// GetCurPlayTime takes it only to combine the reading with the clock fields,
// so a host that calls Unsubscribe from GetTime waits for no thread that
// waits for m_mutexTime.
// The seek of SetPositionSync and the still image of SetImageSync take their
// stream locks in this same order (image, audio, video), so the engine's own
// code never departs from it; callbacks are the one case (below). The audio renderer is never called under
// m_mutexAudioStream, because its StopPlayback may wait for a pull thread
// blocked on that lock.
//
// Calls into the host. Observers and renderers are called with engine locks
// held, and from inside them the host may call any query, any asynchronous
// command and the immediate setters (see the contract in
// include/player/PlayerInterfaces.h). That is safe because of two rules:
//   1. What a callback may call takes only these locks: the executor's queue
//      lock (posting; SetPosition only counts the pending seek in
//      m_nPendingSeeks and takes no lock of its own), m_mutexTime (the play
//      position), GuardedPtr slot locks, m_syncParkMutex (SetPacing), the
//      registry's list lock
//      (Subscribe/Unsubscribe), and, for SetBufferSize, m_mutexVideoStream
//      then m_mutexBuffer (its clearing); SetRate takes m_mutexTime (the
//      free clock's rebase) and then posts. None of them is m_mutexControl,
//      m_mutexPlay, m_mutexImage, m_mutexNotify or m_statusMutex, which a
//      delivery may hold. Durations are kept at binding (m_nVideoDuration,
//      m_nAudioDuration), so the queries call no stream.
//   2. No delivery (OnStatusChanged, OnPositionChanged, OnError) is made
//      while one of the locks of rule 1 is held: deliveries never happen
//      under m_mutexTime, m_mutexVideoStream, m_mutexBuffer, the queue lock or
//      a slot lock. Failures seen under a stream lock are reported after it
//      is released; SetImageSync draws after its stream locks are released.
//      The one renderer call under a stream lock, SetImageSize at a binding
//      (m_mutexImage, m_mutexVideoStream), finds them re-entrant on its own
//      thread, and no thread holding them waits for another callback.
// So a callback's locks come after whatever its thread holds, also after
// m_statusMutex and the registry's locks: the one departure from the lines
// above. It is safe because no thread that holds a lock of rule 1 waits for
// m_mutexControl, m_mutexPlay, m_mutexImage, m_mutexNotify, m_statusMutex or
// a registry lock.
// A playback stopped because it failed (StopAfterFailure) joins the
// presentation thread: it is never run under m_mutexPlay.
//
// State shared across threads is either atomic or guarded by the lock named
// beside it; counted pointers that other threads copy are GuardedPtrs.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/intrusive_ptr.hpp>
#include <boost/thread/thread.hpp>

#include "Engine/Adapters/PlayerStreams.h"
#include "Engine/Core/GuardedPtr.h"
#include "Engine/Core/PlayerPacing.h"
#include "Engine/Core/RingBuffers.h"
#include "Engine/Jobs/JobExecutor.h"
#include "Engine/Notification/EventHandlerList.h"
#include "outside/core_support/RefCountable.h"
#include "outside/media/Media.h"
#include "player/Export.h"
#include "player/PlayerInterfaces.h"
#include "player/PlaybackRate.h"
#include "player/PlayerSync.h"
#include "player/PlayerThread.h"
#include "player/SmartTimer.h"

namespace Tavrix {
namespace Player {

class PlayerCoreTestAccess;

class TAVRIX_PLAYER_API PlayerCoreImpl : public IPlayerCore,
                                         public IPlayerControl,
                                         public IAudioDataProvider,
                                         public IAudioRendererObserver {
public:
    enum ThreadActions { Suspend = 2, Resume = 3 };
    // How the presentation thread is paced. OnTick: a frame is shown on the
    // first sync tick at or after it is due (up to half a frame late; the
    // default). OnTime: the thread waits for the moment the next frame is
    // due and shows it then; the sync timer no longer wakes it, and its own
    // thread sleeps (its tick is held until the pacing is OnTick again). On
    // the engine's own clock, a start in OnTime holds the clock at the start
    // until its first frame is shown (HoldClockAt).
    enum class Pacing { OnTick, OnTime };

    // --- lifecycle (PlayerCore.cpp) -------------------------------------
    // Starts the job worker; raises boost::thread_resource_error when it
    // cannot be created (and std::bad_alloc when memory runs out).
    PlayerCoreImpl();
    ~PlayerCoreImpl() override;
    // Stops all activity and drops streams and renderers; may be called
    // more than once and from a job on the worker itself.
    void Deinitialize();
    // The player system's shutdown of its engine: Deinitialize at once, or,
    // inside one of the engine's callbacks or on its job worker, on a
    // teardown thread that holds a reference for it.
    void DeinitializeFromSystem();
    unsigned int AddRef() const override;
    unsigned int GetRefCount() const override;
    // The last release destroys the engine at once, except inside a call the
    // engine makes to the host (a CallbackScope is active on this thread):
    // there the destruction is handed to a teardown thread of its own (see
    // HandOffTeardown in PlayerCore.cpp for the reasoning).
    unsigned int Release() const override;
    // Returns once every teardown handed to a teardown thread has ended
    // (at once when there is none); WaitForEngineTeardowns in
    // player/PlayerInterfaces.h is the same for hosts of the interfaces.
    // A host thread outside the engine's callbacks: inside a callback, on
    // an engine's job worker or on a teardown thread, where the teardown
    // could be waiting for this very thread, it raises PlayerException
    // instead. The process also waits for them when it exits, before the
    // host's static objects are destroyed.
    static void WaitForHandedOffTeardowns();
    IPlayerControl::Statuses GetStatus() const;
    // The description of the exception being handled (inside a catch only):
    // an engine exception's description, else what() of a standard one;
    // "out of memory" when the text cannot be copied. Raises nothing.
    static std::string DescribeCurrentException();
    Tavrix::Core::EventPublisher<IPlayerEventObserver>& GetEventSender();

    // IPlayerCore, immediate setters (PlayerCore.cpp, PlayerBuffer.cpp)
    void SetRenderer(boost::intrusive_ptr<IVideoRenderer> renderer) override;
    // Stops the renderer it replaces before letting it go. On a host thread
    // outside the engine's callbacks the old renderer's StopPlayback (when it
    // plays) has returned when this returns, after any control operation in
    // progress; called from inside a callback (the job worker, or any thread
    // the engine is calling the host on) the job worker stops it as its next
    // job. The engine never starts a replaced renderer again: once its
    // StopPlayback has returned, the old renderer must not use the
    // IAudioDataProvider* and IAudioRendererObserver* it was given.
    void SetRenderer(boost::intrusive_ptr<IAudioRenderer> renderer) override;
    void SetBufferSize(unsigned int size) override;

    // --- asynchronous commands: post a job and return (PlayerCommands.cpp)
    void SetStream(boost::intrusive_ptr<Tavrix::Proc::IStreamVideo> stream) override;
    void SetStream(boost::intrusive_ptr<Tavrix::Proc::IStreamAudio> stream) override;
    void SetStreams(boost::intrusive_ptr<Tavrix::Proc::IStreamVideo> video,
                    boost::intrusive_ptr<Tavrix::Proc::IStreamAudio> audio) override;
    void SetImage(boost::intrusive_ptr<Tavrix::Proc::IDataVideo> image) override;
    void Start() override;
    void Stop() override;
    void GoToNextFrame() override;
    void GoToPrevFrame() override;
    void GoToFirstFrame() override;
    void GoToLastFrame() override;
    void SetPosition(int64 position) override;
    void RereadLastImageAndDisplay() override;

    // --- playback control (PlayerControl.cpp); job worker, m_mutexControl
    void StartSync();
    void StopSync();
    // Any thread; takes m_mutexControl for short sections only and never
    // waits for the thread it runs on. endOfMedia: the end-of-media stop,
    // which also ends a playback paused on media that has ended.
    void StopInternal(bool waitForThread, bool reportEnd, bool endOfMedia = false);
    // Caller holds m_mutexControl.
    void StopReadThread();
    // Immediate, atomic: frames are shown without pacing by the clock.
    void DisableSync(bool disable) override;
    // The audio renderer's output has started: Starting becomes Playing.
    void ReadyForUse() override;

    // --- frame pacing (PlayerPacing.cpp) ----------------------------------
    // Immediate, atomic, any thread; takes effect at the presentation
    // thread's next wake-up, also while playing.
    void SetPacing(Pacing pacing);
    // The pacing in force; any thread.
    Pacing GetPacing() const;

    // --- playback rate (PlayerRate.cpp) -----------------------------------
    // Immediate, any thread (also from the engine's callbacks), while
    // stopped, playing or paused: media plays at rate media seconds per wall
    // second from now on. rate lies between kMinPlaybackRate (0.25) and
    // kMaxPlaybackRate (4); anything else, NaN included, raises
    // InvalidArguments and changes nothing. The engine's clock changes pace
    // at once, without a jump; the bound audio stream is asked for its sound
    // at the rate by the job worker, as its next job (player/PlaybackRate.h).
    // Positions, seeks, steps and reports stay in media time. At 1 (the
    // default) playback is exactly as without a rate.
    void SetRate(double rate);
    // The rate last set; any thread.
    double GetRate() const;
    // Whether the sound follows the rate: true at rate 1 and with no audio
    // stream bound; false while the bound audio stream cannot play at the
    // rate (no IAudioStreamRate, or it refused), which mutes the sound and
    // lets the engine's clock pace the video. As of the rate the job worker
    // last applied; any thread.
    bool IsAudioAtRate() const;

    // --- presentation and clock (PlayerPresentation.cpp) -----------------
    int64 GetPlayPosition();

    // --- stream binding (PlayerBinding.cpp); job worker ------------------
    boost::intrusive_ptr<Tavrix::Proc::IStreamAudio> GetAudioStream() const;
    boost::intrusive_ptr<Tavrix::Proc::IStreamVideo> GetVideoStream() const;
    // The longer of the two streams; never below 0.
    int64 GetDuration() const;
    void SetStreamSync(boost::intrusive_ptr<Tavrix::Proc::IStreamVideo> stream);
    void SetStreamSync(boost::intrusive_ptr<Tavrix::Proc::IStreamAudio> stream);
    void SetStreamsSync(boost::intrusive_ptr<Tavrix::Proc::IStreamVideo> video,
                        boost::intrusive_ptr<Tavrix::Proc::IStreamAudio> audio);

    // --- frame buffer (PlayerBuffer.cpp) ----------------------------------
    unsigned int GetBufferSize() const;
    boost::intrusive_ptr<Tavrix::Proc::IDataVideo> GetCurrentImage() const;
    void SetImageSync(boost::intrusive_ptr<Tavrix::Proc::IDataVideo> image);

    // --- seeking and stepping (PlayerSeek.cpp); job worker ----------------
    bool SetPositionSync(int64 position);
    void GoToNextFrameSync();
    void GoToPrevFrameSync();
    void GoToFirstFrameSync();
    void GoToLastFrameSync();
    void RereadLastImageAndDisplaySync();

    // --- audio provision (PlayerAudio.cpp); the audio renderer's thread ---
    boost::intrusive_ptr<Tavrix::Proc::IDataAudio> GetAudioData() override;
    boost::intrusive_ptr<const Tavrix::Conf::IFormatCodecAudio> GetFormatCodec() const override;

protected:
    // Reader thread body; the engine is the thread's user_data.
    static unsigned int ReadImageProc(PlayerThread* thread);

private:
    friend class PlayerCoreTestAccess;
    friend class StopInternalJob;
    friend class SetPositionJob;
    friend class StopReplacedAudioRendererJob;
    friend class ApplyRateJob;

public:
    // Where a CallbackScope is opened: the engine thread it runs on, or the
    // host thread whose call into the engine calls the host back.
    enum CallbackSite { SitePresentation, SiteReader, SitePositionTimer, SiteAudioPull, SiteCaller };

    // Opened by every engine frame that calls host code (observers,
    // renderers, streams) on a thread other than the job worker, for that
    // frame's whole length. It holds a reference to the engine when one can
    // still be taken (a try-add-ref: never 0 -> 1), so that a host releasing
    // its last reference from the callback leaves the engine alive until the
    // frame ends; the release in the destructor, made while the scope is
    // still open, then hands the teardown off. Scopes nest per thread
    // (a thread-local chain); this thread only.
    class CallbackScope {
    public:
        // Opens the scope on this thread around the host calls of a frame of
        // the engine's at the given site.
        CallbackScope(const PlayerCoreImpl* engine, CallbackSite site);
        ~CallbackScope();
        CallbackScope(const CallbackScope&) = delete;
        CallbackScope& operator=(const CallbackScope&) = delete;

    private:
        friend class PlayerCoreImpl;
        const PlayerCoreImpl* m_pEngine;
        CallbackSite m_site;
        bool m_bHeld;            // a reference was taken
        CallbackScope* m_pOuter;  // the scope this one is nested in, on this thread
    };

private:
    // --- callbacks, teardown and own-thread checks (PlayerCore.cpp) ---------
    // Whether any CallbackScope (of any engine) is open on this thread.
    static bool InsideCallback();
    // Whether this thread is this engine's job worker or inside one of this
    // engine's callbacks: where a wait for a control operation or for the
    // audio renderer's thread could wait for this very thread.
    bool OnEngineThreadOrCallback() const;
    // Raises PlayerException when a ...Sync operation is called on one of
    // this engine's threads that it may have to wait for (the presentation,
    // reader and position timer threads, and the audio renderer's thread
    // inside GetAudioData, GetFormatCodec or ReadyForUse).
    void RefuseSyncOnOwnThread(const char* methodName) const;
    // A new reference to the engine while it is still referenced; empty once
    // the count has reached 0 (never revives an engine being destroyed).
    boost::intrusive_ptr<PlayerCoreImpl> TryTakeReference();
    // Runs work on a teardown thread of its own (counted until it ends).
    static void HandOffTeardown(std::function<void()> work);
    // Stops a replaced audio renderer that plays (m_mutexControl taken).
    // When a start was waiting for that renderer's ReadyForUse, notes that
    // the start must go on with the renderer bound now (ContinueStartAfterSwap).
    void StopReplacedAudioRenderer(const boost::intrusive_ptr<IAudioRenderer>& renderer);
    // The job worker, m_mutexControl: a start (or resume) still Starting whose
    // renderer was replaced goes on with the one bound now (initialised and
    // started), or, with none, becomes Playing on the free clock at once.
    void ContinueStartAfterSwap();

    // --- lifecycle and drawing (PlayerCore.cpp) ----------------------------
    // Stores the status, then publishes it to every observer on this thread.
    void NotifyOfStateChange(IPlayerControl::Statuses status);
    // Publishes a status already stored (m_statusMutex held by the caller).
    void PublishStatus(IPlayerControl::Statuses status);
    // Shows the current image on the video renderer (if one is bound). A
    // renderer that raises is reported through OnError; false then.
    bool Draw();

    // --- failures the host sees (PlayerControl.cpp) -------------------------
    // Delivers one error report to every observer on this thread. Never
    // called under a lock of rule 1 of the lock order block.
    void ReportError(PlayerErrorReport::Source source, const char* operation, const std::string& description);
    // A playback that cannot go on: stops it on this thread (the job worker,
    // m_mutexControl held) so that it ends in Stopped.
    void StopAfterFailure();

    // --- playback control (PlayerControl.cpp) -----------------------------
    void Pause(bool pause);
    // Caller holds m_mutexControl. True when it did something. A resume
    // whose audio renderer or position timer fails raises; the caller stops.
    bool PauseInternal(bool pause, bool notify);
    // The resume after a seek's silent pause (m_mutexControl held): a resume
    // that fails is reported and the playback stops, ending in Stopped.
    void ResumeAfterSeek();
    // Caller holds m_mutexControl.
    void PlayInternal();
    // A renderer this engine has not initialised since it was bound is
    // initialised and its clock set to where the audio stream stands (the
    // clock's origin when the stream has no position). Caller holds
    // m_mutexControl. Raises what the renderer raises; operation then names
    // the call.
    void EngageAudioRenderer(const boost::intrusive_ptr<IAudioRenderer>& renderer, const char*& operation);
    // One call on the audio renderer: one that raises is reported (source
    // AudioRenderer, this operation) and false is answered. Never called
    // under a lock of rule 1 of the lock order block.
    bool CallAudioRenderer(const char* operation, const std::function<void()>& call);
    // Stops the renderer when it plays, or (unless onlyWhenPlaying: a
    // renderer re-timed, not let go) when it still holds this engine's
    // pointers (m_pOwedAudio) whatever it says; a raise is reported like
    // CallAudioRenderer. Caller holds m_mutexControl.
    bool StopAudioRenderer(const boost::intrusive_ptr<IAudioRenderer>& renderer, bool onlyWhenPlaying = false);
    // StopPlayback on the renderer, reported (report) or quiet; the renderer
    // no longer holds the engine's pointers afterwards, even when it raised.
    // Caller holds m_mutexControl.
    bool StopPlaybackOf(const boost::intrusive_ptr<IAudioRenderer>& renderer, bool report);
    // Before Initialize or StartPlayback hands the renderer this engine's
    // pointers: another renderer still holding them (replaced, its stop not
    // yet run) is stopped first, quietly. Caller holds m_mutexControl.
    void OweAudioStop(const boost::intrusive_ptr<IAudioRenderer>& renderer);
    // Undoes a start that failed part way and publishes Stopped.
    void AbortStart();
    bool ControlThreadVideo(ThreadActions action);
    // Ends the presentation thread: stop flag, open gate, wake, join, close.
    // Caller holds m_mutexControl.
    void EndVideoThread(bool waitForThread);
    // Sync timer period: half the frame duration in whole milliseconds, at least 1.
    unsigned int SyncPeriodMs() const;
    // Whether audio output runs (an audio renderer is bound and plays).
    bool AudioRendererPlays();

    // --- presentation and clock (PlayerPresentation.cpp) -------------------
    static unsigned int VideoPlayProc(PlayerThread* thread);
    enum PassResult { PassContinue, PassEndThread, PassPostStop };
    // One pass of the presentation loop, under m_mutexPlay. lastNow and
    // stalledSince follow the play time across passes (a stalled audio clock).
    PassResult PresentationPass(PlayerThread* self, int64& lastNow, int64& stalledSince);
    // An audio renderer clock call that raised while the play time was read.
    struct ClockFailure {
        const char* operation = nullptr;  // "IsPlaying" or "GetTime"; null: none raised
        std::string description;
    };
    // The play time. The audio renderer's clock is read holding no engine
    // lock; m_mutexTime is taken only to combine it with the clock fields. A
    // clock call that raises leaves the play time where it stood (the last
    // one), and is described in *failure when the caller asks.
    int64 GetCurPlayTime(bool onlyWhilePlaying, ClockFailure* failure = nullptr);
    // The presentation thread's reading of the play time: a clock call that
    // raised is reported and counted in m_nClockFailures (true then).
    bool ReadClockOnPresentation(int64& now);
    // The free clock continues from pauseTime from now on: both fields under
    // m_mutexTime, so no reading sees one without the other. When
    // setPlayTimes, the last play times become pauseTime as well. Ends a
    // hold (HoldClockAt).
    void SetClockOrigin(int64 pauseTime, bool setPlayTimes);
    // A start's origin for the free clock that stands at pauseTime until the
    // presentation thread shows its first frame (ReleaseClockHold): the
    // first frame is then due when that thread can show it, however long
    // the threads' start and the frame's reading take. Job worker,
    // m_mutexControl held.
    void HoldClockAt(int64 pauseTime);
    // The held clock runs from now on; nothing when it is not held.
    // Presentation thread, m_mutexPlay held.
    void ReleaseClockHold();
    void UpdateAvgFrameDuration(int64 duration);
    bool SkipFramesByDuration(int64 duration);
    bool SkipTime(int64 duration);
    static void UpdateProc(std::uint64_t timer, unsigned int message, unsigned int* user, unsigned int*,
                           unsigned int*);
    void NotifyOfPositionChange();
    void Update(bool reread);
    // Posts the end-of-media stop to the worker. Posted by a presentation
    // thread, the stop belongs to that thread's playback: it is dropped when
    // another presentation thread has been created before it runs. False
    // when the memory for the job could not be had (nothing was posted); it
    // raises nothing.
    bool PostEndOfMediaStop(bool fromPresentation);
    // The presentation thread's post of the end-of-media stop, tried again
    // until it is posted or the thread is told to end. The engine may be gone
    // once it returns.
    void PostEndOfMediaStopFromPresentation();
    // The catch-up of a long lag: one seek to target. False (the video has
    // ended) when the seek fails or leaves the video where it was, next being
    // the next-frame time before it; caller holds m_mutexPlay.
    bool CatchUpBySeek(int64 next, int64 target);
    // Where playback ends once the video has ended: the audio stream's
    // declared duration, or, once the audio stream has reported the end of
    // its data, the end of the last block handed out if that comes first.
    int64 AudioEndTime() const;

    // --- frame pacing (PlayerPacing.cpp) -------------------------------------
    // Presentation thread, holding no lock: waits on m_hVideoEvent until the
    // next pass is due (OnTick: the next tick or a stop; OnTime: the next
    // frame's due moment, a stop or any other setting of the event, or the
    // thread's gate found closed).
    void WaitForNextPass(PlayerThread* self, PacingState& state);
    // The period for a new sync timer (m_mutexControl held): the sync
    // period, in either pacing; notes that the timer paces at it.
    unsigned int SyncTimerPeriodMs();
    // Sync timer thread: one tick. In OnTime the tick is held (its thread
    // sleeps) until the pacing is OnTick again or DestroySyncTimer lifts
    // the hold.
    static void SyncTickProc(std::uint64_t timer, unsigned int message, unsigned int* user, unsigned int*,
                             unsigned int*);
    // Destroys a sync timer, lifting the hold of its tick for as long as
    // that takes. Job worker, m_mutexControl held.
    void DestroySyncTimer(SmartTimer* timer);
    // The frame duration used for timing: the smoothed one, or a sound
    // default when the stream gave none.
    double FrameDurationForTiming() const;

    // --- playback rate (PlayerRate.cpp) ---------------------------------------
    // The job worker's part of a rate change (m_mutexControl): asks the bound
    // audio stream for the rate, mutes or unmutes the sound by the answer,
    // and re-times the sync timer. Also run after an audio binding.
    void ApplyRateSync();
    // Whether the free clock runs now (m_mutexTime held by the caller).
    bool FreeClockRunsLocked() const;

    // --- stream binding (PlayerBinding.cpp) -------------------------------
    void SetVideoStream(boost::intrusive_ptr<Tavrix::Proc::IStreamVideo> stream);
    void SetAudioStream(boost::intrusive_ptr<Tavrix::Proc::IStreamAudio> stream);
    void ReleaseContainer();
    bool HasStream() const;

    // --- frame buffer (PlayerBuffer.cpp) ----------------------------------
    // The buffer's fill at or below which a retrieval wakes the reader to
    // refill it: half its capacity.
    static unsigned int RefillPoint(unsigned int capacity);
    // Reader thread only; caller holds m_mutexVideoStream.
    bool AddImageToBuffer(boost::intrusive_ptr<Tavrix::Proc::IDataVideo>& image);
    bool RetrieveBufferedImage(boost::intrusive_ptr<Tavrix::Proc::IDataVideo>& out, bool wait);
    void ClearImageBuffer();
    bool ReadImage();
    // Marks the reader ended and releases a retrieval waiting for it.
    void ReaderEnded();
    // Starts the reader thread for the bound stream (m_mutexControl held).
    void StartReadThread();

    // --- seeking (PlayerSeek.cpp) ----------------------------------------
    bool SeekInternal(int mode, int64 position);
    // Tells the host of a failed seek, with the stream's text when
    // SeekInternal kept one (m_seekError). No stream lock held.
    void ReportSeekFailure(int64 position);

    // ===== Fields, in declaration order (destroyed last first) ===========
    RefCountImpl m_refCount;  // the engine's single reference counter

    // Renderers: replaced by SetRenderer on any thread without an engine
    // lock; every user copies them first.
    GuardedPtr<IVideoRenderer> m_pVideoRenderer;
    GuardedPtr<IAudioRenderer> m_pAudioRenderer;
    // Stream adapters: calls on them and their replacement happen under
    // m_mutexAudioStream / m_mutexVideoStream; lock-free readers copy them.
    GuardedPtr<IPlayerAudioStream> m_pAudioStream;
    GuardedPtr<IPlayerVideoStream> m_pVideoStream;
    // The frame last read, which Draw shows; replaced under m_mutexImage.
    GuardedPtr<Tavrix::Proc::IDataVideo> m_pCurrentImage;
    // Current status; store-then-publish through NotifyOfStateChange.
    std::atomic<IPlayerControl::Statuses> m_eStatus;
    // Thread handles: m_mutexControl. Lock-free readers use the atomics below.
    std::shared_ptr<PlayerThread> m_pVideoThread;
    std::shared_ptr<PlayerThread> m_pReadThread;
    PlayerEvent* m_hVideoEvent;  // auto-reset; wakes the presentation thread
    PlayerEvent* m_hReadEvent;   // auto-reset; wakes the reader
    std::atomic<boost::thread::id> m_idVideoThread;  // written at creation (m_mutexControl)
    SmartTimer* m_pSyncTimer;    // m_mutexControl; exists from start to stop
    SmartTimer* m_pUpdateTimer;  // m_mutexControl; exists while playing
    std::atomic<bool> m_bStopVideoThread;
    std::atomic<bool> m_bStopReadThread;
    PlayerMutex m_mutexVideoStream;
    PlayerMutex m_mutexAudioStream;
    PlayerMutex m_mutexPlay;   // one pass of the presentation loop
    PlayerMutex m_mutexTime;   // computing the play time
    PlayerMutex m_mutexControl;  // every control operation (recursive)
    PlayerMutex m_mutexImage;  // replacing the current image and its times
    // Frame times: written under m_mutexImage, read anywhere.
    std::atomic<int64> m_nCurImageDuration;
    std::atomic<int64> m_nNextFrameTime;  // end of the current image: when the next frame is due
    // Clock: m_nClockStart and m_nPauseTime are written together under
    // m_mutexTime (SetClockOrigin), which every reading of the free clock
    // holds; the last play times are written under m_mutexTime too.
    std::atomic<int64> m_nClockStart;
    std::atomic<int64> m_nPauseTime;
    // While set (HoldClockAt), the free clock stands at m_nClockHeldAt, its
    // origin once let go (a change of rate meanwhile rebases m_nPauseTime,
    // not this). Both written with the origin under m_mutexTime.
    std::atomic<bool> m_bClockHeld{false};
    std::atomic<int64> m_nClockHeldAt{NoTime};
    std::atomic<int64> m_nLastPlayTime;
    std::atomic<int64> m_nPrevPlayTime;
    std::atomic<double> m_dAvgFrameDuration;  // written under m_mutexImage or m_mutexControl
    // m_mutexBuffer; its storage is kept, so refills allocate nothing once it
    // has held a full buffer.
    ReusedQueue<boost::intrusive_ptr<Tavrix::Proc::IDataVideo>> m_imageBuffer;
    PlayerEvent* m_hBufferEvent;  // manual-reset; an entry has been stored
    // Times a retrieval has woken the reader (set m_hReadEvent); counted
    // under m_mutexBuffer, read anywhere (tests).
    std::atomic<std::uint64_t> m_nReaderWakes{0};
    PlayerMutex m_mutexBuffer;
    PlayerMutex m_mutexNotify;  // one position report at a time
    std::atomic<unsigned int> m_nBufferSize;  // atomic; written by SetBufferSize on any thread
    std::atomic<bool> m_bSuspendingVideo;
    std::atomic<bool> m_bPaused;  // written under m_mutexControl
    std::atomic<bool> m_bVideoEnded;
    std::atomic<bool> m_bAudioEnded;
    // Seeks requested and not yet run (or dropped): no position report is
    // made while it is above 0. Counted by SetPositionJob's lifetime.
    std::atomic<int> m_nPendingSeeks;
    // The bound streams' durations as they answered at binding (NoTime when
    // none is bound): written under the stream's lock, read anywhere.
    std::atomic<int64> m_nVideoDuration;
    std::atomic<int64> m_nAudioDuration;
    // Set before a stop is posted for a playback that failed: that stop ends
    // in Stopped, not EndOfStream.
    std::atomic<bool> m_bPlaybackFailed;
    // Render failures in a row on the presentation thread (written there only).
    std::atomic<int> m_nRenderFailures;
    // The reader's failure, told by whichever thread then finds the video
    // ended (the reader itself calls no host code but the stream):
    // m_mutexBuffer.
    bool m_bReadFailed;
    std::string m_readError;
    // The text of the last failed two-stream seek: m_mutexImage.
    std::string m_seekError;
    Tavrix::Core::EventHandlerList<IPlayerEventObserver, Tavrix::Core::SyncExecutePolicy> m_eventHandlers;
    CJobExecutor m_jobExecutor;
    RecentValues<int64, 10> m_frameDurations;  // m_mutexImage; the last 10 frame durations
    std::atomic<bool> m_bSyncDisabled;
    // Whether a presentation thread exists (mirrors m_pVideoThread).
    std::atomic<bool> m_bVideoThreadExists;
    // Counts the presentation threads created (written under m_mutexControl
    // on the worker): which playback an end-of-media stop was posted for.
    std::atomic<std::uint64_t> m_nVideoThreadSerial;
    // Whether the reader thread runs; cleared when it ends for any reason.
    std::atomic<bool> m_bReadThreadRunning;
    // Whether the audio renderer promised ReadyForUse at its last Initialize.
    std::atomic<bool> m_bAudioPromisedReady;
    // The audio renderer this engine last initialised, while it is bound:
    // m_mutexControl. A renderer bound since is initialised before its start.
    boost::intrusive_ptr<IAudioRenderer> m_pEngagedAudio;
    // The audio renderer given this engine's provider (Initialize) or
    // observer (StartPlayback) and not told StopPlayback since, bound or not:
    // m_mutexControl. It is told StopPlayback before it is replaced, before
    // another renderer gets the pointers and before the engine shuts down,
    // whatever its IsPlaying says.
    boost::intrusive_ptr<IAudioRenderer> m_pOwedAudio;
    // A start still Starting lost the renderer it waited for (replaced):
    // written under m_mutexControl, read by ContinueStartAfterSwap.
    std::atomic<bool> m_bStartLostRenderer;
    // Clock reads that raised in a row on the presentation thread (written there only).
    std::atomic<int> m_nClockFailures;
    // Set by every pause: the presentation thread's watch for a stalled
    // audio clock starts over, since the clock stood still for the pause.
    std::atomic<bool> m_bRestartStallWatch;
    // Held across each store-then-publish of a status, so that ReadyForUse on
    // the audio renderer's thread and a control operation on the worker
    // cannot interleave a store of one with the publication of the other.
    std::recursive_mutex m_statusMutex;
    std::atomic<Pacing> m_ePacing;  // atomic; set by SetPacing
    // Whether the sync timer ticks at the sync period (false once its
    // re-timing at a change of rate failed); written under m_mutexControl,
    // read anywhere.
    std::atomic<bool> m_bSyncTimerPaces;
    // The hold of a sync tick in OnTime (SyncTickProc): m_syncParkMutex is
    // innermost and held only to check or change the hold's condition (the
    // pacing, m_bReleaseSyncTicks); m_syncParkChanged is told each change.
    std::mutex m_syncParkMutex;
    std::condition_variable m_syncParkChanged;
    // Set while a sync timer is destroyed: no tick is held meanwhile.
    // Written under m_mutexControl and m_syncParkMutex.
    std::atomic<bool> m_bReleaseSyncTicks{false};
    // End time of the last audio block handed out by GetAudioData (NoTime
    // before the first); written under m_mutexAudioStream.
    std::atomic<int64> m_nAudioDataEnd;
    // The playback rate (SetRate): written under m_mutexTime, together with
    // the free clock's rebase, read anywhere.
    std::atomic<double> m_dRate{1.0};
    // The rate the bound audio stream was last set to (1 for a stream just
    // bound): m_mutexAudioStream.
    double m_dStreamRate = 1.0;
    // The sound is muted because the bound audio stream cannot play at the
    // rate: the audio renderer is kept stopped and the free clock runs.
    // Written under m_mutexControl, read anywhere.
    std::atomic<bool> m_bAudioMuted{false};
    // The host has been told that the bound audio stream cannot play at the
    // rate (once per bound stream): m_mutexControl.
    bool m_bRateRefusalReported = false;
};

}  // namespace Player
}  // namespace Tavrix
