// SPDX-License-Identifier: MIT
#include "DemoMedia.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <vector>

#include "DemoConsole.h"
#include "synthetic/SyntheticAudio.h"
#ifdef PLAYER_DEMO_FFMPEG
#include "media/FfmpegMedia.h"
#endif

namespace Tavrix {
namespace Demo {

// Turns the options into something playable: the streams and their description go into PlayMedia,
// the figures the report needs into RunData. The built-in clip follows from the options alone,
// while a file is opened through the FFmpeg layer and described by what that layer finds in it.
// Error messages from the layer gather in one process-wide store, from the time KeepMediaLog
// installs the handler until TakeMediaLog copies them into the run. Without PLAYER_DEMO_FFMPEG the
// same functions exist, but keep no messages and refuse every file.
void OpenClip(const Options& opt, RunData& run, PlayMedia& media) {
    run.timing = FrameTiming(opt.fps, FrameTiming::CountFor(opt.fps, opt.durationUs));
    run.video = opt.video;
    // A still image has no sound, even though opt.audio is on by default. Below here run.audio
    // decides, not opt.audio.
    run.audio = opt.audio && !opt.still;
    run.width = opt.width;
    run.height = opt.height;
    // Audio lasts as long as the video's whole frames, so both end together.
    run.durationUs = opt.video ? run.timing.TotalDuration() : opt.durationUs;
    if (opt.video) {
        // The concrete pointer is kept beside the interface pointer to the same stream, so callers
        // can still reach what only the synthetic type offers.
        media.synthetic = new Synthetic::SyntheticVideoStream(opt.width, opt.height, opt.fps, run.timing.Count());
        media.video = media.synthetic;
    }
    // Uses run.durationUs, so it must come after the duration has been set above.
    if (run.audio) media.audio = new Synthetic::SyntheticAudioStream(run.durationUs, 440.0);
    media.description =
        (opt.still ? std::string("still image") : Seconds("", run.durationUs) + " clip") +
        (opt.video ? ", " + std::to_string(opt.width) + "x" + std::to_string(opt.height) : std::string()) +
        (opt.video && !opt.still ? " at " + Rational(opt.fps) + " fps (" + std::to_string(run.timing.Count()) +
                                       " frames)"
                                 : std::string()) +
        (run.audio ? ", 440 Hz tone" : "");
}

#ifdef PLAYER_DEMO_FFMPEG
namespace {

// FFmpeg's error messages, kept for the report: the first few and a count.
// Any thread may add (decoder threads log); m_mutex guards the fields.
class MediaLogLines {
public:
    void Add(const std::string& line) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Storage is bounded but counting is not: 500 messages leave ten texts and a count of 500.
        if (m_first.size() < 10) m_first.push_back(line);
        ++m_count;
    }
    std::vector<std::string> Take(std::uint64_t* count) {
        std::lock_guard<std::mutex> lock(m_mutex);
        *count = m_count;
        // Returns a copy, made while the lock is still held. Nothing is cleared, so a later call
        // returns the same first lines again, with the count grown.
        return m_first;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_first;
    std::uint64_t m_count = 0;
};

// Made at first use, which C++ guarantees to happen once even when several threads arrive
// together.
MediaLogLines& MediaLog() {
    static MediaLogLines log;
    return log;
}

}  // namespace

void KeepMediaLog() {
    Tavrix::Media::SetLogHandler([](const std::string& line) { MediaLog().Add(line); });
}

void TakeMediaLog(RunData& run) { run.mediaLog = MediaLog().Take(&run.mediaLogLines); }

bool OpenInput(const Options& opt, RunData& run, PlayMedia& media, std::string* error) {
    try {
        Tavrix::Media::OpenOptions open;
        open.video = opt.video;
        open.audio = opt.audio;
        open.allowNetwork = opt.allowNetwork;
        if (opt.maxPicturePixels != kFileDefault) open.maxPicturePixels = opt.maxPicturePixels;
        // Megabytes to bytes: 256 becomes 268435456. A given 0 is passed on as 0; only
        // kFileDefault leaves the layer's own value in place.
        if (opt.decoderMemoryMb != kFileDefault) open.decoderMemoryBytes = std::size_t(opt.decoderMemoryMb) << 20;
        Tavrix::Media::MediaSource source = Tavrix::Media::OpenMedia(opt.inputPath, open);
        const Tavrix::Media::MediaInfo& info = source.info;
        media.video = source.video;
        media.audio = source.audio;
        // The run follows the streams the source delivered, not the ones asked for.
        run.video = bool(media.video);
        run.audio = bool(media.audio);
        int64 end = 0;
        if (run.video) {
            // The times of the frames as the layer hands them out, decoded.
            std::vector<int64> starts = Tavrix::Media::ReadFrameTimes(*media.video);
            if (starts.empty()) {
                *error = opt.inputPath + ": the video stream has no frames";
                return false;
            }
            const boost::rational<int64> rate = info.frameRate;
            // Nominal frame length in whole microseconds, rounded down: 30000/1001 gives 33366.
            const int64 nominal = int64(1000000 * rate.denominator() / rate.numerator());
            // At least one microsecond past the last start, so the last frame has a length even
            // when the stream's duration falls short of it.
            const int64 videoEnd = std::max(media.video->GetDuration(), starts.back() + 1);
            // Caps the last frame at four nominal lengths. At 25 fps with the last start at 9.96
            // s, a stated duration of 60 s ends at 10.12 s.
            end = std::min(videoEnd, starts.back() + 4 * nominal);
            run.timing = FrameTable(std::move(starts), end, rate);
            run.width = info.width;
            run.height = info.height;
            if (info.videoFrameCount > 0) media.framesListed = std::uint64_t(info.videoFrameCount);
        }
        if (run.audio) {
            run.audioRate = info.sampleRate;
            run.audioChannels = info.channels;
            // The longer stream sets the length; without video, end is still 0 here.
            end = std::max(end, media.audio->GetDuration());  // the layer's length, from the data where it knows
        }
        run.durationUs = end;
        run.note = info.note;
        char line[512];
        std::snprintf(line, sizeof line, "%s: %.3f s (%s)", opt.inputPath.c_str(), double(end) / 1e6,
                      info.container.c_str());
        media.description = line;
        if (run.video)
            media.description += ", " + info.videoCodec + " " + std::to_string(info.width) + "x" +
                                 std::to_string(info.height) + " at " + Rational(info.frameRate) + " fps (" +
                                 std::to_string(run.timing.Count()) + " frames)";
        if (run.audio)
            media.description += ", " + info.audioCodec + " " + std::to_string(info.sampleRate) + " Hz " +
                                 std::to_string(info.channels) + " ch";
        return true;
    } catch (const std::exception& e) {
        *error = e.what();
        // run and media may be partly filled by now, so the caller must go by the return value.
        return false;
    }
}

#else  // no FFmpeg: the built-in clip only

void KeepMediaLog() {}

void TakeMediaLog(RunData&) {}

bool OpenInput(const Options&, RunData&, PlayMedia&, std::string* error) {
    *error = "--input needs the FFmpeg libraries, and this build was made without them";
    return false;
}

#endif

}  // namespace Demo
}  // namespace Tavrix
