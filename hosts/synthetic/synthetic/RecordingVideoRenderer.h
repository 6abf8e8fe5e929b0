// SPDX-License-Identifier: MIT
#pragma once
// A video renderer that shows nothing and records everything: for each
// Render the frame's start time and duration, the play time at that moment
// (from a clock the host supplies) and the wall time. Optionally it appends
// every rendered frame to a Y4M file and keeps the frame that contains a
// chosen time for a PNG snapshot.
//
// Threads: Render comes from the engine's presentation thread, its job worker
// and the host thread that calls SetRenderer; SetImageSize from the job
// worker; the accessors from host threads. m_mutex guards all state below it;
// the play clock is called before m_mutex is taken, so it may lock whatever
// it needs.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "player/PlayerInterfaces.h"
#include "synthetic/MediaFiles.h"

namespace Tavrix {
namespace Synthetic {

using int64 = std::int64_t;

// Microseconds of the steady clock; the wall time in all records.
TAVRIX_PLAYER_SYNTHETIC_API int64 SteadyMicros();

// One Render call.
struct RenderRecord {
    int64 frameTime = NoTime;      // the frame's GetTime; NoTime for an empty image
    // the frame's GetDuration
    int64 frameDuration = 0;
    int64 playTime = NoTime;       // the play clock at Render; NoTime when it had none
    // the media time of the sound heard at playTime; NoTime when unknown
    int64 heardTime = NoTime;
    int64 wallTime = 0;            // SteadyMicros at Render
    // true for an empty image
    bool empty = true;
};

// Records every frame it is given. Called on the engine's threads; read by
// host threads; one mutex guards the records. Raises nothing; a Y4M file
// that cannot be written is reported by Y4mOk.
class TAVRIX_PLAYER_SYNTHETIC_API RecordingVideoRenderer final : public Player::IVideoRenderer {
public:
    // What to keep besides the records.
    struct Options {
        std::string y4mPath;                          // empty: no Y4M output
        boost::rational<int64> y4mRate{25, 1};        // the rate written into the Y4M header
        int64 snapshotTime = NoTime;                  // keep the first rendered frame containing it
        std::function<int64()> playClock;             // may be empty; NoTime means "no play time now"
        // May be empty: maps a play time to the media time of the sound heard then (NoTime: unknown).
        std::function<int64(int64)> heardClock;
    };

    RecordingVideoRenderer();
    // A renderer with the given options.
    explicit RecordingVideoRenderer(Options options);

    // Records the frame (and writes it to the Y4M file).
    void Render(boost::intrusive_ptr<Proc::IDataVideo> image) override;
    void SetImageSize(unsigned int width, unsigned int height) override;

    // Every Render call so far, in order.
    std::vector<RenderRecord> Records() const;
    // The number of Render calls so far.
    std::size_t Count() const;
    // Waits until more than `count` renders were recorded; false on timeout.
    bool WaitForCountAbove(std::size_t count, std::chrono::milliseconds timeout) const;
    // The last size passed to SetImageSize (0, 0 before).
    std::pair<unsigned, unsigned> ImageSize() const;
    // The most recent image rendered, possibly null.
    boost::intrusive_ptr<Proc::IDataVideo> LastImage() const;
    // The frame kept for the snapshot, null when none contained the time yet.
    boost::intrusive_ptr<Proc::IDataVideo> SnapshotFrame() const;
    // Frames appended to the Y4M file, and those that did not fit it.
    std::uint64_t Y4mFrames() const;
    // Frames the Y4M file refused (wrong size or no planes).
    std::uint64_t Y4mRejected() const;
    // False when the Y4M file could not be created, or a write to it or its
    // close failed; Y4mError then says what failed in one line.
    bool Y4mOk() const;
    // What failed with the Y4M file, in one line; empty while all is well.
    std::string Y4mError() const;
    // Closes the Y4M file.
    void CloseY4m();
    TAVRIX_IMPLEMENT_REFCOUNT(RecordingVideoRenderer)

private:
    ~RecordingVideoRenderer() override = default;
    RefCountImpl m_refCount;
    const Options m_options;

    mutable std::mutex m_mutex;
    mutable std::condition_variable m_rendered;
    std::vector<RenderRecord> m_records;
    unsigned m_width = 0, m_height = 0;
    boost::intrusive_ptr<Proc::IDataVideo> m_pLast;
    boost::intrusive_ptr<Proc::IDataVideo> m_pSnapshot;
    Y4mWriter m_y4m;
    bool m_bY4mFailed = false;
    std::uint64_t m_nY4mRejected = 0;
};

}  // namespace Synthetic
}  // namespace Tavrix
