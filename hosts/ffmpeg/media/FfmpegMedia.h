// SPDX-License-Identifier: MIT
#pragma once
// A media layer over FFmpeg (libavformat, libavcodec, libavfilter,
// libswscale, libswresample): opens a file, picks its best video and audio streams and
// offers them to the engine as IStreamVideo and IStreamAudio.
//
// Sources are local files unless OpenOptions::allowNetwork says otherwise: by
// default a URL is refused before anything connects, and no file opens
// another protocol on the demuxer's behalf (a playlist naming a URL, say).
// With network sources allowed, http, https, tcp and HLS sources open too,
// and every wait on the network is bounded (OpenOptions::networkTimeoutUs):
// a server that goes silent fails the open, or the read, with one line.
//
// Both streams share one timeline, starting at 0 where the earlier of them
// starts (whatever the container's own times: late starts, negative times,
// a clock that wrapped). Times go strictly forward: a frame at or before the
// last one is dropped, and a jump far beyond the stream's rate, forward or
// back, is a break across which the stream is re-timed to go on where it
// was. The sound is continuous: it starts with silence where it starts after
// the picture, holes are filled with silence and overlaps cut off (up to a
// bound; beyond it, a break).
//
// Video frames are I420, each keeping a reference to the decoded picture
// (converted only when the decoder produces another pixel format). A frame
// lasts until the next one starts, so variable frame rates tile without gaps;
// the last frame lasts its packet duration, or one frame at the stream's rate.
// Audio blocks are signed 16-bit interleaved at the stream's own rate and
// channel layout. Times are microseconds.
//
// Seek followed by CompleteSeek lands exactly: the demuxer goes to the key
// frame at or before the target, then frames are decoded and dropped until
// the one that contains the target, which the next read returns. Audio is
// trimmed so that the next block starts at the target. The landing's
// decoding happens in CompleteSeek, on the thread that calls it (the
// engine's job worker); GetPosition answers at once from any thread, without
// waiting for a read or a landing in progress, unless a Seek still waits
// for its CompleteSeek (then the query lands it).
//
// The video stream keeps the frames it decodes on the way to a landing, and
// the latest of those it reads after, in a frame cache of bounded memory, so
// that landing again on one of them (a step back, say) decodes nothing. A
// landing just before the cached frames decodes the group of pictures before
// them in one pass and keeps it. A landing elsewhere, or reading on far past
// the last landing (playback), drops them. The frames handed out and those
// kept share the decoded pictures.
//
// The decoded pictures' memory is reused: a picture whose last reference
// goes (the cache's, the decoder's, a frame handed out) is decoded into
// again. The first landing in a file still takes fresh memory for the
// group of pictures it keeps (a page fault for every 4 kB), which makes it
// cost up to twice what later ones cost. With OpenOptions::reservePictures
// the video stream makes the pictures such a landing keeps ahead instead,
// right after the open, on a thread of its own (tvx-reserve; for 1080p with
// 2 s groups, about 240 MB in about 150 ms here): one group of pictures as
// the container's index gives it (2 s where it gives none) and 16 frames
// more, within the frame cache's budget (none with a budget of 0). A landing
// before that thread is done stops it and makes the rest itself, as it
// would without it.
//
// Every failure raises MediaError (a Tavrix::Exception) whose text names the
// file and what failed (what could not be had, when memory or threads ran
// out), and whose kind (MediaErrorKind) says what sort of failure it is: a
// URL while network sources are not allowed is the caller's
// (InvalidArgument: nothing was tried), a server that cannot be reached,
// goes silent or fails is Network. A packet the decoder rejects is skipped, unless memory cannot be
// had at that moment: decoders report a failed allocation as invalid data,
// so the stream then fails with "out of memory decoding the ... stream".
// FFmpeg's own messages of error level go to the log handler (SetLogHandler).
//
// Memory is bounded by two limits a host can raise (OpenOptions). A video
// stream whose pictures have more pixels than maxPicturePixels (default
// 8192x4320, DCI 8K, which holds 8K UHD 7680x4320 and every common camera
// size) is refused with one line, like any other stream that cannot be
// played; the decoder also rejects a picture above it that appears later in
// the stream. The decoder's pictures are kept within decoderMemoryBytes
// (default 256 MB): the decoder holds its references (counted as 4 pictures)
// and 2 pictures per frame thread, so the layer gives it as many
// frame threads as fit (at most the count it would use anyway), or slice
// threads, which share one picture, when fewer than 2 fit. A stream whose
// one picture alone exceeds the budget is refused with one line. The budget
// is applied to the size the stream declares at opening.
//
// Decoders use as many threads as libavcodec picks (one in a build with
// ThreadSanitizer), within that budget. The environment variable
// PLAYER_DECODER_THREADS, read once when the first decoder opens, forces the
// count, within the budget too (the budget wins: a forced count beyond it
// gets the frame threads that fit, or slice threads): a whole number from 1
// to 64, digits only; any other value (empty, 0, negative, larger, with a
// sign, spaces or other characters) is ignored and the default applies. In
// a process that runs under an address-space or data-size limit (RLIMIT_AS,
// RLIMIT_DATA) decoders use slice threads only, forced count or not: frame
// threads each keep a copy of the decoder's pictures, and libavcodec cannot
// close a frame-threaded decoder once an allocation has failed in one of its
// threads. Streams without slices then decode on one thread.
//
// A length the container declares is capped by what its index shows the file
// holds and by where the data ends (the packets from the key frame before the
// declared end to the end of the file are read at opening: a file cut short
// keeps its header's length and tags and may have lost its index), and
// replaced by the end of the data once a stream has been read to its end.
// The frames a header counts are those its index lists with data (an AVI's
// empty drop entries are none).
//
// Times the data contradicts give way to it: a raw elementary video stream,
// whose packets carry no times, is timed by counting frames from its start at
// its rate (every landing decodes from the start); a rate whose frames are
// far longer than the first frames' own spacing is not announced (the
// stream's format and MediaInfo give the rate the spacing gives) and does
// not stretch the last frame; a decoded block of sound lasts no longer than
// until the next one starts (plus 20 ms), the rest dropped and counted among
// the timing repairs; a sample rate outside 1 kHz to 768 kHz is a damaged
// header, and the stream is refused.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/intrusive_ptr.hpp>
#include <boost/rational.hpp>

