// SPDX-License-Identifier: MIT
// The public functions beside OpenMedia: frame times and the streams'
// statistics, through the layer's own stream types (any other stream
// answers zero). Threads: any; each stream locks itself.
#include "media/FfmpegMedia.h"

#include "AudioStream.h"
#include "Support.h"
#include "VideoStream.h"

namespace Tavrix {
namespace Media {

using namespace Layer;

std::vector<std::int64_t> ScanVideoFrameTimes(const std::string& path, bool withAudio) {
    MediaSource source = OpenMedia(path, true, withAudio);
    // The video left out for the sound: its own failure, from a video-only open.
    if (!source.video) OpenMedia(path, true, false);
    if (!source.video) Fail(path, "no video stream", MediaErrorKind::Unsupported);
    return ReadFrameTimes(*source.video);
}

std::vector<std::int64_t> ReadFrameTimes(Proc::IStreamVideo& video) {
    const int64 first = video.GetPosition();
    std::vector<int64> times;
    while (auto frame = video.ReadFrame()) times.push_back(frame->GetTime());
    int64 reached = 0;
    video.Seek(first, &reached);
    video.CompleteSeek();
    return times;
}

FrameCacheStats GetFrameCacheStats(Proc::IStreamBase* stream) {
    auto* video = dynamic_cast<LayerVideoStream*>(stream);
    return video ? video->CacheStats() : FrameCacheStats{};
}

std::uint64_t RejectedPackets(Proc::IStreamBase* stream) {
    auto* counter = dynamic_cast<LayerStream*>(stream);
    return counter ? counter->RejectedPackets() : 0;
}

std::uint64_t TimingRepairs(Proc::IStreamBase* stream) {
    auto* counter = dynamic_cast<LayerStream*>(stream);
    return counter ? counter->TimingRepairs() : 0;
}


std::uint64_t DecodedFrames(Proc::IStreamBase* stream) {
    auto* counter = dynamic_cast<LayerStream*>(stream);
    return counter ? counter->DecodedFrames() : 0;
}

std::uint64_t MediaSource::RejectedPackets() const {
    return Media::RejectedPackets(video.get()) + Media::RejectedPackets(audio.get());
}

std::uint64_t MediaSource::TimingRepairs() const {
    return Media::TimingRepairs(video.get()) + Media::TimingRepairs(audio.get());
}

std::uint64_t MediaSource::DecodedFrames() const {
    return Media::DecodedFrames(video.get()) + Media::DecodedFrames(audio.get());
}

Media::FrameCacheStats MediaSource::FrameCacheStats() const { return GetFrameCacheStats(video.get()); }

}  // namespace Media
}  // namespace Tavrix
