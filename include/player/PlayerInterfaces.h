// SPDX-License-Identifier: MIT
#pragma once
// The engine's host-facing interfaces. The host obtains IPlayerCore (setup)
// and IPlayerControl (transport) from an IPlayerSystem, implements
// IVideoRenderer, IAudioRenderer and IPlayerEventObserver, and its audio
// renderer pulls from the engine's IAudioDataProvider.
//
// Every operation of IPlayerCore and IPlayerControl may be called from any
// thread. The asynchronous ones only queue a command and return at once; the
// host follows outcomes through OnStatusChanged, OnPositionChanged and
// OnError. The host contract below is the API reference's page "Writing a
// host".
//
// ---- The host contract: who calls the host, and what it may do there ------
// @page writing_a_host Writing a host
//
// Deliveries are synchronous, on the engine thread that caused the event, in
// the order of the events; one observer is called at a time. A callback that
// raises loses the rest of that delivery; the engine goes on.
//
//   IPlayerEventObserver::OnStatusChanged
//       the job worker (every command's status changes), the audio
//       renderer's thread (Playing, from its ReadyForUse), and a direct
//       caller of a ...Sync operation of the engine class.
//       Media that ends while a pause waits behind other commands still
//       ends: the pause runs (Stopping, Stopped), then the end-of-media stop
//       ends the paused playback (Stopping, EndOfStream).
//   IPlayerEventObserver::OnPositionChanged
//       the position timer's thread (every 16 ms while playing, 40 ms after a
//       resume) and the job worker (after a seek, a step or a stop).
//   IPlayerEventObserver::OnError
//       the thread that saw the failure, before the status change that
//       follows from it: the job worker (a start, a resume, a seek, a
//       binding, and once per bound audio stream a playback rate it cannot
//       play at: source AudioStream, operation "SetPlaybackRate", the sound
//       then muted; see player/PlaybackRate.h), the presentation thread (Render, a video stream read, the
//       loop's seek, no memory for the end-of-media stop, which it then
//       tries again every 100 ms), the audio renderer's thread (an audio stream read in
//       GetAudioData). A playback that ends because its video stream failed
//       ends in EndOfStream after an OnError for the stream; a renderer that
//       keeps failing ends the playback in Stopped.
//   IVideoRenderer::Render
//       the presentation thread (while playing), the job worker (seeks,
//       steps, a redisplay, a still image) and the thread that calls
//       SetRenderer (the new renderer shows the current image at once).
//   IVideoRenderer::SetImageSize
//       the job worker, when a video stream is bound.
//   IAudioRenderer::Initialize, StartPlayback, StopPlayback, SetTime, IsPlaying
//       the job worker; StopPlayback also on the thread that replaces the
//       renderer through SetRenderer, and on the thread that shuts the
//       engine down. A renderer bound during a pause, or while a start waits
//       for the old one's ReadyForUse, is initialised (Initialize, then
//       SetTime to where the audio stream stands) before its first
//       StartPlayback; replaced while Starting, the start goes on with the
//       new renderer, or, with none, becomes Playing on the engine's clock.
//   IAudioRenderer::GetTime (and IsPlaying)
//       any engine thread that computes the play time (presentation thread,
//       position timer, job worker) and any host thread asking
//       GetPlayPosition; never under an engine lock that a query takes.
//   Every audio renderer call that raises is reported (OnError, source
//   AudioRenderer, the operation that raised), and the engine goes on: a
//   StopPlayback at a pause (or the silent pause of a seek) still pauses;
//   a SetTime at a binding, a seek or a step leaves that operation done; a
//   clock read (GetTime, IsPlaying) on the presentation thread costs that
//   pass, and five in a row stop the playback (Stopped), as Render does;
//   elsewhere (a position report, a query) a clock read that raises leaves
//   the play time where it stood and is not reported there. Initialize or
//   StartPlayback failing at a start or resume ends the playback in Stopped.
//   IAudioDataProvider::GetAudioData, GetFormatCodec and
//   IAudioRendererObserver::ReadyForUse
//       are called by the host's audio renderer, on its own pull thread; the
//       audio stream's reads run inside GetAudioData on that thread.
//   IAudioStreamRate::SetPlaybackRate (an audio stream's optional
//   capability, player/PlaybackRate.h)
//       the job worker, under the engine's lock of the audio stream, only
//       when the playback rate differs from the one the stream plays at:
//       never at rate 1 for a stream just bound.
//
// Playback at a rate (PlayerCoreImpl::SetRate, PlayerHelper::SetRate): every
// time the engine gives or takes stays media time; at a rate other than 1 a
// sample of a block that implements IAudioBlockRate stands for
// rate / sampleRate media seconds, and an audio renderer's GetTime must count
// it so (a renderer that ignores this works at rate 1, where no block carries
// a rate). While the sound is muted for a rate the stream cannot play at, the
// engine keeps the audio renderer stopped: no StartPlayback until the rate is
// one the stream plays at again, when it gets SetTime (the play time) and
// StartPlayback.
//
// From inside every one of these callbacks (the audio stream's read inside
// GetAudioData included) the host may call, with no deadlock and no lost
// notification:
//   - every query (GetStatus, GetPlayPosition, GetDuration, GetBufferSize,
//     GetCurrentImage, GetVideoStream, GetAudioStream);
//   - every asynchronous command (Start, Stop, the steps, SetPosition,
//     SetStream, SetStreams, SetImage, RereadLastImageAndDisplay): it is
//     queued and runs after the callback has returned;
//   - the immediate setters SetBufferSize, SetRenderer and DisableSync, and
//     the engine class's SetRate (PlayerHelper::SetRate);
//   - Subscribe and Unsubscribe on the event sender;
//   - the release of its last reference to the player system or engine.
// The ...Sync operations of the engine class, called on an engine thread
// where they would have to wait for that very thread, raise PlayerException
// with a text naming the problem instead of waiting for ever. A callback must
// not itself wait for something that only the thread it runs on can bring
// (a status that the job worker would publish after the callback returns,
// for instance).
//
// Lifetime of the engine's plain pointers: the IAudioDataProvider* given to
// Initialize and the IAudioRendererObserver* given to StartPlayback stay
// valid until the renderer is replaced through SetRenderer, which stops it
// first, or until the engine is shut down, which stops it first as well. A
// renderer given either pointer is told StopPlayback before it is replaced,
// before another renderer is given them and before the engine goes, even
// when its IsPlaying answers false (it stopped by itself, or refused its
// start).
// A host audio renderer must therefore, in StopPlayback, end its pull (stop
// or join its pull thread, or make sure that no call into the provider or the
// observer is in progress and none begins) before it returns, and must not
// use either pointer again before its next Initialize or StartPlayback.
//
// A binding (SetStream, SetStreams) whose stream raises in GetFormatCodec
// binds nothing of that kind: OnError (source VideoStream or AudioStream,
// operation GetFormatCodec) comes first, then the binding goes on as for a
// null stream, so that kind is left unbound (the stream it was to replace is
// dropped) and VideoStreamSet or AudioStreamSet still follows; in SetStreams
// the other stream is bound all the same.
//
// The last release and the calls after it: releasing the last reference to
// the player system (or to the engine) shuts the engine down. Outside the
// callbacks the shutdown is over when the release returns. Inside a callback,
// or on the job worker, it is handed to a tvx-teardown thread and runs once
// the callback has returned; until that teardown ends the engine may still
// call the host: every command queued before the release runs first, with
// its callbacks; then the stop of a playback publishes OnStatusChanged
// (Stopping, then Stopped; never EndOfStream) and OnPositionChanged (the
// stop's report, and a position timer tick in progress), with OnError for a
// failure met on the way; the engine's threads finish the call they are in
// (a Render, a stream read); the audio renderer gets IsPlaying and
// StopPlayback; last the streams and renderers are released. So the host
// keeps its observers, renderers and streams alive until the teardown has
// ended: WaitForEngineTeardowns returns then (on a host thread outside the
// callbacks; inside one it raises PlayerException), and the process waits
// for every teardown at exit, before the host's static objects are destroyed.
//
// The README section "Writing a host" says the same, with an example; the
// programs in examples/ show it at work (@subpage host_examples).
// ---------------------------------------------------------------------------
#include <string>

