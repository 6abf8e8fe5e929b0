// SPDX-License-Identifier: MIT
// One demuxer shared by a source's streams, against each stream read on a
// demuxer of its own: a stream whose queue overflowed while the other read
// on, or that the other stream's seek displaced, still reads every packet
// of its own, in order, from where it stood.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <utility>
#include <vector>

#include "Demuxer.h"
#include "TestClips.h"

using namespace Tavrix::Media;
using namespace Tavrix::Media::Layer;

namespace {

using Packets = std::vector<std::pair<std::int64_t, std::int64_t>>;  // (dts, pos)

Packets Take(Demuxer& d, int count = INT_MAX) {
    Packets out;
    PacketPtr p(av_packet_alloc());
    for (int n = 0; n < count && d.ReadPacket(p.get()) == 0; ++n) {
        out.emplace_back(p->dts, p->pos);
        av_packet_unref(p.get());
    }
    return out;
}

Packets Tail(const Packets& all, std::size_t from) { return Packets(all.begin() + long(from), all.end()); }

struct Alone {
    Packets video, audio;
};

// Each stream read whole on a demuxer of its own.
Alone ReadAlone(const std::string& clip) {
    Alone a;
    Demuxer video(std::make_shared<SourceDemuxer>(clip, OpenOptions{}), AVMEDIA_TYPE_VIDEO);
    a.video = Take(video);
    Demuxer audio(std::make_shared<SourceDemuxer>(clip, OpenOptions{}), AVMEDIA_TYPE_AUDIO);
    a.audio = Take(audio);
    return a;
}

const std::string& TenSeconds() {
    static const std::string clip = TestClips::Clip("ten_seconds.mp4");
    return clip;
}

TEST(SourceDemuxer, AnOverflowedQueueReadsOnFromWhereItsStreamStood) {
    const Alone alone = ReadAlone(TenSeconds());
    ASSERT_GT(alone.video.size(), 200u);
    ASSERT_GT(alone.audio.size(), 200u);
    auto source = std::make_shared<SourceDemuxer>(TenSeconds(), OpenOptions{}, 8);
    Demuxer video(source, AVMEDIA_TYPE_VIDEO), audio(source, AVMEDIA_TYPE_AUDIO);
    const Packets firstAudio = Take(audio, 5);
    EXPECT_EQ(Take(video), alone.video);  // the audio queue overflows on the way
    const std::uint64_t seeks = source->Seeks();
    EXPECT_EQ(Take(audio), Tail(alone.audio, 5));
    EXPECT_GT(source->Seeks(), seeks);  // the audio went back to where it stood
    EXPECT_EQ(firstAudio, Packets(alone.audio.begin(), alone.audio.begin() + 5));
}

TEST(SourceDemuxer, StreamsReadInTurnShareTheReads) {
    const Alone alone = ReadAlone(TenSeconds());
    auto source = std::make_shared<SourceDemuxer>(TenSeconds(), OpenOptions{});
    Demuxer video(source, AVMEDIA_TYPE_VIDEO), audio(source, AVMEDIA_TYPE_AUDIO);
    Packets v, a;
    for (bool more = true; more;) {
        const Packets pv = Take(video, 7), pa = Take(audio, 11);
        v.insert(v.end(), pv.begin(), pv.end());
        a.insert(a.end(), pa.begin(), pa.end());
        more = !pv.empty() || !pa.empty();
    }
    EXPECT_EQ(v, alone.video);
    EXPECT_EQ(a, alone.audio);
    // Once both read from the start, queues carry them: no more seeks.
    EXPECT_LE(source->Seeks(), 2u);
}

// The engine may seek the video alone (a step): the audio goes on where it was.
TEST(SourceDemuxer, ASeekOfOneStreamLeavesTheOtherWhereItStood) {
    const Alone alone = ReadAlone(TenSeconds());
    Packets sought;
    {
        Demuxer video(std::make_shared<SourceDemuxer>(TenSeconds(), OpenOptions{}), AVMEDIA_TYPE_VIDEO);
        video.SeekBefore(7000000);
        sought = Take(video, 10);
    }
    auto source = std::make_shared<SourceDemuxer>(TenSeconds(), OpenOptions{});
    Demuxer video(source, AVMEDIA_TYPE_VIDEO), audio(source, AVMEDIA_TYPE_AUDIO);
    EXPECT_EQ(Take(audio, 20), Packets(alone.audio.begin(), alone.audio.begin() + 20));
    EXPECT_EQ(Take(video, 3), Packets(alone.video.begin(), alone.video.begin() + 3));
    video.SeekBefore(7000000);
    EXPECT_EQ(Take(video, 10), sought);
    EXPECT_EQ(Take(audio), Tail(alone.audio, 20));
    const auto last = std::find(alone.video.begin(), alone.video.end(), sought.back());
    ASSERT_NE(last, alone.video.end());
    EXPECT_EQ(Take(video), Tail(alone.video, std::size_t(last - alone.video.begin()) + 1));
}

}  // namespace
