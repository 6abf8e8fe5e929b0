// SPDX-License-Identifier: MIT
// play_file: plays a media file in a window with sound, printing each status
// and the position twice a second.
//   play_file FILE [--rate R]
// R: media seconds per wall second, 0.25 to 4 (default 1); the sound keeps
// its pitch. Keys: space pause/resume, left/right seek 5 s, ',' '.' one frame
// back or forward, Home/End first/last frame, '[' ']' rate 0.25 slower or
// faster, '\\' back to 1x, q or Esc quit.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <media/FfmpegMedia.h>
#include <player/Player.h>
#include <sdl/SdlAudioRenderer.h>
#include <sdl/SdlVideoWindow.h>

using namespace Tavrix;
using Player::IPlayerControl;

namespace {

const char* Name(IPlayerControl::Statuses s) {
    static const char* const names[] = {"Stopped",  "Stopping",       "Playing",    "Starting",
                                        "VideoStreamSet", "AudioStreamSet", "EndOfStream"};
    return int(s) >= 0 && int(s) < 7 ? names[s] : "?";
}

// Called on the engine's threads, with engine locks held: it only prints.
struct StatusPrinter final : Player::IPlayerEventObserver {
    void OnError(const Player::PlayerErrorReport& r) override {
        std::printf("error: %s: %s\n", r.operation.c_str(), r.description.c_str());
    }
    void OnPositionChanged(int64) override {}
    void OnStatusChanged(IPlayerControl::Statuses s) override { std::printf("status: %s\n", Name(s)); }
};

double Seconds(int64 us) { return us == NoTime ? 0.0 : double(us) / 1e6; }

}  // namespace

int main(int argc, char** argv) {
    double rate = 1.0;
    if (argc == 4 && std::strcmp(argv[2], "--rate") == 0) {
        char* end = nullptr;
        errno = 0;
        rate = std::strtod(argv[3], &end);
        if (errno || end == argv[3] || *end || !(rate >= Player::kMinPlaybackRate && rate <= Player::kMaxPlaybackRate)) {
            std::fprintf(stderr, "play_file: bad value for --rate: '%s' (0.25 to 4)\n", argv[3]);
            return 2;
        }
    } else if (argc != 2) {
        std::fprintf(stderr, "usage: play_file FILE [--rate R]   (R: 0.25 to 4, default 1)\n");
        return 2;
    }
    Media::MediaSource media;
    try {
        media = Media::OpenMedia(argv[1]);
    } catch (const Media::MediaError& e) {
        std::fprintf(stderr, "play_file: %s\n", e.what());
        return 2;
    }
    std::printf("playing %s (engine %s)\n", argv[1], Player::GetPlayerVersionString());

    std::string error;
    boost::intrusive_ptr<Sdl::SdlVideoWindow> window;
    if (media.video) {
        window = Sdl::SdlVideoWindow::Create(argv[1], media.info.width, media.info.height, &error);
        if (!window) {
            std::fprintf(stderr, "play_file: no window: %s\n", error.c_str());
            return 2;
        }
    }
    boost::intrusive_ptr<Sdl::SdlAudioRenderer> sound;
    if (media.audio) {
        sound = Sdl::SdlAudioRenderer::Create(media.info.sampleRate, media.info.channels, &error);
        if (!sound) std::printf("no sound device (%s): the engine's clock paces the picture\n", error.c_str());
    }

    StatusPrinter printer;  // outlives the player below, which may call it until it is gone
    {
        // The helper holds the system: status, position, duration and waits.
        Player::PlayerHelper player(Player::CreateRTPlayerSystem());
        player.SetPacingOnTime(true);  // each frame at its due time
        player.GetSystem()->GetEventSender().Subscribe(&printer);
        boost::intrusive_ptr<Player::IPlayerCore> core = player.GetPlayerCore();
        boost::intrusive_ptr<IPlayerControl> control = player.GetPlayerControl();
        if (window) core->SetRenderer(boost::intrusive_ptr<Player::IVideoRenderer>(window));
        if (sound) core->SetRenderer(boost::intrusive_ptr<Player::IAudioRenderer>(sound));
        core->SetStreams(media.video, media.audio);  // asynchronous; a null stream is left out
        if (!player.WaitForStatus(media.audio ? IPlayerControl::AudioStreamSet : IPlayerControl::VideoStreamSet,
                                  std::chrono::seconds(5))) {
            std::fprintf(stderr, "play_file: the streams were not bound\n");
            return 1;
        }
        std::printf("duration %.2f s\n", Seconds(player.GetDuration()));
        if (rate != 1.0) {
            player.SetRate(rate);  // before the start; positions stay media time
            std::printf("rate %gx\n", rate);
        }
        control->Start();

        bool quit = false;
        auto lastPrint = std::chrono::steady_clock::now();
        while (!quit) {
            // The window wants its events handled on the thread that made it.
            std::vector<Sdl::Key> keys;
            if (window) keys = window->Pump(std::chrono::milliseconds(20));
            for (Sdl::Key key : keys) {
                const int64 now = player.GetPlayPosition();
                switch (key) {
                case Sdl::Key::Quit: quit = true; break;
                case Sdl::Key::Pause:
                    if (player.GetStatus() == IPlayerControl::Playing) control->Stop();  // a pause
                    else control->Start();
                    break;
                case Sdl::Key::SeekBack: control->SetPosition(now > 5000000 ? now - 5000000 : 0); break;
                case Sdl::Key::SeekForward: control->SetPosition(now + 5000000); break;
                case Sdl::Key::StepBack: control->GoToPrevFrame(); break;
                case Sdl::Key::StepForward: control->GoToNextFrame(); break;
                case Sdl::Key::First: control->GoToFirstFrame(); break;
                case Sdl::Key::Last: control->GoToLastFrame(); break;
                case Sdl::Key::RateDown:
                case Sdl::Key::RateUp:
                case Sdl::Key::RateReset: {
                    const double step = key == Sdl::Key::RateUp ? 0.25 : -0.25;
                    const double to = key == Sdl::Key::RateReset
                                          ? 1.0
                                          : std::clamp(player.GetRate() + step, Player::kMinPlaybackRate,
                                                       Player::kMaxPlaybackRate);
                    player.SetRate(to);
                    std::printf("rate %gx\n", to);
                    break;
                }
                }
            }
            // A zero timeout only looks: has the end been published?
            if (player.WaitForStatus(IPlayerControl::EndOfStream, window ? std::chrono::milliseconds(0)
                                                                         : std::chrono::milliseconds(20)))
                break;
            if (std::chrono::steady_clock::now() - lastPrint >= std::chrono::milliseconds(500)) {
                lastPrint = std::chrono::steady_clock::now();
                std::printf("position %.2f / %.2f s\n", Seconds(player.GetPlayPosition()),
                            Seconds(player.GetDuration()));
            }
        }
        if (quit) {
            control->Stop();
            player.WaitForStatus({IPlayerControl::Stopped, IPlayerControl::EndOfStream}, std::chrono::seconds(5));
        }
        std::printf("stopped at %.2f s\n", Seconds(player.GetPlayPosition()));
        // Nothing may call into the engine from the sound device once it goes.
        if (sound) sound->DetachFromEngine();
    }  // the helper drops the last reference: the engine shuts down
    if (window) window->Close();
    return 0;
}
