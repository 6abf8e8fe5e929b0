// SPDX-License-Identifier: MIT
// Stream binding: wrapping the host's streams in adapters, swapping them in,
// and resetting the state that belonged to the old stream. Job worker, under
// m_mutexControl; the read accessors run on any thread without a lock and
// call no stream (the durations are kept at binding, under the stream lock).
#include "Engine/Core/PlayerCore.h"
#include "Engine/Core/TimeMath.h"

#include <new>
#include <string>

namespace Tavrix {
namespace Player {

namespace {
// The duration a new adapter's stream answers, asked once at binding (its
// caller holds the stream's lock). A stream whose duration query raises has
// no known duration, and the binding goes on: it must not stop half way.
// The failure text is kept for a report made once the locks are released.
template <class Adapter>
int64 DurationAtBinding(Adapter& adapter, std::string& failure) {
    try {
        return adapter.GetDuration();
    } catch (...) {
        failure = PlayerCoreImpl::DescribeCurrentException();
        return NoTime;
    }
}

// Why a stream being bound got no adapter: the report to make.
struct AdapterFailure {
    explicit AdapterFailure(PlayerErrorReport::Source stream) : source(stream) {}
    PlayerErrorReport::Source source;
    const char* operation = "GetFormatCodec";
    std::string description;  // empty: no failure
};

// The adapter of a stream being bound, made by create. A stream whose format
// queries raise gives none, and neither does an adapter that no memory can
// be had for: the failure is put in failure, and the caller binds as for a
// null stream, so that the binding still ends in its status and nothing of
// the stream it was to replace stays bound.
template <class Create>
auto AdapterAtBinding(Create create, AdapterFailure& failure) -> decltype(create()) {
    try {
        return create();
    } catch (const std::bad_alloc&) {
        failure.source = PlayerErrorReport::Engine;
        failure.operation = "SetStream";
        failure.description = PlayerCoreImpl::DescribeCurrentException();
    } catch (...) {
        failure.description = PlayerCoreImpl::DescribeCurrentException();
    }
    return nullptr;
}
}  // namespace

void PlayerCoreImpl::SetStreamSync(boost::intrusive_ptr<Tavrix::Proc::IStreamVideo> stream) {
    RefuseSyncOnOwnThread("SetStreamSync");
    PlayerMutexLock control(&m_mutexControl, 0);
    StopInternal(true, false);
    SetVideoStream(std::move(stream));
    NotifyOfStateChange(IPlayerControl::VideoStreamSet);
}

void PlayerCoreImpl::SetStreamSync(boost::intrusive_ptr<Tavrix::Proc::IStreamAudio> stream) {
    RefuseSyncOnOwnThread("SetStreamSync");
    PlayerMutexLock control(&m_mutexControl, 0);
    StopInternal(true, false);
    SetAudioStream(std::move(stream));
    NotifyOfStateChange(IPlayerControl::AudioStreamSet);
}

void PlayerCoreImpl::SetStreamsSync(boost::intrusive_ptr<Tavrix::Proc::IStreamVideo> video,
                                    boost::intrusive_ptr<Tavrix::Proc::IStreamAudio> audio) {
    RefuseSyncOnOwnThread("SetStreamsSync");
    PlayerMutexLock control(&m_mutexControl, 0);
    StopInternal(true, false);
    SetVideoStream(std::move(video));
    NotifyOfStateChange(IPlayerControl::VideoStreamSet);
    SetAudioStream(std::move(audio));
    NotifyOfStateChange(IPlayerControl::AudioStreamSet);
}

void PlayerCoreImpl::SetVideoStream(boost::intrusive_ptr<Tavrix::Proc::IStreamVideo> stream) {
    PlayerMutexLock control(&m_mutexControl, 0);
    AdapterFailure failure(PlayerErrorReport::VideoStream);
    boost::intrusive_ptr<IPlayerVideoStream> adapter =
        AdapterAtBinding([&] { return CreatePlayerVideoStream(std::move(stream)); }, failure);
    if (!failure.description.empty()) ReportError(failure.source, failure.operation, failure.description);
    boost::intrusive_ptr<IPlayerVideoStream> old;
    if (adapter) {
        const bool playing = m_eStatus.load() == IPlayerControl::Playing;
        if (playing) ControlThreadVideo(Suspend);
        StopReadThread();
        m_pCurrentImage.Reset();
        ClearImageBuffer();
        // Failures of the host's objects here are told once the image and
        // stream locks are released (lock order block).
        std::string durationFailure;
        std::string readerFailure;
        std::string rendererFailure;
        int64 position;
        {
            PlayerMutexLock image(&m_mutexImage, 0);
            PlayerMutexLock video(&m_mutexVideoStream, 0);
            old = m_pVideoStream.Exchange(adapter);
            m_nVideoDuration.store(DurationAtBinding(*adapter, durationFailure));
            m_frameDurations.Clear();
            double duration = FrameDurationFromRate(adapter->GetFrameRate());
            m_dAvgFrameDuration.store(duration > 0.0 ? duration : kDefaultFrameDuration);
            position = adapter->GetPosition();
            m_nNextFrameTime.store(position);
            if (!m_pReadThread && m_nBufferSize.load() > 0) {
                try {
                    StartReadThread();
                } catch (...) {
                    // The stream stays bound without a reader: its video
                    // counts as ended at once, and the host knows why.
                    readerFailure = DescribeCurrentException();
                }
            }
            boost::intrusive_ptr<IVideoRenderer> renderer = m_pVideoRenderer.Get();
            try {
                if (renderer) renderer->SetImageSize(adapter->GetWidth(), adapter->GetHeight());
            } catch (...) {
                rendererFailure = DescribeCurrentException();
            }
        }
        if (!m_pAudioStream.IsSet()) {
            // Without audio the free clock is the play time: it starts at
            // the new stream's position, not where the old stream stopped.
            SetClockOrigin(position == NoTime ? 0 : position, true);
        }
        if (!durationFailure.empty()) ReportError(PlayerErrorReport::VideoStream, "GetDuration", durationFailure);
        if (!readerFailure.empty()) ReportError(PlayerErrorReport::Engine, "CreateThread", readerFailure);
        if (!rendererFailure.empty()) ReportError(PlayerErrorReport::VideoRenderer, "SetImageSize", rendererFailure);
        if (playing && m_pVideoThread) PlayerResumeThread(m_pVideoThread);
    } else {
        // The reader stops first: its stop stores an entry, which the
        // clearing after it removes, so the buffer ends empty.
        StopReadThread();
        m_pCurrentImage.Reset();
        ClearImageBuffer();
        PlayerMutexLock video(&m_mutexVideoStream, 0);
        old = m_pVideoStream.Exchange(nullptr);
        m_nVideoDuration.store(NoTime);
    }
    m_bVideoEnded.store(false);
}

void PlayerCoreImpl::SetAudioStream(boost::intrusive_ptr<Tavrix::Proc::IStreamAudio> stream) {
    PlayerMutexLock control(&m_mutexControl, 0);
    AdapterFailure failure(PlayerErrorReport::AudioStream);
    boost::intrusive_ptr<IPlayerAudioStream> adapter =
        AdapterAtBinding([&] { return CreatePlayerAudioStream(std::move(stream)); }, failure);
    if (!failure.description.empty()) ReportError(failure.source, failure.operation, failure.description);
    boost::intrusive_ptr<IAudioRenderer> renderer = m_pAudioRenderer.Get();
    boost::intrusive_ptr<IPlayerAudioStream> old;
    // The audio stream lock is held only for the swap and the position query:
    // the renderer is called under m_mutexControl alone, since its
    // StopPlayback may wait for a pull thread blocked on that lock. A
    // renderer call that raises is reported and the binding goes on; a
    // playback whose renderer cannot be restarted stops (Stopped).
    if (adapter) {
        std::string durationFailure;
        const bool earlierPaused = m_bPaused.load();
        bool workingPaused = earlierPaused;
        const bool wasPlaying = !earlierPaused && m_eStatus.load() == IPlayerControl::Playing;
        if (wasPlaying) {
            if (renderer) StopPlaybackOf(renderer, true);
            m_bPaused.store(true);
            workingPaused = true;
        }
        int64 position;
        {
            PlayerMutexLock audio(&m_mutexAudioStream, 0);
            old = m_pAudioStream.Exchange(adapter);
            // A stream comes at its plain sound; ApplyRateSync below asks it
            // for the rate when that is not 1.
            m_dStreamRate = 1.0;
            m_nAudioDuration.store(DurationAtBinding(*adapter, durationFailure));
            position = adapter->GetPosition();
        }
        if (!durationFailure.empty()) ReportError(PlayerErrorReport::AudioStream, "GetDuration", durationFailure);
        // The format counts as changed only when a stream was bound before
        // and playback is paused or running; the values compared are the
        // adapters' kept ones.
        const bool formatChanged = old && workingPaused &&
                                   (old->GetChannelCount() != adapter->GetChannelCount() ||
                                    old->GetSampleRate() != adapter->GetSampleRate() ||
                                    old->GetSampleFormat() != adapter->GetSampleFormat());
        // A renderer bound since the engine last initialised one is
        // initialised too before the playback goes on with it.
        bool rendererOk = true;
        if (renderer && (formatChanged || (workingPaused && renderer != m_pEngagedAudio)))
            rendererOk = CallAudioRenderer("Initialize", [&] {
                OweAudioStop(renderer);
                m_bAudioPromisedReady.store(renderer->Initialize(this));
                m_pEngagedAudio = renderer;
            });
        SetClockOrigin(position, false);
        if (renderer) {
            // Only a playing renderer is stopped to be re-timed; it stays bound.
            rendererOk = StopAudioRenderer(renderer, true) && rendererOk;
            rendererOk = CallAudioRenderer("SetTime", [&] { renderer->SetTime(position); }) && rendererOk;
        }
        if (wasPlaying) {
            if (renderer && rendererOk)
                rendererOk = CallAudioRenderer("StartPlayback", [&] {
                    OweAudioStop(renderer);
                    renderer->StartPlayback(this);
                });
            m_bPaused.store(false);
            if (!rendererOk) StopAfterFailure();
        }
    } else {
        if (renderer) StopPlaybackOf(renderer, true);
        PlayerMutexLock audio(&m_mutexAudioStream, 0);
        old = m_pAudioStream.Exchange(nullptr);
        m_nAudioDuration.store(NoTime);
        m_dStreamRate = 1.0;
    }
    m_bAudioEnded.store(false);
    // The sound of the stream bound now follows the rate, or is muted (and
    // the host told) anew; at rate 1 nothing of this runs.
    m_bRateRefusalReported = false;
    if (m_bAudioMuted.exchange(false) || m_dRate.load() != 1.0) ApplyRateSync();
}

void PlayerCoreImpl::ReleaseContainer() {
    boost::intrusive_ptr<IPlayerAudioStream> audioOld;
    boost::intrusive_ptr<IPlayerVideoStream> videoOld;
    PlayerMutexLock audio(&m_mutexAudioStream, 0);
    PlayerMutexLock video(&m_mutexVideoStream, 0);
    audioOld = m_pAudioStream.Exchange(nullptr);
    videoOld = m_pVideoStream.Exchange(nullptr);
    m_nAudioDuration.store(NoTime);
    m_nVideoDuration.store(NoTime);
}

bool PlayerCoreImpl::HasStream() const { return m_pAudioStream.IsSet() || m_pVideoStream.IsSet(); }

boost::intrusive_ptr<Tavrix::Proc::IStreamVideo> PlayerCoreImpl::GetVideoStream() const {
    boost::intrusive_ptr<IPlayerVideoStream> adapter = m_pVideoStream.Get();
    return adapter ? adapter->GetStream() : nullptr;
}

boost::intrusive_ptr<Tavrix::Proc::IStreamAudio> PlayerCoreImpl::GetAudioStream() const {
    boost::intrusive_ptr<IPlayerAudioStream> adapter = m_pAudioStream.Get();
    return adapter ? adapter->GetStream() : nullptr;
}

int64 PlayerCoreImpl::GetDuration() const {
    // The answers kept at binding: a query from any thread must not call a
    // stream that the reader or a seek may be using at that moment.
    const int64 v = SanitizeDuration(m_nVideoDuration.load());
    const int64 a = SanitizeDuration(m_nAudioDuration.load());
    return v > a ? v : a;
}

}  // namespace Player
}  // namespace Tavrix
