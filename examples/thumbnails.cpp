// SPDX-License-Identifier: MIT
// thumbnails: seeks a media file to N evenly spaced points without playing
// it and saves the frame shown at each as a PNG; then steps one frame past
// the last point and saves that too. With no playback running, the engine
// shows the frame a seek or a step lands on at once, so the renderer gets
// exactly one picture per command.
//   thumbnails FILE N OUTPUT_PREFIX      writes OUTPUT_PREFIX-1.png ... -N.png, -step.png
#include <cstdio>
#include <cstdlib>
#include <string>

#include <media/FfmpegMedia.h>
#include <player/Player.h>
#include <synthetic/MediaFiles.h>
#include <synthetic/RecordingVideoRenderer.h>

using namespace Tavrix;
using Player::IPlayerControl;

namespace {

// Waits for the renderer's next picture after `seen` of them and saves it.
bool SaveNext(Synthetic::RecordingVideoRenderer& recorder, std::size_t seen, const std::string& path, int64 target) {
    if (!recorder.WaitForCountAbove(seen, std::chrono::seconds(10))) {
        std::fprintf(stderr, "thumbnails: no frame shown for %s\n", path.c_str());
        return false;
    }
    boost::intrusive_ptr<Proc::IDataVideo> frame = recorder.LastImage();
    std::string why;
    if (!frame || !Synthetic::WritePng(path, *frame, &why)) {
        std::fprintf(stderr, "thumbnails: %s: %s\n", path.c_str(), frame ? why.c_str() : "empty image");
        return false;
    }
    std::printf("%s  target %.3f s  frame %.3f s (+%.3f s)\n", path.c_str(), double(target) / 1e6,
                double(frame->GetTime()) / 1e6, double(frame->GetDuration()) / 1e6);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const int count = argc == 4 ? std::atoi(argv[2]) : 0;
    if (count <= 0) {
        std::fprintf(stderr, "usage: thumbnails FILE N OUTPUT_PREFIX\n");
        return 2;
    }
    const std::string prefix = argv[3];
    Media::MediaSource media;
    try {
        media = Media::OpenMedia(argv[1], true, false);  // the picture only
    } catch (const Media::MediaError& e) {
        std::fprintf(stderr, "thumbnails: %s\n", e.what());
        return 2;
    }
    if (!media.video) {
        std::fprintf(stderr, "thumbnails: %s has no video\n", argv[1]);
        return 2;
    }

    boost::intrusive_ptr<Synthetic::RecordingVideoRenderer> recorder(new Synthetic::RecordingVideoRenderer());
    bool ok = true;
    {
        Player::PlayerHelper player(Player::CreateRTPlayerSystem());
        boost::intrusive_ptr<Player::IPlayerCore> core = player.GetPlayerCore();
        boost::intrusive_ptr<IPlayerControl> control = player.GetPlayerControl();
        core->SetRenderer(boost::intrusive_ptr<Player::IVideoRenderer>(recorder));
        core->SetStream(media.video);
        if (!player.WaitForStatus(IPlayerControl::VideoStreamSet, std::chrono::seconds(5))) {
            std::fprintf(stderr, "thumbnails: the stream was not bound\n");
            return 1;
        }
        const int64 duration = player.GetDuration();
        int64 target = 0;
        for (int i = 0; i < count && ok; ++i) {
            // Points at the middle of N equal parts of the file.
            target = duration * (2 * i + 1) / (2 * count);
            const std::size_t seen = recorder->Count();
            control->SetPosition(target);  // asynchronous: the job worker seeks and shows the frame
            ok = SaveNext(*recorder, seen, prefix + "-" + std::to_string(i + 1) + ".png", target);
        }
        if (ok) {
            const std::size_t seen = recorder->Count();
            control->GoToNextFrame();
            ok = SaveNext(*recorder, seen, prefix + "-step.png", target);
        }
    }
    return ok ? 0 : 1;
}
