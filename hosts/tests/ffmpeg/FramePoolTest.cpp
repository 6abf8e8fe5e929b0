// SPDX-License-Identifier: MIT
// The video decoder's picture pools on a codec context of their own, asked
// for pictures as the decoder asks: a change of picture size gets pools of
// its own (the old pictures are not kept for the stream's life), a picture
// held across the change stays whole, and decoder threads asking at once
// while the size changes share the pools safely.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "FramePool.h"

using Tavrix::Media::Layer::FramePool;

namespace {

class FramePoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        ASSERT_TRUE(codec);
        m_ctx = avcodec_alloc_context3(codec);
        ASSERT_TRUE(m_ctx);
        m_ctx->thread_count = 1;
        m_pool.Install(m_ctx);
        ASSERT_EQ(avcodec_open2(m_ctx, codec, nullptr), 0);
        m_ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    }
    void TearDown() override { avcodec_free_context(&m_ctx); }

    AVFrame* Take(int width, int height) {
        AVFrame* f = av_frame_alloc();
        if (!f) return nullptr;
        f->format = AV_PIX_FMT_YUV420P;
        f->width = width;
        f->height = height;
        if (FramePool::GetBuffer(m_ctx, f, 0) < 0) av_frame_free(&f);
        return f;
    }

    FramePool m_pool;  // outlives the context, as in the stream
    AVCodecContext* m_ctx = nullptr;
};

TEST_F(FramePoolTest, AChangeOfSizeGetsPoolsOfItsOwnAndAHeldPictureStaysWhole) {
    AVFrame* held = Take(1920, 1080);
    ASSERT_TRUE(held);
    std::memset(held->data[0], 0x5a, std::size_t(held->linesize[0]) * 1080);
    const std::size_t large = m_pool.PictureBytes();
    EXPECT_GE(large, std::size_t(1920) * 1080 * 3 / 2);

    std::vector<AVFrame*> small;
    for (int i = 0; i < 4; ++i) small.push_back(Take(1280, 720));
    for (AVFrame* f : small) {
        ASSERT_TRUE(f);
        EXPECT_EQ(f->width, 1280);
        EXPECT_GE(f->linesize[0], 1280);
    }
    // The pools now lay out the new size: the old size's are let go.
    EXPECT_LT(m_pool.PictureBytes(), large);
    EXPECT_EQ(m_pool.Pictures(), 4u);
    for (AVFrame*& f : small) av_frame_free(&f);

    // The picture taken before the change is still whole, and goes last.
    for (int y = 0; y < 1080; y += 97) EXPECT_EQ(held->data[0][std::size_t(y) * std::size_t(held->linesize[0])], 0x5a);
    av_frame_free(&held);
}

TEST_F(FramePoolTest, DecoderThreadsShareThePoolsWhileTheSizeChanges) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([this, t] {
            for (int i = 0; i < 40; ++i) {
                const bool large = (i / 5 + t) % 2 == 0;
                AVFrame* f = Take(large ? 640 : 320, large ? 480 : 240);
                ASSERT_TRUE(f);
                std::memset(f->data[0], i, std::size_t(f->linesize[0]) * std::size_t(f->height));
                av_frame_free(&f);
            }
        });
    for (std::thread& t : threads) t.join();
}

}  // namespace
