// SPDX-License-Identifier: MIT
#pragma once
// Interfaces of the media-processing layer (Tavrix::Proc) and of the format
// description library (Tavrix::Conf), as the engine uses them. The host
// implements the streams and frames; the engine only calls them. Operations
// the engine never calls have harmless default bodies, so a host stream
// implements only what the engine needs.
//
// Times are signed 64-bit microseconds; NoTime means "no time known".
// Any of these operations may raise Tavrix::Exception.
#include <cstdint>
#include <string>

#include <boost/intrusive_ptr.hpp>
#include <boost/rational.hpp>

#include "outside/core_support/Exception.h"
#include "outside/core_support/RefCountable.h"
#include "player/Export.h"

namespace Tavrix {

// Microseconds, and counts that need 64 bits.
typedef std::int64_t int64;
// Unsigned 32-bit counts and sizes.
typedef std::uint32_t uint32;

// The smallest int64: no time is known.
constexpr int64 NoTime = static_cast<int64>(0x8000000000000000ULL);

namespace Conf {

// Sample encodings; the code is what two streams are compared by.
enum SampleFormats : std::int32_t {
    SampleFormatUnknown = -1,
    SampleFormatU8 = 0,
    SampleFormatS16 = 1,
    SampleFormatS32 = 2,
    SampleFormatFloat = 3,
    SampleFormatDouble = 4,
};

// Speaker positions as a bit mask; the channel count is its number of bits.
enum ChannelLayout : std::uint64_t {
    ChannelLayoutNone = 0,
    ChannelFrontLeft = 0x1,
    ChannelFrontRight = 0x2,
    ChannelFrontCenter = 0x4,
    ChannelLowFrequency = 0x8,
    ChannelBackLeft = 0x10,
    ChannelBackRight = 0x20,
    ChannelLayoutMono = ChannelFrontCenter,
    ChannelLayoutStereo = ChannelFrontLeft | ChannelFrontRight,
    ChannelLayout5Point1 = ChannelFrontLeft | ChannelFrontRight | ChannelFrontCenter | ChannelLowFrequency |
                           ChannelBackLeft | ChannelBackRight,
};

// Description of audio samples: encoding, rate and channels. A copyable value.
class TAVRIX_PLAYER_API SampleInfo {
public:
    SampleInfo() { Init(SampleFormatUnknown, -1, ChannelLayoutNone); }
    // A description of format at sampleRate with the channels of layout.
    SampleInfo(SampleFormats format, int sampleRate, ChannelLayout layout) { Init(format, sampleRate, layout); }

    // Sets every field; the channel count follows from layout.
    void Init(SampleFormats format, int sampleRate, ChannelLayout layout);

    // The encoding, a SampleFormats value.
    std::int32_t GetSampleFormat() const { return m_format; }
    // Samples per second per channel.
    int GetSampleRate() const { return m_sampleRate; }
    // The number of channels.
    std::uint8_t GetChannelCount() const { return m_channelCount; }
    // The speaker positions.
    ChannelLayout GetChannelLayout() const { return m_layout; }
    // Bytes of one sample of one channel; 0 for an unknown encoding.
    unsigned GetBytesPerSample() const;

