// SPDX-License-Identifier: MIT
#include "Engine/Adapters/StreamAdapters.h"

namespace Tavrix {
namespace Player {

namespace {
// The two-call seek of the media layer as one call: false when the stream
// raised the engine's exception. Nothing done before a raise is undone.
template <class Stream>
bool SeekStream(Stream& stream, int64 position) {
    try {
        const int64 target = ClampSeekTarget(position, stream.GetDuration());
        int64 reached = 0;
        stream.Seek(target, &reached);
        stream.CompleteSeek();
        return true;
    } catch (const Tavrix::Exception&) {
        return false;
    }
}

// Frames per second of a rational rate, 0.0 when the rate is unusable.
// boost::rational keeps its denominator positive and moves the sign of a
// negative one into the numerator (30/-1 is stored as -30/1), so a rate given
// with a negative denominator shows up as a negative numerator here: both
// signs are checked, not only the denominator.
double UsableFrameRate(const boost::rational<int64>& rate) {
    if (rate.denominator() <= 0 || rate.numerator() < 0) return 0.0;
    return static_cast<double>(rate.numerator()) / static_cast<double>(rate.denominator());
}
}  // namespace

VideoStreamNCtoPV::VideoStreamNCtoPV(boost::intrusive_ptr<Tavrix::Proc::IStreamVideo> stream)
    : m_pStream(std::move(stream)) {
    boost::intrusive_ptr<const Tavrix::Conf::IFormatCodecVideo> codec = m_pStream->GetFormatCodec();
    if (codec) {
        m_dFrameRate = UsableFrameRate(codec->GetFrameRate());
        m_nWidth = codec->GetWidth();
        m_nHeight = codec->GetHeight();
    }
}

bool VideoStreamNCtoPV::Seek(int64 position) { return SeekStream(*m_pStream, position); }
int64 VideoStreamNCtoPV::GetPosition() { return m_pStream->GetPosition(); }
int64 VideoStreamNCtoPV::GetDuration() { return m_pStream->GetDuration(); }
boost::intrusive_ptr<Tavrix::Proc::IDataVideo> VideoStreamNCtoPV::ReadFrame() { return m_pStream->ReadFrame(); }
bool VideoStreamNCtoPV::HasDuration() { return m_pStream->GetDuration() != 0; }

bool VideoStreamNCtoPV::SkipFrames(uint32 count) {
    boost::intrusive_ptr<Tavrix::Proc::IDataVideo> last;
    for (uint32 i = 0; i < count; ++i) last = ReadFrame();
    return count > 0 && last;
}

AudioStreamNCtoPV::AudioStreamNCtoPV(boost::intrusive_ptr<Tavrix::Proc::IStreamAudio> stream)
    : m_pStream(std::move(stream)) {
    m_sampleInfo.Init(Tavrix::Conf::SampleFormatUnknown, -1, Tavrix::Conf::ChannelLayoutNone);
    // A stream without a format keeps the unknown sample description.
    boost::intrusive_ptr<const Tavrix::Conf::IFormatCodecAudio> codec = m_pStream->GetFormatCodec();
    if (codec) m_sampleInfo = codec->GetSampleInfo();
}

boost::intrusive_ptr<Tavrix::Proc::IDataAudio> AudioStreamNCtoPV::ReadData(int flags) {
    return m_pStream->ReadData(flags);
}
bool AudioStreamNCtoPV::Seek(int64 position) { return SeekStream(*m_pStream, position); }
int64 AudioStreamNCtoPV::GetPosition() { return m_pStream->GetPosition(); }
int64 AudioStreamNCtoPV::GetDuration() { return m_pStream->GetDuration(); }
bool AudioStreamNCtoPV::HasDuration() { return m_pStream->GetDuration() != 0; }

boost::intrusive_ptr<IPlayerVideoStream> CreatePlayerVideoStream(boost::intrusive_ptr<Tavrix::Proc::IStreamVideo> stream) {
    if (!stream) return nullptr;
    return boost::intrusive_ptr<IPlayerVideoStream>(new VideoStreamNCtoPV(std::move(stream)));
}

boost::intrusive_ptr<IPlayerAudioStream> CreatePlayerAudioStream(boost::intrusive_ptr<Tavrix::Proc::IStreamAudio> stream) {
    if (!stream) return nullptr;
    return boost::intrusive_ptr<IPlayerAudioStream>(new AudioStreamNCtoPV(std::move(stream)));
}

}  // namespace Player
}  // namespace Tavrix
