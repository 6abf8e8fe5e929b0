// SPDX-License-Identifier: MIT
#include "Rig.h"

#include <set>
#include <thread>

namespace Bench {

using namespace Tavrix;
using Synthetic::FrameTiming;

int64 NowMicros() { return Synthetic::SteadyMicros(); }

std::vector<Probe> FirstShowings(const std::vector<Probe>& records) {
    std::vector<Probe> shown;
    std::set<int64> seen;
    for (const Probe& p : records) {
        if (p.playTime == NoTime || p.frameTime == NoTime) continue;
        if (seen.insert(p.frameTime).second) shown.push_back(p);
    }
    return shown;
}

namespace {

// A frame that shares a picture drawn once: reading it costs one small
// allocation, so a run measures the engine rather than the pattern drawing.
// Immutable once built; any thread.
class SharedPictureFrame final : public Proc::IDataVideo {
public:
    SharedPictureFrame(int64 time, int64 duration, boost::intrusive_ptr<Synthetic::SyntheticFrame> picture)
        : m_time(time), m_duration(duration), m_picture(std::move(picture)) {}
    int64 GetDuration() const override { return m_duration; }
    int64 GetTime() const override { return m_time; }
    boost::intrusive_ptr<const Conf::IFormatCodecVideo> GetFormatCodec() const override {
        return m_picture->GetFormatCodec();
    }
    const std::uint8_t* GetPlane(unsigned index) const override { return m_picture->GetPlane(index); }
    unsigned GetStride(unsigned index) const override { return m_picture->GetStride(index); }
    unsigned GetWidth() const override { return m_picture->GetWidth(); }
    unsigned GetHeight() const override { return m_picture->GetHeight(); }
    TAVRIX_IMPLEMENT_REFCOUNT(SharedPictureFrame)

private:
    ~SharedPictureFrame() override = default;
    RefCountImpl m_refCount;
    int64 m_time, m_duration;
    boost::intrusive_ptr<Synthetic::SyntheticFrame> m_picture;
};

// The kit's video stream, timing and seeking included, with the pictures of
// the first few frames drawn once and reused in turn.
// Threads: the engine's reader thread and job worker; m_mutex guards m_next.
class PredrawnVideoStream final : public Proc::IStreamVideo {
public:
    static constexpr int kPictures = 8;
    PredrawnVideoStream(unsigned width, unsigned height, boost::rational<int64> rate, int64 count)
        : m_source(new Synthetic::SyntheticVideoStream(width, height, rate, count)), m_timing(rate, count) {
        for (int i = 0; i < kPictures; ++i) m_pictures.push_back(m_source->MakeFrame(i));
    }
    boost::intrusive_ptr<Proc::IDataVideo> ReadFrame() override {
        int64 i;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_next >= m_timing.Count()) return nullptr;
            i = m_next++;
        }
        return new SharedPictureFrame(m_timing.Start(i), m_timing.Duration(i), m_pictures[std::size_t(i % kPictures)]);
    }
    boost::intrusive_ptr<const Conf::IFormatCodecVideo> GetFormatCodec() override { return m_source->GetFormatCodec(); }
    int64 GetDuration() override { return m_timing.TotalDuration(); }
    int64 GetPosition() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_timing.Start(m_next);
    }
    void Seek(int64 position, int64* reached) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_next = position >= m_timing.TotalDuration() ? m_timing.Count() : m_timing.IndexAt(position);
        if (reached) *reached = m_timing.Start(m_next);
    }
    void CompleteSeek() override {}
    TAVRIX_IMPLEMENT_REFCOUNT(PredrawnVideoStream)

private:
    ~PredrawnVideoStream() override = default;
    RefCountImpl m_refCount;
    boost::intrusive_ptr<Synthetic::SyntheticVideoStream> m_source;
    const FrameTiming m_timing;
    std::vector<boost::intrusive_ptr<Synthetic::SyntheticFrame>> m_pictures;
    std::mutex m_mutex;
    int64 m_next = 0;
};

}  // namespace

ProbeRenderer::ProbeRenderer(Options options) : m_options(std::move(options)) {
    m_records.reserve(m_options.reserve);
}

