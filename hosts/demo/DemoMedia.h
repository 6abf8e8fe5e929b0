// SPDX-License-Identifier: MIT
#pragma once
// What player-demo plays: the built-in synthetic clip, or a file opened
// through the FFmpeg media layer (when the build has it). Used by the main
// thread only, apart from the media log (see DemoMedia.cpp).
#include <cstdint>
#include <string>

#include <boost/intrusive_ptr.hpp>

#include "DemoOptions.h"
#include "DemoReport.h"
#include "synthetic/SyntheticVideo.h"

namespace Tavrix {
namespace Demo {

// The streams played and how to describe them.
struct PlayMedia {
    boost::intrusive_ptr<Proc::IStreamVideo> video;
    boost::intrusive_ptr<Proc::IStreamAudio> audio;
    boost::intrusive_ptr<Synthetic::SyntheticVideoStream> synthetic;  // the built-in clip's video
    std::string description;
    std::uint64_t framesListed = 0;  // frames the file's index lists; 0 when it lists none
};

// The built-in clip the options describe, into media and run.
void OpenClip(const Options& opt, RunData& run, PlayMedia& media);

// Opens --input into media and run; false with a one-line message when the
// file cannot be played (or the build has no FFmpeg).
bool OpenInput(const Options& opt, RunData& run, PlayMedia& media, std::string* error);

// From now on the media layer's error messages are kept for the report
// instead of going between its lines (nothing without FFmpeg).
void KeepMediaLog();
// The messages kept so far, into run.
void TakeMediaLog(RunData& run);

}  // namespace Demo
}  // namespace Tavrix
