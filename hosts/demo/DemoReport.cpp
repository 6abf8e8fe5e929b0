// SPDX-License-Identifier: MIT
#include "DemoReport.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace Tavrix {
namespace Demo {
namespace {

// Judges the record of one player run against the clip's frame table and writes the verdict as
// JSON or plain text. Analyze compares the recorded renders, seek, steps, still image and snapshot
// with what the timing predicts, and adds a sentence to problems for what does not fit. It then
// moves the data into the Report, so ToJson and ToText need nothing but the Report itself. The
// JSON side nests text built by JsonObject and JsonArray, innermost first. Media times are in
// microseconds, and -1, NoTime or an unset optional stands for a value that was not obtained.
std::string Format(const char* fmt, double a, double b = 0, double c = 0) {
    char buf[256];
    std::snprintf(buf, sizeof buf, fmt, a, b, c);
    return buf;
}

std::string JsonString(const std::string& s) {
    std::string out = "\"";
    for (char ch : s) {
        if (ch == '"' || ch == '\\') out += '\\', out += ch;
        else if (static_cast<unsigned char>(ch) < 0x20) {
            // The escape takes six characters and a terminator, 7 of the 8 bytes. The cast in the
            // test above matters where char is signed: a UTF-8 byte would be negative there and be
            // taken for a control character.
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", ch);
            out += buf;
        } else out += ch;
    }
    return out + "\"";
}

// Builds one JSON object; values are inserted already encoded.
class JsonObject {
public:
    // Members come out in call order, with a comma whenever m_text already holds one. Nothing
    // looks for duplicate keys, and value must already be valid JSON, so plain text has to go
    // through Str.
    JsonObject& Raw(const std::string& key, const std::string& value) {
        m_text += (m_text.empty() ? "" : ",") + JsonString(key) + ":" + value;
        return *this;
    }
    JsonObject& Int(const std::string& key, long long v) { return Raw(key, std::to_string(v)); }
    // Six significant digits are kept: 1234567 would come out as 1.23457e+06. Microsecond times
    // and counters therefore go through Int, which is exact.
    JsonObject& Num(const std::string& key, double v) { return Raw(key, Format("%.6g", v)); }
    JsonObject& Bool(const std::string& key, bool v) { return Raw(key, v ? "true" : "false"); }
    JsonObject& Str(const std::string& key, const std::string& v) { return Raw(key, JsonString(v)); }
    std::string Text() const { return "{" + m_text + "}"; }

private:
    std::string m_text;
};

// encode has to return a std::string, because the separator before it is a bare character pointer.
// An empty vector gives [].
template <class T, class F>
std::string JsonArray(const std::vector<T>& items, F encode) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + encode(items[i]);
    return out + "]";
}

// Percentiles by nearest rank, so each result is a value that really occurred and nothing is
// interpolated. The vector is taken by value because it gets sorted.
Percentiles Summarise(std::vector<int64> v) {
    Percentiles p;
    p.samples = v.size();
    // rank and back() need at least one element; without samples the zeros of Percentiles stand.
    if (v.empty()) return p;
    std::sort(v.begin(), v.end());
    // The rank counts from 1 and the index from 0. With 10 samples, 0.50 gives rank 5, index 4,
    // and 0.99 gives ceil(9.9) = 10, index 9, the largest.
    auto rank = [&](double q) { return v[std::size_t(std::max(1.0, std::ceil(q * double(v.size())))) - 1]; };
    p.p50 = rank(0.50);
    p.p99 = rank(0.99);
    p.max = v.back();
    return p;
}

// boost::rational keeps its value in lowest terms, so 50/2 prints as 25/1.
std::string Rate(const boost::rational<int64>& r) {
    return std::to_string(r.numerator()) + "/" + std::to_string(r.denominator());
}

}  // namespace

