// SPDX-License-Identifier: MIT
// A host of the installed FFmpeg media layer alone: opens the file named on
// the command line and prints what the layer found. It calls nothing of the
// engine itself (it catches std::exception, not MediaError, whose base class
// lives in the engine), so the linker's --as-needed leaves it no direct link
// to the engine library, which the layer's library must then find on its own.
// Exits 0 and prints one line on success; prints the error and exits 1.
#include <media/FfmpegMedia.h>

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: media_info FILE\n");
        return 2;
    }
    try {
        const Tavrix::Media::MediaSource source = Tavrix::Media::OpenMedia(argv[1]);
        const Tavrix::Media::MediaInfo& info = source.info;
        std::printf("media_info: container %s, video %s %ux%u %lld/%lld fps, audio %s %d Hz %u ch\n",
                    info.container.c_str(), info.videoCodec.c_str(), info.width, info.height,
                    static_cast<long long>(info.frameRate.numerator()),
                    static_cast<long long>(info.frameRate.denominator()), info.audioCodec.c_str(), info.sampleRate,
                    info.channels);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "media_info: %s\n", e.what());
        return 1;
    }
    return 0;
}