#include <boost/intrusive_ptr.hpp>

#include "outside/core_support/RefCountable.h"
#include "outside/media/Media.h"
#include "player/EventPublisher.h"
#include "player/Export.h"

namespace Tavrix {
namespace Player {

using Tavrix::int64;
using Tavrix::NoTime;

class IAudioDataProvider;
class IAudioRendererObserver;

// Host-implemented: shows frames. Render runs on the presentation thread, on
// the job worker (stills, seeks, steps) and on the caller of SetRenderer.
class TAVRIX_PLAYER_API IVideoRenderer : public virtual IRefCountable {
public:
    // Shows the image (which may be empty) and returns.
    virtual void Render(boost::intrusive_ptr<Tavrix::Proc::IDataVideo> image) = 0;
    // Not called by the engine.
    virtual void Clear() {}
    // The frame size of a newly bound video stream.
    virtual void SetImageSize(unsigned int width, unsigned int height) = 0;
};

// Host-implemented: owns the audio device and pulls audio from the engine.
// While it plays, its position is the engine's master clock.
class TAVRIX_PLAYER_API IAudioRenderer : public virtual IRefCountable {
public:
    // Prepares to pull from the provider. True promises a later ReadyForUse.
    virtual bool Initialize(IAudioDataProvider* provider) = 0;
    // Starts or resumes pulling and playing; false makes a start fail.
    virtual bool StartPlayback(IAudioRendererObserver* observer) = 0;
    // Stops pulling and playing; the clock must continue from here on resume.
    virtual void StopPlayback() = 0;
    virtual bool IsPlaying() = 0;
    // The renderer's clock continues from this media position.
    virtual void SetTime(int64 position) = 0;
    // Media position of the audio now being heard, in microseconds; at a
    // playback rate other than 1 still media time (player/PlaybackRate.h).
    virtual int64 GetTime() = 0;
};

// Offered by the engine to the audio renderer; not counted.
class TAVRIX_PLAYER_API IAudioDataProvider {
public:
    // The next block of the bound audio stream; empty when none is left.
    virtual boost::intrusive_ptr<Tavrix::Proc::IDataAudio> GetAudioData() = 0;
    // The bound audio stream's format; empty when no audio stream is bound.
    virtual boost::intrusive_ptr<const Tavrix::Conf::IFormatCodecAudio> GetFormatCodec() const = 0;
    virtual ~IAudioDataProvider() {}
};

// Offered by the engine to the audio renderer; not counted.
class TAVRIX_PLAYER_API IAudioRendererObserver {
public:
    virtual ~IAudioRendererObserver() {}
    // The renderer's output has started: Starting becomes Playing.
    virtual void ReadyForUse() = 0;
};

class TAVRIX_PLAYER_API IPlayerControl : public virtual IRefCountable {
public:
    enum Statuses {
        Stopped = 0,         // nothing plays: never started, stopped or paused
        Stopping = 1,        // a pause or stop is under way
        Playing = 2,
        Starting = 3,        // lasts until ReadyForUse when an audio renderer promised it
        VideoStreamSet = 4,  // a video stream was bound
        AudioStreamSet = 5,  // an audio stream was bound
        EndOfStream = 6,     // playback stopped at the end of the media
    };

