// SPDX-License-Identifier: MIT
#pragma once
/// @file
/// Playback at a rate other than 1 (PlayerCoreImpl::SetRate): the range of
/// rates, and the two optional capabilities through which sound follows the
/// rate with its pitch kept while the engine itself stays free of codecs.
///
/// Time stays media time everywhere: positions, durations, seeks, steps,
/// position reports and frame timestamps are in the media's own
/// microseconds at every rate. Only the pace changes: at rate r one wall
/// second plays r media seconds.
///
/// Sound at a rate. The engine finds IAudioStreamRate on the bound audio
/// stream object (by dynamic_cast on the Tavrix::Proc::IStreamAudio it was
/// given) and asks it for the rate; the stream then delivers blocks that keep
/// media-time timestamps and durations but hold 1/r as many samples per media
/// second (the pitch kept: a tempo change, not a resampling). Each such block
/// says the rate it was made at through IAudioBlockRate, so that an audio
/// renderer whose clock counts samples can keep GetTime in media time: a
/// sample of a block at rate r stands for r / sampleRate media seconds. The
/// kit's ClockAudioRenderer does this; a renderer that ignores it still works
/// at rate 1, where nothing of this is used.
///
/// A bound audio stream without the capability, or one that refuses the
/// rate, is muted instead: the engine stops the audio renderer, the engine's
/// own clock paces the video at the rate, and the host is told once per bound
/// stream through OnError (source AudioStream, operation "SetPlaybackRate").
/// PlayerCoreImpl::IsAudioAtRate tells whether the sound follows the rate.
#include "player/Export.h"

namespace Tavrix {
namespace Player {

/// The slowest playback rate PlayerCoreImpl::SetRate accepts.
constexpr double kMinPlaybackRate = 0.25;
/// The fastest playback rate PlayerCoreImpl::SetRate accepts.
constexpr double kMaxPlaybackRate = 4.0;

/// Optional, implemented by an audio stream object beside
/// Tavrix::Proc::IStreamAudio: its sound can be delivered at a playback rate
/// with its pitch kept.
///
/// Called by the engine's job worker, under the engine's lock of the audio
/// stream: never during a ReadData, a Seek or another call on the stream.
class TAVRIX_PLAYER_API IAudioStreamRate {
public:
    /// From the next block read on, deliver the sound at @p rate (between
    /// kMinPlaybackRate and kMaxPlaybackRate; 1 is the stream's plain sound).
    /// Blocks keep media-time GetTime and GetDuration (the media they cover)
    /// and hold about GetDuration * sampleRate / rate samples per channel, in
    /// the format GetFormatCodec describes (unchanged); a block made at a rate
    /// other than 1 implements IAudioBlockRate. Blocks already read are not
    /// affected; a seek keeps the rate. True: the rate is taken. False (or a
    /// raise): refused, and the stream goes on at the rate it had.
    virtual bool SetPlaybackRate(double rate) = 0;
    virtual ~IAudioStreamRate() {}
};

/// Optional, implemented by an audio block (beside Tavrix::Proc::IDataAudio)
/// that an IAudioStreamRate stream made at a rate other than 1: each of its
/// samples stands for GetPlaybackRate() / sampleRate media seconds. A block
/// without it is at rate 1. Any thread; the answer never changes.
class TAVRIX_PLAYER_API IAudioBlockRate {
public:
    /// The rate the block was made at.
    virtual double GetPlaybackRate() const = 0;
    virtual ~IAudioBlockRate() {}
};

}  // namespace Player
}  // namespace Tavrix