#include "outside/media/Media.h"

namespace Tavrix {
namespace Media {

// What kind of failure a MediaError reports.
enum class MediaErrorKind {
    NotFound,         // no such file
    NotMedia,         // no known container format, or not a regular file or a device
    Unsupported,      // a stream the layer cannot play: no decoder, a protocol it never opens, limits exceeded
    Damaged,          // a known format whose data cannot be read or decoded
    Resources,        // memory or threads ran out (the machine's failure, not the file's)
    Io,               // reading the file failed
    Network,          // a network source: unreachable, silent past the timeout, or failed
    InvalidArgument,  // the call itself: a URL while network sources are not allowed
};

// What every operation of this layer raises; the text names the file and
// what failed, the kind says what sort of failure it is.
class TAVRIX_PLAYER_FFMPEG_API MediaError : public Tavrix::Exception {
public:
    // A failure described by text; `resources`: memory or threads ran out
    // (kind Resources; otherwise Damaged).
    explicit MediaError(std::string text, bool resources = false)
        : m_text(std::move(text)), m_kind(resources ? MediaErrorKind::Resources : MediaErrorKind::Damaged) {}
    // A failure described by text, of the given kind.
    MediaError(std::string text, MediaErrorKind kind) : m_text(std::move(text)), m_kind(kind) {}
    // The description.
    const char* what() const noexcept override { return m_text.c_str(); }
    // What kind of failure it is.
    MediaErrorKind Kind() const { return m_kind; }
    // The failure is the machine's (memory, threads ran out), not the file's.
    bool ResourcesRanOut() const { return m_kind == MediaErrorKind::Resources; }

private:
    std::string m_text;
    MediaErrorKind m_kind;
};

// What OpenMedia found in the file.
struct MediaInfo {
    // The file opened.
    std::string path;
    // The container format's name.
    std::string container;
    // Whether the file has a playable video and audio stream.
    bool hasVideo = false, hasAudio = false;
    // Video: codec, size, the stream's frame rate (as its frames' times
    // give it, where they contradict the header), the end of its last frame
    // as far as the container and the data's end say, and the frames its
    // index lists with data (-1 when unknown).
    std::string videoCodec;
    unsigned width = 0, height = 0;
    boost::rational<std::int64_t> frameRate{0, 1};
    std::int64_t videoDuration = 0;
    std::int64_t videoFrameCount = -1;
    std::int64_t firstVideoTime = NoTime;
    // Audio: codec, rate and channels of the blocks, and the end of the sound.
    std::string audioCodec;
    int sampleRate = 0;
    unsigned channels = 0;
    std::int64_t audioDuration = 0;
    // The streams' own time that is 0 on the timeline.
    std::int64_t startTime = 0;
    // One line when a stream of the file could not be played and the other
    // plays alone; empty otherwise.
    std::string note;
};

// The memory the video stream's frame cache may hold unless OpenMedia is told otherwise.
constexpr std::size_t kDefaultFrameCacheBytes = std::size_t(256) << 20;

// The largest video picture OpenMedia opens unless told otherwise, in pixels
// (width times height): 8192x4320 (DCI 8K; 8K UHD is 7680x4320).
constexpr std::uint64_t kDefaultMaxPicturePixels = std::uint64_t(8192) * 4320;
// The memory the video decoder's own pictures may take unless OpenMedia is told otherwise.
constexpr std::size_t kDefaultDecoderMemoryBytes = std::size_t(256) << 20;

// What the frame cache of a video stream made by OpenMedia holds and did.
struct FrameCacheStats {
    // The memory the cache may hold, holds now and held at most, in bytes of
    // the decoded pictures it references, and the frames it holds now.
    std::size_t budget = 0, bytes = 0, peakBytes = 0, frames = 0;
    // Landings (seeks completed) that decoded nothing.
    std::uint64_t cachedLandings = 0;
    // Landings just before the cached frames, which decoded the group of
    // pictures before them.
    std::uint64_t groupDecodes = 0;
    // Decodes from a key frame (the group decodes among them).
    std::uint64_t decodedLandings = 0;
};

// The streams OpenMedia opened and what it found.
struct TAVRIX_PLAYER_FFMPEG_API MediaSource {
    // What the file holds.
    MediaInfo info;
    boost::intrusive_ptr<Proc::IStreamVideo> video;  // null when not asked for or absent
    boost::intrusive_ptr<Proc::IStreamAudio> audio;  // null when not asked for or absent