// At 25 fps the step is 40000 us: from frame 10, starting at 400000, the target 360000 is frame 9.
// The lower bound shows at 120 fps, where the step is 16666 and not 8333: from frame 6, starting
// at 50000, the target 33334 is frame 4, two frames back.
int64 ExpectedStepBack(const FrameTable& timing, int64 current) {
    const int64 start = timing.Start(current);
    // The first frame has nothing before it, so a step back stays on it.
    if (start <= 0) return current;
    const int64 step = std::clamp<int64>(timing.NominalDuration(), 16666, 50000);
    int64 target = start > step ? start - step : 0;
    int64 landed = timing.IndexAt(target);
    // The retries move the target by at most 200 us in total, enough to get over a rounded frame
    // boundary. They stop at 0, since there is no earlier time to try, and the result may then
    // still be the current frame.
    for (int retry = 0; retry < 20 && target > 0 && landed == current; ++retry) {
        target = target > 10 ? target - 10 : 0;
        landed = timing.IndexAt(target);
    }
    return landed;
}

// The order matters at both ends: problems found while running are copied first, so they lead the
// list, and run is moved away last, since timing and the checks refer into it.
Report Analyze(RunData run) {
    Report r;
    r.problems = run.problems;
    const FrameTable& timing = run.timing;
    // Renders made by the steps come after playbackRenders and are left out of the frame counts
    // and the lateness.
    const std::size_t end = std::min(run.playbackRenders, run.renders.size());
    // The time must be the exact start of a frame. A negative index covers both an empty render
    // and a time that starts no frame.
    auto indexOf = [&](const Synthetic::RenderRecord& rec) {
        return rec.empty ? int64(-1) : timing.IndexOfStart(rec.frameTime);
    };

    if (run.video && !run.still) {
        // The landing render of a seek splits the playback into two runs of
        // frames, each expected to be shown completely and in order.
        std::size_t landing = end;
        if (run.seek) {
            // A target at or past the end of the clip is expected to show the last frame.
            r.seekExpectedFrame = run.seek->target >= timing.TotalDuration() ? timing.Count() - 1
                                                                            : timing.IndexAt(run.seek->target);
            // The search begins at the renders recorded when the seek was issued; an earlier
            // showing of the same frame must not pass for the landing. While landing equals end,
            // none has been found.
            for (std::size_t i = run.seek->rendersBefore; i < end && landing == end; ++i)
                if (indexOf(run.renders[i]) == r.seekExpectedFrame) landing = i;
            if (landing < end) {
                r.seekLandedFrame = r.seekExpectedFrame;
                // Latency is wall time from the issue of the seek to the landing render. If the
                // expected frame never came it stays -1, which ToJson writes as null.
                r.seekLatencyUs = run.renders[landing].wallTime - run.seek->issuedWall;
            } else {
                // Report what came first after the seek instead, and judge
                // the order of what followed from there.
                for (std::size_t i = run.seek->rendersBefore; i < end && r.seekLandedFrame < 0; ++i)
                    if (indexOf(run.renders[i]) >= 0) {
                        // Setting seekLandedFrame also ends the loop. If no frame of the clip
                        // followed the seek, it stays -1 and landing stays at end, so the playback
                        // is judged as one run.
                        r.seekLandedFrame = indexOf(run.renders[i]);
                        landing = i;
                    }
                r.problems.push_back("the seek to " + Format("%.3f", double(run.seek->target) / 1e6) +
                                     " s never showed frame " + std::to_string(r.seekExpectedFrame) +
                                     " (first frame shown after it: " + std::to_string(r.seekLandedFrame) + ")");
            }
        }
        // Without a landing the second range is {end, end} and its loop body does not run.
        const std::pair<std::size_t, std::size_t> runs[2] = {{0, landing}, {landing, end}};
        for (int k = 0; k < 2; ++k) {
            // Both start afresh for each range, because a seek back may rightly show lower frame
            // numbers than before.
            int64 prev = -1, last = -1;
            for (std::size_t i = runs[k].first; i < runs[k].second; ++i) {
                const auto& rec = run.renders[i];
                if (rec.empty) {
                    ++r.empty;
                    continue;
                }
                const int64 idx = indexOf(rec);
                if (idx < 0) {
                    // Key presses silence this problem, but the render is left out of the counts
                    // in either case.
                    if (!run.userActions)
                        r.problems.push_back("a rendered frame has the time " + std::to_string(rec.frameTime) +
                                         " us, which starts no frame of the clip");
                    continue;
                }
                // Only the first frame out of order is reported, since inOrder is false
                // afterwards. Such a frame counts neither as rendered nor as repeated, so it still
                // shows up in skipped.
                if (idx < prev) {
                    if (r.inOrder && !run.userActions)
                        r.problems.push_back("frames out of order: frame " + std::to_string(idx) +
                                             " was shown after frame " + std::to_string(prev));
                    r.inOrder = false;
                } else if (idx == prev) {
                    ++r.repeated;
                } else {
                    ++r.rendered;
                }
                // prev holds the highest frame so far, not the latest one. After 5, 7, 6 it stays
                // 7, so a following 7 is a repeat and not a new frame.
                prev = std::max(prev, idx);
                last = prev;
            }
            // Before a landing, frames 0 to last are due; from the landing on, the rest of the
            // clip. With 100 frames, a seek made after frame 59 that lands on frame 20 gives 60 +
            // 80 = 140. Frames between the last one shown and the seek are not held against the
            // player. Without a landing the whole clip is due.
            if (k == 0) r.expected += landing < end ? last + 1 : timing.Count();
            else if (landing < end) r.expected += timing.Count() - r.seekLandedFrame;
        }
        // The floor of 0 covers runs that rendered more frames than were due.
        r.skipped = std::max<int64>(0, r.expected - r.rendered);
        // A hitch of the machine lasts wall time: above 1x it spans rate
        // times as many frames, which the engine's catching up skips.
        r.skipsAllowed = kCatchUpSkips * (run.seek ? 2 : 1) * std::max<int64>(1, int64(std::ceil(run.rate)));
        if (r.skipped > r.skipsAllowed && !run.userActions)
            r.problems.push_back(std::to_string(r.skipped) + " of " + std::to_string(r.expected) +
                                 " frames were skipped (catching up allows " + std::to_string(r.skipsAllowed) + ")");

        // Lateness of each frame shown by the running playback (the seek's
        // landing frame is shown by the seek itself, not on time; the last
        // frame shown again while the sound plays on is no new frame).
        std::vector<int64> late;
        // offsetSum gets one addend for each entry pushed to late, so late.size() is the right
        // divisor for the mean.
        double offsetSum = 0;
        int64 offsetMax = 0;
        for (std::size_t i = 0; i < end; ++i) {
            const auto& rec = run.renders[i];
            // Without a play clock time there is nothing to compare a frame with. When there was
            // no landing, landing equals end and excludes no render here.
            if (rec.empty || rec.playTime == NoTime || i == landing) continue;
            if (i > 0 && !run.renders[i - 1].empty && run.renders[i - 1].frameTime == rec.frameTime) continue;
            // Positive means late: a frame starting at 400000 and rendered at play time 412000
            // counts 12000.
            late.push_back(rec.playTime - rec.frameTime);
            // Against the media time of the sound heard, so a jump in its block times shows.
            const int64 heard = rec.heardTime != NoTime ? rec.heardTime : rec.playTime;
            // The sign is picture minus sound. A frame at 1000000 rendered while the sound is at
            // 1040000 adds -40000: the picture is behind.
            offsetSum += double(rec.frameTime - heard);
            // The maximum uses absolute values, so offsets of opposite sign, which cancel out in
            // the mean, still show.
            offsetMax = std::max<int64>(offsetMax, std::llabs(rec.frameTime - heard));
        }
        // Sound muted at the rate: the engine's clock paced the video, and no sound was heard.
        const bool heard = run.audio && run.audioAtRate;
        r.latenessClock = heard ? "audio" : "position reports";
        if (!late.empty()) {
            // Without samples, lateness stays unset and is reported as null, not as a row of
            // zeros.
            r.lateness = Summarise(late);
            if (heard) {
                r.avOffsetMean = offsetSum / double(late.size());
                r.avOffsetMaxAbs = offsetMax;
                // Picture and sound apart by more than a frame on the whole
                // (single late frames move the mean little).
                if (std::fabs(*r.avOffsetMean) > double(timing.NominalDuration()) && !run.userActions)
                    r.problems.push_back("picture and sound are " + Format("%.1f", *r.avOffsetMean / 1000.0) +
                                         " ms apart on average (more than a frame)");
            }
        }
    }

    // Unlike the frame order, this is judged even after key presses.
    if (run.pause && run.pause->rendersWhilePaused > 0)
        r.problems.push_back(std::to_string(run.pause->rendersWhilePaused) + " frames were rendered while paused");
    if (run.steps) {
        // Steps are numbered from 1 in the messages, as in those written while the steps ran.
        for (std::size_t i = 0; i < run.steps->steps.size(); ++i) {
            const StepRun& s = run.steps->steps[i];
            if (s.shown != s.expected)
                r.problems.push_back(std::string("step ") + (s.forward ? "forward" : "back") + " #" +
                                     std::to_string(i + 1) + " showed frame " + std::to_string(s.shown) +
                                     ", expected " + std::to_string(s.expected));
        }
    }
    // stillDigits is -1 when no number could be read, so an image that did not arrive fails here
    // too.
    if (run.still && run.stillDigits != run.stillFrame)
        r.problems.push_back("the still image was not shown (frame " + std::to_string(run.stillFrame) +
                             " expected, the picture reads " + std::to_string(run.stillDigits) + ")");
    // The number in the picture is checked for the built-in clip only; input is empty just for
    // that one.
    if (!run.snapshotPath.empty() && run.input.empty() && run.snapshotFrame >= 0 && run.snapshotDigits != run.snapshotFrame)
        r.problems.push_back("the snapshot PNG reads " + std::to_string(run.snapshotDigits) + ", expected frame " +
                             std::to_string(run.snapshotFrame));
    // From here on run is moved from, and timing, a reference into it, must not be used either.
    r.run = std::move(run);
    return r;
}

