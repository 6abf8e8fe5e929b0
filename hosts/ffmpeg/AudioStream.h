// SPDX-License-Identifier: MIT
#pragma once
// The audio stream: the stream's input, the conversion stage
// (AudioConversion.h), the continuity arithmetic and exact landings.
// Threads: see DecodedStream.
#include <string>

#include <boost/intrusive_ptr.hpp>

#include "DecodedStream.h"

namespace Tavrix {
namespace Media {
namespace Layer {

class LayerAudioStream : public DecodedStream<Proc::IStreamAudio> {
protected:
    using DecodedStream::DecodedStream;
    ~LayerAudioStream() override = default;
};

// Opens the best audio stream of the source and decodes its first block; raises
// MediaError.
boost::intrusive_ptr<LayerAudioStream> OpenAudioStream(std::shared_ptr<SourceDemuxer> source, const OpenOptions& options);

}  // namespace Layer
}  // namespace Media
}  // namespace Tavrix
