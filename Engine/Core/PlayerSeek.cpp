// SPDX-License-Identifier: MIT
// Seeking and frame stepping. SeekInternal is the one seek primitive: it
// empties the buffer, drops the current image, repositions every bound
// stream and records where the video now stands. Job worker, except the
// presentation loop's long jump (under m_mutexPlay). Every step and reread
// holds m_mutexControl and then m_mutexPlay, so it never overlaps a pass of
// the presentation loop (no two Render calls at once, no frames taken out of
// order, no clock fields written from two threads).
#include <cmath>

#include "Engine/Core/PlayerCore.h"
#include "Engine/Core/TimeMath.h"
#include "Engine/Errors/PlayerException.h"
#include "Engine/Errors/PlayerRaise.h"

namespace Tavrix {
namespace Player {

namespace {
constexpr int64 kSmallestBackStep = 16666;
constexpr int64 kLargestBackStep = 50000;
constexpr int64 kBackRetryStep = 10;
constexpr int kBackRetryLimit = 20;
constexpr int64 kAudioStep = 5000;
constexpr int kReadAheadAfterFailedSeek = 10;

// A single stream's seek with the fallback of a failed one: send the stream
// to its end and read forward a little, so that it stands somewhere sound.
// The seek still counts as failed then.
template <class Adapter, class ReadOne>
bool SeekOneStream(Adapter& adapter, int64 position, ReadOne readOne) {
    if (adapter.Seek(position)) return true;
    if (adapter.GetPosition() == NoTime) return false;
    const int64 duration = adapter.GetDuration();
    if (duration == NoTime || duration <= 0) return false;
    if (adapter.Seek(duration - 1)) {
        for (int counter = kReadAheadAfterFailedSeek;;) {
            if (!readOne()) break;
            if (counter <= 0) break;
            --counter;
        }
    }
    return false;
}
}  // namespace

bool PlayerCoreImpl::SeekInternal(int /*mode*/, int64 position) {
    PlayerMutexLock image(&m_mutexImage, 0);
    PlayerMutexLock audioLock(&m_mutexAudioStream, 0);
    PlayerMutexLock videoLock(&m_mutexVideoStream, 0);
    m_pCurrentImage.Reset();
    ClearImageBuffer();
    boost::intrusive_ptr<IPlayerVideoStream> video = m_pVideoStream.Get();
    boost::intrusive_ptr<IPlayerAudioStream> audio = m_pAudioStream.Get();
    bool ok = false;
    if (video && audio) {
        boost::intrusive_ptr<Tavrix::Proc::IStreamVideo> rawVideo = video->GetStream();
        boost::intrusive_ptr<Tavrix::Proc::IStreamAudio> rawAudio = audio->GetStream();
        try {
            // Both streams move together: both seeks, then both completions,
            // video first.
            const int64 target = ClampSeekTarget(position, GetDuration());
            int64 reached = 0;
            rawVideo->Seek(target, &reached);
            reached = 0;
            rawAudio->Seek(target, &reached);
            rawVideo->CompleteSeek();
            rawAudio->CompleteSeek();
            ok = true;
        } catch (const Tavrix::Exception&) {
            // Kept for the report its caller makes once the locks are released.
            m_seekError = DescribeCurrentException();
        }
    } else if (video) {
        ok = SeekOneStream(*video, position, [&] { return static_cast<bool>(video->ReadFrame()); });
    } else if (audio) {
        ok = SeekOneStream(*audio, position, [&] { return static_cast<bool>(audio->ReadData(0)); });
    }
    m_nNextFrameTime.store(video ? video->GetPosition() : NoTime);
    return ok;
}

void PlayerCoreImpl::ReportSeekFailure(int64 position) {
    std::string description;
    {
        PlayerMutexLock image(&m_mutexImage, 0);
        description.swap(m_seekError);
    }
    if (description.empty()) description = "the stream could not seek to " + std::to_string(position) + " us";
    ReportError(m_pVideoStream.IsSet() ? PlayerErrorReport::VideoStream : PlayerErrorReport::AudioStream, "Seek",
                description);
}

void PlayerCoreImpl::ResumeAfterSeek() {
    // Called explicitly after the seek, never from a destructor: the resume
    // calls the host's StartPlayback, which may raise, and PauseInternal
    // reports such a failure and stops. The resume finds nothing to restart
    // when the audio renderer was unbound during the seek of an audio-only
    // playback; the pause ends all the same, or a later Start would resume a
    // playback whose status never stopped saying Playing.
    if (!PauseInternal(false, false)) m_bPaused.store(false);
}

bool PlayerCoreImpl::SetPositionSync(int64 position) {
    RefuseSyncOnOwnThread("SetPositionSync");
    PlayerMutexLock control(&m_mutexControl, 0);
    if (!HasStream()) return false;

    // A running playback pauses silently around the seek; the pause is undone
    // however the seek ends, or the engine would say Playing while nothing plays.
    const bool paused = PauseInternal(true, false);

    bool ok = false;
    try {
        int64 audioPosition = NoTime;
        {
            PlayerMutexLock play(&m_mutexPlay, 0);
            int64 origin = NoTime;
            {
                PlayerMutexLock image(&m_mutexImage, 0);
                PlayerMutexLock audioLock(&m_mutexAudioStream, 0);
                PlayerMutexLock videoLock(&m_mutexVideoStream, 0);
                ok = SeekInternal(3, position);
                if (ok) {
                    origin = m_nNextFrameTime.load();
                    boost::intrusive_ptr<IPlayerAudioStream> audio = m_pAudioStream.Get();
                    if (audio) {
                        audioPosition = audio->GetPosition();
                        if (audioPosition != NoTime) origin = audioPosition;
                    }
                }
            }
            // The clock takes its new origin outside the stream locks; a
            // seek to a place without a position keeps the old one.
            if (ok) SetClockOrigin(origin != NoTime ? origin : m_nPauseTime.load(), true);
            // The audio renderer is re-timed outside the stream locks; one
            // that raises is reported, and the seek stands (the streams moved).
            boost::intrusive_ptr<IAudioRenderer> renderer = m_pAudioRenderer.Get();
            if (ok && audioPosition != NoTime && renderer)
                CallAudioRenderer("SetTime", [&] { renderer->SetTime(audioPosition); });
        }
        if (!ok) ReportSeekFailure(position);
        if (ok && m_pVideoStream.IsSet() && !m_bSyncDisabled.load())
            ReadImage();
        else
            m_pCurrentImage.Reset();
        Draw();
    } catch (...) {
        // A stream or audio renderer that raised: the seek failed.
        ok = false;
        ReportError(m_pVideoStream.IsSet() ? PlayerErrorReport::VideoStream : PlayerErrorReport::AudioStream, "Seek",
                    DescribeCurrentException());
    }
    if (paused)
        ResumeAfterSeek();
    else
        NotifyOfPositionChange();
    return ok;
}

void PlayerCoreImpl::GoToNextFrameSync() {
    RefuseSyncOnOwnThread("GoToNextFrameSync");
    PlayerMutexLock control(&m_mutexControl, 0);
    boost::intrusive_ptr<IPlayerVideoStream> video = m_pVideoStream.Get();
    if (!video) PLAYER_RAISE(InvalidArguments, "m_pVideoStream==NULL", "GoToNextFrame");
    // The audio step's seek runs after m_mutexPlay is released: a resume
    // that fails stops the playback, which joins the presentation thread.
    int64 audioTarget = NoTime;
    {
        PlayerMutexLock play(&m_mutexPlay, 0);
        boost::intrusive_ptr<IPlayerAudioStream> audio = m_pAudioStream.Get();
        boost::intrusive_ptr<IAudioRenderer> renderer = m_pAudioRenderer.Get();
        const int64 a = audio ? SanitizeDuration(m_nAudioDuration.load()) : 0;
        const int64 v = m_nVideoDuration.load();
        auto audioPosition = [&] {
            PlayerMutexLock audioLock(&m_mutexAudioStream, 0);
            return audio->GetPosition();
        };
        bool stepped = false;
        if (v > 0) {
            const int64 last = m_nNextFrameTime.load();
            // At the last frame the reported position becomes the end.
            if (last == v) m_nCurImageDuration.store(0);
            if (last < v) {  // NoTime counts as less
                if (ReadImage() && m_pCurrentImage.IsSet()) Draw();
                // The clock continues from the frame now shown, with a new
                // origin: a step while playing must not let the free clock
                // count the time played before it a second time.
                const int64 next = m_nNextFrameTime.load();
                if (next != NoTime) SetClockOrigin(next, true);
                if (renderer && audio && last != NoTime) {
                    const int64 p = audioPosition();
                    // A renderer that raises is reported; the step stands.
                    if (p != NoTime && p < a && p < last) CallAudioRenderer("SetTime", [&] { renderer->SetTime(last); });
                }
                stepped = true;
            }
        }
        if (!stepped && v == 0 && a > 0 && audio) {
            // No video to step by: move the audio by a small step.
            const int64 p = audioPosition();
            if (p != NoTime && p < a) audioTarget = a - p <= kAudioStep ? a : p + kAudioStep;
        }
    }
    if (audioTarget != NoTime) SetPositionSync(audioTarget);
    NotifyOfPositionChange();
}

void PlayerCoreImpl::GoToPrevFrameSync() {
    RefuseSyncOnOwnThread("GoToPrevFrameSync");
    PlayerMutexLock control(&m_mutexControl, 0);
    boost::intrusive_ptr<IPlayerVideoStream> video = m_pVideoStream.Get();
    boost::intrusive_ptr<IPlayerAudioStream> audio = m_pAudioStream.Get();
    const int64 a = audio ? SanitizeDuration(m_nAudioDuration.load()) : 0;
    bool failed = !video && !audio;
    // As in GoToNextFrameSync, the audio step seeks once m_mutexPlay is released.
    int64 audioTarget = NoTime;
    if (!failed) {
        PlayerMutexLock play(&m_mutexPlay, 0);
        if (video && m_nVideoDuration.load() > 0) {
            const int64 ref = m_nNextFrameTime.load();
            const int64 current = m_nCurImageDuration.load();
            // Nothing moves when the current frame starts at or before 0.
            if (ref != NoTime && ref > current) {
                const int64 start = ref - current;
                const double frameDuration = FrameDurationFromRate(video->GetFrameRate());
                int64 step = frameDuration > 0.0 ? static_cast<int64>(frameDuration)
                                                 : static_cast<int64>(kDefaultFrameDuration);
                if (step < kSmallestBackStep) step = kSmallestBackStep;
                if (step > kLargestBackStep) step = kLargestBackStep;
                int64 target = start > step ? start - step : 0;
                int64 shown = NoTime;
                auto attempt = [&] {
                    if (!SeekInternal(3, target)) return false;
                    shown = m_nNextFrameTime.load();
                    if (ReadImage() && m_pCurrentImage.IsSet()) Draw();
                    return true;
                };
                bool lastOk = attempt();
                // Landed on the same frame again: retry a little earlier.
                for (int retries = 0;
                     target > 0 && lastOk && m_nNextFrameTime.load() == ref && retries < kBackRetryLimit; ++retries) {
                    target = target <= kBackRetryStep ? 0 : target - kBackRetryStep;
                    lastOk = attempt();
                }
                boost::intrusive_ptr<IAudioRenderer> renderer = m_pAudioRenderer.Get();
                if (renderer && shown != NoTime) CallAudioRenderer("SetTime", [&] { renderer->SetTime(shown); });
                failed = !lastOk;
                if (failed) ReportSeekFailure(target);
            }
        } else if (a <= 0) {
            failed = true;
        } else {
            int64 p;
            {
                PlayerMutexLock audioLock(&m_mutexAudioStream, 0);
                p = audio->GetPosition();
            }
            if (p == NoTime) p = a;
            audioTarget = p > kAudioStep ? p - kAudioStep : 0;
        }
    }
    if (audioTarget != NoTime) failed = !SetPositionSync(audioTarget);
    if (failed) PLAYER_RAISE(PlayerException, "GoToPrevFrame FAILED", "GoToPrevFrame");
    NotifyOfPositionChange();
}

void PlayerCoreImpl::GoToFirstFrameSync() {
    RefuseSyncOnOwnThread("GoToFirstFrameSync");
    PlayerMutexLock control(&m_mutexControl, 0);
    if (!HasStream() || !SetPositionSync(0)) PLAYER_RAISE(PlayerException, "GoToFirstFrame FAILED", "GoToFirstFrame");
    NotifyOfPositionChange();
}

void PlayerCoreImpl::GoToLastFrameSync() {
    RefuseSyncOnOwnThread("GoToLastFrameSync");
    PlayerMutexLock control(&m_mutexControl, 0);
    boost::intrusive_ptr<IPlayerVideoStream> video = m_pVideoStream.Get();
    const int64 target = video ? SanitizeDuration(m_nVideoDuration.load()) : 0;
    if (!HasStream() || !SetPositionSync(target))
        PLAYER_RAISE(PlayerException, "GoToLastFrame FAILED", "GoToLastFrame");
    NotifyOfPositionChange();
}

void PlayerCoreImpl::RereadLastImageAndDisplaySync() {
    RefuseSyncOnOwnThread("RereadLastImageAndDisplaySync");
    PlayerMutexLock control(&m_mutexControl, 0);
    PlayerMutexLock play(&m_mutexPlay, 0);
    boost::intrusive_ptr<Tavrix::Proc::IDataVideo> current = m_pCurrentImage.Get();
    // Only while playback is not running.
    if (!m_pVideoStream.IsSet() || !current || m_pUpdateTimer || AudioRendererPlays()) return;
    SeekInternal(2, current->GetTime());
    ReadImage();
    Draw();
}

}  // namespace Player
}  // namespace Tavrix
