// SPDX-License-Identifier: MIT
#include "synthetic/RecordingVideoRenderer.h"

namespace Tavrix {
namespace Synthetic {

// Logs every Render call with its wall time and, when the option clocks are set, the media time
// expected and heard at that moment. Render samples the clocks first, then under m_mutex stores
// the record, keeps the latest image, may pick one snapshot frame and may append the image to a
// Y4M file. It notifies m_rendered last, so a thread in WaitForCountAbove finds all of that done.
// The accessors take the same mutex and can be called while rendering goes on.
int64 SteadyMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

RecordingVideoRenderer::RecordingVideoRenderer() : RecordingVideoRenderer(Options()) {}

RecordingVideoRenderer::RecordingVideoRenderer(Options options) : m_options(std::move(options)) {}

void RecordingVideoRenderer::Render(boost::intrusive_ptr<Proc::IDataVideo> image) {
    RenderRecord record;
    // The clocks are called before m_mutex is taken, so they can use locks of their own without
    // nesting them inside this one.
    record.playTime = m_options.playClock ? m_options.playClock() : NoTime;
    // The heard clock is asked only for a known play time; otherwise heardTime keeps its default.
    if (record.playTime != NoTime && m_options.heardClock) record.heardTime = m_options.heardClock(record.playTime);
    record.wallTime = SteadyMicros();
    if (image) {
        record.empty = false;
        record.frameTime = image->GetTime();
        record.frameDuration = image->GetDuration();
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_records.push_back(record);
        // A null image is still recorded, and it clears the last image.
        m_pLast = image;
        // Picks the first frame whose half-open interval holds snapshotTime: a frame at 40000
        // lasting 40000 covers 40000 to 79999. A zero duration counts as 1, so such a frame
        // matches exactly its own time. Once set, the snapshot is not replaced.
        if (image && !m_pSnapshot && m_options.snapshotTime != NoTime && record.frameTime != NoTime &&
            record.frameTime <= m_options.snapshotTime &&
            m_options.snapshotTime < record.frameTime + std::max<int64>(record.frameDuration, 1))
            m_pSnapshot = image;
        if (image && !m_options.y4mPath.empty() && !m_bY4mFailed) {
            // Opening waits for the first image with a plane 0, because that image sets the file's
            // dimensions. A failed open sets m_bY4mFailed, so later frames do not retry it.
            if (!m_y4m.IsOpen() && image->GetPlane(0))
                m_bY4mFailed = !m_y4m.Open(m_options.y4mPath, image->GetWidth(), image->GetHeight(), m_options.y4mRate);
            if (m_y4m.IsOpen() && !m_y4m.Write(*image)) {
                if (m_y4m.Error().empty()) ++m_nY4mRejected;  // the frame did not fit the file
                else m_bY4mFailed = true;                      // writing failed: nothing more is written
            }
        }
    }
    m_rendered.notify_all();
}

void RecordingVideoRenderer::SetImageSize(unsigned int width, unsigned int height) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_width = width;
    m_height = height;
}

std::vector<RenderRecord> RecordingVideoRenderer::Records() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_records;
}

std::size_t RecordingVideoRenderer::Count() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_records.size();
}

bool RecordingVideoRenderer::WaitForCountAbove(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_rendered.wait_for(lock, timeout, [&] { return m_records.size() > count; });
}

std::pair<unsigned, unsigned> RecordingVideoRenderer::ImageSize() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return {m_width, m_height};
}

boost::intrusive_ptr<Proc::IDataVideo> RecordingVideoRenderer::LastImage() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pLast;
}

boost::intrusive_ptr<Proc::IDataVideo> RecordingVideoRenderer::SnapshotFrame() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pSnapshot;
}

std::uint64_t RecordingVideoRenderer::Y4mFrames() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_y4m.FramesWritten();
}

std::uint64_t RecordingVideoRenderer::Y4mRejected() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nY4mRejected;
}

bool RecordingVideoRenderer::Y4mOk() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Rejected frames do not count as failure here; Y4mRejected reports them.
    return !m_bY4mFailed && m_y4m.Error().empty();
}

std::string RecordingVideoRenderer::Y4mError() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_y4m.Error();
}

void RecordingVideoRenderer::CloseY4m() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_y4m.Close();
}

}  // namespace Synthetic
}  // namespace Tavrix
