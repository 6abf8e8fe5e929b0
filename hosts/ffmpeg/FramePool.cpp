// SPDX-License-Identifier: MIT
#include "FramePool.h"

#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include <pthread.h>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
}

namespace Tavrix {
namespace Media {
namespace Layer {
namespace {

// What libavcodec adds after each plane for its readers that run past the
// end (16 bytes and the widest vector alignment it is built for, at most 64).
constexpr std::size_t kPlanePadding = 16 + 64 - 1;

// Zeroed like libavcodec's own picture buffers; writing every page also
// makes the buffer resident here, on the allocating thread.
AVBufferRef* AllocCounted(void* opaque, std::size_t size) {
    AVBufferRef* buf = av_buffer_allocz(size);
    if (buf && opaque) static_cast<std::atomic<std::size_t>*>(opaque)->fetch_add(1, std::memory_order_relaxed);
    return buf;
}
AVBufferRef* AllocPlain(void*, std::size_t size) { return av_buffer_allocz(size); }
void FreeCounter(void* opaque) { delete static_cast<std::atomic<std::size_t>*>(opaque); }

// A pool buffer as handed to the decoder: its last reference gives it back
// to its pool under the pools' return lock.
struct Lent {
    std::shared_ptr<std::mutex> lock;
    AVBufferRef* inner;
};
void GiveBack(void* opaque, std::uint8_t*) {
    Lent* lent = static_cast<Lent*>(opaque);
    {
        std::lock_guard<std::mutex> lock(*lent->lock);
        av_buffer_unref(&lent->inner);
    }
    delete lent;
}

}  // namespace

FramePool::~FramePool() {
    StopReserving();
    std::lock_guard<std::mutex> lock(m_mutex);
    ReleasePoolsLocked();
}

void FramePool::ReleasePoolsLocked() {
    // A pool goes once its last buffer is back (a frame a host still holds
    // keeps it); its counter goes with the first plane's pool.
    std::lock_guard<std::mutex> lock(*m_returnLock);
    for (AVBufferPool*& p : m_pools)
        if (p) av_buffer_pool_uninit(&p);
    m_made = nullptr;
    m_bytes = 0;
}

void FramePool::Install(AVCodecContext* codec) {
    if (!(codec->codec->capabilities & AV_CODEC_CAP_DR1)) return;
    codec->opaque = this;
    codec->get_buffer2 = &FramePool::GetBuffer;
}

// The layout of libavcodec's own buffers for this picture: the size
// aligned as the codec needs, the line sizes widened until every plane's
// meets its alignment, a pool for each plane.
bool FramePool::SetUpLocked(AVCodecContext* codec, const AVFrame* frame) {
    const AVPixelFormat format = AVPixelFormat(frame->format);
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    if (!desc || (desc->flags & AV_PIX_FMT_FLAG_HWACCEL) || format != codec->pix_fmt) return false;
    if (frame->width <= 0 || frame->height <= 0) return false;
    int w = frame->width, h = frame->height;
    int align[AV_NUM_DATA_POINTERS] = {};
    avcodec_align_dimensions2(codec, &w, &h, align);
    int linesize[4] = {};
    for (int tries = 0;; ++tries) {
        if (tries > 16 || av_image_fill_linesizes(linesize, format, w) < 0) return false;
        w += w & ~(w - 1);  // a wider alignment for the next try
        int unaligned = 0;
        for (int i = 0; i < 4; ++i) unaligned |= align[i] > 0 ? linesize[i] % align[i] : 0;
        if (!unaligned) break;
    }
    std::size_t sizes[4] = {};
    ptrdiff_t lines[4];
    for (int i = 0; i < 4; ++i) lines[i] = linesize[i];
    if (av_image_fill_plane_sizes(sizes, format, h, lines) < 0) return false;
    std::size_t total = 0;
    for (int i = 0; i < 4 && sizes[i]; ++i) {
        if (sizes[i] > std::size_t(INT_MAX) - kPlanePadding) return false;
        total += sizes[i] + kPlanePadding;
    }
    // Called from the decoder (C code): nothing may raise through it.
    auto* counter = new (std::nothrow) std::atomic<std::size_t>(0);
    if (!counter) return false;
    for (int i = 0; i < 4 && sizes[i]; ++i) {
        m_pools[i] = i == 0 ? av_buffer_pool_init2(sizes[i] + kPlanePadding, counter, AllocCounted, FreeCounter)
                            : av_buffer_pool_init2(sizes[i] + kPlanePadding, nullptr, AllocPlain, nullptr);
        if (!m_pools[i]) {
            if (i == 0) delete counter;
            std::lock_guard<std::mutex> lock(*m_returnLock);
            for (AVBufferPool*& p : m_pools)
                if (p) av_buffer_pool_uninit(&p);
            return false;
        }
    }
    m_made = counter;
    m_format = format;
    m_width = frame->width;
    m_height = frame->height;
    for (int i = 0; i < 4; ++i) m_linesize[i] = linesize[i];
    m_bytes = total;
    return true;
}

int FramePool::GetBuffer(AVCodecContext* codec, AVFrame* frame, int flags) {
    auto* self = static_cast<FramePool*>(codec->opaque);
    if (!self || codec->codec_type != AVMEDIA_TYPE_VIDEO) return avcodec_default_get_buffer2(codec, frame, flags);
    // The buffers are taken under the lock too: a change of size below
    // replaces the pools, which another decoder thread may be taking from.
    std::lock_guard<std::mutex> lock(self->m_mutex);
    const bool fits = self->m_pools[0] && frame->format == self->m_format && frame->width == self->m_width &&
                      frame->height == self->m_height;
    if (!fits && self->m_pools[0]) {
        // The stream changed size (or format): the pictures of the old one
        // are no use any more. The reserving thread, which takes from the
        // pools without the lock, is stopped first (it never takes the lock,
        // so it ends while this thread holds it).
        self->JoinReserverLocked();
        self->ReleasePoolsLocked();
        self->m_tried = false;
    }
    if (!self->m_tried) {
        self->m_tried = true;
        self->SetUpLocked(codec, frame);
    }
    if (!self->m_pools[0] || frame->format != self->m_format || frame->width != self->m_width ||
        frame->height != self->m_height)
        return avcodec_default_get_buffer2(codec, frame, flags);
    for (int i = 0; i < AV_NUM_DATA_POINTERS; ++i) {
        frame->data[i] = nullptr;
        frame->linesize[i] = 0;
    }
    for (int i = 0; i < 4 && self->m_pools[i]; ++i) {
        AVBufferRef* inner = av_buffer_pool_get(self->m_pools[i]);
        Lent* lent = inner ? new (std::nothrow) Lent{self->m_returnLock, inner} : nullptr;
        frame->buf[i] = lent ? av_buffer_create(inner->data, inner->size, &GiveBack, lent, 0) : nullptr;
        if (!frame->buf[i]) {
            if (lent) {
                GiveBack(lent, nullptr);
            } else if (inner) {
                std::lock_guard<std::mutex> returning(*self->m_returnLock);
                av_buffer_unref(&inner);
            }
            av_frame_unref(frame);
            return AVERROR(ENOMEM);
        }
        frame->data[i] = frame->buf[i]->data;
        frame->linesize[i] = self->m_linesize[i];
    }
    frame->extended_data = frame->data;
    return 0;
}

std::size_t FramePool::Pictures() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_made ? m_made->load(std::memory_order_relaxed) : 0;
}

std::size_t FramePool::PictureBytes() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bytes;
}

void FramePool::Reserve(std::size_t pictures) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_pools[0] || m_reserved) return;
    m_reserved = true;
    try {
        m_reserver = std::thread([this, pictures] { ReserveLoop(pictures); });
    } catch (...) {
        return;  // no thread or memory to be had: the landings make their pictures themselves
    }
    // Named before Reserve returns, so that whoever lists the threads then
    // knows it for what it is.
    pthread_setname_np(m_reserver.native_handle(), kReserveThreadName);
}

