// SPDX-License-Identifier: MIT
#include "DemoOptions.h"

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include "player/PlaybackRate.h"

namespace Tavrix {
namespace Demo {
namespace {

// Turns the argument list into Options, or into false and a one-line message; nothing is printed
// here. The small number parsers accept a text only as a whole and within a range, and leave their
// output alone when they refuse it. ParseOptions reads the arguments in one pass with them, and
// only then checks which options go together, so the order on the command line does not matter to
// those checks. Times are compared with the length last, in CheckTimes, which has to wait for the
// file to be opened when there is one.
bool ParseInt(const std::string& text, long long low, long long high, long long* value) {
    // strtoll converts nothing from an empty text and leaves end on the terminator, so without
    // this test it would pass as 0.
    if (text.empty()) return false;
    char* end = nullptr;
    // strtoll sets errno on overflow but does not reset it on success, so an older error would
    // make a good number fail.
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    // *end is not the terminator when something follows the digits, so "12x" is refused instead of
    // being read as 12.
    if (errno || *end || v < low || v > high) return false;
    *value = v;
    return true;
}

}  // namespace

bool ParseSeconds(const std::string& text, int64* us) {
    // Signs are refused before conversion. The test for s < 0 would let "-0" through, since
    // negative zero is not less than zero.
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    char* end = nullptr;
    errno = 0;
    const double s = std::strtod(text.c_str(), &end);
    // The limit of 1e6 seconds keeps the product below at 1e12 microseconds or less, far inside
    // int64.
    if (errno || *end || !std::isfinite(s) || s < 0 || s > 1e6) return false;
    *us = static_cast<int64>(std::llround(s * 1e6));
    return true;
}

bool ParsePlaybackRate(const std::string& text, double* rate) {
    // strtod skips leading white space and accepts a plus sign without a trace in end, so both
    // have to be caught here.
    if (text.empty() || text[0] == '+' || std::isspace(static_cast<unsigned char>(text[0]))) return false;
    char* end = nullptr;
    errno = 0;
    const double r = std::strtod(text.c_str(), &end);
    // strtod takes "nan" and "inf" too: the range check refuses both.
    if (errno || *end || !(r >= Player::kMinPlaybackRate && r <= Player::kMaxPlaybackRate)) return false;
    *rate = r;
    return true;
}

// Accepts a fraction, a decimal with up to three places, or a whole number, and keeps the rate
// exact by never going through floating point.
bool ParseRate(const std::string& text, boost::rational<int64>* rate) {
    const auto slash = text.find('/');
    long long num = 0, den = 1;
    if (slash != std::string::npos) {
        // Both parts start at 1, so the denominator cannot be zero, which boost::rational answers
        // with an exception. In "30/1/2" the second part is "1/2", which ParseInt refuses.
        if (!ParseInt(text.substr(0, slash), 1, 1000000, &num) || !ParseInt(text.substr(slash + 1), 1, 1000000, &den))
            return false;
    } else if (text.find('.') != std::string::npos) {
        const auto dot = text.find('.');
        // Dropping the point gives the numerator: "29.97" becomes 2997 over 100. A second point
        // stays in the digits and makes ParseInt fail.
        const std::string digits = text.substr(0, dot) + text.substr(dot + 1);
        const std::size_t decimals = text.size() - dot - 1;
        // No digits after the point ("25.") and more than three are both refused, which leaves 10,
        // 100 and 1000 as the possible denominators.
        if (decimals == 0 || decimals > 3 || !ParseInt(digits, 1, 1000000000, &num)) return false;
        den = decimals == 1 ? 10 : decimals == 2 ? 100 : 1000;
    } else if (!ParseInt(text, 1, 1000000, &num)) {
        return false;
    }
    const boost::rational<int64> r(num, den);
    // Compared as exact fractions, so both ends are included: "1/100" and "1000" pass. The
    // constructor has already reduced the fraction, so "50/2" is the same rate as "25".
    if (r > 1000 || r < boost::rational<int64>(1, 100)) return false;
    *rate = r;
    return true;
}

// Starts again from the defaults, so nothing is left from an earlier call. On failure *o holds
// whatever was read before the bad argument and should not be used. When an option is repeated,
// the last value wins: "--steps 2 --steps 5" gives 5.
bool ParseOptions(const std::vector<std::string>& args, Options* o, std::string* error) {
    *o = Options();
    // These record that an option was typed where its value alone may not show it: "--resume-after
    // 1" stores the same number as the default.
    bool resumeGiven = false, seekAtGiven = false, clipGiven = false;
    // Returns false itself, so each refusal can be a single return statement.
    auto fail = [&](const std::string& message) {
        *error = message;
        return false;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i], inlineValue;
        bool hasInline = false;
        // Only arguments starting with two dashes are split, and at the first equals sign:
        // "--input=a=b.mp4" gives the name "--input" and the value "a=b.mp4".
        if (name.rfind("--", 0) == 0 && name.find('=') != std::string::npos) {
            inlineValue = name.substr(name.find('=') + 1);
            name = name.substr(0, name.find('='));
            hasInline = true;
        }
        // Takes the inline value, or else the next argument, moving i on so that the loop does not
        // read it as an option. The next argument is taken as it is, even if it starts with
        // dashes.
        auto value = [&](std::string* out) {
            if (hasInline) {
                *out = inlineValue;
                return true;
            }
            if (i + 1 >= args.size()) return false;
            *out = args[++i];
            return true;
        };
        // Can only switch something on. Options that switch something off pass a throwaway bool
        // and clear their field afterwards.
        auto flag = [&](bool* target) {
            if (hasInline) return fail("option " + name + " takes no value");
            *target = true;
            return true;
        };
        auto seconds = [&](int64* target) {
            std::string v;
            if (!value(&v)) return fail("option " + name + " needs a value in seconds");
            if (!ParseSeconds(v, target)) return fail("bad value for " + name + ": '" + v + "' (seconds expected)");
            return true;
        };
        std::string v;
        if (name == "--help" || name == "-h") {
            if (!flag(&o->help)) return false;
        } else if (name == "--json") {
            if (!flag(&o->json)) return false;
        } else if (name == "--no-audio") {
            bool b = false;
            if (!flag(&b)) return false;
            o->audio = false;
        } else if (name == "--no-video") {
            bool b = false;
            if (!flag(&b)) return false;
            o->video = false;
        } else if (name == "--disable-sync") {
            if (!flag(&o->disableSync)) return false;
        } else if (name == "--pacing") {
            if (!value(&v)) return fail("option --pacing needs tick or time");
            // Any other word must be stopped here, since the comparison below would turn it into
            // tick.
            if (v != "tick" && v != "time") return fail("bad value for --pacing: '" + v + "' (tick or time)");
            o->pacingOnTime = v == "time";
        } else if (name == "--still") {
            if (!flag(&o->still)) return false;
            // Counts as describing the clip, so it is refused together with --input further down.
            clipGiven = true;
        } else if (name == "--headless") {
            if (!flag(&o->headless)) return false;
        } else if (name == "--allow-network") {
            if (!flag(&o->allowNetwork)) return false;
        } else if (name == "--max-picture") {
            long long n = 0;
            if (!value(&v)) return fail("option --max-picture needs a number of pixels");
            // 0 is a real value meaning no limit, and differs from kFileDefault, which means the
            // option was not given.
            if (!ParseInt(v, 0, 268435456, &n))
                return fail("bad value for --max-picture: '" + v + "' (0 to 268435456 pixels; 0: no limit)");
            o->maxPicturePixels = std::uint64_t(n);
        } else if (name == "--decoder-memory") {
            long long n = 0;
            if (!value(&v)) return fail("option --decoder-memory needs a size in MB");
            // The upper limit keeps the later conversion to bytes at 2^40 at most, which fits a
            // 64-bit size_t.
            if (!ParseInt(v, 0, 1048576, &n))
                return fail("bad value for --decoder-memory: '" + v + "' (0 to 1048576 MB; 0: no budget)");
            o->decoderMemoryMb = std::uint64_t(n);
        } else if (name == "--input") {
            // An empty name is refused because an empty inputPath means "no file" in the rest of
            // the program: "--input=" must not quietly play the built-in clip.
            if (!value(&o->inputPath) || o->inputPath.empty()) return fail("option --input needs a file name");
        } else if (name == "--window-shot") {
            if (!value(&o->windowShotPath) || o->windowShotPath.empty())
                return fail("option --window-shot needs a file name");
        } else if (name == "--duration") {
            clipGiven = true;
            if (!seconds(&o->durationUs)) return false;
            // ParseSeconds accepts 0, and also rounds tiny values such as 0.0000001 down to it.
            if (o->durationUs <= 0) return fail("--duration must be more than 0");
        } else if (name == "--fps") {
            clipGiven = true;
            if (!value(&v)) return fail("option --fps needs a rate such as 25 or 30000/1001");
            if (!ParseRate(v, &o->fps)) return fail("bad value for --fps: '" + v + "' (e.g. 25, 30000/1001; 0.01 to 1000)");
        } else if (name == "--size") {
            clipGiven = true;
            if (!value(&v)) return fail("option --size needs WIDTHxHEIGHT");
            const auto x = v.find('x');
            long long w = 0, h = 0;
            // The test for a missing x must stay first, because the substr calls rely on a real
            // position. Odd numbers are refused as well: 321x240 fails on w % 2.
            if (x == std::string::npos || !ParseInt(v.substr(0, x), 16, 7680, &w) ||
                !ParseInt(v.substr(x + 1), 16, 4320, &h) || (w % 2) || (h % 2))
                return fail("bad value for --size: '" + v + "' (even WIDTHxHEIGHT from 16x16 to 7680x4320)");
            o->width = unsigned(w);
            o->height = unsigned(h);
        } else if (name == "--rate") {
            if (!value(&v)) return fail("option --rate needs a playback rate from 0.25 to 4");
            if (!ParsePlaybackRate(v, &o->rate))
                return fail("bad value for --rate: '" + v + "' (a playback rate from 0.25 to 4, e.g. 0.5 or 2)");
        } else if (name == "--buffer") {
            long long n = 0;
            if (!value(&v)) return fail("option --buffer needs a number of frames");
            // The lower limit of 0 keeps -1 out of reach, so -1 can go on meaning that the engine
            // chooses.
            if (!ParseInt(v, 0, 1000, &n)) return fail("bad value for --buffer: '" + v + "' (0 to 1000 frames)");
            o->bufferFrames = int(n);
        } else if (name == "--seek") {
            if (!seconds(&o->seekTo)) return false;
        } else if (name == "--seek-at") {
            if (!seconds(&o->seekAt)) return false;
            seekAtGiven = true;
        } else if (name == "--pause-at") {
            if (!seconds(&o->pauseAt)) return false;
        } else if (name == "--resume-after") {
            if (!seconds(&o->resumeAfterUs)) return false;
            resumeGiven = true;
        } else if (name == "--steps") {
            long long n = 0;
            if (!value(&v)) return fail("option --steps needs a number");
            if (!ParseInt(v, 0, 10000, &n)) return fail("bad value for --steps: '" + v + "' (0 to 10000)");
            o->steps = int(n);
        } else if (name == "--y4m") {
            if (!value(&o->y4mPath) || o->y4mPath.empty()) return fail("option --y4m needs a file name");
        } else if (name == "--wav") {
            if (!value(&o->wavPath) || o->wavPath.empty()) return fail("option --wav needs a file name");
        } else if (name == "--snapshot") {
            // Needs two arguments after the name, and an equals sign could carry only one. With
            // the option at index 4 there must be at least seven arguments.
            if (hasInline || i + 2 >= args.size()) return fail("option --snapshot needs a time and a file: --snapshot T FILE.png");
            if (!ParseSeconds(args[i + 1], &o->snapshotAt))
                return fail("bad time for --snapshot: '" + args[i + 1] + "' (seconds expected)");
            o->snapshotPath = args[i + 2];
            if (o->snapshotPath.empty()) return fail("option --snapshot needs a file name");
            // Steps over the time and the file name; the loop's own increment then moves to the
            // next option.
            i += 2;
        } else {
            // Shows the argument as typed, with any inline value, rather than the name cut from
            // it.
            return fail("unknown argument '" + args[i] + "'");
        }
    }
    // Help skips the checks of combinations, but not the loop: "--help --bogus" still fails on the
    // unknown argument.
    if (o->help) return true;