// Top-level keys are present in each report: a part that did not take place is written as null, so
// a reader need not test for missing names. Inside clip, by contrast, fields such as fps or
// sample_rate depend on the streams.
std::string Report::ToJson() const {
    JsonObject clip;
    clip.Int("duration_us", run.durationUs).Bool("video", run.video).Bool("audio", run.audio).Bool("still", run.still);
    if (run.video) clip.Str("fps", Rate(run.timing.Rate())).Int("width", run.width).Int("height", run.height).Int("frames", run.timing.Count());
    if (!run.input.empty()) clip.Str("input", run.input);
    if (run.audio) clip.Int("sample_rate", run.audioRate).Int("channels", run.audioChannels);
    clip.Bool("sync", !run.syncDisabled);
    // A negative count means that no buffer size was set, and becomes null.
    clip.Raw("buffer", run.bufferFrames >= 0 ? std::to_string(run.bufferFrames) : "null");

    JsonObject o;
    // ok is derived from the problem list, so the two cannot disagree.
    o.Bool("ok", Ok()).Raw("problems", JsonArray(problems, [](const std::string& s) { return JsonString(s); }));
    o.Raw("clip", clip.Text());
    // Media seconds per wall second; the other times of the report are media
    // time, except the seek's latency, the pause's resume_after_us and cpu.
    o.Raw("rate", JsonObject().Num("value", run.rate).Bool("audio_at_rate", run.audioAtRate)
                      .Raw("end_position_us", run.endPosition != NoTime ? std::to_string(run.endPosition) : "null")
                      .Num("expected_wall_s", double(run.durationUs) / 1e6 / run.rate).Text());
    o.Raw("statuses", JsonArray(run.statuses, [](const Synthetic::StatusRecord& s) {
        return JsonString(Synthetic::StatusName(s.status));
    }));
    o.Bool("end_of_stream", run.ended);
    if (run.video && !run.still) {
        JsonObject f;
        f.Int("expected", expected).Int("rendered", rendered).Int("skipped", skipped).Int("repeated", repeated)
            .Int("empty", empty).Bool("in_order", inOrder);
        o.Raw("frames", f.Text());
    } else {
        o.Raw("frames", "null");
    }
    if (lateness) {
        JsonObject l;
        l.Str("clock", latenessClock).Int("samples", (long long)lateness->samples).Int("p50", lateness->p50)
            .Int("p99", lateness->p99).Int("max", lateness->max);
        o.Raw("lateness_us", l.Text());
    } else {
        o.Raw("lateness_us", "null");
    }
    // Analyze sets the mean and the maximum together, so testing one of them covers both.
    if (avOffsetMean) o.Raw("av_offset_us", JsonObject().Num("mean", *avOffsetMean).Int("max_abs", *avOffsetMaxAbs).Text());
    else o.Raw("av_offset_us", "null");
    if (run.seek) {
        JsonObject s;
        // For a clip without moving video Analyze leaves the frame numbers at -1, and they are
        // written that way.
        s.Int("target_us", run.seek->target).Int("issued_at_us", run.seek->issuedAtPosition)
            .Int("expected_frame", seekExpectedFrame).Int("landed_frame", seekLandedFrame)
            .Raw("latency_us", seekLatencyUs >= 0 ? std::to_string(seekLatencyUs) : "null");
        o.Raw("seek", s.Text());
    } else {
        o.Raw("seek", "null");
    }
    if (run.pause) {
        JsonObject p;
        p.Int("at_us", run.pause->requestedAt).Int("position_us", run.pause->positionAtPause)
            .Int("resume_after_us", run.pause->resumeAfterUs).Bool("paused", run.pause->paused)
            .Bool("resumed", run.pause->resumed).Int("frames_while_paused", (long long)run.pause->rendersWhilePaused);
        o.Raw("pause", p.Text());
    } else {
        o.Raw("pause", "null");
    }
    if (run.steps) {
        // Picks the steps of one direction and, for those, either the expected or the shown
        // frames, so the lists of a direction match position by position.
        auto list = [&](bool forward, bool expectedList) {
            std::vector<int64> v;
            for (const auto& s : run.steps->steps)
                if (s.forward == forward) v.push_back(expectedList ? s.expected : s.shown);
            return JsonArray(v, [](int64 x) { return std::to_string(x); });
        };
        // True when the last step taken showed the frame the steps started from, as in 50, 51, 52,
        // 51, 50. Without steps it is false, and back() is not reached.
        const bool back = !run.steps->steps.empty() && run.steps->steps.back().shown == run.steps->startFrame;
        JsonObject s;
        s.Int("requested", run.steps->requested).Int("start_frame", run.steps->startFrame)
            .Int("seek_showed", run.steps->startShown).Raw("forward_expected", list(true, true))
            .Raw("forward_shown", list(true, false)).Raw("back_expected", list(false, true))
            .Raw("back_shown", list(false, false)).Bool("returned_to_start", back);
        o.Raw("steps", s.Text());
    } else {
        o.Raw("steps", "null");
    }
    if (run.still) o.Raw("still", JsonObject().Bool("shown", run.stillDigits == run.stillFrame).Int("frame", run.stillFrame).Int("digits_read", run.stillDigits).Text());
    else o.Raw("still", "null");
    if (!run.snapshotPath.empty())
        o.Raw("snapshot", JsonObject().Str("file", run.snapshotPath).Int("time_us", run.snapshotAt)
                              .Int("frame", run.snapshotFrame).Int("digits_read", run.snapshotDigits).Text());
    else o.Raw("snapshot", "null");
    if (run.audioStats) {
        const auto& a = *run.audioStats;
        o.Raw("audio", JsonObject().Int("blocks", (long long)a.blocks).Int("samples_played", (long long)a.samplesPlayed)
                           .Int("silent_samples", (long long)a.silentSamples).Int("underruns", (long long)a.underruns)
                           .Int("ready_calls", (long long)a.readyCalls).Text());
    } else {
        o.Raw("audio", "null");
    }
    // shows_frame needs a luma difference from 0 to below 8. The lower bound keeps the default of
    // -1 from counting as a match.
    if (run.windowShot)
        o.Raw("window_shot", JsonObject().Str("file", run.windowShotPath).Int("width", run.windowShot->width)
                                 .Int("height", run.windowShot->height).Num("non_black", run.windowShot->nonBlack)
                                 .Num("luma_difference", run.windowShot->lumaDifference)
                                 .Bool("shows_frame", run.windowShot->lumaDifference >= 0 &&
                                                          run.windowShot->lumaDifference < 8)
                                 .Int("frame", run.windowShot->frame).Text());
    else o.Raw("window_shot", "null");
    o.Int("user_actions", run.userActions);
    o.Raw("note", run.note.empty() ? "null" : JsonString(run.note));
    // lines is the full number of messages, while first holds just those that were kept, so the
    // two can differ.
    o.Raw("media_log", JsonObject().Int("lines", (long long)run.mediaLogLines)
                           .Raw("first", JsonArray(run.mediaLog, [](const std::string& s) { return JsonString(s); }))
                           .Text());
    o.Raw("y4m", run.y4mPath.empty() ? "null" : JsonObject().Str("file", run.y4mPath).Int("frames", (long long)run.y4mFrames).Text());
    o.Raw("wav", run.wavPath.empty() ? "null" : JsonObject().Str("file", run.wavPath).Int("bytes", (long long)run.wavBytes).Text());
    // User and system time are added up over the threads, so the figure can pass 100. With 1.5 s +
    // 0.5 s over 4 s it is 50; a wall time of zero gives 0 and avoids the division.
    o.Raw("cpu", JsonObject().Num("user_s", run.cpuUserS).Num("system_s", run.cpuSystemS).Num("wall_s", run.wallS)
                     .Num("percent", run.wallS > 0 ? 100.0 * (run.cpuUserS + run.cpuSystemS) / run.wallS : 0).Text());
    o.Raw("memory", JsonObject().Int("peak_rss_mb", run.peakRssMb).Text());
    return o.Text();
}

