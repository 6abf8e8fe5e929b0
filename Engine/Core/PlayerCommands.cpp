// The asynchronous host commands: each builds its job with a counted
// reference to the engine and posts it, replacing waiting jobs of its kind.
// Any host thread; nothing here waits for a job.
#include "Engine/Core/PlayerCore.h"
#include "Engine/Jobs/ThreadJobs.h"

namespace Tavrix {
namespace Player {

namespace {
template <class Job, class... Args>
void Post(CJobExecutor& executor, PlayerCoreImpl* engine, Args&&... args) {
    // A refused job (the engine is shut down) is destroyed by the executor.
    executor.AddJob(new Job(boost::intrusive_ptr<PlayerCoreImpl>(engine), std::forward<Args>(args)...), false, true);
}
}  // namespace

void PlayerCoreImpl::SetStream(boost::intrusive_ptr<Tavrix::Proc::IStreamVideo> stream) {
    Post<SetStreamVideoJob>(m_jobExecutor, this, std::move(stream));
}

void PlayerCoreImpl::SetStream(boost::intrusive_ptr<Tavrix::Proc::IStreamAudio> stream) {
    Post<SetStreamAudioJob>(m_jobExecutor, this, std::move(stream));
}

void PlayerCoreImpl::SetStreams(boost::intrusive_ptr<Tavrix::Proc::IStreamVideo> video,
                                boost::intrusive_ptr<Tavrix::Proc::IStreamAudio> audio) {
    Post<SetStreamsJob>(m_jobExecutor, this, std::move(video), std::move(audio));
}

void PlayerCoreImpl::SetImage(boost::intrusive_ptr<Tavrix::Proc::IDataVideo> image) {
    Post<SetImageJob>(m_jobExecutor, this, std::move(image));
}

void PlayerCoreImpl::Start() { Post<PlayControlJob>(m_jobExecutor, this, unsigned(ActionStart)); }
void PlayerCoreImpl::Stop() { Post<PlayControlJob>(m_jobExecutor, this, unsigned(ActionStop)); }
void PlayerCoreImpl::GoToPrevFrame() { Post<PlayControlJob>(m_jobExecutor, this, unsigned(ActionPrevFrame)); }
void PlayerCoreImpl::GoToNextFrame() { Post<PlayControlJob>(m_jobExecutor, this, unsigned(ActionNextFrame)); }
void PlayerCoreImpl::GoToFirstFrame() { Post<PlayControlJob>(m_jobExecutor, this, unsigned(ActionFirstFrame)); }
void PlayerCoreImpl::GoToLastFrame() { Post<PlayControlJob>(m_jobExecutor, this, unsigned(ActionLastFrame)); }
void PlayerCoreImpl::RereadLastImageAndDisplay() { Post<PlayControlJob>(m_jobExecutor, this, unsigned(ActionReread)); }

void PlayerCoreImpl::SetPosition(int64 position) {
    // Position reports stop from the moment the seek is requested until its
    // job has run: the job counts itself in m_nPendingSeeks from its
    // construction, before it is queued. No lock is taken here, so a seek may
    // be requested from inside any callback, a position report included.
    Post<SetPositionJob>(m_jobExecutor, this, position);
}

void PlayerCoreImpl::PostEndOfMediaStop() {
    // Called by engine threads that hold only a plain pointer: a reference is
    // taken only while the engine is still referenced, so an engine already
    // in its destructor is never revived (and freed twice). When the post is
    // refused and that reference was the last, the engine is destroyed inside
    // AddJob: the caller must not touch it afterwards.
    if (!m_refCount.TryAddRefImpl()) return;
    boost::intrusive_ptr<PlayerCoreImpl> self(this, false);
    // Never replaced and never replacing: every end-of-media stop runs.
    m_jobExecutor.AddJob(new StopInternalJob(std::move(self)), false, false);
}

}  // namespace Player
}  // namespace Tavrix
