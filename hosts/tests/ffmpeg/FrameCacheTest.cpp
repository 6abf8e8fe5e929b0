// SPDX-License-Identifier: MIT
// The frame cache on frames allocated here: a run that only grows at its
// end, the budget, the lookup of the frame containing a time, and shared
// (not copied) pictures.
#include <gtest/gtest.h>

#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "FrameCache.h"

using Tavrix::NoTime;
using Tavrix::Media::FrameCache;

namespace {

constexpr std::size_t kBig = std::size_t(64) << 20;

struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

FramePtr Picture(int width = 64, int height = 48) {
    FramePtr f(av_frame_alloc());
    f->format = AV_PIX_FMT_YUV420P;
    f->width = width;
    f->height = height;
    EXPECT_EQ(av_frame_get_buffer(f.get(), 0), 0);
    return f;
}

// Frames k = 0..n-1 starting at k * 40 ms, each followed by the next.
void AppendRun(FrameCache& cache, const AVFrame* f, int first, int n) {
    for (int k = first; k < first + n; ++k) cache.Append(f, k * 40000, 40000, (k + 1) * 40000);
}

TEST(FrameCache, FindsTheFrameContainingATime) {
    const FramePtr f = Picture();
    FrameCache cache(kBig);
    EXPECT_EQ(cache.Find(0), -1);
    EXPECT_EQ(cache.Front(), NoTime);
    EXPECT_EQ(cache.End(), NoTime);
    AppendRun(cache, f.get(), 3, 5);  // 120 .. 320 ms
    EXPECT_EQ(cache.Front(), 120000);
    EXPECT_EQ(cache.End(), 320000);
    const struct {
        std::int64_t t;
        long index;
    } cases[] = {{119999, -1}, {120000, 0}, {159999, 0}, {160000, 1}, {250000, 3}, {319999, 4}, {320000, -1}};
    for (const auto& c : cases) EXPECT_EQ(cache.Find(c.t), c.index) << c.t;
    EXPECT_EQ(cache.At(2).start, 200000);
    EXPECT_EQ(cache.At(2).duration, 40000);
}

// Two frames with one start: the time belongs to the later one, as a
// landing by decoding would choose.
TEST(FrameCache, ATimeSharedByTwoFramesBelongsToTheLater) {
    const FramePtr f = Picture();
    FrameCache cache(kBig);
    cache.Append(f.get(), 0, 40000, 0);
    cache.Append(f.get(), 0, 40000, 40000);
    ASSERT_EQ(cache.Size(), 2u);
    EXPECT_EQ(cache.Find(0), 1);
}

TEST(FrameCache, DropsFramesFromTheFront) {
    const FramePtr f = Picture();
    FrameCache cache(kBig);
    AppendRun(cache, f.get(), 0, 5);
    cache.DropFront(2);
    EXPECT_EQ(cache.Size(), 3u);
    EXPECT_EQ(cache.Front(), 80000);
    EXPECT_EQ(cache.Bytes(), 3 * FrameCache::FrameBytes(f.get()));
    cache.DropFront(10);
    EXPECT_TRUE(cache.Empty());
    EXPECT_EQ(cache.Bytes(), 0u);
}

TEST(FrameCache, AFrameThatDoesNotFollowStartsANewRun) {
    const FramePtr f = Picture();
    FrameCache cache(kBig);
    AppendRun(cache, f.get(), 0, 4);
    EXPECT_TRUE(cache.Append(f.get(), 400000, 40000, 440000));
    EXPECT_EQ(cache.Size(), 1u);
    EXPECT_EQ(cache.Front(), 400000);
    EXPECT_EQ(cache.Bytes(), FrameCache::FrameBytes(f.get()));
}

// The pixels stay where the decoder put them; the cache's references keep
// them alive after the decoder's frame is gone.
TEST(FrameCache, SharesThePicturesAndOutlivesTheSource) {
    FramePtr f = Picture();
    f->data[0][0] = 77;
    const std::uint8_t* pixels = f->data[0];
    FrameCache cache(kBig);
    ASSERT_TRUE(cache.Append(f.get(), 0, 40000, 40000));
    f.reset();
    FramePtr ref(cache.Ref(0));
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->data[0], pixels);
    EXPECT_EQ(ref->data[0][0], 77);
    cache.Clear();
    EXPECT_EQ(ref->data[0][0], 77);  // the caller's reference still holds the picture
    EXPECT_EQ(cache.Bytes(), 0u);
}

// The oldest frames go once the budget is reached; the peak never passes
// it; a frame larger than the whole budget is not kept, and a budget of 0
// keeps nothing.
TEST(FrameCache, KeepsWithinTheBudget) {
    const FramePtr f = Picture();
    const std::size_t one = FrameCache::FrameBytes(f.get());
    ASSERT_GT(one, 64u * 48u);
    FrameCache cache(3 * one + one / 2);
    AppendRun(cache, f.get(), 0, 10);
    EXPECT_EQ(cache.Size(), 3u);
    EXPECT_EQ(cache.Front(), 7 * 40000);
    EXPECT_EQ(cache.End(), 10 * 40000);
    EXPECT_EQ(cache.Bytes(), 3 * one);
    EXPECT_EQ(cache.PeakBytes(), 3 * one);

    const FramePtr big = Picture(640, 480);
    EXPECT_FALSE(cache.Append(big.get(), 10 * 40000, 40000, 11 * 40000));
    EXPECT_TRUE(cache.Empty());
    EXPECT_EQ(cache.Bytes(), 0u);

    FrameCache none(0);
    EXPECT_FALSE(none.Append(f.get(), 0, 40000, 40000));
    EXPECT_TRUE(none.Empty());
    EXPECT_EQ(none.PeakBytes(), 0u);
}

}  // namespace