// Unlike the JSON, the text drops the lines of parts that did not take place.
std::string Report::ToText() const {
    std::ostringstream out;
    auto ms = [](int64 us) { return Format("%.2f ms", double(us) / 1000.0); };
    out << "report\n";
    // The wall time expected is the duration divided by the rate: a 10 s clip at 2x should take 5
    // s.
    if (run.rate != 1.0)
        out << "  rate        " << Format("%gx", run.rate) << (run.audioAtRate ? "" : ", sound muted")
            << Format(", %.2f s of wall time expected for the clip\n", double(run.durationUs) / 1e6 / run.rate);
    if (run.video && !run.still) {
        out << "  frames      " << rendered << " of " << expected << " rendered, " << skipped << " skipped";
        if (repeated) out << ", " << repeated << " repeated";
        if (empty) out << ", " << empty << " empty";
        out << (inOrder ? "" : ", OUT OF ORDER") << "\n";
        if (lateness)
            out << "  lateness    p50 " << ms(lateness->p50) << ", p99 " << ms(lateness->p99) << ", max "
                << ms(lateness->max) << " (" << lateness->samples << " frames, clock: " << latenessClock << ")\n";
        // The mean is a double and is formatted directly; passing it through ms would cut it to
        // whole microseconds.
        if (avOffsetMean)
            out << "  A/V offset  mean " << Format("%.2f ms", *avOffsetMean / 1000.0) << ", max |" << ms(*avOffsetMaxAbs)
                << "| (picture minus sound)\n";
    }
    if (run.seek)
        out << "  seek        to " << Format("%.3f s", double(run.seek->target) / 1e6) << ": frame " << seekLandedFrame
            << " (expected " << seekExpectedFrame << ")"
            << (seekLatencyUs >= 0 ? ", latency " + ms(seekLatencyUs) : std::string()) << "\n";
    if (run.pause)
        out << "  pause       at " << Format("%.3f s", double(run.pause->positionAtPause) / 1e6) << ", resumed "
            << (run.pause->resumed ? "after " + Format("%.3f s", double(run.pause->resumeAfterUs) / 1e6) : "never")
            << ", " << run.pause->rendersWhilePaused << " frames while paused\n";
    if (run.steps) {
        // The sign gives the direction and is not part of the number: +51 +52 -51 -50 is two steps
        // forward and two back.
        out << "  steps       from frame " << run.steps->startFrame << ":";
        for (const auto& s : run.steps->steps) out << " " << (s.forward ? "+" : "-") << s.shown;
        out << "\n";
    }
    if (run.still) out << "  still       frame " << run.stillFrame << ", picture reads " << run.stillDigits << "\n";
    if (!run.snapshotPath.empty())
        out << "  snapshot    " << run.snapshotPath << ": frame " << run.snapshotFrame << ", picture reads "
            << run.snapshotDigits << "\n";
    // An unknown sample rate falls back to 48000, which avoids dividing by zero. At that rate
    // 96000 samples are 2 s played, and at a playback rate of 1.5 they stand for 3 s of media.
    if (run.audioStats)
        out << "  audio       " << run.audioStats->blocks << " blocks, "
            << Format("%.3f s", double(run.audioStats->samplesPlayed) / double(run.audioRate > 0 ? run.audioRate : 48000)) << " played, "
            << (run.rate != 1.0 ? Format("%.3f s of media at the rate, ", double(run.audioStats->samplesPlayed) /
                                                                           double(run.audioRate > 0 ? run.audioRate : 48000) * run.rate)
                                : std::string())
            << run.audioStats->underruns << " underruns\n";
    if (run.windowShot)
        out << "  window      " << run.windowShotPath << ": " << run.windowShot->width << "x" << run.windowShot->height
            << ", frame " << run.windowShot->frame << Format(", %.0f%% not black", 100.0 * run.windowShot->nonBlack)
            << "\n";
    if (run.userActions) out << "  keys        " << run.userActions << " (frame checks off)\n";
    if (!run.note.empty()) out << "  note        " << run.note << "\n";
    if (run.mediaLogLines) {
        out << "  media log   " << run.mediaLogLines << " error messages from FFmpeg";
        if (!run.mediaLog.empty()) out << ", the first: " << run.mediaLog.front();
        out << "\n";
    }
    if (!run.y4mPath.empty()) out << "  y4m         " << run.y4mPath << ": " << run.y4mFrames << " frames\n";
    if (!run.wavPath.empty()) out << "  wav         " << run.wavPath << ": " << run.wavBytes << " bytes of samples\n";
    // Format takes at most three numbers, hence the second call for the wall time. Its arguments
    // are doubles, so formats passed to it may use floating-point conversions only.
    out << "  cpu         " << Format("%.3f s user, %.3f s system, %.1f%% of ", run.cpuUserS, run.cpuSystemS,
                                     run.wallS > 0 ? 100.0 * (run.cpuUserS + run.cpuSystemS) / run.wallS : 0.0)
        << Format("%.2f s wall\n", run.wallS);
    out << "  memory      " << run.peakRssMb << " MB peak resident\n";
    for (const auto& p : problems) out << "  PROBLEM     " << p << "\n";
    out << (Ok() ? "  result      ok\n" : "  result      the engine misbehaved\n");
    return out.str();
}

}  // namespace Demo
}  // namespace Tavrix
