// SPDX-License-Identifier: MIT
// The open logic: what the source holds (one look at its container), the
// streams asked for opened on their inputs over one demuxer, one of them left out with a note
// when it cannot be played and the other can, and both put on one timeline.
// Threads: OpenMedia runs on the caller's thread; the streams it makes are
// not shared before it returns.
#include "media/FfmpegMedia.h"

#include <algorithm>

#include "AudioStream.h"
#include "Demuxer.h"
#include "Support.h"
#include "VideoStream.h"

namespace Tavrix {
namespace Media {

using namespace Layer;

MediaSource OpenMedia(const std::string& path, bool wantVideo, bool wantAudio, std::size_t frameCacheBytes) {
    OpenOptions options;
    options.video = wantVideo;
    options.audio = wantAudio;
    options.frameCacheBytes = frameCacheBytes;
    return OpenMedia(path, options);
}

MediaSource OpenMedia(const std::string& path, const OpenOptions& options) {
    const bool wantVideo = options.video, wantAudio = options.audio;
    MediaSource source;
    MediaInfo& info = source.info;
    info.path = path;
    // One demuxer for the whole source: what it holds, then the streams.
    const auto demuxer = std::make_shared<SourceDemuxer>(path, options);
    {
        AVFormatContext* format = demuxer->Format();
        info.container = format->iformat->name;
        const int v = PickStream(format, AVMEDIA_TYPE_VIDEO, nullptr);
        const int a = PickStream(format, AVMEDIA_TYPE_AUDIO, nullptr);
        info.hasVideo = v >= 0;
        info.hasAudio = a >= 0;
        if (!info.hasVideo && !info.hasAudio) Fail(path, "no video or audio stream", MediaErrorKind::NotMedia);
        if (info.hasVideo) {
            const AVStream* s = format->streams[v];
            info.videoCodec = avcodec_get_name(s->codecpar->codec_id);
            info.videoFrameCount = ListedFrames(format, format->streams[v]);
        }
        if (info.hasAudio) info.audioCodec = avcodec_get_name(format->streams[a]->codecpar->codec_id);
    }
    if (wantVideo && !info.hasVideo && !(wantAudio && info.hasAudio)) Fail(path, "no video stream", MediaErrorKind::Unsupported);
    if (wantAudio && !info.hasAudio && !(wantVideo && info.hasVideo)) Fail(path, "no audio stream", MediaErrorKind::Unsupported);
    // One stream that cannot be played leaves the other to play alone, and
    // the note says so; the failure stands when nothing else is left.
    boost::intrusive_ptr<LayerVideoStream> video;
    boost::intrusive_ptr<LayerAudioStream> audio;
    std::string videoFailure;
    MediaErrorKind videoFailureKind = MediaErrorKind::Damaged;
    if (wantVideo && info.hasVideo) {
        try {
            video = OpenVideoStream(demuxer, options);
        } catch (const MediaError& e) {
            if (!(wantAudio && info.hasAudio) || e.ResourcesRanOut()) throw;
            videoFailure = e.what();
            videoFailureKind = e.Kind();
        }
    }
    if (wantAudio && info.hasAudio) {
        try {
            audio = OpenAudioStream(demuxer, options);
        } catch (const MediaError& e) {
            if (!video || e.ResourcesRanOut()) {
                if (!videoFailure.empty()) throw MediaError(videoFailure, videoFailureKind);
                throw;
            }
            info.note = std::string(e.what()) + ": playing the video alone";
        }
    }
    if (!videoFailure.empty()) info.note = videoFailure + ": playing the sound alone";
    // One timeline for both, starting at the earlier start.
    const int64 origin = video && audio ? std::min(video->FirstStreamTime(), audio->FirstStreamTime())
                         : video        ? video->FirstStreamTime()
                                        : audio->FirstStreamTime();
    info.startTime = origin;
    if (video) {
        video->SetOrigin(origin);
        const auto f = video->GetFormatCodec();
        info.width = f->GetWidth();
        info.height = f->GetHeight();
        info.frameRate = f->GetFrameRate();
        info.firstVideoTime = video->GetPosition();
        info.videoDuration = video->GetDuration();
        source.video = video;
    }
    if (audio) {
        audio->SetOrigin(origin);
        const auto s = audio->GetFormatCodec()->GetSampleInfo();
        info.sampleRate = s.GetSampleRate();
        info.channels = s.GetChannelCount();
        info.audioDuration = audio->GetDuration();
        source.audio = audio;
    }
    if (!videoFailure.empty()) info.hasVideo = false;
    if (!info.note.empty() && video) info.hasAudio = false;
    return source;
}

}  // namespace Media
}  // namespace Tavrix
