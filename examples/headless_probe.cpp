// SPDX-License-Identifier: MIT
// headless_probe: plays a media file with no window and no sound device and
// prints when each frame was shown against when it was due.
//   headless_probe FILE
// The clock-driven audio renderer of the synthetic kit plays the sound in
// real time without a device, so the engine paces the picture by it as it
// would by a sound card. Exit code 0 when every frame was shown in order.
#include <cstdio>
#include <vector>

#include <media/FfmpegMedia.h>
#include <player/Player.h>
#include <synthetic/ClockAudioRenderer.h>
#include <synthetic/RecordingVideoRenderer.h>

using namespace Tavrix;
using Player::IPlayerControl;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: headless_probe FILE\n");
        return 2;
    }
    Media::MediaSource media;
    try {
        media = Media::OpenMedia(argv[1]);
    } catch (const Media::MediaError& e) {
        std::fprintf(stderr, "headless_probe: %s\n", e.what());
        return 2;
    }
    if (!media.video) {
        std::fprintf(stderr, "headless_probe: %s has no video\n", argv[1]);
        return 2;
    }

    boost::intrusive_ptr<Synthetic::ClockAudioRenderer> sound;
    if (media.audio) sound = new Synthetic::ClockAudioRenderer();
    // The recorder notes, for each frame it is given, the play time then:
    // the sound's clock while it plays.
    Synthetic::RecordingVideoRenderer::Options options;
    options.playClock = [sound]() -> int64 { return sound && sound->IsPlaying() ? sound->GetTime() : NoTime; };
    boost::intrusive_ptr<Synthetic::RecordingVideoRenderer> recorder(
        new Synthetic::RecordingVideoRenderer(options));

    {
        Player::PlayerHelper player(Player::CreateRTPlayerSystem());
        player.SetPacingOnTime(true);  // each frame at its due time
        boost::intrusive_ptr<Player::IPlayerCore> core = player.GetPlayerCore();
        core->SetRenderer(boost::intrusive_ptr<Player::IVideoRenderer>(recorder));
        if (sound) core->SetRenderer(boost::intrusive_ptr<Player::IAudioRenderer>(sound));
        core->SetStreams(media.video, media.audio);
        if (!player.WaitForStatus(media.audio ? IPlayerControl::AudioStreamSet : IPlayerControl::VideoStreamSet,
                                  std::chrono::seconds(5))) {
            std::fprintf(stderr, "headless_probe: the streams were not bound\n");
            return 1;
        }
        const int64 duration = player.GetDuration();
        player.GetPlayerControl()->Start();
        // Real time: the clip's length, and a generous margin for a slow machine.
        const auto limit = std::chrono::microseconds(duration) * 2 + std::chrono::seconds(10);
        if (!player.WaitForStatus(IPlayerControl::EndOfStream, std::chrono::duration_cast<std::chrono::milliseconds>(limit))) {
            std::fprintf(stderr, "headless_probe: no EndOfStream\n");
            return 1;
        }
        if (sound) sound->DetachFromEngine();
    }

    // Lateness: how far the play time had gone past the frame's start when
    // the frame reached the renderer. A frame given again (the engine may
    // show the current frame once more, e.g. around the end) is counted
    // apart.
    std::size_t shown = 0, distinct = 0, outOfOrder = 0;
    int64 previous = NoTime, worst = 0;
    const std::vector<Synthetic::RenderRecord> records = recorder->Records();
    const int64 wallStart = records.empty() ? 0 : records.front().wallTime;
    std::printf("%6s %10s %10s %10s\n", "call", "time ms", "wall ms", "late ms");
    for (const Synthetic::RenderRecord& r : records) {
        if (r.empty) continue;
        const double late = r.playTime == NoTime ? 0.0 : double(r.playTime - r.frameTime) / 1000.0;
        std::printf("%6zu %10.2f %10.2f %10.2f%s\n", shown, double(r.frameTime) / 1000.0,
                    double(r.wallTime - wallStart) / 1000.0, late, r.frameTime == previous ? "  (again)" : "");
        if (previous == NoTime || r.frameTime > previous) ++distinct;
        else if (r.frameTime < previous) ++outOfOrder;
        if (r.frameTime != previous && r.playTime != NoTime && r.playTime - r.frameTime > worst)
            worst = r.playTime - r.frameTime;
        previous = r.frameTime;
        ++shown;
    }
    std::printf("frames %zu distinct, %zu out of order, %zu shown again; worst lateness %.2f ms\n", distinct,
                outOfOrder, shown - distinct - outOfOrder, double(worst) / 1000.0);
    return outOfOrder == 0 && distinct > 0 ? 0 : 1;
}