void ProbeRenderer::Render(boost::intrusive_ptr<Proc::IDataVideo> image) {
    if (!m_options.record) {
        m_count.fetch_add(1, std::memory_order_release);
        return;
    }
    Probe p;
    // The clocks first, the wall time right after: the three belong together.
    if (m_options.playClock) p.playTime = m_options.playClock();
    if (m_options.audioClock) p.audioTime = m_options.audioClock();
    p.wall = NowMicros();
    if (image) {
        p.frameTime = image->GetTime();
        p.frameDuration = image->GetDuration();
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_records.push_back(p);
        m_count.fetch_add(1, std::memory_order_release);
    }
    m_rendered.notify_all();
}

std::vector<Probe> ProbeRenderer::Records() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_records;
}

bool ProbeRenderer::WaitFor(std::size_t from, const std::function<bool(const Probe&)>& pred,
                            std::chrono::milliseconds timeout, Probe* found) {
    std::unique_lock<std::mutex> lock(m_mutex);
    std::size_t next = from;
    return m_rendered.wait_for(lock, timeout, [&] {
        for (; next < m_records.size(); ++next)
            if (pred(m_records[next])) {
                if (found) *found = m_records[next];
                return true;
            }
        return false;
    });
}

Rig::Rig(const RigConfig& c) : config(c), timing(c.rate, FrameTiming::CountFor(c.rate, c.durationUs)) {
    system = Player::CreateRTPlayerSystem();
    core = system->GetPlayerCore();
    control = system->GetPlayerControl();
    m_engine = dynamic_cast<Player::PlayerCoreImpl*>(core.get());
    if (m_engine)
        m_engine->SetPacing(c.onTime ? Player::PlayerCoreImpl::Pacing::OnTime : Player::PlayerCoreImpl::Pacing::OnTick);
    if (c.observer) system->GetEventSender().Subscribe(&observer);

    if (c.audio) audio = new Synthetic::ClockAudioRenderer();
    ProbeRenderer::Options o;
    o.record = c.record;
    o.reserve = c.reserve;
    Player::PlayerCoreImpl* engine = m_engine;
    if (c.playClock && engine) {
        // The engine's own play clock, asked only while it plays: the clock
        // the presentation loop compares each frame's time with.
        o.playClock = [engine]() -> int64 {
            return engine->GetStatus() == IPlayerControl::Playing ? engine->GetPlayPosition() : NoTime;
        };
    }
    if (c.playClock && audio) {
        Synthetic::ClockAudioRenderer* a = audio.get();
        o.audioClock = [a]() -> int64 { return a->GetTime(); };
    }
    renderer = new ProbeRenderer(std::move(o));

    core->SetRenderer(boost::intrusive_ptr<Player::IVideoRenderer>(renderer));
    if (audio) core->SetRenderer(boost::intrusive_ptr<Player::IAudioRenderer>(audio));

    const int64 count = timing.Count();
    if (c.predrawn)
        m_video = new PredrawnVideoStream(c.width, c.height, c.rate, count);
    else
        m_video = new Synthetic::SyntheticVideoStream(c.width, c.height, c.rate, count);
    // The sound lasts exactly as long as the whole frames, so both end together.
    if (c.audio) m_audio = new Synthetic::SyntheticAudioStream(timing.TotalDuration());
}

Rig::~Rig() {
    // Nothing may call into the engine while it goes away.
    if (audio) audio->DetachFromEngine();
    if (config.observer) system->GetEventSender().Unsubscribe(&observer);
    m_engine = nullptr;
    control.reset();
    core.reset();
    system.reset();
}

bool Rig::Bind(std::chrono::milliseconds timeout) {
    if (m_audio) {
        core->SetStreams(m_video, m_audio);
        return WaitStatus(IPlayerControl::AudioStreamSet, timeout);
    }
    core->SetStream(m_video);
    return WaitStatus(IPlayerControl::VideoStreamSet, timeout);
}

bool Rig::WaitStatus(IPlayerControl::Statuses status, std::chrono::milliseconds timeout) const {
    // Polled, so that runs without an observer can wait too; the polling
    // happens before and after the measured windows, never inside them.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (m_engine->GetStatus() != status) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return true;
}

}  // namespace Bench
