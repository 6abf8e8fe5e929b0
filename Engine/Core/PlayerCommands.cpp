// SPDX-License-Identifier: MIT
// The asynchronous host commands: each builds its job with a counted
// reference to the engine and posts it, replacing waiting jobs of its kind.
// Any host thread; nothing here waits for a job.
#include <new>

#include "Engine/Core/PlayerCore.h"
#include "Engine/Jobs/ThreadJobs.h"

namespace Tavrix {
namespace Player {

namespace {
template <class Job, class... Args>
void Post(CJobExecutor& executor, boost::intrusive_ptr<PlayerCoreImpl> self, Args&&... args) {
    // The job's reference is taken only while the engine is still referenced:
    // a command posted during the engine's destruction (an observer that
    // answers the Stopped of the shutdown with Stop) is dropped, instead of
    // reviving the engine 0 -> 1 and freeing it a second time with the
    // refused job.
    if (!self) return;
    // A refused job (the engine is shut down) is destroyed by the executor;
    // when its reference was the last, the engine goes with it and the
    // caller must not touch it afterwards.
    executor.AddJob(new Job(std::move(self), std::forward<Args>(args)...), false, true);
}
}  // namespace

void PlayerCoreImpl::SetStream(boost::intrusive_ptr<Tavrix::Proc::IStreamVideo> stream) {
    Post<SetStreamVideoJob>(m_jobExecutor, TryTakeReference(), std::move(stream));
}

void PlayerCoreImpl::SetStream(boost::intrusive_ptr<Tavrix::Proc::IStreamAudio> stream) {
    Post<SetStreamAudioJob>(m_jobExecutor, TryTakeReference(), std::move(stream));
}

void PlayerCoreImpl::SetStreams(boost::intrusive_ptr<Tavrix::Proc::IStreamVideo> video,
                                boost::intrusive_ptr<Tavrix::Proc::IStreamAudio> audio) {
    Post<SetStreamsJob>(m_jobExecutor, TryTakeReference(), std::move(video), std::move(audio));
}

void PlayerCoreImpl::SetImage(boost::intrusive_ptr<Tavrix::Proc::IDataVideo> image) {
    Post<SetImageJob>(m_jobExecutor, TryTakeReference(), std::move(image));
}

void PlayerCoreImpl::Start() { Post<PlayControlJob>(m_jobExecutor, TryTakeReference(), unsigned(ActionStart)); }
void PlayerCoreImpl::Stop() { Post<PlayControlJob>(m_jobExecutor, TryTakeReference(), unsigned(ActionStop)); }
void PlayerCoreImpl::GoToPrevFrame() { Post<PlayControlJob>(m_jobExecutor, TryTakeReference(), unsigned(ActionPrevFrame)); }
void PlayerCoreImpl::GoToNextFrame() { Post<PlayControlJob>(m_jobExecutor, TryTakeReference(), unsigned(ActionNextFrame)); }
void PlayerCoreImpl::GoToFirstFrame() { Post<PlayControlJob>(m_jobExecutor, TryTakeReference(), unsigned(ActionFirstFrame)); }
void PlayerCoreImpl::GoToLastFrame() { Post<PlayControlJob>(m_jobExecutor, TryTakeReference(), unsigned(ActionLastFrame)); }
void PlayerCoreImpl::RereadLastImageAndDisplay() { Post<PlayControlJob>(m_jobExecutor, TryTakeReference(), unsigned(ActionReread)); }

void PlayerCoreImpl::SetPosition(int64 position) {
    // Position reports stop from the moment the seek is requested until its
    // job has run: the job counts itself in m_nPendingSeeks from its
    // construction, before it is queued. No lock is taken here, so a seek may
    // be requested from inside any callback, a position report included.
    Post<SetPositionJob>(m_jobExecutor, TryTakeReference(), position);
}

bool PlayerCoreImpl::PostEndOfMediaStop(bool fromPresentation) {
    // Called by engine threads that hold only a plain pointer: a reference is
    // taken only while the engine is still referenced, so an engine already
    // in its destructor is never revived (and freed twice). When that
    // reference is the last, the engine is destroyed before this returns:
    // the caller must not touch it afterwards.
    boost::intrusive_ptr<PlayerCoreImpl> self = TryTakeReference();
    if (!self) return true;
    // Never replaced and never replacing: every end-of-media stop runs.
    // A presentation thread posts while it is still the current one (a new
    // one is created only after it has been joined), so the serial read here
    // is its own.
    const std::uint64_t serial = fromPresentation ? m_nVideoThreadSerial.load() : 0;
    try {
        // The job gets a reference of its own: `self` keeps the engine alive
        // through a failed allocation, whatever the job's part had done.
        m_jobExecutor.AddJob(new StopInternalJob(self, serial), false, false);
    } catch (const std::bad_alloc&) {
        // No memory for the job or its queue entry: the caller tries again.
        return false;
    }
    return true;
}

}  // namespace Player
}  // namespace Tavrix