    // True when every field is equal.
    bool operator==(const SampleInfo& o) const {
        return m_format == o.m_format && m_sampleRate == o.m_sampleRate && m_channelCount == o.m_channelCount &&
               m_layout == o.m_layout;
    }
    // True when a field differs.
    bool operator!=(const SampleInfo& o) const { return !(*this == o); }

private:
    std::int32_t m_format = SampleFormatUnknown;
    int m_sampleRate = -1;
    std::uint8_t m_channelCount = 0;
    ChannelLayout m_layout = ChannelLayoutNone;
};

// Video format: size and frame rate. Counted through a virtual base;
// FormatCodecVideo below is a ready implementation.
class TAVRIX_PLAYER_API IFormatCodecVideo : public virtual IRefCountable {
public:
    // A format of the given size and rate.
    IFormatCodecVideo(unsigned width, unsigned height, boost::rational<int64> frameRate)
        : m_width(width), m_height(height), m_frameRate(frameRate) {}
    // Frame width in pixels.
    unsigned GetWidth() const { return m_width; }
    // Frame height in pixels.
    unsigned GetHeight() const { return m_height; }
    // Frames per second.
    boost::rational<int64> GetFrameRate() const { return m_frameRate; }

protected:
    ~IFormatCodecVideo() override = default;

private:
    unsigned m_width;
    unsigned m_height;
    boost::rational<int64> m_frameRate;
};

// Audio format: the sample description.
class TAVRIX_PLAYER_API IFormatCodecAudio : public virtual IRefCountable {
public:
    // A format with the given sample description.
    explicit IFormatCodecAudio(const SampleInfo& info) : m_sampleInfo(info) {}
    // The sample description.
    SampleInfo GetSampleInfo() const { return m_sampleInfo; }

protected:
    ~IFormatCodecAudio() override = default;

private:
    SampleInfo m_sampleInfo;
};

// Counted implementations of the two format descriptions.
class TAVRIX_PLAYER_API FormatCodecVideo final : public IFormatCodecVideo {
public:
    // A counted video format; see IFormatCodecVideo.
    FormatCodecVideo(unsigned width, unsigned height, boost::rational<int64> frameRate)
        : IFormatCodecVideo(width, height, frameRate) {}
    TAVRIX_IMPLEMENT_REFCOUNT(FormatCodecVideo)

private:
    ~FormatCodecVideo() override = default;
    RefCountImpl m_refCount;
};

// A counted audio format.
class TAVRIX_PLAYER_API FormatCodecAudio final : public IFormatCodecAudio {
public:
    // A counted audio format; see IFormatCodecAudio.
    explicit FormatCodecAudio(const SampleInfo& info) : IFormatCodecAudio(info) {}
    TAVRIX_IMPLEMENT_REFCOUNT(FormatCodecAudio)

private:
    ~FormatCodecAudio() override = default;
    RefCountImpl m_refCount;
};

}  // namespace Conf

namespace Proc {

// One decoded video frame. The pixel accessors are for renderers; the engine
// reads only the two times.
class TAVRIX_PLAYER_API IDataVideo : public IRefCountable {
public:
    // Frame duration.
    virtual int64 GetDuration() const = 0;
    // The frame's format, when the producer attaches one.
    virtual boost::intrusive_ptr<const Conf::IFormatCodecVideo> GetFormatCodec() const { return nullptr; }
    // Frame start time.
    virtual int64 GetTime() const = 0;
    // Planar pixel access (I420: 0 = Y, 1 = U, 2 = V); null when absent.
    virtual const std::uint8_t* GetPlane(unsigned /*index*/) const { return nullptr; }
    // Bytes per row of a plane; 0 when absent.
    virtual unsigned GetStride(unsigned /*index*/) const { return 0; }
    // Width in pixels; 0 when unknown.
    virtual unsigned GetWidth() const { return 0; }
    // Height in pixels; 0 when unknown.
    virtual unsigned GetHeight() const { return 0; }

protected:
    ~IDataVideo() override = default;
};

// One block of decoded audio, handed to the audio renderer unread.
class TAVRIX_PLAYER_API IDataAudio : public IRefCountable {
public:
    // The block's start time; NoTime when unknown.
    virtual int64 GetTime() const { return NoTime; }
    // The block's length; 0 when unknown.
    virtual int64 GetDuration() const { return 0; }
    // Interleaved sample bytes of the block.
    virtual const std::uint8_t* GetData() const { return nullptr; }
    // The number of bytes at GetData.
    virtual std::size_t GetSize() const { return 0; }

protected:
    ~IDataAudio() override = default;
};

// What video and audio streams have in common: position, length and seek.
class TAVRIX_PLAYER_API IStreamBase : public virtual IRefCountable {
public:
    // Length of the stream.
    virtual int64 GetDuration() = 0;
    // Time of the next unit to be read: after a read the end of what was
    // read, after a seek where reading resumes; NoTime when unknown.
    virtual int64 GetPosition() = 0;
    // Repositions reading. *reached is set to 0 by the caller and not read.
    virtual void Seek(int64 position, int64* reached) = 0;
    // Called after Seek (after both Seeks when two streams move together).
    virtual void CompleteSeek() = 0;
    // Not used by the engine.
    virtual std::string GetName() const { return std::string(); }
    // Not used by the engine.
    virtual bool IsSeekable() const { return true; }

protected:
    ~IStreamBase() override = default;
};

// A host's video stream. The engine calls it from the job worker and the
// reader thread, never two calls at once; any call may raise
// Tavrix::Exception, which the engine reports through OnError.
class TAVRIX_PLAYER_API IStreamVideo : public virtual IRefCountable, public virtual IStreamBase {
public:
    // Next decoded frame; null when none is left.
    virtual boost::intrusive_ptr<IDataVideo> ReadFrame() = 0;
    // The format; null is allowed.
    virtual boost::intrusive_ptr<const Conf::IFormatCodecVideo> GetFormatCodec() = 0;

protected:
    ~IStreamVideo() override = default;
};

// A host's audio stream. The engine calls it from the job worker and the
// audio renderer's pull thread, never two calls at once; any call may raise
// Tavrix::Exception, which the engine reports through OnError.
class TAVRIX_PLAYER_API IStreamAudio : public virtual IRefCountable, public virtual IStreamBase {
public:
    // Next audio block; null when none is left. The engine passes 0.
    virtual boost::intrusive_ptr<IDataAudio> ReadData(int flags) = 0;
    // The format; never null.
    virtual boost::intrusive_ptr<const Conf::IFormatCodecAudio> GetFormatCodec() = 0;

protected:
    ~IStreamAudio() override = default;
};

}  // namespace Proc
}  // namespace Tavrix
