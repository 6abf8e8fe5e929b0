// SPDX-License-Identifier: MIT
// Fuzz target: one input opened through the FFmpeg media layer; every video
// frame and audio block is read, then the streams are sought to a few points
// and read a little again, and the frame scan runs over the input. The reads
// per stream and pass are bounded, so an input either ends its work quickly
// or hangs inside one call, which libFuzzer's -timeout reports.
#include <cstdint>

#include "FuzzInput.h"
#include "media/FfmpegMedia.h"

using namespace Tavrix;

namespace {

constexpr int kMaxReads = 4000;       // per stream and pass
constexpr int kReadsAfterSeek = 40;

template <class Stream, class Read>
void ReadSome(Stream& stream, Read read, int limit) {
    for (int i = 0; i < limit; ++i)
        if (!read(stream)) break;
    (void)stream.GetPosition();
}

template <class Stream, class Read>
void Exercise(Stream* stream, Read read) {
    if (!stream) return;
    try {
        (void)stream->GetFormatCodec();
        ReadSome(*stream, read, kMaxReads);
        const int64 duration = stream->GetDuration();
        const int64 span = duration > 0 && duration != NoTime ? duration : 1000000;
        for (int64 target : {int64(0), span / 3, span / 2, span - 1, span + 1000000, int64(0)}) {
            int64 reached = NoTime;
            stream->Seek(target, &reached);
            stream->CompleteSeek();
            ReadSome(*stream, read, kReadsAfterSeek);
        }
    } catch (const Tavrix::Exception&) {
        // A damaged stream may refuse any call; the layer says so with an exception.
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Fuzz::FuzzInput input(data, size);
    if (!input.Ok()) return 0;
    Media::MediaSource source;
    try {
        source = Media::OpenMedia(input.Path(), true, true);
    } catch (const Tavrix::Exception&) {
        return 0;  // not a file the layer can play: refused with a message, as it should be
    }
    Exercise(source.video.get(), [](Proc::IStreamVideo& s) { return bool(s.ReadFrame()); });
    Exercise(source.audio.get(), [](Proc::IStreamAudio& s) { return bool(s.ReadData(0)); });
    if (source.video) {
        try {
            (void)Media::ScanVideoFrameTimes(input.Path());
        } catch (const Tavrix::Exception&) {
        }
    }
    return 0;
}
