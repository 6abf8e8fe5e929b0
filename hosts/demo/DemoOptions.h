// SPDX-License-Identifier: MIT
#pragma once
// Command line of player-demo. Parsing is pure: it reads the arguments and
// either fills Options or names the first bad argument.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/rational.hpp>

namespace Tavrix {
namespace Demo {

using int64 = std::int64_t;

// How a run ends: all went as expected; the engine misbehaved, the file
// failed during playback or an output could not be written; an argument was
// bad; the file given with --input cannot be played.
enum ExitCode { kExitOk = 0, kExitFailed = 1, kExitBadArguments = 2, kExitUnplayable = 3 };

// An option of --input left at the media layer's default.
constexpr std::uint64_t kFileDefault = ~std::uint64_t(0);

struct Options {
    int64 durationUs = 10000000;
    boost::rational<int64> fps{25, 1};
    unsigned width = 320, height = 240;
    bool audio = true, video = true;
    int bufferFrames = -1;  // -1: the engine's default
    bool disableSync = false;
    bool pacingOnTime = true;  // --pacing time (default) or tick
    int64 seekTo = -1;      // -1: no seek
    int64 seekAt = -1;      // position at which the seek is issued; -1: automatic
    int64 pauseAt = -1;     // -1: no pause
    int64 resumeAfterUs = 1000000;
    int steps = 0;
    bool still = false;
    std::string y4mPath, wavPath, snapshotPath;
    int64 snapshotAt = -1;
    bool json = false;
    bool help = false;
    // A real file instead of the built-in clip; --headless plays it without
    // window or sound device; --window-shot saves the window at the pause.
    std::string inputPath;
    bool headless = false;
    bool allowNetwork = false;  // --input may be a URL (http, https, tcp, HLS)
    // --max-picture (pixels) and --decoder-memory (MB); kFileDefault: the media layer's defaults.
    std::uint64_t maxPicturePixels = kFileDefault, decoderMemoryMb = kFileDefault;
    std::string windowShotPath;
    // --rate: media seconds played per wall second (kMinPlaybackRate..kMaxPlaybackRate).
    double rate = 1.0;
};

// Parses argv[1..]; on failure returns false with a one-line message in *error.
bool ParseOptions(const std::vector<std::string>& args, Options* options, std::string* error);

// The checks of times against the length of what is played (--seek,
// --seek-at, --pause-at, --snapshot); fills in the automatic --seek-at.
// ParseOptions runs them for the built-in clip; for --input they wait until
// the file is open.
bool CheckTimes(Options* options, int64 durationUs, std::string* error);

// The usage text, several lines.
std::string Usage();

// "30000/1001", "25", "29.97" (as 2997/100); false for anything not positive.
bool ParseRate(const std::string& text, boost::rational<int64>* rate);
// A playback rate (--rate): a decimal number within the engine's range; false otherwise.
bool ParsePlaybackRate(const std::string& text, double* rate);
// Seconds as a decimal number to microseconds; false when not a number >= 0.
bool ParseSeconds(const std::string& text, int64* us);

}  // namespace Demo
}  // namespace Tavrix
