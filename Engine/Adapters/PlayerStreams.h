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

class TAVRIX_PLAYER_API IPlayerVideoStream : public IRefCountable {
public:
    virtual bool Seek(int64 position) = 0;
    virtual int64 GetPosition() = 0;
    virtual int64 GetDuration() = 0;
    virtual uint32 GetWidth() = 0;
    virtual uint32 GetHeight() = 0;
    // Frames per second; 0 when the stream's rate is unusable.
    virtual double GetFrameRate() = 0;
    virtual boost::intrusive_ptr<Tavrix::Proc::IDataVideo> ReadFrame() = 0;
    virtual bool SkipFrames(uint32 count) = 0;
    virtual bool HasDuration() = 0;
    virtual boost::intrusive_ptr<Tavrix::Proc::IStreamVideo> GetStream() = 0;

protected:
    ~IPlayerVideoStream() override = default;
};

class TAVRIX_PLAYER_API IPlayerAudioStream : public IRefCountable {
public:
    virtual boost::intrusive_ptr<Tavrix::Proc::IDataAudio> ReadData(int flags) = 0;
    virtual bool Seek(int64 position) = 0;
    virtual int64 GetPosition() = 0;
    virtual int64 GetDuration() = 0;
    virtual bool HasDuration() = 0;
    virtual uint32 GetSampleFormat() = 0;
    virtual unsigned GetChannelCount() = 0;
    virtual std::int32_t GetSampleRate() = 0;
    virtual boost::intrusive_ptr<Tavrix::Proc::IStreamAudio> GetStream() = 0;

protected:
    ~IPlayerAudioStream() override = default;
};

// A null stream gives a null adapter. Exceptions from the stream's format
// queries propagate; nothing is returned then.
TAVRIX_PLAYER_API boost::intrusive_ptr<IPlayerVideoStream> CreatePlayerVideoStream(
    boost::intrusive_ptr<Tavrix::Proc::IStreamVideo> stream);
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
