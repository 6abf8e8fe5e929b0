// SPDX-License-Identifier: MIT
// custom_streams: a host with a decoder of its own. It hands the engine its
// own IStreamVideo and IStreamAudio (here: two seconds of numbered grey
// frames and of silence) and its own video renderer, and lets the synthetic
// kit's clock-driven audio renderer pull the sound in real time.
//   custom_streams
#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

#include <player/Player.h>
#include <synthetic/ClockAudioRenderer.h>

using namespace Tavrix;
using Player::IPlayerControl;

namespace {

constexpr int64 kFrame = 40000;   // 25 frames a second
constexpr int64 kBlock = 20000;   // 20 ms of sound per block
constexpr int64 kLength = 2000000;
constexpr int kRate = 48000, kChannels = 2;

// A decoded picture; a real decoder would also offer its planes.
struct Frame final : Proc::IDataVideo {
    explicit Frame(int64 time) : time(time) {}
    int64 GetDuration() const override { return kFrame; }
    int64 GetTime() const override { return time; }
    const int64 time;
    TAVRIX_IMPLEMENT_REFCOUNT(Frame)
    RefCountImpl m_refCount;
};

struct Block final : Proc::IDataAudio {
    explicit Block(int64 time) : time(time), bytes(std::size_t(kRate * kBlock / 1000000 * kChannels * 2)) {}
    int64 GetTime() const override { return time; }
    int64 GetDuration() const override { return kBlock; }
    const std::uint8_t* GetData() const override { return bytes.data(); }
    std::size_t GetSize() const override { return bytes.size(); }
    const int64 time;
    std::vector<std::uint8_t> bytes;  // silence
    TAVRIX_IMPLEMENT_REFCOUNT(Block)
    RefCountImpl m_refCount;
};

// The engine's reader thread, job worker and the audio renderer's thread
// call a stream; one mutex guards its position.
template <class Base, class Unit, int64 kStep>
class Stream : public Base {
public:
    int64 GetDuration() override { return kLength; }
    int64 GetPosition() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_next;
    }
    void Seek(int64 position, int64*) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_next = position <= 0 ? 0 : position / kStep * kStep;
    }
    void CompleteSeek() override {}

protected:
    boost::intrusive_ptr<Unit> Next() {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_next >= kLength) return nullptr;
        boost::intrusive_ptr<Unit> unit(new Unit(m_next));
        m_next += kStep;
        return unit;
    }
    std::mutex m_mutex;
    int64 m_next = 0;
    RefCountImpl m_refCount;
};

struct VideoStream final : Stream<Proc::IStreamVideo, Frame, kFrame> {
    boost::intrusive_ptr<Proc::IDataVideo> ReadFrame() override { return Next(); }
    boost::intrusive_ptr<const Conf::IFormatCodecVideo> GetFormatCodec() override {
        return new Conf::FormatCodecVideo(320, 240, boost::rational<int64>(25, 1));
    }
    TAVRIX_IMPLEMENT_REFCOUNT(VideoStream)
};

struct AudioStream final : Stream<Proc::IStreamAudio, Block, kBlock> {
    boost::intrusive_ptr<Proc::IDataAudio> ReadData(int) override { return Next(); }
    boost::intrusive_ptr<const Conf::IFormatCodecAudio> GetFormatCodec() override {
        return new Conf::FormatCodecAudio(
            Conf::SampleInfo(Conf::SampleFormatS16, kRate, Conf::ChannelLayoutStereo));
    }
    TAVRIX_IMPLEMENT_REFCOUNT(AudioStream)
};

// Called on the presentation thread and the job worker with engine locks
// held: it only counts. The engine may hand the current frame over again.
struct CountingRenderer final : Player::IVideoRenderer {
    void Render(boost::intrusive_ptr<Proc::IDataVideo> image) override {
        if (!image) return;
        const int64 time = image->GetTime();
        if (time > last.load()) ++frames;
        else if (time < last.load()) ++outOfOrder;
        last = time;
    }
    void SetImageSize(unsigned int w, unsigned int h) override { std::printf("image size %ux%u\n", w, h); }
    std::atomic<int> frames{0}, outOfOrder{0};
    std::atomic<int64> last{-1};
    TAVRIX_IMPLEMENT_REFCOUNT(CountingRenderer)
    RefCountImpl m_refCount;
};

}  // namespace

int main() {
    boost::intrusive_ptr<CountingRenderer> renderer(new CountingRenderer());
    boost::intrusive_ptr<Synthetic::ClockAudioRenderer> sound(new Synthetic::ClockAudioRenderer());
    {
        Player::PlayerHelper player(Player::CreateRTPlayerSystem());
        player.SetPacingOnTime(true);  // each frame at its due time
        boost::intrusive_ptr<Player::IPlayerCore> core = player.GetPlayerCore();
        core->SetRenderer(boost::intrusive_ptr<Player::IVideoRenderer>(renderer));
        core->SetRenderer(boost::intrusive_ptr<Player::IAudioRenderer>(sound));
        core->SetStreams(new VideoStream(), new AudioStream());
        if (!player.WaitForStatus(IPlayerControl::AudioStreamSet, std::chrono::seconds(5))) return 1;
        std::printf("duration %.2f s\n", double(player.GetDuration()) / 1e6);
        player.GetPlayerControl()->Start();
        if (!player.WaitForStatus(IPlayerControl::EndOfStream, std::chrono::seconds(30))) {
            std::fprintf(stderr, "custom_streams: no EndOfStream\n");
            return 1;
        }
        sound->DetachFromEngine();
    }
    const Synthetic::ClockAudioRenderer::Stats stats = sound->GetStats();
    std::printf("frames %d distinct, %d out of order; audio %llu blocks pulled\n", renderer->frames.load(),
                renderer->outOfOrder.load(), static_cast<unsigned long long>(stats.blocks));
    return renderer->outOfOrder.load() == 0 && renderer->frames.load() > 0 ? 0 : 1;
}