// Takes pictures from the pools (each new one made and written now) until
// they have made `pictures`, keeping them meanwhile so the pools cannot hand
// the same one back, then gives them all back at once.
// The pools and the counter stay as they are while this runs: they are
// replaced only after the thread is joined.
void FramePool::ReserveLoop(std::size_t pictures) {
    std::vector<AVBufferRef*> held;
    try {
        while (!m_stop.load(std::memory_order_relaxed) && m_made->load(std::memory_order_relaxed) < pictures) {
            bool ok = true;
            for (AVBufferPool* pool : m_pools) {
                if (!pool) break;
                AVBufferRef* buf = av_buffer_pool_get(pool);
                if (!buf) {
                    ok = false;
                    break;
                }
                try {
                    held.push_back(buf);
                } catch (...) {
                    av_buffer_unref(&buf);
                    throw;
                }
            }
            if (!ok) break;  // out of memory: the decoder will say so if it runs out too
        }
    } catch (...) {
        // Out of memory for the list: what was made stays in the pools.
    }
    std::lock_guard<std::mutex> lock(*m_returnLock);
    for (AVBufferRef*& buf : held) av_buffer_unref(&buf);
}

void FramePool::JoinReserverLocked() {
    m_stop.store(true, std::memory_order_relaxed);
    if (m_reserver.joinable()) m_reserver.join();
}

void FramePool::StopReserving() {
    std::lock_guard<std::mutex> lock(m_mutex);
    JoinReserverLocked();
}

}  // namespace Layer
}  // namespace Media
}  // namespace Tavrix
