// SPDX-License-Identifier: MIT
#pragma once
// The engine's asynchronous commands as jobs. Each holds a counted reference
// to the engine and to its payload from construction to destruction, so a
// queued job keeps both alive. Created on any thread, run and destroyed on
// the job worker. Every kind but the end-of-media stop and the stop of a
// replaced audio renderer answers CanBeReplacedBy with true: a newer job of
// the same kind replaces the waiting ones.
#include <cstdint>
#include <string>

#include <boost/intrusive_ptr.hpp>

#include "Engine/Core/PlayerCore.h"
#include "Engine/Jobs/JobExecutor.h"

namespace Tavrix {
namespace Player {

// Kind texts.
extern const char* const kStopInternalJobGuid;
extern const char* const kSetPositionJobGuid;
extern const char* const kPlayControlJobGuid;
extern const char* const kSetStreamAudioJobGuid;
extern const char* const kSetStreamVideoJobGuid;
extern const char* const kSetStreamsJobGuid;
extern const char* const kSetImageJobGuid;
extern const char* const kStopReplacedAudioRendererJobGuid;
extern const char* const kApplyRateJobGuid;

// Transport actions of PlayControlJob.
enum PlayControlAction : unsigned int {
    ActionStart = 0,
    ActionStop = 1,
    ActionPrevFrame = 2,
    ActionNextFrame = 3,
    ActionFirstFrame = 4,
    ActionLastFrame = 5,
    ActionReread = 6,
};

// The end-of-media stop. videoThreadSerial is the serial of the presentation
// thread that posted it (0 when another thread did): once a newer presentation
// thread exists, a new playback has begun and the stop has nothing to end.
class StopInternalJob final : public ThreadJobBase {
public:
    explicit StopInternalJob(boost::intrusive_ptr<PlayerCoreImpl> engine, std::uint64_t videoThreadSerial = 0);
    void Run() override;
    bool CanBeReplacedBy(IThreadJob*) override { return true; }

private:
    boost::intrusive_ptr<PlayerCoreImpl> m_pEngine;
    std::uint64_t m_nVideoThreadSerial;
};

// Counted in the engine's m_nPendingSeeks from construction until its seek
// has run or the job is dropped (replaced, refused, destroyed unrun).
class SetPositionJob final : public ThreadJobBase {
public:
    SetPositionJob(boost::intrusive_ptr<PlayerCoreImpl> engine, int64 position);
    ~SetPositionJob() override;
    void Run() override;
    bool CanBeReplacedBy(IThreadJob*) override { return true; }

private:
    void EndPending();

    boost::intrusive_ptr<PlayerCoreImpl> m_pEngine;
    int64 m_nPosition;
    bool m_bPending;  // the job's own thread only (created, then worker)
};

// Stops an audio renderer that SetRenderer replaced from inside a callback,
// after the job in progress; holds the renderer until then. Then, or alone
// (no renderer: it was stopped on the host's thread), lets a start that was
// waiting for the replaced renderer go on with the one bound now.
class StopReplacedAudioRendererJob final : public ThreadJobBase {
public:
    StopReplacedAudioRendererJob(boost::intrusive_ptr<PlayerCoreImpl> engine,
                                 boost::intrusive_ptr<IAudioRenderer> renderer);
    void Run() override;

private:
    boost::intrusive_ptr<PlayerCoreImpl> m_pEngine;
    boost::intrusive_ptr<IAudioRenderer> m_pRenderer;
};

class PlayControlJob final : public ThreadJobBase {
public:
    PlayControlJob(boost::intrusive_ptr<PlayerCoreImpl> engine, unsigned int action);
    void Run() override;
    bool CanBeReplacedBy(IThreadJob*) override { return true; }

private:
    boost::intrusive_ptr<PlayerCoreImpl> m_pEngine;
    unsigned int m_nAction;
};

class SetStreamAudioJob final : public ThreadJobBase {
public:
    SetStreamAudioJob(boost::intrusive_ptr<PlayerCoreImpl> engine,
                      boost::intrusive_ptr<Tavrix::Proc::IStreamAudio> stream);
    void Run() override;
    bool CanBeReplacedBy(IThreadJob*) override { return true; }

private:
    boost::intrusive_ptr<Tavrix::Proc::IStreamAudio> m_pStream;
    boost::intrusive_ptr<PlayerCoreImpl> m_pEngine;
};

class SetStreamVideoJob final : public ThreadJobBase {
public:
    SetStreamVideoJob(boost::intrusive_ptr<PlayerCoreImpl> engine,
                      boost::intrusive_ptr<Tavrix::Proc::IStreamVideo> stream);
    void Run() override;
    bool CanBeReplacedBy(IThreadJob*) override { return true; }

private:
    boost::intrusive_ptr<Tavrix::Proc::IStreamVideo> m_pStream;
    boost::intrusive_ptr<PlayerCoreImpl> m_pEngine;
};

class SetStreamsJob final : public ThreadJobBase {
public:
    SetStreamsJob(boost::intrusive_ptr<PlayerCoreImpl> engine, boost::intrusive_ptr<Tavrix::Proc::IStreamVideo> video,
                  boost::intrusive_ptr<Tavrix::Proc::IStreamAudio> audio);
    void Run() override;
    bool CanBeReplacedBy(IThreadJob*) override { return true; }

private:
    boost::intrusive_ptr<Tavrix::Proc::IStreamVideo> m_pVideo;
    boost::intrusive_ptr<Tavrix::Proc::IStreamAudio> m_pAudio;
    boost::intrusive_ptr<PlayerCoreImpl> m_pEngine;
};

class SetImageJob final : public ThreadJobBase {
public:
    SetImageJob(boost::intrusive_ptr<PlayerCoreImpl> engine, boost::intrusive_ptr<Tavrix::Proc::IDataVideo> image);
    void Run() override;
    bool CanBeReplacedBy(IThreadJob*) override { return true; }

private:
    boost::intrusive_ptr<Tavrix::Proc::IDataVideo> m_pImage;
    boost::intrusive_ptr<PlayerCoreImpl> m_pEngine;
};

// The job worker's part of a rate change (PlayerCoreImpl::ApplyRateSync): it
// reads the rate when it runs, so a newer one replaces the waiting ones.
class ApplyRateJob final : public ThreadJobBase {
public:
    explicit ApplyRateJob(boost::intrusive_ptr<PlayerCoreImpl> engine);
    void Run() override;
    bool CanBeReplacedBy(IThreadJob*) override { return true; }

private:
    boost::intrusive_ptr<PlayerCoreImpl> m_pEngine;
};

}  // namespace Player
}  // namespace Tavrix