    // Start, or resume after a pause.
    virtual void Start() = 0;
    // Pause when playing, otherwise stop.
    virtual void Stop() = 0;
    virtual void GoToNextFrame() = 0;
    virtual void GoToPrevFrame() = 0;
    virtual void GoToFirstFrame() = 0;
    virtual void GoToLastFrame() = 0;
    // Immediate: true shows frames without pacing them by the clock.
    virtual void DisableSync(bool disable) = 0;
    virtual void SetPosition(int64 position) = 0;
    // Reads the current frame again and shows it.
    virtual void RereadLastImageAndDisplay() = 0;
};

class TAVRIX_PLAYER_API IPlayerCore : public virtual IRefCountable {
public:
    // Immediate: binds or replaces the video renderer, which shows the current
    // image (a still image set before it included) at once, on this thread.
    virtual void SetRenderer(boost::intrusive_ptr<IVideoRenderer> renderer) = 0;
    // Immediate: binds or replaces the audio renderer.
    virtual void SetRenderer(boost::intrusive_ptr<IAudioRenderer> renderer) = 0;
    virtual void SetStream(boost::intrusive_ptr<Tavrix::Proc::IStreamVideo> stream) = 0;
    virtual void SetStream(boost::intrusive_ptr<Tavrix::Proc::IStreamAudio> stream) = 0;
    // Binds both, video first.
    virtual void SetStreams(boost::intrusive_ptr<Tavrix::Proc::IStreamVideo> video,
                            boost::intrusive_ptr<Tavrix::Proc::IStreamAudio> audio) = 0;
    // Shows one still image instead of streams.
    virtual void SetImage(boost::intrusive_ptr<Tavrix::Proc::IDataVideo> image) = 0;
    // Immediate: capacity of the frame buffer; 0 reads frames straight from the stream.
    virtual void SetBufferSize(unsigned int frames) = 0;
};

// What went wrong, told to observers through OnError. The engine's
// asynchronous commands and threads never raise to the host (save
// std::bad_alloc from a command whose own job cannot be allocated): a failure
// of a host object (a stream, a renderer) or of a resource the engine needs
// (a thread, a timer, memory) is reported here instead, before the status
// change that follows from it.
struct PlayerErrorReport {
    enum Source {
        VideoStream = 0,    // a call on the bound video stream failed
        AudioStream = 1,    // a call on the bound audio stream failed
        VideoRenderer = 2,  // Render or SetImageSize raised
        AudioRenderer = 3,  // Initialize, StartPlayback, StopPlayback or the clock raised
        Engine = 4,         // the engine could not get a resource (thread, timer, event, memory)
    };
    Source source;
    // The operation that failed, e.g. "ReadFrame", "Seek", "Render", "StartPlayback".
    std::string operation;
    // The failure's own description (an exception's text).
    std::string description;
};

// Host-implemented; not counted. Called on the thread that caused the event.
class TAVRIX_PLAYER_API IPlayerEventObserver {
public:
    // A failure the host should know of; see PlayerErrorReport.
    virtual void OnError(const PlayerErrorReport& /*report*/) {}
    // Play position report, microseconds.
    virtual void OnPositionChanged(int64 position) = 0;
    // Every status change, in order.
    virtual void OnStatusChanged(IPlayerControl::Statuses status) = 0;
    virtual ~IPlayerEventObserver() {}
};

class TAVRIX_PLAYER_API IPlayerSystem : public virtual IRefCountable {
public:
    // The system's engine, each with a new counted reference.
    virtual boost::intrusive_ptr<IPlayerCore> GetPlayerCore() = 0;
    virtual boost::intrusive_ptr<IPlayerControl> GetPlayerControl() = 0;
    // The engine's observer registry.
    virtual Tavrix::Core::EventPublisher<IPlayerEventObserver>& GetEventSender() = 0;
};

// Creates a player system with a new engine. Raises std::bad_alloc when
// memory runs out and boost::thread_resource_error when the engine's job
// worker thread cannot be created; no half-built system is returned.
TAVRIX_PLAYER_API boost::intrusive_ptr<IPlayerSystem> CreateRTPlayerSystem();

// Returns once every engine teardown that a release made inside a callback
// handed to a tvx-teardown thread has ended (at once when there is none):
// from then on no engine calls the host's observers, renderers or streams
// of those engines again, and the engines have released them. For a host
// that let go of the player from a callback and is about to free what the
// engine may still call (the process also waits at exit, before the host's
// static objects are destroyed). Call it on a host thread outside the
// callbacks: inside a callback, on a job worker or on a teardown thread,
// where a teardown could be waiting for that very thread, it raises
// Tavrix::Player::PlayerException instead of waiting for ever.
TAVRIX_PLAYER_API void WaitForEngineTeardowns();

}  // namespace Player
}  // namespace Tavrix
