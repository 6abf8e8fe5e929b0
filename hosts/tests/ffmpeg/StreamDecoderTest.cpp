// SPDX-License-Identifier: MIT
// The stream decoder's send/receive/drain state machine on a fake codec fed
// by a list of packets: a codec whose queue is full loses no packet, a
// drain that reports errors still yields the frames the codec holds, a
// drain the codec refuses is reported, and a source that timed out ends the
// read at once.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "StreamDecoder.h"

using namespace Tavrix::Media;
using namespace Tavrix::Media::Layer;

namespace {

// Packets with pts 0..n-1, then the end (or `failure` at `failAt`).
class ListSource final : public PacketSource {
public:
    explicit ListSource(int count, int failAt = -1, int failure = 0)
        : m_count(count), m_failAt(failAt), m_failure(failure) {}
    int ReadPacket(AVPacket* packet) override {
        ++reads;
        if (m_next == m_failAt) {
            ++m_next;
            return m_failure;
        }
        if (m_next >= m_count) return AVERROR_EOF;
        EXPECT_EQ(av_new_packet(packet, 1), 0);
        packet->pts = m_next++;
        return 0;
    }
    int reads = 0;

private:
    const int m_count, m_failAt, m_failure;
    int m_next = 0;
};

// A codec that decodes one frame per packet the way a frame-threaded one
// does: a packet sent is worked on while the caller does something else, so
// the frame becomes ready after a receive that found none; while a frame is
// ready and not received, a packet sent is refused with EAGAIN (the queue is
// full). After the drain it hands out what it holds, then `afterDrain` (a
// result per receive: 0 for the next frame held, an error otherwise), then
// EOF. `drainResult` is what the drain itself returns; a codec whose drain
// failed is not draining, and says EAGAIN once it holds nothing.
class FakeCodec final : public CodecPort {
public:
    int Send(const AVPacket* packet) override {
        if (!packet) {
            ++drains;
            if (drainResult == 0) m_draining = true;
            return drainResult;
        }
        if (!m_ready.empty()) return AVERROR(EAGAIN);
        m_working.push_back(packet->pts);
        ++accepted;
        return 0;
    }
    int Receive(AVFrame* frame) override {
        if (m_draining || drainResult != 0) {
            // The work in progress is done; then the scripted results.
            for (auto pts : m_working) m_ready.push_back(pts);
            m_working.clear();
            if (!afterDrain.empty() && (m_draining || !m_ready.empty())) {
                const int r = afterDrain.front();
                afterDrain.pop_front();
                if (r != 0) return r;
            }
            if (!m_ready.empty()) return Hand(frame);
            return m_draining ? AVERROR_EOF : AVERROR(EAGAIN);
        }
        if (!m_ready.empty()) return Hand(frame);
        for (auto pts : m_working) m_ready.push_back(pts);
        m_working.clear();
        return AVERROR(EAGAIN);
    }
    void Flush() override {
        m_ready.clear();
        m_working.clear();
        m_draining = false;
    }
    int drainResult = 0;
    std::deque<int> afterDrain;
    int accepted = 0, drains = 0;

private:
    int Hand(AVFrame* frame) {
        frame->pts = m_ready.front();
        m_ready.pop_front();
        return 0;
    }
    std::deque<std::int64_t> m_working, m_ready;
    bool m_draining = false;
};

std::vector<std::int64_t> DecodeAll(StreamDecoder& decoder) {
    std::vector<std::int64_t> out;
    while (FramePtr f = decoder.Next()) out.push_back(f->pts);
    return out;
}

std::vector<std::int64_t> Count(int n) {
    std::vector<std::int64_t> v;
    for (int i = 0; i < n; ++i) v.push_back(i);
    return v;
}

TEST(StreamDecoder, FullCodecQueueLosesNoPacket) {
    ListSource source(12);
    FakeCodec codec;
    StreamDecoder decoder(source, codec, "fake", AVMEDIA_TYPE_VIDEO);
    EXPECT_EQ(DecodeAll(decoder), Count(12));
    EXPECT_EQ(codec.accepted, 12);
    EXPECT_EQ(decoder.Rejected(), 0u);
    EXPECT_EQ(decoder.GetState(), StreamDecoder::State::Ended);
    // Ended stays ended; a reset (a seek) feeds again.
    EXPECT_EQ(decoder.Next(), nullptr);
    decoder.Reset();
    EXPECT_EQ(decoder.GetState(), StreamDecoder::State::Feeding);
}

TEST(StreamDecoder, DrainErrorsStillYieldTheFramesHeld) {
    ListSource source(6);
    FakeCodec codec;
    // After the drain: two errors (damaged packets, reported by frame
    // threads in their turn), then the frame the codec still holds.
    codec.afterDrain = {AVERROR_INVALIDDATA, AVERROR_INVALIDDATA};
    StreamDecoder decoder(source, codec, "fake", AVMEDIA_TYPE_VIDEO);
    EXPECT_EQ(DecodeAll(decoder), Count(6));
    EXPECT_EQ(decoder.Rejected(), 2u);
    EXPECT_EQ(decoder.FailedDrains(), 0u);
}

TEST(StreamDecoder, RefusedDrainIsReportedAndTheFramesHeldComeOut) {
    std::mutex mutex;
    std::vector<std::string> lines;
    SetLogHandler([&](const std::string& line) {
        std::lock_guard<std::mutex> lock(mutex);
        lines.push_back(line);
    });
    ListSource source(5);
    FakeCodec codec;
    codec.drainResult = AVERROR(EINVAL);
    StreamDecoder decoder(source, codec, "fake.mp4", AVMEDIA_TYPE_AUDIO);
    const auto out = DecodeAll(decoder);
    SetLogHandler(nullptr);
    EXPECT_EQ(out, Count(5));
    EXPECT_EQ(codec.drains, 1);
    EXPECT_EQ(decoder.FailedDrains(), 1u);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("fake.mp4: the audio decoder would not drain"), std::string::npos) << lines[0];
}

// Read errors are retried (a damaged spot), a timeout is not.
TEST(StreamDecoder, ATimeoutEndsTheReadAtOnceOtherReadErrorsAreRetried) {
    {
        ListSource source(4, 2, AVERROR(ETIMEDOUT));
        FakeCodec codec;
        StreamDecoder decoder(source, codec, "fake", AVMEDIA_TYPE_VIDEO);
        try {
            DecodeAll(decoder);
            ADD_FAILURE() << "a timeout did not fail the read";
        } catch (const MediaError& e) {
            EXPECT_EQ(e.Kind(), MediaErrorKind::Network) << e.what();
        }
        EXPECT_EQ(source.reads, 3);
    }
    {
        ListSource source(4, 2, AVERROR_INVALIDDATA);
        FakeCodec codec;
        StreamDecoder decoder(source, codec, "fake", AVMEDIA_TYPE_VIDEO);
        EXPECT_EQ(DecodeAll(decoder), std::vector<std::int64_t>({0, 1, 3}));
    }
}

}  // namespace
