// SPDX-License-Identifier: MIT
#pragma once
// Adapters through which the engine uses the host's media streams: one flat
// interface per medium, the format read once at construction, and a one-call
// seek that answers true or false instead of raising. The adapters hold no
// lock: the engine serialises calls on a stream with its stream locks; the
// kept format values are written only during construction.
#include <boost/intrusive_ptr.hpp>

#include "outside/core_support/RefCountable.h"
#include "outside/media/Media.h"
#include "player/Export.h"

namespace Tavrix {
namespace Player {

using Tavrix::int64;
using Tavrix::uint32;

// The engine's view of a host video stream (made by CreatePlayerVideoStream).
// Called on the job worker and the reader thread under the engine's stream
// locks; the adapter itself takes no lock.
class TAVRIX_PLAYER_API IPlayerVideoStream : public IRefCountable {
public:
    // Seeks the stream (Seek then CompleteSeek) to the position, limited to the
    // end; false when the stream raised Tavrix::Exception. Raises nothing else.
    virtual bool Seek(int64 position) = 0;
    // The stream's position; NoTime passes through. Raises what the stream raises.
    virtual int64 GetPosition() = 0;
    // The stream's duration. Raises what the stream raises.
    virtual int64 GetDuration() = 0;
    // Frame width, read once when the adapter was made.
    virtual uint32 GetWidth() = 0;
    // Frame height, read once when the adapter was made.
    virtual uint32 GetHeight() = 0;
    // Frames per second; 0 when the stream's rate is unusable.
    virtual double GetFrameRate() = 0;
    // The next frame; null at the end. Raises what the stream raises.
    virtual boost::intrusive_ptr<Tavrix::Proc::IDataVideo> ReadFrame() = 0;
    // Reads and drops up to count frames; false when the stream ran out first.
    virtual bool SkipFrames(uint32 count) = 0;
    // True when the stream's duration is not 0.
    virtual bool HasDuration() = 0;
    // The wrapped stream.
    virtual boost::intrusive_ptr<Tavrix::Proc::IStreamVideo> GetStream() = 0;

protected:
    ~IPlayerVideoStream() override = default;
};

// The engine's view of a host audio stream (made by CreatePlayerAudioStream).
// Called on the job worker and the audio renderer's pull thread under the
// engine's audio stream lock; the adapter itself takes no lock.
class TAVRIX_PLAYER_API IPlayerAudioStream : public IRefCountable {
public:
    // The next block; null at the end. Raises what the stream raises.
    virtual boost::intrusive_ptr<Tavrix::Proc::IDataAudio> ReadData(int flags) = 0;
    // Seeks the stream (Seek then CompleteSeek) to the position, limited to the
    // end; false when the stream raised Tavrix::Exception.
    virtual bool Seek(int64 position) = 0;
    // The stream's position; NoTime passes through. Raises what the stream raises.
    virtual int64 GetPosition() = 0;
    // The stream's duration. Raises what the stream raises.
    virtual int64 GetDuration() = 0;
    // True when the stream's duration is not 0.
    virtual bool HasDuration() = 0;
    // The sample encoding (Conf::SampleFormats), read once when the adapter was made.
    virtual uint32 GetSampleFormat() = 0;
    // Channels, read once when the adapter was made.
    virtual unsigned GetChannelCount() = 0;
    // Samples per second, read once when the adapter was made.
    virtual std::int32_t GetSampleRate() = 0;
    // The wrapped stream.
    virtual boost::intrusive_ptr<Tavrix::Proc::IStreamAudio> GetStream() = 0;

protected:
    ~IPlayerAudioStream() override = default;
};

// A null stream gives a null adapter. Exceptions from the stream's format
// queries propagate; nothing is returned then.
TAVRIX_PLAYER_API boost::intrusive_ptr<IPlayerVideoStream> CreatePlayerVideoStream(
    boost::intrusive_ptr<Tavrix::Proc::IStreamVideo> stream);
// The audio adapter over a stream; see CreatePlayerVideoStream.
TAVRIX_PLAYER_API boost::intrusive_ptr<IPlayerAudioStream> CreatePlayerAudioStream(
    boost::intrusive_ptr<Tavrix::Proc::IStreamAudio> stream);

// The seek target an adapter sends to its stream: one millisecond before the
// end for a position at or past a known (positive) duration; any other
// position, and every position when the duration is unknown (0, negative or
// NoTime), passes unchanged.
inline int64 ClampSeekTarget(int64 position, int64 duration) {
    if (duration > 0 && position >= duration) return duration - 1000;
    return position;
}

}  // namespace Player
}  // namespace Tavrix
