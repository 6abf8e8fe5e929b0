// SPDX-License-Identifier: MIT
#include "Engine/Jobs/ThreadJobs.h"

namespace Tavrix {
namespace Player {

const char* const kStopInternalJobGuid = "14B457A7-29FC-448F-B1E4-8F62B7DB5DA7";
const char* const kSetPositionJobGuid = "78EEF1EC-A628-4AEE-B20E-5ADC46ACC089";
const char* const kPlayControlJobGuid = "AB3D0A87-3BC6-48B8-9072-3388C403DE87";
const char* const kSetStreamAudioJobGuid = "CC9698F6-81EF-4314-97E7-F4A24A889AB4";
const char* const kSetStreamVideoJobGuid = "7E0BD184-5FF1-4603-A055-9455814D7D73";
const char* const kSetStreamsJobGuid = "FA9A8029-C814-4A90-AF9F-DC8B785436D8";
const char* const kSetImageJobGuid = "780783BC-6124-49E7-8738-5797EB47AD62";
const char* const kStopReplacedAudioRendererJobGuid = "3F6D2C41-8B7E-4A19-9E35-C0D4A7B1E862";
const char* const kApplyRateJobGuid = "5B0E7C93-2D4A-4F61-8A1C-E7F39D26B405";

ApplyRateJob::ApplyRateJob(boost::intrusive_ptr<PlayerCoreImpl> engine)
    : ThreadJobBase(kApplyRateJobGuid), m_pEngine(std::move(engine)) {}

void ApplyRateJob::Run() { m_pEngine->ApplyRateSync(); }

StopInternalJob::StopInternalJob(boost::intrusive_ptr<PlayerCoreImpl> engine, std::uint64_t videoThreadSerial)
    : ThreadJobBase(kStopInternalJobGuid), m_pEngine(std::move(engine)), m_nVideoThreadSerial(videoThreadSerial) {}

void StopInternalJob::Run() {
    // A stop posted by a playback that has since been replaced (streams bound
    // again and started anew) would stop the new one. Presentation threads
    // are created by the control operations, which run on this worker unless
    // a host calls them directly: only a start made at this very moment on
    // another thread can go unseen, and that is stopped as it always was.
    if (m_nVideoThreadSerial != 0 && m_pEngine->m_nVideoThreadSerial.load() != m_nVideoThreadSerial) return;
    m_pEngine->StopInternal(true, true, true);
}

SetPositionJob::SetPositionJob(boost::intrusive_ptr<PlayerCoreImpl> engine, int64 position)
    : ThreadJobBase(kSetPositionJobGuid), m_pEngine(std::move(engine)), m_nPosition(position), m_bPending(false) {
    // Position reports stop from the request on, before the job is queued.
    if (m_pEngine) {
        m_pEngine->m_nPendingSeeks.fetch_add(1);
        m_bPending = true;
    }
}

SetPositionJob::~SetPositionJob() { EndPending(); }

void SetPositionJob::EndPending() {
    if (!m_bPending) return;
    m_bPending = false;
    m_pEngine->m_nPendingSeeks.fetch_sub(1);
}

void SetPositionJob::Run() {
    // Position reports come back however the seek ends, or they would stay
    // off for good; the report below is then the seek's own.
    struct ReenableReports {
        SetPositionJob& job;
        ~ReenableReports() { job.EndPending(); }
    };
    {
        ReenableReports reenable{*this};
        m_pEngine->SetPositionSync(m_nPosition);
    }
    m_pEngine->NotifyOfPositionChange();
}

StopReplacedAudioRendererJob::StopReplacedAudioRendererJob(boost::intrusive_ptr<PlayerCoreImpl> engine,
                                                           boost::intrusive_ptr<IAudioRenderer> renderer)
    : ThreadJobBase(kStopReplacedAudioRendererJobGuid), m_pEngine(std::move(engine)), m_pRenderer(std::move(renderer)) {}

void StopReplacedAudioRendererJob::Run() {
    if (m_pRenderer) m_pEngine->StopReplacedAudioRenderer(m_pRenderer);
    m_pEngine->ContinueStartAfterSwap();
}

PlayControlJob::PlayControlJob(boost::intrusive_ptr<PlayerCoreImpl> engine, unsigned int action)
    : ThreadJobBase(kPlayControlJobGuid), m_pEngine(std::move(engine)), m_nAction(action) {}

void PlayControlJob::Run() {
    switch (m_nAction) {
        case ActionStart: m_pEngine->StartSync(); break;
        case ActionStop: m_pEngine->StopSync(); break;
        case ActionPrevFrame: m_pEngine->GoToPrevFrameSync(); break;
        case ActionNextFrame: m_pEngine->GoToNextFrameSync(); break;
        case ActionFirstFrame: m_pEngine->GoToFirstFrameSync(); break;
        case ActionLastFrame: m_pEngine->GoToLastFrameSync(); break;
        case ActionReread: m_pEngine->RereadLastImageAndDisplaySync(); break;
        default: break;
    }
}

SetStreamAudioJob::SetStreamAudioJob(boost::intrusive_ptr<PlayerCoreImpl> engine,
                                     boost::intrusive_ptr<Tavrix::Proc::IStreamAudio> stream)
    : ThreadJobBase(kSetStreamAudioJobGuid), m_pStream(std::move(stream)), m_pEngine(std::move(engine)) {}

void SetStreamAudioJob::Run() { m_pEngine->SetStreamSync(m_pStream); }

SetStreamVideoJob::SetStreamVideoJob(boost::intrusive_ptr<PlayerCoreImpl> engine,
                                     boost::intrusive_ptr<Tavrix::Proc::IStreamVideo> stream)
    : ThreadJobBase(kSetStreamVideoJobGuid), m_pStream(std::move(stream)), m_pEngine(std::move(engine)) {}

void SetStreamVideoJob::Run() { m_pEngine->SetStreamSync(m_pStream); }

SetStreamsJob::SetStreamsJob(boost::intrusive_ptr<PlayerCoreImpl> engine,
                             boost::intrusive_ptr<Tavrix::Proc::IStreamVideo> video,
                             boost::intrusive_ptr<Tavrix::Proc::IStreamAudio> audio)
    : ThreadJobBase(kSetStreamsJobGuid),
      m_pVideo(std::move(video)),
      m_pAudio(std::move(audio)),
      m_pEngine(std::move(engine)) {}

void SetStreamsJob::Run() { m_pEngine->SetStreamsSync(m_pVideo, m_pAudio); }

SetImageJob::SetImageJob(boost::intrusive_ptr<PlayerCoreImpl> engine,
                         boost::intrusive_ptr<Tavrix::Proc::IDataVideo> image)
    : ThreadJobBase(kSetImageJobGuid), m_pImage(std::move(image)), m_pEngine(std::move(engine)) {}

void SetImageJob::Run() { m_pEngine->SetImageSync(m_pImage); }

}  // namespace Player
}  // namespace Tavrix
