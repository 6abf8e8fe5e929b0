// SPDX-License-Identifier: MIT
// capi_bench: the cost per frame of handing frames to the host, through a
// C++ renderer on the engine's interfaces and through the C interface's
// video callback. The synthetic clip plays unsynchronised (sync off, no
// sound): the engine shows a frame on every sync tick (20 ms), so the wall
// time per frame is the tick and the figure that tells is the process's CPU
// time per frame (getrusage). The same clip, engine and frame generation
// run in every row; the difference between the rows is what each path adds
// per frame. The Python package's row comes from
// bench/capi/python_bench.py on the same clip sizes.
//   capi_bench [--frames N] [--markdown]
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include <player/Player.h>
#include <synthetic/SyntheticVideo.h>
#include <tavrix/player.h>

using namespace Tavrix;

namespace {

struct Figures {
    double wallUsPerFrame = 0, cpuUsPerFrame = 0;
    long frames = 0;
};

double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Counts frames and touches the first byte of each plane, as a host that
// looks at the picture would at the least.
class CountingRenderer final : public Player::IVideoRenderer {
public:
    void Render(boost::intrusive_ptr<Proc::IDataVideo> image) override {
        if (!image || !image->GetPlane(0)) return;
        unsigned sum = 0;
        for (unsigned i = 0; i < 3; ++i) sum += image->GetPlane(i)[0];
        m_sum += sum;
        ++m_frames;
    }
    void SetImageSize(unsigned, unsigned) override {}
    long Frames() const { return m_frames; }
    TAVRIX_IMPLEMENT_REFCOUNT(CountingRenderer)

private:
    ~CountingRenderer() override = default;
    RefCountImpl m_refCount;
    std::atomic<long> m_frames{0};
    std::atomic<unsigned> m_sum{0};
};

Figures CppHost(unsigned w, unsigned h, long frames) {
    boost::intrusive_ptr<CountingRenderer> renderer(new CountingRenderer());
    Figures f;
    {
        Player::PlayerHelper player(Player::CreateRTPlayerSystem());
        auto core = player.GetPlayerCore();
        core->SetRenderer(boost::intrusive_ptr<Player::IVideoRenderer>(renderer));
        core->SetStream(boost::intrusive_ptr<Proc::IStreamVideo>(
            new Synthetic::SyntheticVideoStream(w, h, boost::rational<int64>(25, 1), frames)));
        player.WaitForStatus(Player::IPlayerControl::VideoStreamSet, std::chrono::seconds(30));
        player.GetPlayerControl()->DisableSync(true);
        const auto start = std::chrono::steady_clock::now();
        const double cpu = CpuSeconds();
        player.GetPlayerControl()->Start();
        player.WaitForStatus(Player::IPlayerControl::EndOfStream, std::chrono::minutes(5));
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        f.frames = renderer->Frames();
        f.wallUsPerFrame = wall * 1e6 / double(f.frames);
        f.cpuUsPerFrame = (CpuSeconds() - cpu) * 1e6 / double(f.frames);
    }
    return f;
}

struct CCount {
    std::atomic<long> frames{0};
    std::atomic<unsigned> sum{0};
};

void OnFrame(void* user, const tvx_video_frame* frame) {
    if (!frame) return;
    CCount& c = *static_cast<CCount*>(user);
    c.sum += unsigned(frame->planes[0][0]) + frame->planes[1][0] + frame->planes[2][0];
    ++c.frames;
}

Figures CApi(unsigned w, unsigned h, long frames) {
    CCount count;
    tvx_player* player = nullptr;
    tvx_output* video = nullptr;
    tvx_media* media = nullptr;
    tvx_player_create(TVX_API_VERSION, nullptr, nullptr, &player);
    tvx_output_video_callback(&OnFrame, &count, &video);
    tvx_media_synthetic(w, h, 25, 1, frames, 0, &media);
    tvx_player_set_video_output(player, video);
    tvx_player_set_media(player, media);
    tvx_player_wait_status(player, TVX_STATUS_MASK(TVX_STATUS_VIDEO_STREAM_SET), 30000, nullptr);
    tvx_player_set_sync(player, 0);
    const auto start = std::chrono::steady_clock::now();
    const double cpu = CpuSeconds();
    tvx_player_start(player);
    tvx_player_wait_status(player, TVX_STATUS_MASK(TVX_STATUS_END_OF_STREAM), 300000, nullptr);
    Figures f;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    f.frames = count.frames;
    f.wallUsPerFrame = wall * 1e6 / double(f.frames);
    f.cpuUsPerFrame = (CpuSeconds() - cpu) * 1e6 / double(f.frames);
    tvx_player_release(player);
    tvx_output_release(video);
    tvx_media_release(media);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    long frames = 500;
    bool markdown = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--frames") && i + 1 < argc) frames = std::atol(argv[++i]);
        else if (!std::strcmp(argv[i], "--markdown")) markdown = true;
        else {
            std::fprintf(stderr, "usage: capi_bench [--frames N] [--markdown]\n");
            return 2;
        }
    }
    const unsigned sizes[][2] = {{64, 48}, {1280, 720}};
    if (markdown) std::printf("| host | frame | frames | wall us/frame | CPU us/frame |\n|---|---|---|---|---|\n");
    for (const auto& size : sizes) {
        const Figures cpp = CppHost(size[0], size[1], frames);
        const Figures c = CApi(size[0], size[1], frames);
        for (const auto& row : {std::make_pair("C++ renderer", cpp), std::make_pair("C callback", c)}) {
            if (markdown)
                std::printf("| %s | %ux%u | %ld | %.2f | %.2f |\n", row.first, size[0], size[1], row.second.frames,
                            row.second.wallUsPerFrame, row.second.cpuUsPerFrame);
            else
                std::printf("%-13s %4ux%-4u %6ld frames  wall %8.2f us/frame  cpu %8.2f us/frame\n", row.first,
                            size[0], size[1], row.second.frames, row.second.wallUsPerFrame, row.second.cpuUsPerFrame);
        }
    }
    return 0;
}
