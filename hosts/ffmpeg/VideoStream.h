// SPDX-License-Identifier: MIT
#pragma once
// The video stream: the stream's input, re-timing onto the timeline, exact
// landings, and the frame cache hook (FrameCache.h) that serves landings on
// frames decoded before. Threads: see DecodedStream.
#include <string>

#include <boost/intrusive_ptr.hpp>

#include "DecodedStream.h"

namespace Tavrix {
namespace Media {
namespace Layer {

class LayerVideoStream : public DecodedStream<Proc::IStreamVideo> {
public:
    // What the frame cache holds and did (under the stream's lock).
    virtual FrameCacheStats CacheStats() = 0;

protected:
    using DecodedStream::DecodedStream;
    ~LayerVideoStream() override = default;
};

// Opens the best video stream of the source and decodes its first frames;
// raises MediaError.
boost::intrusive_ptr<LayerVideoStream> OpenVideoStream(std::shared_ptr<SourceDemuxer> source, const OpenOptions& options);

}  // namespace Layer
}  // namespace Media
}  // namespace Tavrix
