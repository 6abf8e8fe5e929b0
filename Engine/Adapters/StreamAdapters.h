// SPDX-License-Identifier: MIT
#pragma once
// The two stream adapters behind IPlayerVideoStream and IPlayerAudioStream.
// Created on the job worker at stream binding; then called on the threads
// that read, seek or query the stream under the engine's stream locks.
#include "Engine/Adapters/PlayerStreams.h"

namespace Tavrix {
namespace Player {

class TAVRIX_PLAYER_API VideoStreamNCtoPV final : public IPlayerVideoStream {
public:
    explicit VideoStreamNCtoPV(boost::intrusive_ptr<Tavrix::Proc::IStreamVideo> stream);

    bool Seek(int64 position) override;
    int64 GetPosition() override;
    int64 GetDuration() override;
    uint32 GetWidth() override { return m_nWidth; }
    uint32 GetHeight() override { return m_nHeight; }
    double GetFrameRate() override { return m_dFrameRate; }
    boost::intrusive_ptr<Tavrix::Proc::IDataVideo> ReadFrame() override;
    bool SkipFrames(uint32 count) override;
    bool HasDuration() override;
    boost::intrusive_ptr<Tavrix::Proc::IStreamVideo> GetStream() override { return m_pStream; }

    TAVRIX_IMPLEMENT_REFCOUNT(VideoStreamNCtoPV)

private:
    ~VideoStreamNCtoPV() override = default;

    boost::intrusive_ptr<Tavrix::Proc::IStreamVideo> m_pStream;
    double m_dFrameRate = 0.0;  // fixed at construction
    uint32 m_nWidth = 0;
    uint32 m_nHeight = 0;
    RefCountImpl m_refCount;
};

class TAVRIX_PLAYER_API AudioStreamNCtoPV final : public IPlayerAudioStream {
public:
    explicit AudioStreamNCtoPV(boost::intrusive_ptr<Tavrix::Proc::IStreamAudio> stream);

    boost::intrusive_ptr<Tavrix::Proc::IDataAudio> ReadData(int flags) override;
    bool Seek(int64 position) override;
    int64 GetPosition() override;
    int64 GetDuration() override;
    bool HasDuration() override;
    uint32 GetSampleFormat() override { return static_cast<uint32>(m_sampleInfo.GetSampleFormat()); }
    unsigned GetChannelCount() override { return m_sampleInfo.GetChannelCount(); }
    std::int32_t GetSampleRate() override { return m_sampleInfo.GetSampleRate(); }
    boost::intrusive_ptr<Tavrix::Proc::IStreamAudio> GetStream() override { return m_pStream; }

    TAVRIX_IMPLEMENT_REFCOUNT(AudioStreamNCtoPV)

private:
    ~AudioStreamNCtoPV() override = default;

    boost::intrusive_ptr<Tavrix::Proc::IStreamAudio> m_pStream;
    Tavrix::Conf::SampleInfo m_sampleInfo;  // fixed at construction
    RefCountImpl m_refCount;
};

}  // namespace Player
}  // namespace Tavrix
