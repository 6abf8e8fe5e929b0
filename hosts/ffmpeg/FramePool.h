// SPDX-License-Identifier: MIT
#pragma once
// The video decoder's picture memory: the buffers its pictures are decoded
// into, laid out as libavcodec lays out its own (the same plane sizes, line
// sizes and padding), from pools that keep every buffer a picture gave back
// for the next picture. A buffer goes back to its pool only when the last
// reference to it goes (the decoder's, the frame cache's, a frame a host
// still shows), so a buffer in use is never handed out again.
//
// Reserve fills the pools ahead, on a thread of its own, up to a number of
// pictures: the frames a landing keeps in the frame cache then land in
// memory the process already has, and the first landing costs what later
// ones do (fresh memory costs a page fault for every 4 kB the decoder writes
// first, which doubled the first landing's time).
//
// A stream that changes size (or format) gets new pools for the new
// pictures, and the old pools go once their last buffer is back; what the
// pools cannot lay out, and the pictures of decoders that cannot decode into
// memory given to them, come from libavcodec's own allocator.
//
// Threads: GetBuffer comes from the decoder's threads, any number at once;
// Install, Reserve and StopReserving from the stream's thread under its lock
// (Reserve starts the reserving thread). m_mutex guards the layout, the
// pools and the reserving thread's handle; a thread joins the reserving
// thread only under it, and the reserving thread never takes it (it takes
// from the pools, which are replaced only after it is joined). The count of
// buffers made is an atomic the pools' allocator updates from any thread.
// A picture's buffers go back to their pools under m_returnLock, which the
// pools' release takes too (after m_mutex): a pool's last buffer and the
// pool's release then never meet inside libavutil unordered, whichever
// thread lets go last, the host's included after the stream is gone.
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
}

namespace Tavrix {
namespace Media {
namespace Layer {

class FramePool {
public:
    // The name of the reserving thread.
    static constexpr const char* kReserveThreadName = "tvx-reserve";

    FramePool() = default;
    // Stops the reserving thread; the pools go once every buffer is back.
    ~FramePool();
    FramePool(const FramePool&) = delete;
    FramePool& operator=(const FramePool&) = delete;

    // Makes the codec ask this pool for its pictures (before avcodec_open2).
    void Install(AVCodecContext* codec);
    // Starts filling the pools until they have made `pictures` pictures in
    // all (those in use included); nothing before the first picture (its
    // layout is not known) or when one was asked for already.
    void Reserve(std::size_t pictures);
    // Stops the reserving thread and waits for it; what it made stays.
    void StopReserving();

    // Pictures made so far, and the bytes of one; 0 before the first.
    std::size_t Pictures() const;
    std::size_t PictureBytes() const;

    // The codec's get_buffer2.
    static int GetBuffer(AVCodecContext* codec, AVFrame* frame, int flags);

private:
    bool SetUpLocked(AVCodecContext* codec, const AVFrame* frame);
    void ReleasePoolsLocked();
    void JoinReserverLocked();
    void ReserveLoop(std::size_t pictures);

    mutable std::mutex m_mutex;
    // Shared with every buffer handed out, which may outlive this pool.
    std::shared_ptr<std::mutex> m_returnLock = std::make_shared<std::mutex>();
    bool m_tried = false;  // the layout was set up (or refused) for the current size
    int m_format = -1, m_width = 0, m_height = 0;
    int m_linesize[4] = {0, 0, 0, 0};
    std::size_t m_bytes = 0;           // one picture's buffers
    AVBufferPool* m_pools[4] = {nullptr, nullptr, nullptr, nullptr};
    // Pictures made (the first plane's buffers); it lives as long as that
    // pool, which frees it.
    std::atomic<std::size_t>* m_made = nullptr;
    bool m_reserved = false;           // Reserve was called with a layout
    std::thread m_reserver;
    std::atomic<bool> m_stop{false};
};

}  // namespace Layer
}  // namespace Media
}  // namespace Tavrix