    // Combinations.
    if (!o->inputPath.empty() && clipGiven)
        return fail("--duration, --fps, --size and --still describe the built-in clip, not a file given with --input");
    if (o->headless && o->inputPath.empty()) return fail("--headless goes with --input (the built-in clip is always headless)");
    if (o->allowNetwork && o->inputPath.empty()) return fail("--allow-network goes with --input");
    if ((o->maxPicturePixels != kFileDefault || o->decoderMemoryMb != kFileDefault) && o->inputPath.empty())
        return fail("--max-picture and --decoder-memory go with --input");
    // A negative pauseAt means no pause was asked for, and the shot is taken at the pause.
    if (!o->windowShotPath.empty() && (o->inputPath.empty() || o->headless || o->pauseAt < 0))
        return fail("--window-shot needs --input, a window (no --headless) and --pause-at");
    if (o->still) {
        if (o->seekTo >= 0 || o->pauseAt >= 0 || o->steps > 0 || !o->wavPath.empty() || o->snapshotAt >= 0)
            return fail("--still shows one image: it takes no --seek, --pause-at, --steps, --wav or --snapshot");
        if (!o->video) return fail("--still and --no-video contradict each other");
        // Leaves before the checks below, so CheckTimes does not run for a still image.
        return true;
    }
    if (!o->audio && !o->video) return fail("--no-audio and --no-video leave nothing to play");
    if (!o->audio && !o->wavPath.empty()) return fail("--wav needs audio (drop --no-audio)");
    // The snapshot is recognised by its time, not its path: 0 is a valid time, and -1 means not
    // given.
    if (!o->video && (!o->y4mPath.empty() || o->snapshotAt >= 0 || o->steps > 0))
        return fail("--y4m, --snapshot and --steps need video (drop --no-video)");
    // Looks at the flag because resumeAfterUs holds one second even when nothing was typed.
    if (resumeGiven && o->pauseAt < 0) return fail("--resume-after needs --pause-at");
    if (seekAtGiven && o->seekTo < 0) return fail("--seek-at needs --seek");
    // For a file, durationUs still holds the clip's default of 10 s here. Checking against it
    // would refuse "--seek 60" on a film of two hours.
    if (!o->inputPath.empty()) return true;
    return CheckTimes(o, o->durationUs, error);
}

// Changes *o only after every check has passed. A second call finds seekAt already filled in and
// leaves it as it is.
bool CheckTimes(Options* o, int64 durationUs, std::string* error) {
    auto fail = [&](const std::string& message) {
        *error = message;
        return false;
    };
    // -1 means "not given": only times given are checked.
    auto late = [&](int64 t) { return t >= 0 && t >= durationUs; };
    // A time equal to the length is late too: with a length of 10 s, "--seek 10" is refused and
    // 9.999999 passes.
    if (late(o->seekTo)) return fail("--seek must be before the end of the clip");
    if (late(o->pauseAt)) return fail("--pause-at must be before the end of the clip");
    if (late(o->snapshotAt)) return fail("--snapshot time must be before the end of the clip");
    if (late(o->seekAt)) return fail("--seek-at must be before the end of the clip");
    // Half a second in, or a quarter of the length if that is sooner: 0.5 s for 10 s, 0.25 s for 1
    // s. The quarter keeps the automatic position before the end of short material.
    if (o->seekTo >= 0 && o->seekAt < 0) o->seekAt = std::min<int64>(500000, durationUs / 4);
    return true;
}

// One string literal, joined from its lines by the compiler. The ranges and defaults in it are
// plain text, so a change to a limit in the parsers or to a default in Options has to be repeated
// here and in the error messages.
std::string Usage() {
    return "usage: player-demo [options]\n"
           "Plays a synthetic clip (test pattern with the frame number, 440 Hz tone), or a file, and reports timing.\n"
           "  --duration S        clip length in seconds (default 10)\n"
           "  --fps RATE          frame rate, e.g. 25, 30000/1001 or 29.97 (default 25)\n"
           "  --size WxH          picture size, even numbers (default 320x240)\n"
           "  --no-audio          video only\n"
           "  --no-video          audio only\n"
           "  --rate R            play at R media seconds per wall second, 0.25 to 4 (default 1); the sound\n"
           "                      keeps its pitch; times in the report stay media time\n"
           "  --buffer N          frames the engine reads ahead (default: the engine's, 10)\n"
           "  --disable-sync      show frames without pacing them by the clock\n"
           "  --pacing MODE       time: show each frame at its due time (default); tick: on the engine's\n"
           "                      sync tick at or after it (up to half a frame late)\n"
           "  --seek T            seek to T seconds during playback (issued at --seek-at, default 0.5 s)\n"
           "  --seek-at A         playback position at which the seek is issued\n"
           "  --pause-at T        pause when playback reaches T seconds\n"
           "  --resume-after S    resume S seconds after the pause (default 1)\n"
           "  --steps N           after playing, seek to the middle, step N frames forward and N back\n"
           "  --still             show frame 0 as a still image instead of playing\n"
           "  --y4m FILE          write every rendered frame to a Y4M file\n"
           "  --wav FILE          write the audio played to a WAV file\n"
           "  --snapshot T FILE   write the frame shown at T seconds as a PNG\n"
           "  --input FILE        play a real file (needs the FFmpeg build); a window and sound when there\n"
           "                      are a display and a sound device. Keys: space pause/resume, left/right\n"
           "                      seek 5 s, ',' '.' step a frame back/forward, Home/End first/last frame,\n"
           "                      '[' ']' rate 0.25 slower/faster (0.25 to 4), '\\' back to 1x, q quit\n"
           "  --headless          with --input: no window or sound device (recording renderers, clock audio)\n"
           "  --allow-network     with --input: FILE may be a URL (http, https, tcp, HLS); a server silent\n"
           "                      for 10 s ends the playback. Without it only local files are opened\n"
           "  --max-picture N     with --input: the most pixels (width x height) a video picture may have;\n"
           "                      0: no limit (default 35389440, 8192x4320)\n"
           "  --decoder-memory MB with --input: the memory the video decoder's pictures may take; it sets\n"
           "                      the decoder's threads; 0: no budget (default 256)\n"
           "  --window-shot FILE  with --input and --pause-at: save the window's picture at the pause (BMP)\n"
           "  --json              print the report as one JSON object on stdout (progress goes to stderr)\n"
           "  --help              this text\n"
           "Exit codes: 0 success; 1 the engine misbehaved, the file failed during playback or an output\n"
           "could not be written (the report says which); 2 bad arguments; 3 the --input file cannot be\n"
           "played (missing, not media, damaged beyond opening, a URL without --allow-network, pictures\n"
           "above --max-picture or --decoder-memory).\n";
}

}  // namespace Demo
}  // namespace Tavrix