    // The streams' statistics so far, both streams' added up (see the free
    // functions of the same names below); any thread may ask.
    // Packets the decoders rejected.
    std::uint64_t RejectedPackets() const;
    // Frames or blocks dropped, cut or re-timed.
    std::uint64_t TimingRepairs() const;
    // Frames and blocks the decoders handed out.
    std::uint64_t DecodedFrames() const;
    // The video stream's frame cache; all zero without a video stream.
    Media::FrameCacheStats FrameCacheStats() const;
};

// How OpenMedia opens a source. A field left alone keeps its default, so
// callers that name only some of them go on working as fields are added.
struct OpenOptions {
    // The streams asked for; OpenMedia opens those of them the source has.
    bool video = true, audio = true;
    // The decoded frames the video stream keeps for landings, in bytes (0 keeps none).
    std::size_t frameCacheBytes = kDefaultFrameCacheBytes;
    // The most pixels (width times height) a video picture may have; a
    // stream above it is refused (0: no limit but libavcodec's own).
    std::uint64_t maxPicturePixels = kDefaultMaxPicturePixels;
    // The memory the video decoder's pictures may take, in bytes: it sets the
    // decoder's threads; a stream whose one picture exceeds it is refused
    // (0: no budget, the threads libavcodec picks).
    std::size_t decoderMemoryBytes = kDefaultDecoderMemoryBytes;
    // Whether the path may be a network address (http, https, tcp, HLS;
    // TLS and decryption as those need them). Off: local files only.
    bool allowNetwork = false;
    // With allowNetwork: how long the source may keep a call of the layer
    // waiting (connecting, reading a packet, seeking; each probing step of
    // the open) before the call fails with "sent nothing", in microseconds.
    std::int64_t networkTimeoutUs = 10000000;
    // With allowNetwork: the protocols the demuxer may use, comma-separated
    // (for what it opens itself too: a playlist's entries, the layers a
    // protocol stands on). Empty: all this layer opens (http, https, tcp,
    // tls, hls, crypto, httpproxy). The list can only narrow that set (other
    // names are ignored; file always stays); a URL of a protocol it leaves
    // out is refused (InvalidArgument) before anything connects.
    std::string protocolWhitelist;
    // The decoders' threads (1 to 64; more count as 64). 0: the count
    // PLAYER_DECODER_THREADS forces, or libavcodec's. The memory budget
    // still wins (see above).
    int decoderThreads = 0;
    // Make the pictures a first landing keeps right after the open, on a
    // thread of the video stream's, so that the first seek into the file
    // costs what later ones cost. It takes that memory at once (up to
    // frameCacheBytes), also when the host never seeks: off by default.
    bool reservePictures = false;
    // Fields to come (a playback speed, say) go below; a caller that names
    // fields by assignment keeps working.
};

// Opens the streams asked for that the source has, on one demuxer: the
// source is opened once, and the streams share its reads (the engine may
// read both at once, and seek one alone).
// Decodes the first frame of each, so an undecodable stream fails here (and
// the other plays alone, with a note). A picture attached to a sound file is
// not a video stream. Raises MediaError when the file is missing, is not a
// regular file or a device (a pipe, a directory), is a URL while network
// sources are not allowed (nothing connects then), is not a media file, or
// none of the streams asked for can be played; and, for a network source,
// when the server cannot be reached or goes silent.
TAVRIX_PLAYER_FFMPEG_API MediaSource OpenMedia(const std::string& path, const OpenOptions& options);
// The same with local files only: OpenOptions with the streams and the
// frame cache given here.
TAVRIX_PLAYER_FFMPEG_API MediaSource OpenMedia(const std::string& path, bool wantVideo = true, bool wantAudio = true,
                      std::size_t frameCacheBytes = kDefaultFrameCacheBytes);

// Start times of every frame the video stream of OpenMedia(path, true,
// withAudio) hands out, in order: the file is decoded once. Raises MediaError.
TAVRIX_PLAYER_FFMPEG_API std::vector<std::int64_t> ScanVideoFrameTimes(const std::string& path, bool withAudio = true);
// The same from a video stream of OpenMedia's, which is then sought back to
// its first frame (and knows its length from the data).
TAVRIX_PLAYER_FFMPEG_API std::vector<std::int64_t> ReadFrameTimes(Proc::IStreamVideo& video);

// Packets the decoders of a stream made by OpenMedia rejected so far.
TAVRIX_PLAYER_FFMPEG_API std::uint64_t RejectedPackets(Proc::IStreamBase* stream);
// Frames or blocks of such a stream dropped, cut or re-timed so far because
// their times went back or jumped, or a block outlasted its packet.
TAVRIX_PLAYER_FFMPEG_API std::uint64_t TimingRepairs(Proc::IStreamBase* stream);
// Frames (video) or blocks (audio) the decoder of such a stream handed out
// so far, landings and the open's own probes included; 0 for any other
// stream.
TAVRIX_PLAYER_FFMPEG_API std::uint64_t DecodedFrames(Proc::IStreamBase* stream);

// Receives FFmpeg's error messages, a line at a time (without its newline),
// from any thread, one call at a time.
using LogHandler = std::function<void(const std::string& line)>;
// Sends FFmpeg's error messages to `handler`; null (the default) sends them to
// stderr. Fatal messages, which come before an abort, always go to stderr.
TAVRIX_PLAYER_FFMPEG_API void SetLogHandler(LogHandler handler);

// The frame cache's figures of a video stream made by OpenMedia; all zero
// for any other stream.
TAVRIX_PLAYER_FFMPEG_API FrameCacheStats GetFrameCacheStats(Proc::IStreamBase* stream);

}  // namespace Media
}  // namespace Tavrix
